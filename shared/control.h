// A process's view of its shared segments: which are attached, segment keys and sizes, the
// image of a new segment's control block, the execution-group registry's entries, checked
// record lookups by handle, and the end of the process after a second shared-storage failure.
// The segment, its heap and lock are shmem.h's; the timers kept in a segment are store/'s.
#ifndef SHARED_CONTROL_H
#define SHARED_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/process.h"
#include "shared/layout.h"

// ---- Per-process state ----
extern int32_t sharedMemoryAttached_Broker;
extern int32_t sharedMemoryAttached_Platform;
extern void *sharedMemoryCBP_Broker;    // segment start of an attached scope, else null
extern void *sharedMemoryCBP_Platform;
extern const char *const sharedSegmentEnvironmentVariableName;  // "TIMER_SHARED_MEMORY_KSIZE"
// Set once damage of a shared segment has been met (raised or logged); the process goes on.
extern int32_t sharedMemoryExceptionThrown;
// 1 on Unix-like platforms: the shared-storage exceptions then carry the broker name.
extern int32_t platformIsUnix;

// Default and smallest segment size, in K (1024 bytes).
constexpr int SHARED_SEGMENT_DEFAULT_K = 65536;

// The image copied into a new segment: this layout's version, no index tables yet, the dead
// chain anchor with every chain handle -1, the list anchor empty. The hash seeds are chosen by
// the creator (store/attach.cpp) before the segment is ready.
const segmentControlBlock_t &segmentControlBlockImage();

// ---- Sizes and keys ----
// The segment size in bytes from the environment variable's K count: the default when the
// variable is unset, below the default, or too large for a 32-bit byte count (refused with a
// message on standard error).
unsigned int getSharedSegmentSize(const char *environmentVariableName, int defaultSizeK);
// The numeric key naming a scope's segment: "POST" (0x504F5354), mixed with each byte of the
// broker name for the Broker scope.
uint32_t sharedSegmentKey(const char *brokerNameP, int scopeIsBroker);

// ---- The registry ----
// The rest run with the scope's segment lock held by the caller.
executionGroupEntry_t *findExecutionGroupEntry(int scopeIsBroker);
// Null, with the damage logged, when the list's first entry is not sound.
executionGroupEntry_t *createNewExecutionGroupEntry(int scopeIsBroker);
// Unlinks and frees this process's entry; a missing entry, or one that a newer process of the
// group has taken, is traced and left.
void removeExecutionGroupFromGlobalStorage(int scopeIsBroker);

// The segment's control block is this system's (a segment of another program under the same
// key is left alone).
bool controlBlockIsOurs(int scopeIsBroker);
// "broker_executiongroup", the registry's name for this process's execution group.
std::string fullyQualifiedName();

// Whether a handle read from the segment leads to a sound heap block of at least minimumSize
// bytes: TT_SUCCESS, or TT_INVALID_EYECATCHER_ON_START / TT_INVALID_EYECATCHER_ON_END for what
// is there instead. segmentRecordAt gives the record, or null when the check fails.
int segmentRecordCheck(int scopeIsBroker, shmHandle_t handle, size_t minimumSize);
void *segmentRecordAt(int scopeIsBroker, shmHandle_t handle, size_t minimumSize);

// Message numbers of the segments' own log entries; each carries brokerName and its text as
// inserts.
constexpr int SEGMENT_REFUSED_MESSAGE = 27;      // an existing segment that may not be joined
constexpr int SEGMENT_LOCK_FAILED_MESSAGE = 28;  // a segment lock not had within its bound
constexpr int SEGMENT_REMADE_MESSAGE = 32;       // a damaged segment nobody had attached, made again
constexpr int SEGMENT_DAMAGED_MESSAGE = 33;      // damage an operation found in a segment

// Writes the log entry of damage an operation found in a segment (it then fails).
void logSegmentDamage(const char *file, int line, const char *function, const char *text);
// Writes the log entry of an operation that failed because the scope's segment lock was not
// had within shmLockWaitMilliseconds.
void logSegmentLockFailure(const char *file, int line, const char *function, int scopeIsBroker);

// Holds a scope's segment lock for a block (shmLock and shmUnlock); released on every way out,
// also while a broker exception passes.
class SegmentLockGuard {
 public:
  explicit SegmentLockGuard(int scopeIsBroker);
  ~SegmentLockGuard() { unlock(); }
  bool locked() const { return locked_; }
  void unlock();
  SegmentLockGuard(const SegmentLockGuard &) = delete;
  SegmentLockGuard &operator=(const SegmentLockGuard &) = delete;

 private:
  int scopeIsBroker_;
  bool locked_;
};

// Holds the segment locks that an operation of a node of `scope` reaches, taken before it
// changes anything: for Broker scope the Broker segment's, for Platform scope the Broker
// segment's (when attached) and then the Platform segment's, for execution-group scope none.
// When one is not had within its bound, the ones taken are released, the log entry is written
// for `function` and locked() is false: the operation then fails without having written.
class ScopeSegmentLocks {
 public:
  ScopeSegmentLocks(int scope, const char *file, int line, const char *function);
  bool locked() const { return locked_; }
  void unlock();
  ScopeSegmentLocks(const ScopeSegmentLocks &) = delete;
  ScopeSegmentLocks &operator=(const ScopeSegmentLocks &) = delete;

 private:
  std::optional<SegmentLockGuard> broker_;
  std::optional<SegmentLockGuard> platform_;
  bool locked_ = true;
};

#endif  // SHARED_CONTROL_H
