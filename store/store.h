// The timer store: every operation the engine and the node frame make on timers, whether they
// live in this process (store/local.cpp over slab.h, keyindex.h and wheel.h) or in a shared
// segment (store/segment.cpp, segindex.cpp, repair.cpp, attach.cpp, garbage.cpp). Insert,
// remove, find by key and for-each, arming and taking the due timers, and the repair after a
// dead lock holder each have one entry here. The record layouts are shared/layout.h's; evaluations are engine/'s.
#ifndef STORE_STORE_H
#define STORE_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/cni.h"
#include "message/node.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "shared/layout.h"

// The creating node's deployed record: the store keeps a reference to it and hands it back, and
// never looks inside.
struct deployedTimer_t;

// Which index a search walks.
constexpr int INDEX_MSGID = 1;
constexpr int INDEX_CORRELID = 2;
constexpr int INDEX_BOTH = 3;
constexpr int INDEX_NAME = 4;

// The bytes a search key stands for: 24 for a MsgId or CorrelId, 48 for both (MsgId then
// CorrelId), or a name up to its terminator.
inline std::string_view searchKeyOf(const void *key, int indexType) {
  const char *bytes = static_cast<const char *>(key);
  switch (indexType) {
    case INDEX_MSGID:
    case INDEX_CORRELID:
      return {bytes, TIMER_ID_LENGTH};
    case INDEX_BOTH:
      return {bytes, TIMER_BOTH_IDS_LENGTH};
    default:
      return {bytes};
  }
}

// ---- The process-local reference table ----
// Hands out a reference for an object of this process (0 when the table is full), turns a
// reference back into the object (null for 0 or a released reference), and releases one.
// A local record's reference comes with its block and goes with it in freeTimer; resolving it
// gives the record, and releaseLocalRef leaves it alone. References from 2^30 on name a local
// record's block in the slab and resolve by arithmetic alone.
localRef_t acquireLocalRef(void *objectP);
void *resolveLocalRef(localRef_t ref);
void releaseLocalRef(localRef_t ref);

// ---- Building a record (no lock needed until it is inserted) ----
// A zero-filled local record, or null when memory is short. It owns a name and data handed to
// it as malloc'ed blocks (freed on failure too); freeTimer releases it all, inserted or not.
timerInstance_t *allocateLocalTimer();
int adoptLocalTimerName(timerInstance_t *timerInstanceP, char *nameP);
int adoptLocalSavedData(timerInstance_t *timerInstanceP, void *dataP, int32_t length);

// Size of a global record: the fixed part, the execution group name and its terminator, the
// flow name in CciChar with its terminator, the data, the queue slot, and the timer name with
// its terminator (nameLength < 0: unnamed). -1 when it does not fit 32 bits.
int32_t globalTimerSize(size_t executionGroupNameLength, size_t messageFlowNameChars, int32_t savedDataLength,
                        long nameLength);
// Allocates `size` bytes for a record in the segment of `scope`, taking its lock: null with the
// shared heap's code in *rcP (TT_INSUFFICIENT_GLOBAL_STORAGE when full).
void *allocateSegmentRecord(int32_t size, int scope, int *rcP);
// Turns a finished local record into the global one at recordP (allocated with its `size`): the
// common 176 bytes, then the variable area in its fixed order, handles relative to the segment.
// The local record is left as it was. The queue name is cut to 48 characters.
timerInstance_t *buildGlobalTimer(void *recordP, int32_t size, const timerInstance_t *localP,
                                  const CciChar *messageFlowName, const CciChar *timerQueue, int savedDataIsTree);

// ---- Reading a record, local or global ----
// The name (null for an unnamed timer), the saved data (null when savedDataLength is 0) and
// the creating node's deployed record. Global records resolve through their own segment.
const char *timerNameOf(const timerInstance_t *timerInstanceP);
const unsigned char *savedDataOf(const timerInstance_t *timerInstanceP);
deployedTimer_t *deployedTimerOf(const timerInstance_t *timerInstanceP);
// A global record's queue name (into queue, 48 units and the terminator) and whether its data is
// a serialised tree; false when its segment is not attached or it has no queue.
bool globalTimerQueue(const timerInstance_t *timerInstanceP, CciChar (&queue)[49]);
bool globalDataIsTree(const timerInstance_t *timerInstanceP);
// The record was created by this process, whose local chains it is on.
bool globalTimerIsOwn(const timerInstance_t *timerInstanceP);

