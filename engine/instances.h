// Timer instance records (process memory and shared segment), the 32-bit references that stand
// for process-local pointers inside them, and the operations that arm, unchain, free and cancel
// instances. Evaluations are create's and cancel's, popping is alarm's, segments are shared/'s.
#ifndef ENGINE_INSTANCES_H
#define ENGINE_INSTANCES_H

#include <cstddef>
#include <cstdint>

struct deployedTimer_t;

// A process-local pointer stored in a 4-byte field of a timer record: the number of a local
// record's block in this process's record slab, or an index into its reference table for any
// other object (resolveLocalRef), 0 being the null reference. Records in a shared segment
// carry these too; they mean something only in the process that owns the record.
typedef int32_t localRef_t;

// Inside a shared segment every link is a byte offset from the segment's start; -1 is none.
typedef int32_t shmHandle_t;
constexpr shmHandle_t NULL_HANDLE = -1;

// Which index a search walks.
constexpr int INDEX_MSGID = 1;
constexpr int INDEX_CORRELID = 2;
constexpr int INDEX_BOTH = 3;
constexpr int INDEX_NAME = 4;

constexpr int TIMER_ID_LENGTH = 24;                          // a MsgId or a CorrelId
constexpr int TIMER_BOTH_IDS_LENGTH = 2 * TIMER_ID_LENGTH;   // MsgId followed by CorrelId
constexpr int TIMER_QUEUE_SLOT_SIZE = 98;                    // 48 CciChar and the terminator

// The local record, and the first 176 bytes of the global one: a local record turns into a
// global one by copying these bytes as they are. Integers are signed 32-bit, native order.
// The fields marked "dual" hold a localRef_t in a local record and a shmHandle_t in a global
// one; read them through timerNameOf and savedDataOf.
struct timerInstance_t {
  unsigned char msgId[TIMER_ID_LENGTH];     // all zero: null MsgId
  unsigned char correlId[TIMER_ID_LENGTH];
  int32_t timerName;                        // dual: owned 8-bit name; 0 (local) / -1 (global) = none
  uint32_t timeoutTime;                     // seconds since the epoch of the next pop, unsigned
                                            // so that it holds until 2106
  int32_t scope;
  int32_t expired;
  int32_t onDeadChain;                      // global only
  int32_t isGlobal;
  int32_t savedDataP;                       // dual: saved data; set only when savedDataLength != 0
  int32_t intervalSeconds;                  // INFINITE: never pops
  int32_t savedDataLength;
  int32_t popCount;                         // pops still to come; INFINITE: unlimited
  int32_t messageExpiry;
  localRef_t deployedTimerP;                // the creating node's deployedTimer_t
  localRef_t nextInstanceP, prevInstanceP;  // the node's instance chain, newest first
  localRef_t nextMsgIdP, prevMsgIdP;        // local MsgId index
  localRef_t nextCorrelIdP, prevCorrelIdP;  // local CorrelId index
  localRef_t nextNameP, prevNameP;          // local name index
  localRef_t nextBothP, prevBothP;          // local MsgId+CorrelId index
  localRef_t nextAlarmP, prevAlarmP;        // alarm chain
  shmHandle_t nextDeadH, prevDeadH;         // handles from here on; zero in a local record
  shmHandle_t nextGlobalMsgIdH, prevGlobalMsgIdH;
  shmHandle_t nextGlobalCorrelIdH, prevGlobalCorrelIdH;
  shmHandle_t nextGlobalNameH, prevGlobalNameH;
};

// The record in a shared segment: the common part, then the global-only fields, then the
// variable area (execution group name, flow name, data, queue slot, timer name; see
// globalTimerSize), which starts right after the fixed 208 bytes.
struct globalTimerInstance_t {
  timerInstance_t instance;
  shmHandle_t nextGlobalBothH, prevGlobalBothH;
  int32_t globalSize;                       // whole allocation: fixed part and variable area
  int32_t ownerPID;
  int32_t savedDataIsTree;                  // the data is a serialised syntax tree
  shmHandle_t executionGroupNameH;          // 8-bit, NUL-terminated
  shmHandle_t messageFlowNameH;             // CciChar, 0-terminated
  shmHandle_t timerQueueH;                  // CciChar, 0-terminated, in its 98-byte slot
};

