// The garbage-collection thread: its start handshake, its passes over the Broker and Platform dead
// chains (freeing the records this process owns), the sleep paced by free heap space, heap damage
// met while freeing, and the wake-up used by a failed shared allocation. Stopping it is the
// node frame's; the chains' operations are local.cpp's and segment.cpp's.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/clock.h"
#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/control.h"
#include "shared/heap.h"
#include "shared/shmem.h"
#include "store/segment.h"
#include "store/store.h"

int32_t shmemThreadCreated = 0;
int32_t shmemThreadInitialised = 0;
char *shmemThreadErrorMessage = nullptr;
int32_t shmemThreadShuttingDown = 0;
int32_t shutdownShmemRequested = 0;
int32_t sharedMemoryGarbageCollectorHasRun = 0;
threadHandle_t shmemThreadHandle = 0;


namespace {

constexpr const char *SOURCE_FILE = "garbage";
constexpr int HANDSHAKE_WAIT_MS = 10000;
constexpr int LONGEST_SLEEP_SECONDS = 20;
constexpr int WAKER_WAIT_LIMIT_MS = 10000;

// Flags read and written by several threads without a common lock.
int32_t loadFlag(const int32_t &flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
void storeFlag(int32_t &flag, int32_t value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

// The text of a free result that means the heap is damaged; null for any other result.
const char *damageText(int rc) {
  switch (rc) {
    case TT_INVALID_EYECATCHER_ON_START: return "Eyecatcher at start of heap is corrupt";
    case TT_INVALID_EYECATCHER_ON_END: return "Eyecatcher at end of heap is corrupt";
    case TT_MUST_COMPLETE_STILL_SET: return "'Must Complete' flag still set - possible heap corruption";
    default: return nullptr;
  }
}

// Heap damage met by a pass: logged as message 26 the first time for each scope, and the pass
// over that scope ends there. Passes go on, and so does the process: the damage stays for the
// segment's next creator to clear, once no process uses it.
void reportHeapDamage(int scopeIsBroker, const char *text) {
  TRACE_FUNCTION("reportHeapDamage");
  TRACE_MID_ERROR("Error detected in shared memory");
  static bool reported[2] = {false, false};
  sharedMemoryExceptionThrown = 1;
  if (std::exchange(reported[scopeIsBroker ? 1 : 0], true)) return;
  if (platformIsUnix)
    cciLog(nullptr, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "sharedMemoryGarbageCollection", PLUGIN_MESSAGE_CATALOGUE_VAL,
           26, text, brokerName, text, static_cast<const char *>(nullptr));
  else
    cciLog(nullptr, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "sharedMemoryGarbageCollection", PLUGIN_MESSAGE_CATALOGUE_VAL,
           26, text, text, static_cast<const char *>(nullptr));
}

// One scope's part of a pass: the free percentage, and the records of this process on the dead
// chain unlinked, taken out of the local chains and freed.
void collectScope(int scopeIsBroker, int &percentFree) {
  TRACE_FUNCTION("collectScope");
  void *const &published = scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform;
  auto *cbP = static_cast<segmentControlBlock_t *>(__atomic_load_n(&published, __ATOMIC_ACQUIRE));
  if (cbP == nullptr) return;
  shmHandle_t &headH = cbP->deadChainAnchor.instance.nextDeadH;
  // Nothing was cancelled for anyone: the pass takes no lock at all. The heap's free total is
  // written in one atomic store, so the pacing reads it without the lock as well.
  if (__atomic_load_n(&headH, __ATOMIC_ACQUIRE) == NULL_HANDLE) {
    TRACE_MID_INFO(scopeIsBroker ? "Broker dead chain is empty" : "Platform dead chain is empty");
    percentFree = shmGetPercentFree(1, scopeIsBroker);
    return;
  }
  TRACE_MID_INFO(scopeIsBroker ? "Processing Broker dead chain" : "Processing Platform dead chain");
  MutexGuard chainLock(timerChainMutex);
  SegmentLockGuard segmentLock(scopeIsBroker);
  if (!segmentLock.locked()) return;
  percentFree = shmGetPercentFree(1, scopeIsBroker);
  // No sound chain has more members than the heap has room for blocks: more means a loop.
  const uint32_t maxMembers = heapReturnHeapSize(scopeIsBroker ? heapP_Broker : heapP_Platform) / HEAP_MIN_BLOCK;
  uint32_t members = 0;
  for (shmHandle_t next = headH; next != NULL_HANDLE; ++members) {
    const shmHandle_t handle = next;
    // A handle that leads to no sound block is heap damage like a failed free.
    const char *text = damageText(segmentRecordCheck(scopeIsBroker, handle, sizeof(globalTimerInstance_t)));
    if (text == nullptr && members > maxMembers) text = damageText(TT_INVALID_EYECATCHER_ON_START);
    if (text != nullptr) {
      TRACE_MID_ERROR("Dead chain leads to handle %.8x, which is not a sound heap block", static_cast<unsigned>(handle));
      reportHeapDamage(scopeIsBroker, text);
      return;
    }
    auto *timerP = reinterpret_cast<timerInstance_t *>(reinterpret_cast<char *>(cbP) + handle);
    next = timerP->nextDeadH;
    const int32_t ownerPID = reinterpret_cast<globalTimerInstance_t *>(timerP)->ownerPID;
    if (ownerPID != currentPID) {
      TRACE_MID_INFO("Timer owned by process %d - timer ignored", ownerPID);
      continue;
    }
    if ((timerP->scope == SCOPE_BROKER) != (scopeIsBroker != 0)) {
      TRACE_MID_ERROR("Timer at handle %.8x names the other scope - timer ignored", static_cast<unsigned>(handle));
      continue;
    }
    TRACE_MID_INFO("We own this timer, so unchain and free it");
    // Unlinking writes the successor's back link: it must be a sound record.
    if (const char *text = next == NULL_HANDLE ? nullptr
                                               : damageText(segmentRecordCheck(scopeIsBroker, next, sizeof(globalTimerInstance_t)))) {
      reportHeapDamage(scopeIsBroker, text);
      return;
    }
    unlinkFromDeadChain(timerP);
    unchainTimer(timerP);
    if (const char *text = damageText(shmFree(timerP, 1, scopeIsBroker))) {
      reportHeapDamage(scopeIsBroker, text);
      return;
    }
  }
}

}  // namespace

int garbageCollectionSleepSeconds(int percentFree) {
  const double seconds = percentFree * static_cast<double>(LONGEST_SLEEP_SECONDS) / 100;
  int rounded = static_cast<int>(seconds);
  if (seconds - rounded >= 0.5) ++rounded;
  return std::max(rounded, 1);
}

int createSharedMemoryGarbageCollectionThread(nodeContext_t *contextP) {
  TRACE_FUNCTION("createSharedMemoryGarbageCollectionThread");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  MutexGuard syncLock(shmemThreadSyncMutex);
  if (shmemThreadCreated) {
    TRACE_MID_INFO("Lost the race to create shared memory garbage collection thread");
    TRACE_EXIT_INT(1, TT_SUCCESS);
    return TT_SUCCESS;
  }
  if (loadFlag(shmemThreadInitialised) && !shmemThreadShuttingDown) {
    // An earlier start reported after its handshake had given up: that thread is the collector.
    TRACE_MID_INFO("Shared memory garbage collection thread initialised late - recorded as created");
    shmemThreadCreated = 1;
    TRACE_EXIT_INT(2, TT_SUCCESS);
    return TT_SUCCESS;
  }
  if (threadCreateThread(sharedMemoryGarbageCollection, contextP, &shmemThreadHandle) != 0) {
    TRACE_MID_ERROR("Failed to create shared memory garbage collection thread");
    TRACE_EXIT_INT(3, TT_FAILED);
    return TT_FAILED;
  }
  TRACE_MID_INFO("Garbage collection thread (%d) successfully created", static_cast<int>(shmemThreadHandle));
  int rc = 0;
  while (!loadFlag(shmemThreadInitialised) && rc == 0) rc = threadCondTimedWait(shmemThreadSyncCondVar, HANDSHAKE_WAIT_MS);
  if (!loadFlag(shmemThreadInitialised) && rc != THREAD_WAIT_TIMED_OUT) {
    TRACE_MID_ERROR("Wait for the garbage collection thread failed");
    TRACE_EXIT_INT(4, TT_FAILED);
    return TT_FAILED;
  }
  if (!loadFlag(shmemThreadInitialised)) {
    char text[300];
    snprintf(text, sizeof text, "Garbage collection thread failed to initialise.  Reason='%s'",
             shmemThreadErrorMessage != nullptr ? shmemThreadErrorMessage : "");
    TRACE_MID_ERROR("%s", text);
    cciLog(nullptr, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "createSharedMemoryGarbageCollectionThread()",
           PLUGIN_MESSAGE_CATALOGUE_VAL, 20, text, brokerName, text, static_cast<const char *>(nullptr));
    TRACE_EXIT_INT(5, TT_SUCCESS);
    return TT_SUCCESS;
  }
  shmemThreadCreated = 1;
  TRACE_MID_INFO("Shared memory garbage collection thread initialised ok");
  TRACE_EXIT_INT(6, TT_SUCCESS);
  return TT_SUCCESS;
}

void *sharedMemoryGarbageCollection(void *dataP) {
  TRACE_FUNCTION("sharedMemoryGarbageCollection");
  TRACE_ENTER("dataP=%p", dataP);
  storeFlag(shmemThreadInitialised, 1);
  {
    MutexGuard syncLock(shmemThreadSyncMutex);
    threadCondSignal(shmemThreadSyncCondVar);
  }
  int percentBroker = 100, percentPlatform = 100;
  threadMutexLock(shmemThreadWorkMutex);
  while (!loadFlag(shutdownShmemRequested)) {
    collectScope(1, percentBroker);
    collectScope(0, percentPlatform);
    const int sleepSeconds = garbageCollectionSleepSeconds(std::min(percentBroker, percentPlatform));
    TRACE_MID_INFO("Time to wait set to %d seconds", sleepSeconds);
    TRACE_MID_INFO("Next expiry interval time is %d", static_cast<int>(clockSeconds() + sleepSeconds));
    storeFlag(sharedMemoryGarbageCollectorHasRun, 1);
    const int rc = threadCondTimedWait(shmemThreadWorkCondVar, sleepSeconds * 1000);
    TRACE_MID_INFO(rc == THREAD_WAIT_TIMED_OUT ? "Garbage collection thread woken normally"
                                                : "Garbage collection thread woken prematurely");
  }
  TRACE_MID_INFO("Shared memory garbage collection thread terminating");
  // A waker still polling must not wait for a pass that will not come.
  storeFlag(sharedMemoryGarbageCollectorHasRun, 1);
  threadMutexUnlock(shmemThreadWorkMutex);
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return nullptr;
}

void waitForGarbageCollection() {
  TRACE_FUNCTION("waitForGarbageCollection");
  TRACE_ENTER("");
  {
    MutexGuard workLock(shmemThreadWorkMutex);
    storeFlag(sharedMemoryGarbageCollectorHasRun, 0);
    threadCondSignal(shmemThreadWorkCondVar);
  }
  // Bounded as well, so that a collector stuck for long cannot hang the evaluation.
  for (int waited = 0; waited < WAKER_WAIT_LIMIT_MS && !loadFlag(sharedMemoryGarbageCollectorHasRun) &&
                       loadFlag(shmemThreadCreated) && !loadFlag(shutdownShmemRequested);
       ++waited)
    usleep(1000);
  TRACE_EXIT_VOID(1);
}