// Holds the segment lock of a global record for a block (nothing for a local record): the
// fields other processes read or set (expired, popCount, the links) change under it. A lock not
// had within its bound is logged for `function`, and locked() is false.
class TimerRecordLock {
 public:
  TimerRecordLock(const timerInstance_t *timerInstanceP, const char *function);
  ~TimerRecordLock();
  bool locked() const { return locked_; }
  TimerRecordLock(const TimerRecordLock &) = delete;
  TimerRecordLock &operator=(const TimerRecordLock &) = delete;

 private:
  int scopeIsBroker_;  // -1: no lock taken
  bool locked_ = true;
};

// ---- Inserting, removing, finding; callers hold timerChainMutex for all of them ----
// The alarm chain keeps one FIFO per due second (per millisecond for the earliest second), the
// local indexes one FIFO per key, each threaded through the record's own link fields, so that
// arming, indexing, unchaining and finding a key cost O(1) whatever the number of timers
// (O(log s) for a timer due more than about an hour ahead, s being the number of such distinct
// due seconds).

// Inserts a new timer (local, or global built by buildGlobalTimer): links it at the head of its
// node's instance chain (anchored at instanceAnchorP, the deployed record's), arms it when its
// interval is finite, cancels the timers it replaces (same name, or same MsgId and CorrelId)
// when replaceMatchingInstances is set, and indexes it here and in its segment. TT_FAILED, with
// nothing changed, when no reference or index room is left for it, or
// TT_FAILED_TO_LOCK_GLOBAL_STORAGE when a segment lock was not had: the caller removes it.
int insertTimer(timerInstance_t *timerInstanceP, timerInstance_t *instanceAnchorP, deployedTimer_t *deployedP,
                int replaceMatchingInstances);
// Removes one of this process's timers for good, local or global (taking its segment lock). A
// segment lock not had within its bound is logged and the timer stays as it was: false.
bool removeTimer(timerInstance_t *timerInstanceP);
// Removes every timer on a node's instance chain and gives back the anchor's references, before
// its deployed record is freed. A shared timer whose segment lock is not had only leaves this
// process's chains: it stays in its segment, as an ended process's would, for the execution
// group's next process (or another process's cancel and this one's collector) to free.
void removeAllTimersOf(timerInstance_t *instanceAnchorP);

// The steps of insertTimer, for the engine's replacement rule and for tests.
// Links a new instance at the head of its node's instance chain and sets its deployedTimerP,
// having made room for it in its indexes; TT_FAILED when no reference is left for it or memory
// is short for the indexes.
int chainNewInstance(timerInstance_t *timerInstanceP, timerInstance_t *instanceAnchorP, deployedTimer_t *deployedP);
// Puts a chained instance into this process's index for its key (name, or the three id keys),
// behind the instances already there with an equal key.
void indexNewInstance(timerInstance_t *timerInstanceP);
// Cancels what the new instance replaces (when replaceMatchingInstances is set), then puts it
// into the local indexes, and into its segment's global indexes for Broker or Platform scope.
// TT_SUCCESS, TT_FAILED_TO_LOCK_GLOBAL_STORAGE (logged) when a segment lock was not had, or
// TT_INSUFFICIENT_GLOBAL_STORAGE when the segment has no room left for its index tables.
int updateAllIndexes(timerInstance_t *newInstanceP, int scope, int replaceMatchingInstances);

// Arms the timer to pop intervalSeconds after the current millisecond, behind every instance
// already due at that millisecond; an instance already armed leaves its old place first. The
// due millisecond stays in this process; the record's timeoutTime takes the whole second at or
// after it, so that whoever knows only the record (another process, the journal) never pops the
// timer early. Only for a finite interval.
void setTimerTimeoutAlarm(timerInstance_t *timerInstanceP);
// Re-arming (every re-arm comes through these two): at the start of the current second plus the
// given seconds (a retry, or a due second read back from the journal), or the given
// milliseconds after the current one (after a pop, so that each pop of a repeating timer lies
// at least its interval after the one before).
void setTimerTimeoutAlarmIn(timerInstance_t *timerInstanceP, int64_t seconds);
void setTimerTimeoutAlarmAfter(timerInstance_t *timerInstanceP, int64_t milliseconds);

// Takes this process's global record out of its local chains only, leaving its segment as it
// is (for when the segment lock is not had).
void leaveGlobalTimer(timerInstance_t *timerInstanceP);
// Takes the instance out of every chain this process may touch; frees nothing. Taking it out
// of a chain it is no longer on leaves that chain unchanged. This process's own global record
// also loses its process-local reference, so that shmFree may release it afterwards.
void unchainTimer(timerInstance_t *timerInstanceP);
// Unchains the instance and releases its storage (a global record: with its segment lock held).
void freeTimer(timerInstance_t *timerInstanceP);