static_assert(offsetof(timerInstance_t, msgId) == 0);
static_assert(offsetof(timerInstance_t, correlId) == 24);
static_assert(offsetof(timerInstance_t, timerName) == 48);
static_assert(offsetof(timerInstance_t, timeoutTime) == 52);
static_assert(offsetof(timerInstance_t, scope) == 56);
static_assert(offsetof(timerInstance_t, expired) == 60);
static_assert(offsetof(timerInstance_t, onDeadChain) == 64);
static_assert(offsetof(timerInstance_t, isGlobal) == 68);
static_assert(offsetof(timerInstance_t, savedDataP) == 72);
static_assert(offsetof(timerInstance_t, intervalSeconds) == 76);
static_assert(offsetof(timerInstance_t, savedDataLength) == 80);
static_assert(offsetof(timerInstance_t, popCount) == 84);
static_assert(offsetof(timerInstance_t, messageExpiry) == 88);
static_assert(offsetof(timerInstance_t, deployedTimerP) == 92);
static_assert(offsetof(timerInstance_t, nextInstanceP) == 96);
static_assert(offsetof(timerInstance_t, prevInstanceP) == 100);
static_assert(offsetof(timerInstance_t, nextMsgIdP) == 104);
static_assert(offsetof(timerInstance_t, prevMsgIdP) == 108);
static_assert(offsetof(timerInstance_t, nextCorrelIdP) == 112);
static_assert(offsetof(timerInstance_t, prevCorrelIdP) == 116);
static_assert(offsetof(timerInstance_t, nextNameP) == 120);
static_assert(offsetof(timerInstance_t, prevNameP) == 124);
static_assert(offsetof(timerInstance_t, nextBothP) == 128);
static_assert(offsetof(timerInstance_t, prevBothP) == 132);
static_assert(offsetof(timerInstance_t, nextAlarmP) == 136);
static_assert(offsetof(timerInstance_t, prevAlarmP) == 140);
static_assert(offsetof(timerInstance_t, nextDeadH) == 144);
static_assert(offsetof(timerInstance_t, prevDeadH) == 148);
static_assert(offsetof(timerInstance_t, nextGlobalMsgIdH) == 152);
static_assert(offsetof(timerInstance_t, prevGlobalMsgIdH) == 156);
static_assert(offsetof(timerInstance_t, nextGlobalCorrelIdH) == 160);
static_assert(offsetof(timerInstance_t, prevGlobalCorrelIdH) == 164);
static_assert(offsetof(timerInstance_t, nextGlobalNameH) == 168);
static_assert(offsetof(timerInstance_t, prevGlobalNameH) == 172);
static_assert(sizeof(timerInstance_t) == 176);
static_assert(offsetof(globalTimerInstance_t, instance) == 0);
static_assert(offsetof(globalTimerInstance_t, nextGlobalBothH) == 176);
static_assert(offsetof(globalTimerInstance_t, prevGlobalBothH) == 180);
static_assert(offsetof(globalTimerInstance_t, globalSize) == 184);
static_assert(offsetof(globalTimerInstance_t, ownerPID) == 188);
static_assert(offsetof(globalTimerInstance_t, savedDataIsTree) == 192);
static_assert(offsetof(globalTimerInstance_t, executionGroupNameH) == 196);
static_assert(offsetof(globalTimerInstance_t, messageFlowNameH) == 200);
static_assert(offsetof(globalTimerInstance_t, timerQueueH) == 204);
static_assert(sizeof(globalTimerInstance_t) == 208);

// Size of a global record: the fixed part, the execution group name and its terminator, the
// flow name in CciChar with its terminator, the data, the queue slot, and the timer name with
// its terminator (nameLength < 0: unnamed).
int32_t globalTimerSize(size_t executionGroupNameLength, size_t messageFlowNameChars,
                        int32_t savedDataLength, long nameLength);

// ---- The process-local reference table ----
// Hands out a reference for an object of this process (0 when the table is full), turns a
// reference back into the object (null for 0 or a released reference), and releases one.
// A local record's reference comes with its block and goes with it in freeTimer; resolving it
// gives the record, and releaseLocalRef leaves it alone.
localRef_t acquireLocalRef(void *objectP);
void *resolveLocalRef(localRef_t ref);
void releaseLocalRef(localRef_t ref);

