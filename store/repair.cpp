// Mending a segment after processes ended: the take-over of an ended predecessor's timers, the
// disowning of records left under this process's id by an earlier process, and the repair of
// the chains and indexes after a lock holder died. The chain code is shared/chain.h's, the
// indexes' own repair segindex.cpp's; the registry's entries are shared/control.cpp's.
#include <cstdio>
#include <cstdint>

#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/chain.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "store/repair.h"
#include "store/segment.h"

namespace {

const char *yesNo(int flag) { return flag ? "TRUE" : "FALSE"; }


// Frees one record of the ended process, in the segment its scope names.
void freeDeadRecord(char *base, timerInstance_t *timerP) {
  TRACE_FUNCTION("freeDeadRecord");
  TRACE_MID_INFO("Freeing dead timer at %.8x (handle=%.8x)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(timerP)), static_cast<unsigned>(handleIn(base, timerP)));
  shmFree(timerP, 1, timerP->scope == SCOPE_BROKER);
}

}  // namespace

// At a fresh attach this process owns nothing in the segment yet, so records and entries that
// carry its id were left by an ended process whose id the system has given to this one. They
// are marked as nobody's (0), so that this process never takes them for its own and the
// execution group's next process takes them over as usual.
void disownRecordsOfAnEarlierHolderOfThisPid(int scopeIsBroker) {
  TRACE_FUNCTION("disownRecordsOfAnEarlierHolderOfThisPid");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  int disowned = 0;
  auto disownTimer = [&disowned](shmHandle_t, void *recordP, shmHandle_t) {
    auto *globalP = static_cast<globalTimerInstance_t *>(recordP);
    if (globalP->ownerPID == currentPID) {
      globalP->ownerPID = 0;
      ++disowned;
    }
    return true;
  };
  char *base = segmentBase(scopeIsBroker);
  for (int indexType : {INDEX_MSGID, INDEX_NAME})
    for (shmHandle_t handle : segmentIndexMembers(scopeIsBroker, indexType)) disownTimer(handle, base + handle, NULL_HANDLE);
  walkChain(scopeIsBroker, DEAD_CHAIN, disownTimer);
  walkChain(scopeIsBroker, ENTRY_CHAIN, [&disowned](shmHandle_t, void *recordP, shmHandle_t) {
    auto *entryP = static_cast<executionGroupEntry_t *>(recordP);
    if (entryP->pid == currentPID) {
      entryP->pid = 0;
      ++disowned;
    }
    return true;
  });
  if (disowned != 0) TRACE_MID_INFO("%d records of an ended process with this process's id disowned", disowned);
  TRACE_EXIT_VOID(1);
}


bool releaseNamedTimersOfEndedGroups = false;

void removeEGTimersFromGlobalStorage(executionGroupEntry_t *currentEGP, int scopeIsBroker) {
  TRACE_FUNCTION("removeEGTimersFromGlobalStorage");
  TRACE_ENTER("currentEGP=%p, scopeIsBroker=%s", static_cast<void *>(currentEGP), yesNo(scopeIsBroker));
  char *base = segmentBase(scopeIsBroker);
  const int32_t deadPid = currentEGP->pid;
  auto isDead = [&](shmHandle_t handle, void *recordP) {
    TRACE_MID_INFO("Checking for dead global entry at %.8x (handle=%.8x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(recordP)),
                   static_cast<unsigned>(handle));
    const auto *globalP = static_cast<globalTimerInstance_t *>(recordP);
    // A record of this segment names its scope; one that does not is not touched.
    return globalP->ownerPID == deadPid && (globalP->instance.scope == SCOPE_BROKER) == (scopeIsBroker != 0);
  };
  // The ended process's local chains are gone with it: only the segment's links are undone.
  auto freeFromIndex = [&](int indexType) {
    for (shmHandle_t handle : segmentIndexMembers(scopeIsBroker, indexType)) {
      auto *timerP = reinterpret_cast<timerInstance_t *>(base + handle);
      if (!isDead(handle, timerP)) continue;
      unlinkFromGlobalIndexes(timerP);
      freeDeadRecord(base, timerP);
    }
  };
  TRACE_MID_INFO("Checking global MsgId index");
  freeFromIndex(INDEX_MSGID);
  // A group with durable timers gets its named ones back from its journal: the ended process's
  // copies, which nobody would pop, go too.
  if (releaseNamedTimersOfEndedGroups) {
    TRACE_MID_INFO("Checking global name index");
    freeFromIndex(INDEX_NAME);
  }
  TRACE_MID_INFO("Checking global dead timer chain");
  const bool sound = walkChain(scopeIsBroker, DEAD_CHAIN, [&](shmHandle_t handle, void *recordP, shmHandle_t) {
    if (!isDead(handle, recordP)) return true;
    chainUnlink(base, DEAD_CHAIN, handle);
    freeDeadRecord(base, static_cast<timerInstance_t *>(recordP));
    return false;
  });
  if (!sound) reportBrokenChain(DEAD_CHAIN, scopeIsBroker);
  TRACE_EXIT_VOID(1);
}

int repairGlobalChains(int scopeIsBroker) {
  TRACE_FUNCTION("repairGlobalChains");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  char *base = segmentBase(scopeIsBroker);
  int cut = 0;
  if (base == nullptr || !controlBlockIsOurs(scopeIsBroker)) {
    TRACE_EXIT_INT(1, 0);
    return 0;
  }
  // The dead chain first: what is on it counts as cancelled, and so leaves the indexes below.
  for (const segmentChain_t *links : {&DEAD_CHAIN, &ENTRY_CHAIN}) {
    const bool isDeadChain = links == &DEAD_CHAIN;
    shmHandle_t lastGoodH = NULL_HANDLE;
    const bool sound = walkChain(
        scopeIsBroker, *links,
        [&](shmHandle_t handle, void *recordP, shmHandle_t previous) {
          auto *timerP = static_cast<timerInstance_t *>(recordP);
          // A change cut short may have left a back link behind; the forward links decide.
          storeLink(base, handle, links->prev, previous);
          if (isDeadChain) {
            timerP->expired = 1;
            timerP->onDeadChain = 1;
          }
          return true;
        },
        &lastGoodH);
    if (!sound) {
      storeLink(base, lastGoodH, links->next, NULL_HANDLE);
      ++cut;
      TRACE_MID_ERROR("The %s chain was cut after handle %.8x: its next record is not sound", links->name,
                      static_cast<unsigned>(lastGoodH));
      std::fprintf(stderr, "Shared segment damaged by a process that ended holding the global lock: the %s chain was "
                           "cut after handle %.8x\n",
                   links->name, static_cast<unsigned>(lastGoodH));
    }
    if (isDeadChain)
      for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH, INDEX_NAME})
        cut += repairSegmentIndex(scopeIsBroker, indexType);
  }
  TRACE_EXIT_INT(2, cut);
  return cut;
}