// Cancels every instance whose key equals `key` in the index `indexType`, in the order they were
// indexed, and stores how many in *countP. `scope` is the cancelling node's scope: beyond this
// process's own timers, Broker and Platform also reach other processes' shared timers (which go
// to their segment's dead chain). The key is 24 id bytes, 48 (MsgId then CorrelId) or a name.
// TT_SUCCESS, or TT_FAILED_TO_LOCK_GLOBAL_STORAGE (logged) when a segment lock was not had, or
// TT_FAILED (logged) when a segment's chain is damaged; the search stops there. An operation that must fail whole takes its locks first (ScopeSegmentLocks).
int searchIndexAndCancel(const void *key, int indexType, int scope, int *countP);

// Visits every timer whose key equals `key`, as searchIndexAndCancel would reach them: this
// process's own in the order they were indexed, then for Broker and Platform the segments'
// (under each segment's lock, which the visit must not take). Changes nothing; returns how many.
typedef std::function<void(const timerInstance_t *)> timerVisit_t;
int findTimers(const void *key, int indexType, int scope, const timerVisit_t &visit);
// Visits every timer of this process (local and its own global ones), named ones first.
void forEachLocalTimer(const timerVisit_t &visit);
// Visits every timer in the indexes of a segment (all processes'), under its lock.
void forEachSegmentTimer(int scopeIsBroker, const timerVisit_t &visit);

// Visiting every live timer of this process a slice at a time, for walkers that let go of
// timerChainMutex between slices (an operator's listing of a large store). The walk's position
// stays sound meanwhile: local records are visited in the order of their slab blocks, this
// process's shared records from a list of them taken when the walk starts. A timer inserted
// after the walk started may or may not be visited; one removed before its turn is not.
struct timerWalk_t {
  bool started = false;
  int64_t nextBlock = 0;
  std::vector<const timerInstance_t *> globals;
  size_t nextGlobal = 0;
};
// With timerChainMutex held: examines up to `limit` records from the walk's position on, calls
// visit for each live one (visit may remove it), and moves the position on. False once the walk
// has examined every record.
bool walkTimers(timerWalk_t &walk, size_t limit, const std::function<void(timerInstance_t *)> &visit);

// A node's instance chain (anchored at its deployed record's localInstanceAnchor): the next
// instance after `timerInstanceP` (or after the anchor), null at the end.
timerInstance_t *instanceChainNext(const timerInstance_t *timerInstanceP);
// Gives back the references of an anchor whose chain is empty.
void releaseInstanceAnchor(timerInstance_t *anchorP);

// Cancels another process's shared record as a TimerCancel node does: out of the global
// indexes, marked expired and put at the head of the dead chain, where its owner's collector (or
// the successor of an owner that ended) frees it. timerChainMutex and the record's segment lock
// are held.
void moveToDeadChain(timerInstance_t *timerInstanceP);

// ---- Reading a segment from outside its chains ----
// The timer records of a segment found by walking its heap's blocks: for an operator's listing
// through a read-only mapping without the lock, and for counts taken under the lock. Every read
// is bounds-checked, so a segment that changes under the walk gives a short walk, never a read
// outside the mapping. A record is copied out as this:
struct segmentTimer_t {
  shmHandle_t handle = NULL_HANDLE;  // the record's offset in the segment
  int32_t scope = 0;
  int32_t ownerPID = 0;
  bool named = false;
  std::string name;                  // 8-bit, as stored
  unsigned char msgId[TIMER_ID_LENGTH] = {};
  unsigned char correlId[TIMER_ID_LENGTH] = {};
  uint32_t timeoutTime = 0;
  int32_t intervalSeconds = 0;
  int32_t popCount = 0;
  bool dead = false;                 // cancelled or expired, waiting to be freed
  std::string executionGroup;        // 8-bit
  std::u16string messageFlow;
  std::u16string timerQueue;
};
// Walks the heap of the segment mapped at [base, base + length) and calls visit for every block
// that holds a sound timer record. True when the walk reached the heap's end; false when a block
// did not lead on soundly (the heap is damaged, or it changed under a reader without the lock).
bool scanSegmentTimers(const char *base, size_t length, const std::function<void(const segmentTimer_t &)> &visit);
// The timer record whose data starts at `handle`, when a sound used block holds one there.
bool readSegmentTimerAt(const char *base, size_t length, shmHandle_t handle, segmentTimer_t *timerP);
// The layout version the segment's control block names (SEGMENT_LAYOUT_VERSION is the one these
// functions read; they find nothing in a segment of another).
uint32_t segmentLayoutVersion(const char *base, size_t length);
// The heap's size and free bytes as its control block says; false when it holds none.
bool segmentHeapSizes(const char *base, size_t length, uint32_t *heapSizeP, uint32_t *freeBytesP);

