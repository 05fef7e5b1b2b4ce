// The process-local store: the instance chains, the alarm chain and the local indexes of this
// process's timers (local records and its own global ones), with inserting, arming, unchaining,
// freeing, finding and cancelling. The slab, the key indexes and the wheel are slab.h's,
// keyindex.h's and wheel.h's; what lies in a segment is segment.cpp's.
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/counters.h"
#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "store/keyindex.h"
#include "store/segment.h"
#include "store/slab.h"
#include "store/store.h"
#include "store/wheel.h"

using namespace timerstore;

namespace {

// Every structure here is guarded by timerChainMutex.
struct localChains_t {
  // A timer is filed either in nameIndex or in all three id indexes, never in both groups;
  // indexInstance chooses by whether the timer has a name, and unlinking has to make the same
  // choice.
  keyIndex_t msgIdIndex{INDEX_MSGID, MSGID_LINKS};
  keyIndex_t correlIdIndex{INDEX_CORRELID, CORRELID_LINKS};
  keyIndex_t bothIndex{INDEX_BOTH, BOTH_LINKS};
  keyIndex_t nameIndex{INDEX_NAME, NAME_LINKS};
  alarmChain_t alarmChain;
  std::unordered_map<const timerInstance_t *, instanceState_t> globalStates;  // own global records

  // Maps an index type to its index. An unknown type gives nullptr, which the callers test for and
  // treat as an index without members.
  keyIndex_t *index(int indexType) {
    switch (indexType) {
      case INDEX_MSGID:
        return &msgIdIndex;
      case INDEX_CORRELID:
        return &correlIdIndex;
      case INDEX_BOTH:
        return &bothIndex;
      case INDEX_NAME:
        return &nameIndex;
      default:
        return nullptr;
    }
  }
};

localChains_t &localChains() {
  // Allocated once and never deleted, so no destructor runs at process exit and code that still
  // runs then can go on using the chains.
  static localChains_t *chains = new localChains_t;
  return *chains;
}

// Finds the process-local state of a record. The cast for a local record holds only for a record
// that lies inside a localTimerBlock_t, as those from allocateLocalTimer do. For a global record
// the lookup creates an empty state when there is none, so asking is not free of effect. The
// reference stays good while other entries come and go, until forgetGlobalState erases this one.
instanceState_t &stateOf(const timerInstance_t *instanceP) {
  if (!instanceP->isGlobal)
    return reinterpret_cast<localTimerBlock_t *>(const_cast<timerInstance_t *>(instanceP))->state;
  return localChains().globalStates[instanceP];
}

// Call this only after the record has left the local chains: they refer to it by the selfRef
// released here. A reference obtained from stateOf for this record is dangling afterwards. A
// record without an entry is left alone.
void forgetGlobalState(const timerInstance_t *instanceP) {
  localChains_t &chains = localChains();
  auto it = chains.globalStates.find(instanceP);
  if (it == chains.globalStates.end()) return;
  releaseLocalRef(it->second.selfRef);
  chains.globalStates.erase(it);
}

// Room in the indexes a new timer goes into, made before it is chained: a timer that could not
// be indexed could not be cancelled either, so it is not created when memory is short.
bool makeIndexRoomFor(const timerInstance_t *instanceP) {
  localChains_t &chains = localChains();
  // A named timer needs room in one index only, an unnamed one in all three, and the first index
  // that cannot make room fails the whole request.
  if (timerNameOf(instanceP) != nullptr) return chains.nameIndex.makeRoom();
  return chains.msgIdIndex.makeRoom() && chains.correlIdIndex.makeRoom() && chains.bothIndex.makeRoom();
}

// The three id slots of a new timer are asked for together before any of them is written. The
// room was made when it was chained, and the cancels since then only gave room back.
void indexInstance(timerInstance_t *instanceP, instanceState_t &state) {
  localChains_t &chains = localChains();
  if (const char *name = timerNameOf(instanceP)) {
    chains.nameIndex.append(instanceP, state.selfRef, nameHash(name));
  } else {
    // The hashes are computed once and serve both the prefetches and the appends.
    const idHashes_t hashes(instanceP);
    chains.msgIdIndex.prefetch(hashes.msgId);
    chains.correlIdIndex.prefetch(hashes.correlId);
    chains.bothIndex.prefetch(hashes.both);
    chains.msgIdIndex.append(instanceP, state.selfRef, hashes.msgId);
    chains.correlIdIndex.append(instanceP, state.selfRef, hashes.correlId);
    chains.bothIndex.append(instanceP, state.selfRef, hashes.both);
  }
  state.indexed = true;
}

// Does nothing for a timer that is not armed, so it can be called freely. The millisecondsEarly
// passed to remove must still be the value the timer was appended with, so that field may change
// only while the timer is off the chain.
void unlinkFromAlarmChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onAlarmChain) return;
  localChains().alarmChain.remove(instanceP, state.millisecondsEarly);
  state.onAlarmChain = false;
}

