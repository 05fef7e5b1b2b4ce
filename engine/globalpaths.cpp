// The timer engine inside a shared segment: a global record's handles, the segment's sorted
// global indexes and dead chain, and the cancel passes over other processes' timers. The
// segments, their heap and lock are shared/'s; the process-local chains are instances'.
#include "engine/globalpaths.h"

#include <cstring>

#include "plugin/timer.h"
#include "runtime/trace.h"
#include "shared/control.h"
#include "shared/shmem.h"

namespace {

// Link fields of a chain inside the segment, as byte offsets into a global record.
struct globalLinks_t {
  // Offsets instead of member pointers let one pair of link and unlink routines serve the dead
  // chain and the four indexes, including the pair whose fields lie in globalTimerInstance_t.
  size_t next;
  size_t prev;
};
constexpr globalLinks_t DEAD_LINKS{offsetof(timerInstance_t, nextDeadH), offsetof(timerInstance_t, prevDeadH)};
constexpr globalLinks_t GLOBAL_MSGID_LINKS{offsetof(timerInstance_t, nextGlobalMsgIdH),
                                           offsetof(timerInstance_t, prevGlobalMsgIdH)};
constexpr globalLinks_t GLOBAL_CORRELID_LINKS{offsetof(timerInstance_t, nextGlobalCorrelIdH),
                                              offsetof(timerInstance_t, prevGlobalCorrelIdH)};
constexpr globalLinks_t GLOBAL_NAME_LINKS{offsetof(timerInstance_t, nextGlobalNameH),
                                          offsetof(timerInstance_t, prevGlobalNameH)};
constexpr globalLinks_t GLOBAL_BOTH_LINKS{offsetof(globalTimerInstance_t, nextGlobalBothH),
                                          offsetof(globalTimerInstance_t, prevGlobalBothH)};

// The result selects the segment in the shm calls; any scope other than SCOPE_BROKER selects the
// second one.
bool scopeIsBroker(int scope) { return scope == SCOPE_BROKER; }

// The segment a record of this scope lives in; null when this process has it not attached.
char *segmentBase(int scope) { return static_cast<char *>(shmGetCBAddress(scopeIsBroker(scope))); }

// Views a segment through this process's mapping. Links are stored as byte offsets from base, so
// they stay valid in a process that maps the segment at another address: with base 0x70000000,
// handle 0x1000 is the record at 0x70001000.
struct segment_t {
  char *base;
  timerInstance_t *at(shmHandle_t handle) const { return reinterpret_cast<timerInstance_t *>(base + handle); }
  shmHandle_t handleOf(const timerInstance_t *recordP) const {
    return static_cast<shmHandle_t>(reinterpret_cast<const char *>(recordP) - base);
  }
  // Also applied to the anchor handles, which are addressed as if they were records, so inserting
  // or removing at the head needs no special case.
  shmHandle_t &link(shmHandle_t handle, size_t offset) const {
    return *reinterpret_cast<shmHandle_t *>(base + handle + offset);
  }

  // Unlinks the record and marks it unlinked (previous handle -1), so a second unlink of the
  // same record leaves the chain alone; members always have a predecessor, the anchor.
  void unlink(timerInstance_t *recordP, globalLinks_t links) const {
    shmHandle_t handle = handleOf(recordP);
    shmHandle_t prev = link(handle, links.prev);
    shmHandle_t next = link(handle, links.next);
    if (prev == NULL_HANDLE) return;
    link(prev, links.next) = next;
    if (next != NULL_HANDLE) link(next, links.prev) = prev;
    link(handle, links.next) = NULL_HANDLE;
    link(handle, links.prev) = NULL_HANDLE;
  }

  // The record must not be in this chain already, since its two links are overwritten. The old
  // successor is read first, because the last assignment replaces it.
  void linkAfter(shmHandle_t after, timerInstance_t *recordP, globalLinks_t links) const {
    shmHandle_t handle = handleOf(recordP);
    shmHandle_t next = link(after, links.next);
    link(handle, links.next) = next;
    link(handle, links.prev) = after;
    if (next != NULL_HANDLE) link(next, links.prev) = handle;
    link(after, links.next) = handle;
  }