// ---- For the alarm thread ----
// The timeoutTime of the timer due first, in *timeoutTimeP, or its due millisecond, in *dueP;
// 0 when the chain is empty.
int earliestTimeout(int64_t *timeoutTimeP);
int earliestDueMillisecond(int64_t *dueP);
// Unlinks and returns the first armed timer due at or before the millisecond `now`, in alarm
// order (due millisecond, then arming order), or null when none is due. Timers found expired (cancelled by another
// process, waiting for their owner to free them) are taken off the alarm chain on the way and
// never returned, so a pass does not meet them again.
timerInstance_t *takeDueTimer(int64_t now);

// The number of instances on the alarm chain and in each local index (for tests and tracing).
size_t alarmChainLength();
size_t localIndexLength(int indexType);

// ---- Hooks for a journal of the store's changes ----
// Called with timerChainMutex held where a timer enters the store (insertTimer, after what it
// replaces has gone), is re-armed (setTimerTimeoutAlarmIn and After), and leaves it for good
// (removeTimer: cancelled, replaced or popped for the last time; and another process's shared
// timer cancelled here). Not called when a node's timers go with it (removeAllTimersOf). Null
// hooks (the default): nothing is called.
struct timerStoreHooks_t {
  void (*inserted)(const timerInstance_t *timerInstanceP);
  void (*rearmed)(const timerInstance_t *timerInstanceP);
  void (*removed)(const timerInstance_t *timerInstanceP);
};
void setTimerStoreHooks(const timerStoreHooks_t *hooksP);
// The hooks set, or null.
const timerStoreHooks_t *timerStoreHooks();

// ---- Segments ----
// Attaches the scope's segment (SCOPE_BROKER or SCOPE_PLATFORM) once per process, registers
// this process as its execution group's server (taking over from an ended predecessor) and
// starts the collector. TT_SUCCESS, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE or
// TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR; out of shared storage raises message 17
// (18 for other storage errors) with every lock released.
int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope);
// Frees the unnamed timers of the entry's (ended) process from the global indexes and its
// timers from the dead chain; named timers stay unless releaseNamedTimersOfEndedGroups is set.
// The segment lock is held.
void removeEGTimersFromGlobalStorage(executionGroupEntry_t *currentEGP, int scopeIsBroker);
// Set by a process whose timers are durable: the named timers an ended process of its group
// left are released too, since the journal brings them back.
extern bool releaseNamedTimersOfEndedGroups;
// Whoever takes a segment lock after its holder died calls this (lock held, heap repaired):
// the global chains and the execution-group list are walked from their anchors, back links are
// rebuilt from the forward ones, a chain is cut where a handle leads nowhere sound, and every
// record on the dead chain is marked dead. Returns the number of chains that had to be cut
// (reported on standard error), 0 when everything could be mended.
int repairGlobalChains(int scopeIsBroker);

// ---- The garbage-collection thread ----
// Its state; the deletion of the last node context stops it.
extern int32_t shmemThreadCreated;       // created and reported ready
extern int32_t shmemThreadInitialised;   // set by the thread as its first act
extern char *shmemThreadErrorMessage;    // reason of a failed start handshake (none is recorded)
extern int32_t shmemThreadShuttingDown;  // a stop is in progress
extern int32_t shutdownShmemRequested;   // asks the thread to end
extern int32_t sharedMemoryGarbageCollectorHasRun;  // set after each pass, cleared by a waker
extern threadHandle_t shmemThreadHandle;

// Starts the collector unless this process has one, and waits up to 10 seconds for it to report.
// TT_SUCCESS (also when it did not report in time: logged as message 20) or TT_FAILED.
int createSharedMemoryGarbageCollectionThread(nodeContext_t *contextP);
// The thread's body; dataP is the node context, only traced. Each pass frees this process's
// timers that other processes cancelled (the dead chains of both segments).
void *sharedMemoryGarbageCollection(void *dataP);
// The sleep between passes for the smaller free percentage of the two heaps: 20 seconds when
// empty, down to 1 second when nearly full.
int garbageCollectionSleepSeconds(int percentFree);
// Wakes the collector and waits, polling every millisecond, until it has finished a pass, no
// collector is running, or 10 seconds have passed. The caller holds neither timerChainMutex nor
// a segment lock.
void waitForGarbageCollection();

#endif  // STORE_STORE_H