// The node's instance chain keeps the anchored form: the anchor is always a predecessor.
void unlinkFromInstanceChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onInstanceChain) return;
  // The mask keeps the slot between 0 and 3. The scope must be the same here as when
  // chainNewInstance counted the timer, or one slot stays too high and another goes too low.
  // Relaxed order is enough because the counter guards no other data.
  timerCounters().live[instanceP->scope & 3].fetch_sub(1, std::memory_order_relaxed);
  instanceAt(instanceP->prevInstanceP)->nextInstanceP = instanceP->nextInstanceP;
  if (instanceP->nextInstanceP != 0) instanceAt(instanceP->nextInstanceP)->prevInstanceP = instanceP->prevInstanceP;
  state.onInstanceChain = false;
}

// Takes a record of this process out of its local chains. Every neighbour and index slot it
// will write is asked for first, so that their cache misses overlap instead of following one
// another.
void unlinkFromLocalChains(timerInstance_t *instanceP, instanceState_t &state) {
  localChains_t &chains = localChains();
  const bool named = timerNameOf(instanceP) != nullptr;
  if (state.onInstanceChain) {
    prefetchLink(instanceP->prevInstanceP, &timerInstance_t::nextInstanceP);
    prefetchLink(instanceP->nextInstanceP, &timerInstance_t::prevInstanceP);
  }
  if (state.onAlarmChain) chains.alarmChain.prefetch(instanceP);
  if (state.indexed && !named) {
    // The hashes are recomputed from the ids in the record, so the ids must not change while the
    // timer is indexed; otherwise the removal would look under a different hash than the append
    // used.
    const idHashes_t hashes(instanceP);
    chains.msgIdIndex.prefetch(hashes.msgId);
    chains.correlIdIndex.prefetch(hashes.correlId);
    chains.bothIndex.prefetch(hashes.both);
    prefetchFifoNeighbours(instanceP, MSGID_LINKS);
    prefetchFifoNeighbours(instanceP, CORRELID_LINKS);
    prefetchFifoNeighbours(instanceP, BOTH_LINKS);
    unlinkFromInstanceChain(instanceP, state);
    unlinkFromAlarmChain(instanceP, state);
    chains.msgIdIndex.remove(instanceP, state.selfRef, hashes.msgId);
    chains.correlIdIndex.remove(instanceP, state.selfRef, hashes.correlId);
    chains.bothIndex.remove(instanceP, state.selfRef, hashes.both);
    state.indexed = false;
    return;
  }
  // Reached by named timers and by those not indexed yet, for instance one whose replacement
  // search failed after it was chained. The flags in the state make each step skip what was never
  // done.
  unlinkFromInstanceChain(instanceP, state);
  unlinkFromAlarmChain(instanceP, state);
  if (state.indexed) {
    const char *name = timerNameOf(instanceP);
    // The name is read again to find its slot, so its storage must outlive this call; freeTimer
    // frees it only afterwards.
    chains.nameIndex.remove(instanceP, state.selfRef, nameHash(name));
    state.indexed = false;
  }
}


}  // namespace