  // Points into the segment and is no copy; null marks a timer that is indexed by its ids instead
  // of a name.
  const char *name(const timerInstance_t *recordP) const {
    return recordP->timerName == NULL_HANDLE ? nullptr : base + recordP->timerName;
  }
};

segment_t segmentOf(const timerInstance_t *recordP) { return segment_t{segmentBase(recordP->scope)}; }

// The key comparison of one index: < 0, 0 or > 0 as for memcmp and strcmp.
int compareKey(const segment_t &segment, const void *key, const timerInstance_t *recordP, int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return std::memcmp(key, recordP->msgId, TIMER_ID_LENGTH);
    case INDEX_CORRELID:
      return std::memcmp(key, recordP->correlId, TIMER_ID_LENGTH);
    // Compares TIMER_BOTH_IDS_LENGTH bytes from msgId onward in one go, so the key must hold both
    // ids back to back in the record's own layout.
    case INDEX_BOTH:
      return std::memcmp(key, recordP->msgId, TIMER_BOTH_IDS_LENGTH);
    default: {
      const char *name = segment.name(recordP);
      // A record without a name sorts before every key and never equals one.
      return name == nullptr ? 1 : std::strcmp(static_cast<const char *>(key), name);
    }
  }
}

globalLinks_t linksOf(int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return GLOBAL_MSGID_LINKS;
    case INDEX_CORRELID:
      return GLOBAL_CORRELID_LINKS;
    case INDEX_BOTH:
      return GLOBAL_BOTH_LINKS;
    // Any other index type means the name index, as in compareKey; the two switches must agree, or
    // a chain would be walked with another index's key.
    default:
      return GLOBAL_NAME_LINKS;
  }
}

// Sorted insertion: behind every entry whose key is less than or equal to the new one.
void insertSorted(const segment_t &segment, timerInstance_t *recordP, int indexType, const void *key) {
  globalLinks_t links = linksOf(indexType);
  shmHandle_t entry = GLOBAL_INDEX_ANCHOR_H;
  for (shmHandle_t next = segment.link(entry, links.next); next != NULL_HANDLE; next = segment.link(entry, links.next)) {
    // Stopping only at a greater key keeps equal keys in order of insertion: a new "c" among "a",
    // "c", "c", "d" passes three entries and lands before "d".
    if (compareKey(segment, key, segment.at(next), indexType) < 0) break;
    entry = next;
  }
  segment.linkAfter(entry, recordP, links);
}

// One pass over a segment's index: every match goes to the head of the dead chain.
int cancelInSegment(bool isBroker, const void *key, int indexType) {
  segment_t segment{static_cast<char *>(shmGetCBAddress(isBroker))};
  if (segment.base == nullptr) return 0;
  globalLinks_t links = linksOf(indexType);
  int count = 0;
  // Held for the whole pass, so no other holder of the lock can change the chain between reading a
  // link and following it.
  shmLock(isBroker);
  for (shmHandle_t handle = segment.link(GLOBAL_INDEX_ANCHOR_H, links.next); handle != NULL_HANDLE;) {
    timerInstance_t *recordP = segment.at(handle);
    // The successor is fetched before the record is touched, because unlinking sets the record's
    // own links to NULL_HANDLE and the walk would end at the first match.
    handle = segment.link(handle, links.next);
    if (compareKey(segment, key, recordP, indexType) != 0) continue;
    unchainTimer(recordP);
    recordP->expired = 1;
    // The record stays allocated here; it is only moved to the dead chain, the latest cancelled
    // one first.
    segment.linkAfter(DEAD_CHAIN_ANCHOR_H, recordP, DEAD_LINKS);
    recordP->onDeadChain = 1;
    count++;
  }
  shmUnlock(isBroker);
  return count;
}

}  // namespace

const char *globalTimerName(const timerInstance_t *timerInstanceP) { return segmentOf(timerInstanceP).name(timerInstanceP); }

const unsigned char *globalSavedData(const timerInstance_t *timerInstanceP) {
  // With no data the saved handle is not consulted; otherwise the result points into the segment
  // and lasts no longer than the record's data.
  if (timerInstanceP->savedDataLength == 0) return nullptr;
  return reinterpret_cast<const unsigned char *>(segmentBase(timerInstanceP->scope) + timerInstanceP->savedDataP);
}

