// The segment store: global records (built, resolved, locked), their place in the segment's
// global indexes (hash tables, segindex.cpp) and dead chain, and the cancel and find passes over
// other processes' timers. The segments, their heap and lock are shared/'s; the process-local
// chains are local.cpp's; the mending after ended processes is repair.cpp's.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"
#include "shared/heap.h"
#include "shared/shmem.h"
#include "store/segment.h"

namespace {

constexpr const char *SOURCE_FILE = "segment";

// A handle is an offset from this base, so the record's scope must already be right: it alone
// decides which segment the handles are counted from.
char *baseOf(const timerInstance_t *recordP) { return segmentBase(scopeIsBroker(recordP->scope)); }

const char *nameIn(const char *base, const timerInstance_t *recordP) {
  return recordP->timerName == NULL_HANDLE ? nullptr : base + recordP->timerName;
}

// Plain arithmetic with no check of the handle, unlike segmentRecordAt, so it suits handles
// already known to lead to a record.
timerInstance_t *recordAt(char *base, shmHandle_t handle) { return reinterpret_cast<timerInstance_t *>(base + handle); }

// Calls visit(record) for every record of the key's chain, in order. The key's slot is found and
// the chain walked first with every handle checked, so that a damaged table or chain (a handle
// that leads to no sound record, or a loop) is logged and visits nothing: SEGMENT_DAMAGED. The
// caller holds the segment lock.
template <typename Visit>
int forEachMatch(int isBroker, const void *key, int indexType, Visit visit) {
  char *base = segmentBase(isBroker);
  const segmentChain_t &chain = indexType == INDEX_MSGID      ? MSGID_CHAIN
                                : indexType == INDEX_CORRELID ? CORRELID_CHAIN
                                : indexType == INDEX_BOTH     ? BOTH_CHAIN
                                                              : NAME_CHAIN;
  // No heap can hold more records than its size divided by the smallest block, so a longer chain
  // must be a loop. With a smallest block of 64 bytes, for instance, a heap of 1048576 bytes would
  // give 16384.
  const size_t maxMembers = heapReturnHeapSize(isBroker ? heapP_Broker : heapP_Platform) / HEAP_MIN_BLOCK;
  std::vector<timerInstance_t *> matches;
  bool sound = true;
  // A missing key and a damaged table both come back as NULL_HANDLE; the flag tells them apart.
  const shmHandle_t first = segmentIndexFirst(base, key, indexType, &sound);
  if (!sound) return SEGMENT_DAMAGED;
  for (shmHandle_t handle = first; handle != NULL_HANDLE; handle = chainLink(base, handle, chain.next)) {
    // The record is checked before the loop step reads its next link, so no link is taken from a
    // bad handle.
    auto *recordP = static_cast<timerInstance_t *>(segmentRecordAt(isBroker, handle, chain.recordSize));
    if (recordP == nullptr || matches.size() > maxMembers) {
      reportBrokenChain(chain, isBroker);
      return SEGMENT_DAMAGED;
    }
    matches.push_back(recordP);
  }
  // The visits work from the collected pointers because a visit may unlink its record, as
  // cancelInSegment's does, and the next link would then no longer lead along this chain.
  for (timerInstance_t *recordP : matches) visit(recordP);
  return static_cast<int>(matches.size());
}

// One pass over a segment's index: every match goes to the head of the dead chain.
int cancelInSegment(int isBroker, const void *key, int indexType) {
  char *base = segmentBase(isBroker);
  // A segment that is not attached counts as holding no matches, not as a failure.
  if (base == nullptr) return 0;
  SegmentLockGuard lock(isBroker);
  if (!lock.locked()) {
    logSegmentLockFailure(SOURCE_FILE, __LINE__, "cancelInSegment", isBroker);
    return SEGMENT_LOCK_NOT_HAD;
  }
  // Each match is linked in front of the dead chain's first record, whose back link is written.
  const shmHandle_t deadHead = chainLink(base, DEAD_CHAIN_ANCHOR_H, DEAD_CHAIN.next);
  // This is checked before any record moves, so a broken dead chain leaves every match in its
  // index. Once is enough, since after the first move the head is a record that forEachMatch has
  // checked.
  if (deadHead != NULL_HANDLE && segmentRecordAt(isBroker, deadHead, DEAD_CHAIN.recordSize) == nullptr) {
    reportBrokenChain(DEAD_CHAIN, isBroker);
    return SEGMENT_DAMAGED;
  }
  // Matches are moved whoever owns them, this process included. Each goes to the front, so matches
  // A, B, C end up on the dead chain as C, B, A.
  return forEachMatch(isBroker, key, indexType, [](timerInstance_t *recordP) { moveToDeadChain(recordP); });
}

// A lock not had or a damaged chain gives 0 here, not a negative code, so overSegments goes on to
// the next segment. The visits run with the segment lock held.
int findInSegment(int isBroker, const void *key, int indexType, const timerVisit_t &visit) {
  char *base = segmentBase(isBroker);
  if (base == nullptr) return 0;
  SegmentLockGuard lock(isBroker);
  if (!lock.locked()) return 0;
  // This process's own timers were visited in its local indexes.
  int count = 0;
  forEachMatch(isBroker, key, indexType, [&](const timerInstance_t *recordP) {
    // Own records are neither visited nor counted: of three matches with one owned by this
    // process, the result is 2.
    if (globalTimerIsOwn(recordP)) return;
    visit(recordP);
    count++;
  });
  return count;
}

// The passes a scope makes: Broker over the Broker segment; Platform over the Broker segment
// when attached, then over the Platform segment. A pass that fails (a negative result) ends them.
template <typename Pass>
int overSegments(int scope, Pass pass) {
  if (scope == SCOPE_BROKER) return pass(1);
  int count = 0;
  if (shmGetCBAddress(1) != nullptr)
    count = pass(1);
  else
    TRACE_MID_INFO("Broker scope shared memory not attached");
  // When the second pass fails, its code replaces the first count, but the first pass's work
  // stands. If Broker cancels 2 and Platform's lock is not had, the result is SEGMENT_LOCK_NOT_HAD
  // and the 2 stay cancelled.
  if (count < 0) return count;
  const int platformCount = pass(0);
  return platformCount < 0 ? platformCount : count + platformCount;
}

}  // namespace