// ---- Records ----

timerInstance_t *allocateLocalTimer() {
  localTimerBlock_t *block = allocateBlock();
  return block == nullptr ? nullptr : &block->record;
}

// Takes ownership of nameP whatever the result: on failure it is freed here, on success freeTimer
// frees it, so it must come from malloc or its kin. The name has to be set before
// chainNewInstance, which decides by it which indexes need room.
int adoptLocalTimerName(timerInstance_t *timerInstanceP, char *nameP) {
  localRef_t ref = acquireLocalRef(nameP);
  if (ref == 0) {
    std::free(nameP);
    return TT_FAILED;
  }
  timerInstanceP->timerName = ref;
  return TT_SUCCESS;
}

// Takes ownership of dataP like adoptLocalTimerName. With a length of 0 the buffer is freed at
// once and the record's fields are not written; savedDataOf then relies on the record's length
// being 0 already.
int adoptLocalSavedData(timerInstance_t *timerInstanceP, void *dataP, int32_t length) {
  if (length == 0) {
    std::free(dataP);
    return TT_SUCCESS;
  }
  localRef_t ref = acquireLocalRef(dataP);
  if (ref == 0) {
    std::free(dataP);
    return TT_FAILED;
  }
  timerInstanceP->savedDataP = ref;
  timerInstanceP->savedDataLength = length;
  return TT_SUCCESS;
}

// Callers take nullptr to mean an unnamed timer, and that answer decides which indexes the timer
// belongs to.
const char *timerNameOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->isGlobal) return globalTimerName(timerInstanceP);
  return static_cast<const char *>(resolveLocalRef(timerInstanceP->timerName));
}

const unsigned char *savedDataOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->savedDataLength == 0) return nullptr;
  if (timerInstanceP->isGlobal) return globalSavedData(timerInstanceP);
  return static_cast<const unsigned char *>(resolveLocalRef(timerInstanceP->savedDataP));
}

// The reference is a copy of the anchor's, made by chainNewInstance. The anchor owns it, so it is
// good only until releaseInstanceAnchor.
deployedTimer_t *deployedTimerOf(const timerInstance_t *timerInstanceP) {
  return static_cast<deployedTimer_t *>(resolveLocalRef(timerInstanceP->deployedTimerP));
}

// ---- Instance chains ----

timerInstance_t *instanceChainNext(const timerInstance_t *timerInstanceP) {
  return instanceAt(timerInstanceP->nextInstanceP);
}

// An anchor keeps its own reference in prevInstanceP, which no chain operation uses on an
// anchor, and its deployed record's reference in deployedTimerP.
void releaseInstanceAnchor(timerInstance_t *anchorP) {
  // The chain must be empty by now, since clearing nextInstanceP drops the only way to any record
  // still on it. With the references back at 0, chainNewInstance acquires new ones if the anchor
  // is used again.
  releaseLocalRef(anchorP->prevInstanceP);
  releaseLocalRef(anchorP->deployedTimerP);
  anchorP->prevInstanceP = 0;
  anchorP->deployedTimerP = 0;
  anchorP->nextInstanceP = 0;
}