bool globalTimerIsOwn(const timerInstance_t *timerInstanceP) {
  return reinterpret_cast<const globalTimerInstance_t *>(timerInstanceP)->ownerPID == currentPID;
}

// Mirrors indexInSegment: a named timer is only in the name index, an unnamed one in the three id
// indexes. The name decides, so it must still be readable at this point. Takes no lock itself.
void unlinkFromGlobalIndexes(timerInstance_t *timerInstanceP) {
  segment_t segment = segmentOf(timerInstanceP);
  if (segment.name(timerInstanceP) != nullptr) {
    segment.unlink(timerInstanceP, GLOBAL_NAME_LINKS);
    return;
  }
  segment.unlink(timerInstanceP, GLOBAL_MSGID_LINKS);
  segment.unlink(timerInstanceP, GLOBAL_CORRELID_LINKS);
  segment.unlink(timerInstanceP, GLOBAL_BOTH_LINKS);
}

void unlinkFromDeadChain(timerInstance_t *timerInstanceP) { segmentOf(timerInstanceP).unlink(timerInstanceP, DEAD_LINKS); }

void releaseGlobalRecord(timerInstance_t *timerInstanceP) {
  shmFree(timerInstanceP, 1, scopeIsBroker(timerInstanceP->scope));
}

void freeOwnGlobalTimer(timerInstance_t *timerInstanceP) {
  // Read before freeTimer, since the record can no longer be asked for its scope when the lock is
  // released.
  bool isBroker = scopeIsBroker(timerInstanceP->scope);
  shmLock(isBroker);
  freeTimer(timerInstanceP);
  shmUnlock(isBroker);
}

// Broker scope searches one segment, any other scope both, and the counts add up: two matches in
// the broker segment and one in the other give 3. Each pass takes and releases its own segment's
// lock, so the two are not held together by this function.
int cancelInSegments(const void *key, int indexType, int scope) {
  if (scope == SCOPE_BROKER) return cancelInSegment(true, key, indexType);
  int count = 0;
  if (shmGetCBAddress(1) != nullptr)
    count += cancelInSegment(true, key, indexType);
  else
    TRACE_MID_INFO("Broker scope shared memory not attached");
  return count + cancelInSegment(false, key, indexType);
}

void indexInSegment(timerInstance_t *timerInstanceP) {
  segment_t segment = segmentOf(timerInstanceP);
  bool isBroker = scopeIsBroker(timerInstanceP->scope);
  auto *globalP = reinterpret_cast<globalTimerInstance_t *>(timerInstanceP);
  shmLock(isBroker);
  // All links start as NULL_HANDLE, including those of indexes the timer will not join, because
  // unlink takes a null previous handle to mean "not in this chain"; leftover bytes would be
  // followed as handles. The record must not be linked anywhere yet, or its neighbours would keep
  // pointing at it.
  timerInstanceP->nextDeadH = timerInstanceP->prevDeadH = NULL_HANDLE;
  timerInstanceP->nextGlobalMsgIdH = timerInstanceP->prevGlobalMsgIdH = NULL_HANDLE;
  timerInstanceP->nextGlobalCorrelIdH = timerInstanceP->prevGlobalCorrelIdH = NULL_HANDLE;
  timerInstanceP->nextGlobalNameH = timerInstanceP->prevGlobalNameH = NULL_HANDLE;
  globalP->nextGlobalBothH = globalP->prevGlobalBothH = NULL_HANDLE;
  if (const char *name = segment.name(timerInstanceP)) {
    insertSorted(segment, timerInstanceP, INDEX_NAME, name);
  } else {
    insertSorted(segment, timerInstanceP, INDEX_MSGID, timerInstanceP->msgId);
    insertSorted(segment, timerInstanceP, INDEX_CORRELID, timerInstanceP->correlId);
    // The key starts at msgId and runs on for the length of both ids, as compareKey expects for
    // this index.
    insertSorted(segment, timerInstanceP, INDEX_BOTH, timerInstanceP->msgId);
  }
  shmUnlock(isBroker);
}