// ---- Reading a record, local or global ----
// The name (null for an unnamed timer), the saved data (null when savedDataLength is 0) and
// the creating node's deployed record. Global records resolve through their own segment.
const char *timerNameOf(const timerInstance_t *timerInstanceP);
const unsigned char *savedDataOf(const timerInstance_t *timerInstanceP);
deployedTimer_t *deployedTimerOf(const timerInstance_t *timerInstanceP);

// ---- A node's instance chain (anchored at its deployedTimer_t's localInstanceAnchor) ----
// The next instance after `timerInstanceP` (or after the anchor), null at the end: walk it
// with the successor taken before freeing. releaseInstanceAnchor gives back the references
// of an anchor whose chain is empty, before its deployed record is freed.
timerInstance_t *instanceChainNext(const timerInstance_t *timerInstanceP);
void releaseInstanceAnchor(timerInstance_t *anchorP);

// ---- Building a local record (no lock needed until it is chained) ----
// A zero-filled local record, or null when memory is short. It owns a name and data handed to
// it as malloc'ed blocks (freed on failure too); freeTimer releases it all, chained or not.
timerInstance_t *allocateLocalTimer();
int adoptLocalTimerName(timerInstance_t *timerInstanceP, char *nameP);
int adoptLocalSavedData(timerInstance_t *timerInstanceP, void *dataP, int32_t length);

// ---- The operations on instances; callers hold timerChainMutex for all of them ----
// The alarm chain keeps one FIFO per due second, the local indexes one FIFO per key, each
// threaded through the record's own link fields, so that arming, indexing, unchaining and
// finding a key cost O(1) whatever the number of timers (O(log s) for a timer due more than
// about an hour ahead, s being the number of such distinct due seconds).
// Links a new instance (local or global, in no chain yet) at the head of its node's instance
// chain and sets its deployedTimerP, having made room for it in its indexes; TT_FAILED when no
// reference is left for it or memory is short for the indexes.
int chainNewInstance(timerInstance_t *timerInstanceP, deployedTimer_t *deployedP);
// Puts a chained instance into this process's index for its key (name, or the three id keys),
// behind the instances already there with an equal key.
void indexNewInstance(timerInstance_t *timerInstanceP);
// Sets timeoutTime to the first whole second at or after now, plus intervalSeconds, so that the
// timer never pops before its interval has passed, and queues the instance behind every
// instance already due at that second; an instance already armed leaves its old second first.
// Only for a finite interval.
void setTimerTimeoutAlarm(timerInstance_t *timerInstanceP);
// Re-arming after a pop: timeoutTime becomes the current second plus the given seconds. A pop
// comes once its due second has begun, so each due second of a repeating timer still lies at
// least its interval after the one before.
void setTimerTimeoutAlarmIn(timerInstance_t *timerInstanceP, int64_t seconds);
// Takes the instance out of every chain this process may touch; frees nothing. Taking it out
// of a chain it is no longer on leaves that chain unchanged. This process's own global record
// also loses its process-local reference, so that shmFree may release it afterwards.
void unchainTimer(timerInstance_t *timerInstanceP);
// Unchains the instance and releases its storage (a global record: with its segment lock held).
void freeTimer(timerInstance_t *timerInstanceP);
// Cancels every instance whose key equals `key` in the index `indexType`, in the order they were
// indexed, and stores how many in *countP. `scope` is the cancelling node's scope: beyond this
// process's own timers, Broker and Platform also reach other processes' shared timers.
int searchIndexAndCancel(const void *key, int indexType, int scope, int *countP);

// ---- For the alarm thread ----
// The earliest timeoutTime on the alarm chain, in *timeoutTimeP; 0 when the chain is empty.
int earliestTimeout(int64_t *timeoutTimeP);
// Unlinks and returns the first armed timer due at or before `now`, in alarm order (due second,
// then arming order), or null when none is due. Timers found expired (cancelled by another
// process, waiting for their owner to free them) are taken off the alarm chain on the way and
// never returned, so a pass does not meet them again.
timerInstance_t *takeDueTimer(int64_t now);

// The number of instances on the alarm chain and in each local index (for tests and tracing).
size_t alarmChainLength();
size_t localIndexLength(int indexType);

#endif