std::string checkSegmentChains(int scopeIsBroker, long *timersP) {
  TRACE_FUNCTION("checkSegmentChains");
  *timersP = -1;
  // Another layout is refused before this check; a control block of another program is left
  // to the attach to refuse.
  if (!controlBlockIsOurs(scopeIsBroker)) return "";
  long timers = 0;
  const struct {
    int indexType;
    const segmentChain_t *chain;
  } indexes[] = {{INDEX_NAME, &NAME_CHAIN}, {INDEX_MSGID, &MSGID_CHAIN}, {INDEX_CORRELID, &CORRELID_CHAIN},
                 {INDEX_BOTH, &BOTH_CHAIN}};
  for (const auto &index : indexes) {
    bool sound = true;
    const size_t members = segmentIndexMembers(scopeIsBroker, index.indexType, &sound).size();
    // Every live timer is in exactly one of the name and MsgId indexes.
    if (index.indexType == INDEX_NAME || index.indexType == INDEX_MSGID) timers += static_cast<long>(members);
    if (!sound) return std::string("its ") + index.chain->name + " index leads to a record that is not sound";
  }
  long dead = 0;
  const bool deadSound = walkChain(scopeIsBroker, DEAD_CHAIN, [&dead](shmHandle_t, void *, shmHandle_t) {
    ++dead;
    return true;
  });
  if (!deadSound) return "its dead timer chain leads to a record that is not sound";
  *timersP = timers + dead;
  bool namesSound = true;
  const bool sound = walkChain(scopeIsBroker, ENTRY_CHAIN, [&](shmHandle_t, void *recordP, shmHandle_t) {
    const auto *entryP = static_cast<const executionGroupEntry_t *>(recordP);
    if (segmentRecordCheck(scopeIsBroker, entryP->nameH, 1) != TT_SUCCESS) namesSound = false;
    return true;
  });
  if (!sound) return "its execution group list leads to a record that is not sound";
  if (!namesSound) return "an entry of its execution group list names no sound block";
  return "";
}