int chainNewInstance(timerInstance_t *timerInstanceP, timerInstance_t *instanceAnchorP, deployedTimer_t *deployedP) {
  timerInstance_t *anchorP = instanceAnchorP;
  // The anchor's two references are acquired with its first timer and then shared by all later
  // ones. If a later step fails they stay with the anchor for the next attempt.
  if (anchorP->prevInstanceP == 0) anchorP->prevInstanceP = acquireLocalRef(anchorP);
  if (anchorP->deployedTimerP == 0) anchorP->deployedTimerP = acquireLocalRef(deployedP);
  instanceState_t &state = stateOf(timerInstanceP);
  if (state.selfRef == 0) state.selfRef = acquireLocalRef(timerInstanceP);
  // Everything that can fail comes before the first link is written, so a failure leaves the
  // instance chain as it was.
  if (anchorP->prevInstanceP == 0 || anchorP->deployedTimerP == 0 || state.selfRef == 0) return TT_FAILED;
  if (!makeIndexRoomFor(timerInstanceP)) {
    TRACE_MID_ERROR("No memory to index timer %p", static_cast<void *>(timerInstanceP));
    return TT_FAILED;
  }

  // The new timer goes in directly behind the anchor, so the newest comes first: with A on the
  // chain, adding B gives anchor, B, A. The anchor's nextInstanceP is overwritten last because the
  // lines before still need the old first record.
  timerInstanceP->deployedTimerP = anchorP->deployedTimerP;
  timerInstanceP->prevInstanceP = anchorP->prevInstanceP;
  timerInstanceP->nextInstanceP = anchorP->nextInstanceP;
  if (anchorP->nextInstanceP != 0) instanceAt(anchorP->nextInstanceP)->prevInstanceP = state.selfRef;
  anchorP->nextInstanceP = state.selfRef;
  state.onInstanceChain = true;
  timerCounters().live[timerInstanceP->scope & 3].fetch_add(1, std::memory_order_relaxed);
  return TT_SUCCESS;
}

// Separate from chaining so that updateAllIndexes can cancel matching timers in between. A second
// call, or one for a timer without a selfRef, does nothing, so no timer is indexed twice.
void indexNewInstance(timerInstance_t *timerInstanceP) {
  instanceState_t &state = stateOf(timerInstanceP);
  if (!state.indexed && state.selfRef != 0) indexInstance(timerInstanceP, state);
}

// ---- Alarm chain ----

namespace {

// Queues the instance to pop at the given millisecond; `now` is the current millisecond, which
// places it on the wheel. The record takes the whole second at or after it.
void armAt(timerInstance_t *timerInstanceP, int64_t due, int64_t now) {
  TRACE_FUNCTION("setTimerTimeoutAlarm");
  TRACE_ENTER("timerInstanceP=%p, due=%lld", static_cast<void *>(timerInstanceP), static_cast<long long>(due));
  instanceState_t &state = stateOf(timerInstanceP);
  // The alarm chain refers to timers by selfRef, so a timer has to go through chainNewInstance
  // before it can be armed.
  if (state.selfRef == 0) {
    TRACE_MID_ERROR("Timer instance is not chained");
    TRACE_EXIT_VOID(1);
    return;
  }
  // Rearming moves the timer. It has to leave its old place before millisecondsEarly is
  // overwritten, because the removal uses the old value.
  unlinkFromAlarmChain(timerInstanceP, state);
  // Unsigned seconds: past January 2038 (where a signed field would wrap) until February 2106;
  // every earlier due second keeps the value it always had. A due time outside that range is
  // held at its end, a whole second.
  constexpr int64_t LAST_MILLISECOND = int64_t(UINT32_MAX) * 1000;
  due = due > LAST_MILLISECOND ? LAST_MILLISECOND : due < 0 ? 0 : due;
  // Rounds up to the whole second and keeps the difference: due 5250 gives second 6 and 750 early,
  // due 5000 gives second 5 and 0 early. The difference is always 0 to 999, so it fits the 16-bit
  // field, and second * 1000 minus it gives back the exact due time.
  const int64_t second = (due + 999) / 1000;
  timerInstanceP->timeoutTime = static_cast<uint32_t>(second);
  state.millisecondsEarly = static_cast<uint16_t>(second * 1000 - due);
  localChains().alarmChain.append(timerInstanceP, state.selfRef, state.millisecondsEarly, now / 1000);
  state.onAlarmChain = true;
  TRACE_MID_INFO("Timer armed to pop at %lld ms (second %u)", static_cast<long long>(due), timerInstanceP->timeoutTime);
  TRACE_EXIT_VOID(2);
}

}  // namespace