// ---- Records ----

int32_t globalTimerSize(size_t executionGroupNameLength, size_t messageFlowNameChars, int32_t savedDataLength,
                        long nameLength) {
  // The terms must match what buildGlobalTimer lays down. A negative nameLength means no name,
  // while 0 still needs a byte for the terminator. Names of 7 and 4 characters, 10 bytes of data
  // and a timer name of 5 add 8 + 10 + 10 + 6 = 34 bytes to the record and queue slot.
  int64_t size = int64_t(sizeof(globalTimerInstance_t)) + int64_t(executionGroupNameLength) + 1 +
                 (int64_t(messageFlowNameChars) + 1) * 2 + savedDataLength + TIMER_QUEUE_SLOT_SIZE +
                 (nameLength < 0 ? 0 : int64_t(nameLength) + 1);
  // The sum is made in 64 bits so that it cannot wrap before this test. Callers must catch the -1:
  // allocateSegmentRecord would turn it into a request for 4294967295 bytes.
  return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

void *allocateSegmentRecord(int32_t size, int scope, int *rcP) {
  return shmMalloc(static_cast<unsigned>(size), 0, scopeIsBroker(scope), rcP);
}

// The names, data and queue go behind the structure in the same block, with area as the write
// position, so one free releases them all. The block must have the size globalTimerSize gives for
// these same lengths.
timerInstance_t *buildGlobalTimer(void *recordP, int32_t size, const timerInstance_t *localP,
                                  const CciChar *messageFlowName, const CciChar *timerQueue, int savedDataIsTree) {
  const char *name = timerNameOf(localP);
  const size_t egLength = std::strlen(executionGroupName);
  const size_t flowChars = static_cast<size_t>(UClen(messageFlowName));
  char *base = segmentBase(scopeIsBroker(localP->scope));
  auto *globalP = static_cast<globalTimerInstance_t *>(recordP);

  // The copy also brings the local savedDataP and timerName, which mean nothing in the segment;
  // both are replaced below.
  std::memcpy(&globalP->instance, localP, sizeof(timerInstance_t));
  // Not yet in any chain of the segment, whatever the local record's zero handles would say.
  timerInstance_t &common = globalP->instance;
  common.nextDeadH = common.prevDeadH = NULL_HANDLE;
  common.nextGlobalMsgIdH = common.prevGlobalMsgIdH = NULL_HANDLE;
  common.nextGlobalCorrelIdH = common.prevGlobalCorrelIdH = NULL_HANDLE;
  common.nextGlobalNameH = common.prevGlobalNameH = NULL_HANDLE;
  globalP->nextGlobalBothH = globalP->prevGlobalBothH = NULL_HANDLE;
  char *area = reinterpret_cast<char *>(globalP) + sizeof(globalTimerInstance_t);

  globalP->executionGroupNameH = handleIn(base, area);
  std::memcpy(area, executionGroupName, egLength + 1);
  area += egLength + 1;
  globalP->messageFlowNameH = handleIn(base, area);
  // An execution group name of 6 characters takes 7 bytes, so this text may start at an odd
  // address; it is copied as bytes for that reason.
  std::memcpy(area, messageFlowName, (flowChars + 1) * sizeof(CciChar));
  area += (flowChars + 1) * sizeof(CciChar);
  common.savedDataP = 0;  // a handle only when there is data
  if (localP->savedDataLength != 0) {
    common.savedDataP = handleIn(base, area);
    std::memcpy(area, savedDataOf(localP), static_cast<size_t>(localP->savedDataLength));
    area += localP->savedDataLength;
  }
  globalP->timerQueueH = handleIn(base, area);
  std::memset(area, 0, TIMER_QUEUE_SLOT_SIZE);
  constexpr size_t QUEUE_CHARS = TIMER_QUEUE_SLOT_SIZE / sizeof(CciChar) - 1;
  // A longer queue name is cut so that the slot's last character stays zero from the memset. A
  // slot of 98 bytes with 2-byte characters would take 48.
  const size_t queueChars = std::min(static_cast<size_t>(UClen(timerQueue)), QUEUE_CHARS);
  std::memcpy(area, timerQueue, queueChars * sizeof(CciChar));
  area += TIMER_QUEUE_SLOT_SIZE;
  // This handle also chooses the indexes: a record with a name goes into the name index alone, one
  // without into the three id indexes. The name has to lie inside the record's own block, or the
  // index's key check calls the record damaged.
  common.timerName = NULL_HANDLE;
  if (name != nullptr) {
    common.timerName = handleIn(base, area);
    std::memcpy(area, name, std::strlen(name) + 1);
  }
  common.isGlobal = 1;
  globalP->ownerPID = currentPID;
  globalP->globalSize = size;
  globalP->savedDataIsTree = savedDataIsTree;
  // Other functions cast this pointer back to globalTimerInstance_t, so instance must stay the
  // first member of that structure.
  return &common;
}

const char *globalTimerName(const timerInstance_t *timerInstanceP) { return nameIn(baseOf(timerInstanceP), timerInstanceP); }

const unsigned char *globalSavedData(const timerInstance_t *timerInstanceP) {
  // The length decides, not the handle, because buildGlobalTimer stores 0 and not NULL_HANDLE when
  // there is no data.
  if (timerInstanceP->savedDataLength == 0) return nullptr;
  return reinterpret_cast<const unsigned char *>(baseOf(timerInstanceP) + timerInstanceP->savedDataP);
}

// The slot is copied out because the area is packed unaligned.
bool globalTimerQueue(const timerInstance_t *timerInstanceP, CciChar (&queue)[49]) {
  const auto *globalP = reinterpret_cast<const globalTimerInstance_t *>(timerInstanceP);
  const char *base = baseOf(timerInstanceP);
  if (base == nullptr || globalP->timerQueueH == NULL_HANDLE) return false;
  // The last of the 49 characters is not written, so the caller must have zeroed it to be sure of
  // a terminator after a name of 48.
  std::memcpy(queue, base + globalP->timerQueueH, sizeof queue - sizeof(CciChar));
  return true;
}

bool globalDataIsTree(const timerInstance_t *timerInstanceP) {
  // The cast holds for global records only; a local record does not have this field.
  return reinterpret_cast<const globalTimerInstance_t *>(timerInstanceP)->savedDataIsTree != 0;
}

bool globalTimerIsOwn(const timerInstance_t *timerInstanceP) {
  // An owner of 0, left by disownRecordsOfAnEarlierHolderOfThisPid, marks a record as nobody's, so
  // a reused process id does not claim it.
  return reinterpret_cast<const globalTimerInstance_t *>(timerInstanceP)->ownerPID == currentPID;
}

TimerRecordLock::TimerRecordLock(const timerInstance_t *timerInstanceP, const char *function)
    : scopeIsBroker_(timerInstanceP->isGlobal ? scopeIsBroker(timerInstanceP->scope) : -1) {
  // A value of -1 means there is nothing to unlock, either because the record is local or because
  // the lock was not had. Only the second case clears locked_.
  if (scopeIsBroker_ < 0 || shmLock(scopeIsBroker_) == TT_SUCCESS) return;
  logSegmentLockFailure(SOURCE_FILE, __LINE__, function, scopeIsBroker_);
  scopeIsBroker_ = -1;
  locked_ = false;
}

TimerRecordLock::~TimerRecordLock() {
  // The scope was copied at construction, so the record itself may be gone by now.
  if (scopeIsBroker_ >= 0) shmUnlock(scopeIsBroker_);
}

// ---- Chains ----

void unlinkFromGlobalIndexes(timerInstance_t *timerInstanceP) { segmentIndexRemove(baseOf(timerInstanceP), timerInstanceP); }

void moveToDeadChain(timerInstance_t *timerInstanceP) {
  char *base = baseOf(timerInstanceP);
  // The hook runs first, while the record is still unchanged and in its chains. The segment lock
  // must be held throughout.
  if (const timerStoreHooks_t *hooks = timerStoreHooks()) hooks->removed(timerInstanceP);
  unchainTimer(timerInstanceP);
  timerInstanceP->expired = 1;
  chainLinkAfter(base, DEAD_CHAIN, DEAD_CHAIN_ANCHOR_H, handleIn(base, timerInstanceP));
  // Set after the record is linked; repairSegmentIndex takes records with this flag out of the
  // indexes.
  timerInstanceP->onDeadChain = 1;
}

void unlinkFromDeadChain(timerInstance_t *timerInstanceP) {
  char *base = baseOf(timerInstanceP);
  chainUnlink(base, DEAD_CHAIN, handleIn(base, timerInstanceP));
}

void releaseGlobalRecord(timerInstance_t *timerInstanceP) {
  // The record must be off every chain by now, since a handle left behind would lead into a freed
  // block.
  shmFree(timerInstanceP, 1, scopeIsBroker(timerInstanceP->scope));
}

bool freeOwnGlobalTimer(timerInstance_t *timerInstanceP) {
  // Read before freeTimer, because the unlock still needs it when the record may be gone.
  const int isBroker = scopeIsBroker(timerInstanceP->scope);
  if (shmLock(isBroker) != TT_SUCCESS) {
    logSegmentLockFailure(SOURCE_FILE, __LINE__, "freeOwnGlobalTimer", isBroker);
    return false;
  }
  freeTimer(timerInstanceP);
  shmUnlock(isBroker);
  return true;
}

int cancelInSegments(const void *key, int indexType, int scope) {
  return overSegments(scope, [&](int isBroker) { return cancelInSegment(isBroker, key, indexType); });
}

int findInSegments(const void *key, int indexType, int scope, const timerVisit_t &visit) {
  return overSegments(scope, [&](int isBroker) { return findInSegment(isBroker, key, indexType, visit); });
}

void forEachSegmentTimer(int isBroker, const timerVisit_t &visit) {
  char *base = segmentBase(isBroker);
  if (base == nullptr) return;
  SegmentLockGuard lock(isBroker);
  if (!lock.locked()) return;
  // These two indexes reach each indexed timer once: a named timer is in the name index alone, and
  // the others are all in the msgId index. Walking the correlId index too would visit the unnamed
  // ones twice.
  for (const segmentChain_t *chain : {&NAME_CHAIN, &MSGID_CHAIN}) {
    const int indexType = chain == &NAME_CHAIN ? INDEX_NAME : INDEX_MSGID;
    forEachSegmentIndexHead(base, indexType, [&](shmHandle_t head) {
      // The next link is read after the visit, so visit must not unlink or free the record.
      for (shmHandle_t handle = head; handle != NULL_HANDLE; handle = chainLink(base, handle, chain->next))
        visit(recordAt(base, handle));
    });
  }
}

int indexInSegment(timerInstance_t *timerInstanceP) {
  char *base = baseOf(timerInstanceP);
  const int isBroker = scopeIsBroker(timerInstanceP->scope);
  auto *globalP = reinterpret_cast<globalTimerInstance_t *>(timerInstanceP);
  if (shmLock(isBroker) != TT_SUCCESS) {
    logSegmentLockFailure(SOURCE_FILE, __LINE__, "indexInSegment", isBroker);
    return TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
  }
  // With the links cleared, a record whose insert fails counts as on no chain, and a later
  // segmentIndexRemove leaves it alone.
  timerInstanceP->nextDeadH = timerInstanceP->prevDeadH = NULL_HANDLE;
  timerInstanceP->nextGlobalMsgIdH = timerInstanceP->prevGlobalMsgIdH = NULL_HANDLE;
  timerInstanceP->nextGlobalCorrelIdH = timerInstanceP->prevGlobalCorrelIdH = NULL_HANDLE;
  timerInstanceP->nextGlobalNameH = timerInstanceP->prevGlobalNameH = NULL_HANDLE;
  globalP->nextGlobalBothH = globalP->prevGlobalBothH = NULL_HANDLE;
  // The insert links the record into all its indexes or none. On failure it stays allocated, and
  // the caller still has to release it.
  const int rc = segmentIndexInsert(base, isBroker, timerInstanceP);
  shmUnlock(isBroker);
  if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE)
    TRACE_MID_ERROR("No room in the segment to index timer %p", static_cast<void *>(timerInstanceP));
  return rc;
}
