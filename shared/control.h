// The segment control block at the start of every shared segment (the global index anchor, the
// dead chain anchor, the execution-group list), segment keys and sizes, attaching a scope and the
// execution-group registry with the take-over of an ended process's timers. The segment, its heap
// and lock are shmem.h's; timer records and their chains are engine/'s; the collector is garbage.h's.
#ifndef SHARED_CONTROL_H
#define SHARED_CONTROL_H

#include <cstddef>
#include <cstdint>

#include "engine/instances.h"
#include "plugin/timer.h"

// One execution group of the broker and the process serving it (a heap block of the segment).
struct executionGroupEntry_t {
  shmHandle_t nameH;       // "broker_executiongroup", 8-bit, NUL-terminated, in its own heap block
  int32_t pid;             // the serving process
  shmHandle_t nextEntryH;  // -1 at the end
  shmHandle_t prevEntryH;  // the first entry's is the list anchor's handle
};
static_assert(sizeof(executionGroupEntry_t) == 16);
static_assert(offsetof(executionGroupEntry_t, nameH) == 0 && offsetof(executionGroupEntry_t, pid) == 4);
static_assert(offsetof(executionGroupEntry_t, nextEntryH) == 8 && offsetof(executionGroupEntry_t, prevEntryH) == 12);

// At offset 0 of each segment; every handle counts from here.
struct segmentControlBlock_t {
  int32_t CBLength;                                 // 436
  globalTimerInstance_t globalIndexAnchor;          // heads the four global indexes
  globalTimerInstance_t deadChainAnchor;            // heads the dead chain (nextDeadH)
  executionGroupEntry_t executionGroupListAnchor;   // heads the execution-group list (nextEntryH)
};
constexpr uint32_t SEGMENT_CB_LENGTH = 436;
static_assert(sizeof(segmentControlBlock_t) == SEGMENT_CB_LENGTH);
static_assert(offsetof(segmentControlBlock_t, CBLength) == 0);
static_assert(offsetof(segmentControlBlock_t, globalIndexAnchor) == 4);
static_assert(offsetof(segmentControlBlock_t, deadChainAnchor) == 212);
static_assert(offsetof(segmentControlBlock_t, executionGroupListAnchor) == 420);
static_assert(offsetof(segmentControlBlock_t, globalIndexAnchor.instance.nextGlobalMsgIdH) == 156);
static_assert(offsetof(segmentControlBlock_t, globalIndexAnchor.instance.nextGlobalCorrelIdH) == 164);
static_assert(offsetof(segmentControlBlock_t, globalIndexAnchor.instance.nextGlobalNameH) == 172);
static_assert(offsetof(segmentControlBlock_t, globalIndexAnchor.nextGlobalBothH) == 180);
static_assert(offsetof(segmentControlBlock_t, deadChainAnchor.instance.nextDeadH) == 356);
static_assert(offsetof(segmentControlBlock_t, executionGroupListAnchor.nextEntryH) == 428);

// Handles of the three anchors.
constexpr shmHandle_t GLOBAL_INDEX_ANCHOR_H = 4;
constexpr shmHandle_t DEAD_CHAIN_ANCHOR_H = 212;
constexpr shmHandle_t EXECUTION_GROUP_LIST_ANCHOR_H = 420;

// The image copied into a new segment: both anchors with every chain handle -1, the list anchor
// empty.
const segmentControlBlock_t &segmentControlBlockImage();

// ---- Per-process state ----
extern int32_t sharedMemoryAttached_Broker;
extern int32_t sharedMemoryAttached_Platform;
extern void *sharedMemoryCBP_Broker;    // segment start of an attached scope, else null
extern void *sharedMemoryCBP_Platform;
extern const char *const sharedSegmentEnvironmentVariableName;  // "TIMER_SHARED_MEMORY_KSIZE"
// Set once a shared-storage failure has been raised as a broker exception; the next one ends
// the process.
extern int32_t sharedMemoryExceptionThrown;
// 1 on Unix-like platforms: the shared-storage exceptions then carry the broker name.
extern int32_t platformIsUnix;

// Default and smallest segment size, in K (1024 bytes).
constexpr int SHARED_SEGMENT_DEFAULT_K = 65536;

// ---- Sizes and keys ----
// The segment size in bytes from the environment variable's K count: the default when the
// variable is unset, below the default, or too large for a 32-bit byte count (refused with a
// message on standard error).
unsigned int getSharedSegmentSize(const char *environmentVariableName, int defaultSizeK);
// The numeric key naming a scope's segment: "POST" (0x504F5354), mixed with each byte of the
// broker name for the Broker scope.
uint32_t sharedSegmentKey(const char *brokerNameP, int scopeIsBroker);

// ---- Attaching and the registry ----
// Attaches the scope's segment (SCOPE_BROKER or SCOPE_PLATFORM) once per process, registers
// this process as its execution group's server (taking over from an ended predecessor) and
// starts the collector. TT_SUCCESS, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE or
// TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR; out of shared storage raises message 17
// (18 for other storage errors) with every lock released.
int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope);

// The rest run with the scope's segment lock held by the caller.
executionGroupEntry_t *findExecutionGroupEntry(int scopeIsBroker);
executionGroupEntry_t *createNewExecutionGroupEntry(int scopeIsBroker);
// Frees the unnamed timers of the entry's (ended) process from the global indexes and its
// timers from the dead chain; named timers stay.
void removeEGTimersFromGlobalStorage(executionGroupEntry_t *currentEGP, int scopeIsBroker);
// Unlinks and frees this process's entry; a missing entry, or one that a newer process of the
// group has taken, is traced and left.
void removeExecutionGroupFromGlobalStorage(int scopeIsBroker);

// Whoever takes a segment lock after its holder died calls this (lock held, heap repaired):
// the global chains and the execution-group list are walked from their anchors, back links are
// rebuilt from the forward ones, a chain is cut where a handle leads nowhere sound, and every
// record on the dead chain is marked dead. Returns the number of chains that had to be cut
// (reported on standard error), 0 when everything could be mended.
int repairGlobalChains(int scopeIsBroker);

// Whether a handle read from the segment leads to a sound heap block of at least minimumSize
// bytes: TT_SUCCESS, or TT_INVALID_EYECATCHER_ON_START / TT_INVALID_EYECATCHER_ON_END for what
// is there instead. segmentRecordAt gives the record, or null when the check fails.
int segmentRecordCheck(int scopeIsBroker, shmHandle_t handle, size_t minimumSize);
void *segmentRecordAt(int scopeIsBroker, shmHandle_t handle, size_t minimumSize);

// Ends the process after a shared-storage failure met once one was raised: traces it, writes it
// to the broker log (type 0, the message number given, brokerName as insert) and exits with a
// non-zero status, so that a supervisor does not take it for an orderly stop.
[[noreturn]] void endProcessAfterSharedMemoryFailure(const char *file, int line, const char *function,
                                                     int messageNumber);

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

#endif  // SHARED_CONTROL_H