namespace timerstore {
// Together with timeoutTime this gives the exact due millisecond, which the record alone holds
// only to the second.
unsigned millisecondsEarlyOf(const timerInstance_t *instanceP) { return stateOf(instanceP).millisecondsEarly; }
}  // namespace timerstore

// Counts from the current millisecond: an interval of 5 seconds set at 10250 is due at 15250. An
// interval of INFINITE must be kept away from here, as insertTimer does. The rearmed hook is not
// called.
void setTimerTimeoutAlarm(timerInstance_t *timerInstanceP) {
  const int64_t now = clockMilliseconds();
  armAt(timerInstanceP, now + int64_t(timerInstanceP->intervalSeconds) * 1000, now);
}

void setTimerTimeoutAlarmIn(timerInstance_t *timerInstanceP, int64_t seconds) {
  const int64_t now = clockMilliseconds();
  // Counts from the start of the current second, so the timer pops on a whole second: 3 seconds
  // asked for at 10250 are due at 13000, which is 2750 ms away, where setTimerTimeoutAlarmAfter
  // with 3000 would give 13250.
  armAt(timerInstanceP, (now / 1000 + seconds) * 1000, now);
  if (const timerStoreHooks_t *hooks = timerStoreHooks()) hooks->rearmed(timerInstanceP);
}

void setTimerTimeoutAlarmAfter(timerInstance_t *timerInstanceP, int64_t milliseconds) {
  const int64_t now = clockMilliseconds();
  armAt(timerInstanceP, now + milliseconds, now);
  // The hook is called after arming, so it finds the new due time in the record.
  if (const timerStoreHooks_t *hooks = timerStoreHooks()) hooks->rearmed(timerInstanceP);
}

// Gives the due time rounded up to the second, while earliestDueMillisecond gives it exactly. Both
// return 0 when nothing is armed, and the caller must test that before using the value.
int earliestTimeout(int64_t *timeoutTimeP) {
  int64_t due = 0;
  localRef_t head = 0;
  return localChains().alarmChain.first(&due, timeoutTimeP, &head) ? 1 : 0;
}

int earliestDueMillisecond(int64_t *dueP) {
  int64_t second = 0;
  localRef_t head = 0;
  return localChains().alarmChain.first(dueP, &second, &head) ? 1 : 0;
}

// Hands out one due timer per call, so the caller repeats until nullptr. The timer returned is off
// the alarm chain but still on its instance chain and in the indexes. A timer due exactly at now
// counts as due.
timerInstance_t *takeDueTimer(int64_t now) {
  alarmChain_t &chain = localChains().alarmChain;
  int64_t due = 0, second = 0;
  localRef_t head = 0;
  while (chain.first(&due, &second, &head) && due <= now) {
    timerInstance_t *instanceP = instanceAt(head);
    unlinkFromAlarmChain(instanceP, stateOf(instanceP));
    // An expired timer is not returned; it has already left the alarm chain, so the next round
    // sees the one behind it and the loop ends.
    if (!instanceP->expired) return instanceP;
  }
  return nullptr;
}

size_t alarmChainLength() { return localChains().alarmChain.length(); }

size_t localIndexLength(int indexType) {
  keyIndex_t *index = localChains().index(indexType);
  return index == nullptr ? 0 : index->length();
}

// ---- Unchaining, freeing, cancelling ----

