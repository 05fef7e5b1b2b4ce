// Attaching a scope's segment: the segment itself (shared/shmem.h), the check that it holds
// this system's control block, the registration of this process as its execution group's
// server with the take-over from an ended predecessor, and the start of the collector.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "store/repair.h"
#include "store/segment.h"
#include "store/store.h"

namespace {

// The process is still running (or exists and belongs to someone else); 0 names nobody.
bool processIsAlive(int32_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Step 3 of the attach: this process becomes its execution group's registered server. False
// when the segment lock cannot be taken or the registry is damaged (logged).
bool registerExecutionGroup(int scopeIsBroker, bool attachedJustNow) {
  SegmentLockGuard segmentLock(scopeIsBroker);
  if (!segmentLock.locked()) {
    logSegmentLockFailure("utilities", __LINE__, "attachSharedMemoryIfRequired", scopeIsBroker);
    return false;
  }
  if (attachedJustNow) disownRecordsOfAnEarlierHolderOfThisPid(scopeIsBroker);
  executionGroupEntry_t *entryP = findExecutionGroupEntry(scopeIsBroker);
  if (entryP != nullptr && entryP->pid != currentPID) {
    if (processIsAlive(entryP->pid)) {
      // Two processes serve one execution group: the other one's timers are still in use.
      TRACE_MID_INFO("Execution group is also served by running process %d - its timers are left alone", entryP->pid);
    } else {
      removeEGTimersFromGlobalStorage(entryP, scopeIsBroker);
      shmRemovePidFromList(entryP->pid, 1, scopeIsBroker, nullptr);
    }
  } else if (entryP == nullptr) {
    entryP = createNewExecutionGroupEntry(scopeIsBroker);
    if (entryP == nullptr) return false;
  }
  entryP->pid = currentPID;
  return true;
}
// The log entry of an attach that refused an existing segment or made it again; nothing when
// `note` is empty.
void logAttachNote(int messageNumber, const char *what, const char *note, const std::string &ownerKey, uint32_t key) {
  if (*note == '\0') return;
  char text[800];
  std::snprintf(text, sizeof text, "Shared memory segment '%s' (key %.8x) %s: %s", ownerKey.c_str(), key, what, note);
  cciLog(nullptr, CCI_LOG_ERROR, "utilities", __LINE__, "attachSharedMemoryIfRequired", PLUGIN_MESSAGE_CATALOGUE_VAL,
         messageNumber, text, brokerName, text, static_cast<const char *>(nullptr));
}

void publishControlBlock(void *&cbP, void *value) { __atomic_store_n(&cbP, value, __ATOMIC_RELEASE); }

// A segment of this system whose layout is another version is not joined: nothing of it is read
// as this version's, and nothing is written to it.
const char *refuseOtherLayouts(const void *segmentStart) {
  static thread_local char reason[160];
  const auto *cbP = static_cast<const segmentControlBlock_t *>(segmentStart);
  if (cbP->CBLength != static_cast<int32_t>(SEGMENT_CB_LENGTH)) return nullptr;  // not ours: checked after joining
  const uint32_t theirs = cbP->indexes.layoutVersion == 0 ? 1 : cbP->indexes.layoutVersion;
  if (theirs == SEGMENT_LAYOUT_VERSION) return nullptr;
  std::snprintf(reason, sizeof reason, "its layout is version %u and this process uses layout version %u", theirs,
                SEGMENT_LAYOUT_VERSION);
  return reason;
}

}  // namespace


int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope) {
  TRACE_FUNCTION("attachSharedMemoryIfRequired");
  TRACE_ENTER("contextP=%p, scope=%d", static_cast<void *>(contextP), scope);
  const int scopeIsBroker = scope == SCOPE_BROKER;
  int32_t &attached = scopeIsBroker ? sharedMemoryAttached_Broker : sharedMemoryAttached_Platform;
  void *&cbP = scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform;
  MutexGuard initTermLock(shmemInitTermMutex);
  const bool attachedJustNow = !attached;
  if (!attached) {
    shmHolderDiedHook = repairGlobalChains;
    shmJoinCheckHook = refuseOtherLayouts;
    shmSegmentCheckHook = checkSegmentChains;
    const unsigned int size = getSharedSegmentSize(sharedSegmentEnvironmentVariableName, SHARED_SEGMENT_DEFAULT_K);
    const uint32_t key = sharedSegmentKey(brokerName, scopeIsBroker);
    char segmentName[5] = {};
    std::memcpy(segmentName, &key, sizeof key);
    const std::string ownerKey = scopeIsBroker ? std::string("Timer_") + brokerName : std::string("Timer_Platform");
    TRACE_MID_INFO("Owner key is: %s", ownerKey.c_str());
    TRACE_MID_INFO("About to attempt to request/attach shared memory segment '%s' of %d bytes", ownerKey.c_str(),
                   static_cast<int>(size));
    // Used only if this process makes the segment: its hashes get seeds of their own.
    segmentControlBlock_t image = segmentControlBlockImage();
    chooseSegmentHashSeeds(image.indexes);
    if (shmAttach(segmentName, size, &image, SEGMENT_CB_LENGTH, currentPID, ownerKey.c_str(), scopeIsBroker) !=
        TT_SUCCESS) {
      TRACE_MID_ERROR("Failed to attach shared memory");
      logAttachNote(SEGMENT_REFUSED_MESSAGE, "refused", shmAttachRefusal(scopeIsBroker), ownerKey, key);
      TRACE_EXIT_INT(1, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    logAttachNote(SEGMENT_REMADE_MESSAGE, "made again", shmAttachRemade(scopeIsBroker), ownerKey, key);
    if (!controlBlockIsOurs(scopeIsBroker)) {
      // Another program's segment under the same key: leave it as it is.
      TRACE_MID_ERROR("Shared memory segment with key %.8x does not hold a timer control block", key);
      std::fprintf(stderr, "Shared memory segment with key %.8x does not hold a timer control block\n", key);
      shmDetach(currentPID, scopeIsBroker);
      TRACE_EXIT_INT(2, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    attached = 1;
  }
  if (!registerExecutionGroup(scopeIsBroker, attachedJustNow)) {
    TRACE_MID_ERROR("Failed to register the execution group");
    TRACE_EXIT_INT(3, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
  }
  // Published once registered, so that the collector never meets a predecessor's records as
  // this process's own.
  publishControlBlock(cbP, shmGetCBAddress(scopeIsBroker));
  if (!shmemThreadCreated && createSharedMemoryGarbageCollectionThread(contextP) != TT_SUCCESS) {
    TRACE_EXIT_INT(4, TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR);
    return TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR;
  }
  TRACE_EXIT_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}