void unchainTimer(timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("unchainTimer");
  TRACE_ENTER("timerInstanceP=%p", static_cast<void *>(timerInstanceP));
  // Another process's global record is on no local chain here. Ownership is tested before stateOf
  // is called, which would otherwise create a state entry for it.
  bool ownsLocalChains = !timerInstanceP->isGlobal || globalTimerIsOwn(timerInstanceP);
  if (ownsLocalChains) {
    unlinkFromLocalChains(timerInstanceP, stateOf(timerInstanceP));
    // A global record out of the local chains is only ever freed (with freeTimer, or with shmFree
    // by the collector), so its process-local state goes now.
    if (timerInstanceP->isGlobal) forgetGlobalState(timerInstanceP);
  }
  // A record on the dead chain counts as cancelled and is no longer in the segment's indexes, so
  // only a live one is taken out of them.
  if (timerInstanceP->isGlobal && !timerInstanceP->onDeadChain) unlinkFromGlobalIndexes(timerInstanceP);
  TRACE_EXIT_VOID(1);
}

void leaveGlobalTimer(timerInstance_t *timerInstanceP) {
  // Gives up only this process's hold on a global record; its links in the segment are not
  // touched. removeAllTimersOf uses it when such a timer could not be released.
  unlinkFromLocalChains(timerInstanceP, stateOf(timerInstanceP));
  forgetGlobalState(timerInstanceP);
}

void freeTimer(timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("freeTimer");
  TRACE_ENTER("timerInstanceP=%p", static_cast<void *>(timerInstanceP));
  if (timerInstanceP->isGlobal) {
    if (timerInstanceP->onDeadChain) unlinkFromDeadChain(timerInstanceP);
    unchainTimer(timerInstanceP);
    // Comes last because the unchaining above still reads the record's links and keys.
    releaseGlobalRecord(timerInstanceP);
    TRACE_EXIT_VOID(1);
    return;
  }
  // Unchaining must come before the frees, as it hashes the name to find the index slot.
  unchainTimer(timerInstanceP);
  // The pointers are resolved before their references are released, since the record holds nothing
  // but the references. The block goes last because it holds those.
  std::free(resolveLocalRef(timerInstanceP->savedDataP));
  std::free(resolveLocalRef(timerInstanceP->timerName));
  releaseLocalRef(timerInstanceP->savedDataP);
  releaseLocalRef(timerInstanceP->timerName);
  releaseBlock(reinterpret_cast<localTimerBlock_t *>(timerInstanceP));
  TRACE_EXIT_VOID(2);
}

int searchIndexAndCancel(const void *key, int indexType, int scope, int *countP) {
  TRACE_FUNCTION("searchIndexAndCancel");
  TRACE_ENTER("key=%p, indexType=%d, scope=%d, countP=%p", key, indexType, scope, static_cast<void *>(countP));
  int count = 0;
  keyIndex_t *index = localChains().index(indexType);
  localRef_t ref = 0;
  // An unknown index type leaves ref at 0, so the local pass cancels nothing.
  if (index != nullptr) {
    const std::string_view searchKey = searchKeyOf(key, indexType);
    ref = index->first(searchKey, searchHashOf(searchKey, indexType));
  }
  int rc = TT_SUCCESS;
  while (ref != 0 && rc == TT_SUCCESS) {
    timerInstance_t *instanceP = instanceAt(ref);
    // The next reference is read before removeTimer, which may free the record holding it.
    ref = instanceP->*index->links().next;
    if (removeTimer(instanceP))
      count++;
    else
      rc = TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
  }
  // Timers of execution group scope exist only in this process, so their search ends here. For
  // other scopes the segments follow, but only if the local pass succeeded. The counts add up: 3
  // cancelled here and 2 in the segments give 5. After a failure the timers already cancelled stay
  // cancelled and are still reported in the count.
  if (rc == TT_SUCCESS && scope != SCOPE_EXECUTION_GROUP) {
    const int shared = cancelInSegments(key, indexType, scope);
    if (shared == SEGMENT_LOCK_NOT_HAD)
      rc = TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
    else if (shared < 0)
      rc = TT_FAILED;
    else
      count += shared;
  }
  *countP = count;
  TRACE_MID_INFO("%d timer instances cancelled", count);
  TRACE_EXIT_INT(1, rc);
  return rc;
}


// ---- Whole operations: the single points where a timer enters and leaves the store ----

namespace {

// Null until set, and then no one is told of changes. Only the pointer is kept, so the hooks must
// live as long as they are set.
const timerStoreHooks_t *storeHooksP = nullptr;

// Releases one of this process's timers without telling the hooks; false as removeTimer.
bool dropTimer(timerInstance_t *timerInstanceP) {
  // Only a global timer can fail to be released; for a local one the answer is always true.
  if (timerInstanceP->isGlobal) return freeOwnGlobalTimer(timerInstanceP);
  freeTimer(timerInstanceP);
  return true;
}

}  // namespace

void setTimerStoreHooks(const timerStoreHooks_t *hooksP) { storeHooksP = hooksP; }
const timerStoreHooks_t *timerStoreHooks() { return storeHooksP; }

int updateAllIndexes(timerInstance_t *newInstanceP, int scope, int replaceMatchingInstances) {
  TRACE_FUNCTION("updateAllIndexes");
  TRACE_ENTER("newInstanceP=%p, scope=%d, replaceMatchingInstances=%d", static_cast<void *>(newInstanceP), scope,
              replaceMatchingInstances);
  int cancelled = 0;
  int rc = TT_SUCCESS;
  // A named timer replaces those with the same name, an unnamed one those matching under
  // INDEX_BOTH; without replaceMatchingInstances nothing is cancelled.
  if (const char *name = timerNameOf(newInstanceP)) {
    if (replaceMatchingInstances) rc = searchIndexAndCancel(name, INDEX_NAME, scope, &cancelled);
  } else if (replaceMatchingInstances) {
    rc = searchIndexAndCancel(newInstanceP->msgId, INDEX_BOTH, scope, &cancelled);
  }
  if (rc == TT_SUCCESS) {
    // Indexed only after the search, because the new timer matches its own key: indexed earlier,
    // it would be found and cancelled itself, and the key being searched for lies in its storage.
    indexNewInstance(newInstanceP);
    if (scope != SCOPE_EXECUTION_GROUP) rc = indexInSegment(newInstanceP);
  }
  countTimers(timerCounters().replaced, static_cast<uint64_t>(cancelled));
  TRACE_MID_INFO("%d timer instances replaced", cancelled);
  TRACE_EXIT_INT(1, rc);
  return rc;
}

int insertTimer(timerInstance_t *timerInstanceP, timerInstance_t *instanceAnchorP, deployedTimer_t *deployedP,
                int replaceMatchingInstances) {
  // Chaining comes first because arming and indexing both need the selfRef it sets up. If indexing
  // fails later, the timer is still chained, and armed if it has an interval, so a caller that
  // gets an error from there still has to release it.
  const int rc = chainNewInstance(timerInstanceP, instanceAnchorP, deployedP);
  if (rc != TT_SUCCESS) return rc;
  // An INFINITE timer never goes on the alarm chain here, so takeDueTimer does not return it; it
  // stays until it is cancelled or its chain is removed.
  if (timerInstanceP->intervalSeconds != INFINITE) setTimerTimeoutAlarm(timerInstanceP);
  const int indexed = updateAllIndexes(timerInstanceP, timerInstanceP->scope, replaceMatchingInstances);
  const timerStoreHooks_t *hooks = timerStoreHooks();
  if (indexed == TT_SUCCESS && hooks != nullptr) hooks->inserted(timerInstanceP);
  return indexed;
}

bool removeTimer(timerInstance_t *timerInstanceP) {
  // The hook is told first, while the record and its name can still be read.
  if (const timerStoreHooks_t *hooks = timerStoreHooks()) hooks->removed(timerInstanceP);
  return dropTimer(timerInstanceP);
}

void removeAllTimersOf(timerInstance_t *instanceAnchorP) {
  timerInstance_t *instanceP = instanceChainNext(instanceAnchorP);
  while (instanceP != nullptr) {
    // Read before the timer is dropped, as dropping may free it.
    timerInstance_t *nextP = instanceChainNext(instanceP);
    // The anchor is about to be released, so a global timer that could not be freed must at least
    // leave the local chains. Going through dropTimer means the removed hook is not called for any
    // of these timers.
    if (!dropTimer(instanceP)) leaveGlobalTimer(instanceP);
    instanceP = nextP;
  }
  releaseInstanceAnchor(instanceAnchorP);
}

// ---- Looking without changing ----

int findTimers(const void *key, int indexType, int scope, const timerVisit_t &visit) {
  int count = 0;
  if (keyIndex_t *index = localChains().index(indexType)) {
    const std::string_view searchKey = searchKeyOf(key, indexType);
    for (localRef_t ref = index->first(searchKey, searchHashOf(searchKey, indexType)); ref != 0;) {
      const timerInstance_t *instanceP = instanceAt(ref);
      // Moves on before the visit, so the walk no longer depends on the record once it has been
      // handed over.
      ref = instanceP->*index->links().next;
      visit(instanceP);
      count++;
    }
  }
  if (scope != SCOPE_EXECUTION_GROUP) count += findInSegments(key, indexType, scope, visit);
  return count;
}

// Every timer is in exactly one of the name index (named) and the MsgId index (unnamed).
void forEachLocalTimer(const timerVisit_t &visit) {
  localChains_t &chains = localChains();
  for (keyIndex_t *index : {&chains.nameIndex, &chains.msgIdIndex}) {
    // Each call of the lambda gets the first timer of one key; the inner loop follows the links to
    // the others with that key. A timer that is chained but not yet indexed is not visited, unlike
    // in walkTimers.
    index->forEachFirst([&](localRef_t ref) {
      while (ref != 0) {
        const timerInstance_t *instanceP = instanceAt(ref);
        ref = instanceP->*index->links().next;
        visit(instanceP);
      }
    });
  }
}

bool walkTimers(timerWalk_t &walk, size_t limit, const std::function<void(timerInstance_t *)> &visit) {
  localChains_t &chains = localChains();
  if (!walk.started) {
    walk.started = true;
    // The global records are noted once, at the first step, because the map may change between
    // steps and an iterator into it would not survive that. Global timers added later are not part
    // of this walk.
    walk.globals.reserve(chains.globalStates.size());
    for (const auto &entry : chains.globalStates) walk.globals.push_back(entry.first);
  }
  // Read anew at each step, so blocks first used since the last step are walked too.
  const int64_t blocks = recordSlab().nextUnused.load(std::memory_order_acquire);
  // The limit counts blocks and records looked at, not visits, which bounds the work of one step
  // even where most blocks are free. With a limit of 100 and 60 blocks left, 60 blocks and up to
  // 40 global records are looked at.
  for (; limit > 0 && walk.nextBlock < blocks; --limit) {
    localTimerBlock_t *block = slabBlockAt(static_cast<localRef_t>(SLAB_REF_BASE + walk.nextBlock++));
    // Skips blocks that are free or hold a timer not on an instance chain.
    if (block->state.selfRef != 0 && block->state.onInstanceChain) visit(&block->record);
  }
  for (; limit > 0 && walk.nextGlobal < walk.globals.size(); --limit) {
    const timerInstance_t *recordP = walk.globals[walk.nextGlobal++];
    // The record may have been freed since its address was noted, so the address is only looked up
    // in the map and not followed until an entry proves it is still chained.
    auto found = chains.globalStates.find(recordP);
    if (found != chains.globalStates.end() && found->second.onInstanceChain)
      visit(const_cast<timerInstance_t *>(recordP));
  }
  // True means there is more to look at, and the caller continues with the same walk object.
  return walk.nextBlock < blocks || walk.nextGlobal < walk.globals.size();
}
