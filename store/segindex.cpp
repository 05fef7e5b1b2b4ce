// The global indexes of a segment: one hash table per key type in the segment's heap (layout in
// shared/layout.h), mapping each key to the chain of the timers with that key in the order they
// were indexed, threaded through the records' global link fields. Inserting, removing, finding,
// visiting, growing, and the repair after a lock holder died. The records' other chains are
// segment.cpp's.
#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/control.h"
#include "shared/heap.h"
#include "shared/shmem.h"
#include "store/segment.h"

namespace {

constexpr uint32_t INITIAL_SLOTS = 64;

segmentIndexes_t &indexesOf(char *base) { return reinterpret_cast<segmentControlBlock_t *>(base)->indexes; }
segmentIndexTable_t &tableOf(char *base, int indexType) { return indexesOf(base).table[indexType - 1]; }
segmentIndexSlot_t *slotsOf(char *base, const segmentIndexTable_t &table) {
  return reinterpret_cast<segmentIndexSlot_t *>(base + table.tableH);
}
timerInstance_t *recordAt(char *base, shmHandle_t handle) { return reinterpret_cast<timerInstance_t *>(base + handle); }

const segmentChain_t &chainOf(int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return MSGID_CHAIN;
    case INDEX_CORRELID:
      return CORRELID_CHAIN;
    case INDEX_BOTH:
      return BOTH_CHAIN;
    default:
      return NAME_CHAIN;
  }
}

// ---- Hashing with the segment's seeds, the same in every process ----
uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t seedWord(const segmentIndexes_t &indexes, int i) {
  return (uint64_t(indexes.hashSeed[2 * i]) << 32 | indexes.hashSeed[2 * i + 1]) | 1;
}

// 8 bytes at a time, the last word padded with zeros, and the length mixed in at the end.
uint64_t hashBytes(const segmentIndexes_t &indexes, std::string_view key, int salt) {
  uint64_t h = seedWord(indexes, salt);
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = fold(h ^ w, seedWord(indexes, (salt + 1) & 3));
  }
  uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  h = fold(h ^ tail, seedWord(indexes, (salt + 2) & 3));
  return fold(h ^ key.size(), seedWord(indexes, (salt + 3) & 3));
}

uint32_t tagOf(const segmentIndexes_t &indexes, int indexType, std::string_view key) {
  const uint64_t h = hashBytes(indexes, key, indexType - 1);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t homeOf(uint32_t tag, uint32_t slots) { return static_cast<uint32_t>((uint64_t(tag) * slots) >> 32); }

// A record's key for an index: the id bytes, or the name without its terminator.
std::string_view keyOf(char *base, const timerInstance_t *recordP, int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return {reinterpret_cast<const char *>(recordP->msgId), TIMER_ID_LENGTH};
    case INDEX_CORRELID:
      return {reinterpret_cast<const char *>(recordP->correlId), TIMER_ID_LENGTH};
    case INDEX_BOTH:  // msgId and correlId lie next to each other
      return {reinterpret_cast<const char *>(recordP->msgId), TIMER_BOTH_IDS_LENGTH};
    default:
      return recordP->timerName == NULL_HANDLE ? std::string_view() : std::string_view(base + recordP->timerName);
  }
}

// ---- The table ----
// Every handle read from the segment is checked before it is followed, as the chain walks check
// theirs: the table's block, each slot head whose key is compared, and the links a change writes
// through. Damage is logged as a broken chain of the index and the operation fails with nothing
// written.
constexpr int64_t NOT_FOUND = -1;
constexpr int64_t DAMAGED = -2;
constexpr int64_t NOT_LINKED = -3;  // a record on no chain of the index

struct table_t {
  char *base;
  int isBroker;
  int indexType;
  segmentIndexTable_t &table;
  const segmentChain_t &chain;

  table_t(char *b, int broker, int type)
      : base(b), isBroker(broker), indexType(type), table(tableOf(b, type)), chain(chainOf(type)) {}

  segmentIndexSlot_t *slots() const { return slotsOf(base, table); }
  uint32_t next(uint32_t i) const { return i + 1 == table.slots ? 0 : i + 1; }

  // No table yet, or one whose slots lie inside a sound heap block.
  bool sound() const {
    return table.tableH == NULL_HANDLE ||
           (table.slots != 0 &&
            segmentRecordAt(isBroker, table.tableH, uint64_t(table.slots) * sizeof(segmentIndexSlot_t)) != nullptr);
  }
  bool soundRecord(shmHandle_t handle) const {
    return segmentRecordAt(isBroker, handle, sizeof(globalTimerInstance_t)) != nullptr;
  }
  int64_t damaged() const {
    reportBrokenChain(chain, isBroker);
    return DAMAGED;
  }

  // The key of the record a slot heads; false when the handle leads to no sound record or its
  // name does not end inside the record's block.
  bool keyAt(shmHandle_t head, std::string_view *key) const {
    if (!soundRecord(head)) return false;
    const timerInstance_t *recordP = recordAt(base, head);
    if (indexType != INDEX_NAME || recordP->timerName == NULL_HANDLE) {
      *key = keyOf(base, recordP, indexType);
      return true;
    }
    const shmHandle_t end = head + static_cast<shmHandle_t>(heapReturnBlockSize(recordP) - HEAP_BLOCK_OVERHEAD);
    if (recordP->timerName <= head || recordP->timerName >= end) return false;
    const char *name = base + recordP->timerName;
    const void *terminator = std::memchr(name, 0, static_cast<size_t>(end - recordP->timerName));
    if (terminator == nullptr) return false;
    *key = {name, static_cast<size_t>(static_cast<const char *>(terminator) - name)};
    return true;
  }

  // The slot holding the key, or the free slot where it belongs, in a sound table; DAMAGED when
  // a head on the way is not sound or no slot is free. `handle` is the record the key was read
  // from: a chain that it heads needs no comparison.
  int64_t probe(std::string_view key, uint32_t tag, shmHandle_t handle) const {
    uint32_t i = homeOf(tag, table.slots);
    for (uint32_t seen = 0; seen < table.slots; ++seen, i = next(i)) {
      const segmentIndexSlot_t &slot = slots()[i];
      if (slot.head == 0) return i;
      if (slot.tag != tag) continue;
      if (slot.head == handle) return i;
      std::string_view other;
      if (!keyAt(slot.head, &other)) return DAMAGED;
      if (other == key) return i;
    }
    return DAMAGED;
  }

  // The key's slot, NOT_FOUND, or DAMAGED (logged).
  int64_t find(std::string_view key, uint32_t tag, shmHandle_t handle) const {
    if (table.used == 0 || table.tableH == NULL_HANDLE) return NOT_FOUND;
    if (!sound()) return damaged();
    const int64_t i = probe(key, tag, handle);
    if (i == DAMAGED) return damaged();
    return slots()[i].head == 0 ? NOT_FOUND : i;
  }

  // Moves every key into a table of newSlots slots; false when the heap has no room for it.
  bool resize(int isBroker, uint32_t newSlots) {
    int rc = TT_SUCCESS;
    auto *grown = static_cast<segmentIndexSlot_t *>(
        shmMalloc(static_cast<unsigned>(uint64_t(newSlots) * sizeof(segmentIndexSlot_t)), 1, isBroker, &rc));
    if (grown == nullptr) return false;
    std::memset(grown, 0, uint64_t(newSlots) * sizeof(segmentIndexSlot_t));
    const shmHandle_t oldH = table.tableH;
    const uint32_t oldSlots = table.slots;
    for (uint32_t k = 0; oldH != NULL_HANDLE && k < oldSlots; ++k) {
      const segmentIndexSlot_t &slot = slotsOf(base, table)[k];
      if (slot.head == 0) continue;
      uint32_t i = homeOf(slot.tag, newSlots);
      while (grown[i].head != 0) i = i + 1 == newSlots ? 0 : i + 1;
      grown[i] = slot;
    }
    // The table changes over only once the new one is complete: a process killed before that
    // leaves the old table whole (and the new block allocated).
    table.tableH = handleIn(base, grown);
    table.slots = newSlots;
    if (oldH != NULL_HANDLE) shmFree(base + oldH, 1, isBroker);
    return true;
  }

  // Room for one more key: grown by half once three quarters are used. A table that cannot grow
  // takes keys as long as a slot is free.
  bool makeRoom(int isBroker) {
    if (table.tableH != NULL_HANDLE && (uint64_t(table.used) + 1) * 4 <= uint64_t(table.slots) * 3) return true;
    const uint32_t newSlots = table.tableH == NULL_HANDLE ? INITIAL_SLOTS : table.slots + table.slots / 2;
    if (resize(isBroker, newSlots)) return true;
    return table.tableH != NULL_HANDLE && table.used + 1 < table.slots;
  }

  // The slot a new record goes into, with the chain's last record checked when the key has a
  // chain already; DAMAGED (logged) otherwise. Needs a sound table with a free slot.
  int64_t place(std::string_view key, uint32_t tag, shmHandle_t handle) const {
    const int64_t i = probe(key, tag, handle);
    if (i == DAMAGED) return damaged();
    const shmHandle_t head = slots()[i].head;
    if (head != 0 && !soundRecord(chainLink(base, head, chain.prev))) return damaged();
    return i;
  }

  void append(shmHandle_t handle, uint32_t i, uint32_t tag) {
    segmentIndexSlot_t &slot = slots()[i];
    storeLink(base, handle, chain.next, NULL_HANDLE);
    if (slot.head == 0) {
      slot.tag = tag;
      slot.head = handle;
      storeLink(base, handle, chain.prev, handle);
      table.used++;
    } else {
      const shmHandle_t last = chainLink(base, slot.head, chain.prev);
      storeLink(base, last, chain.next, handle);
      storeLink(base, handle, chain.prev, last);
      storeLink(base, slot.head, chain.prev, handle);
    }
    table.length++;
  }

  // A table that has become sparse is halved (when the heap has room for the smaller one), so
  // that the space of cancelled timers goes back to the heap; the smallest table stays, so that
  // a full segment still has room to index a timer whose record fits.
  void shrinkIfSparse(int isBroker) {
    if (table.slots > INITIAL_SLOTS && uint64_t(table.used) * 8 < table.slots)
      resize(isBroker, std::max(INITIAL_SLOTS, table.slots / 2));
  }

  // Where a record is: its key's slot, NOT_FOUND, NOT_LINKED (back link -1), or DAMAGED (logged)
  // when its own links or a head on the way are not sound.
  int64_t locate(shmHandle_t handle, std::string_view key, uint32_t tag) const {
    const shmHandle_t prev = chainLink(base, handle, chain.prev), nextH = chainLink(base, handle, chain.next);
    if (prev == NULL_HANDLE) return NOT_LINKED;
    if (!soundRecord(prev) || (nextH != NULL_HANDLE && !soundRecord(nextH))) return damaged();
    return find(key, tag, handle);
  }

  // Takes the record out of its key's chain, given where locate found it; a record on no chain
  // is left alone.
  void unlink(shmHandle_t handle, int64_t found) {
    if (found == NOT_LINKED) return;
    const shmHandle_t prev = chainLink(base, handle, chain.prev), nextH = chainLink(base, handle, chain.next);
    if (found >= 0) {
      segmentIndexSlot_t &slot = slots()[found];
      if (slot.head == handle) {
        if (nextH == NULL_HANDLE) {
          erase(static_cast<uint32_t>(found));
        } else {
          slot.head = nextH;
          storeLink(base, nextH, chain.prev, prev);  // the new first names the last
        }
      } else {
        storeLink(base, prev, chain.next, nextH);
        storeLink(base, nextH != NULL_HANDLE ? nextH : slot.head, chain.prev, prev);
      }
      table.length--;
    }
    storeLink(base, handle, chain.next, NULL_HANDLE);
    storeLink(base, handle, chain.prev, NULL_HANDLE);
  }

  // Frees slot i and moves later slots of the same probe run back, so that no run has a gap (at
  // most once round a damaged table that has no free slot).
  void erase(uint32_t i) {
    segmentIndexSlot_t *s = slots();
    for (uint32_t j = next(i), seen = 1; seen < table.slots && s[j].head != 0; j = next(j), ++seen) {
      const uint32_t home = homeOf(s[j].tag, table.slots);
      const bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (staysPut) continue;
      s[i] = s[j];
      i = j;
    }
    s[i] = segmentIndexSlot_t{};
    table.used--;
  }
};


// The index types a record is in: its name's, or the three ids'.
template <typename Each>
void forEachIndexOf(const timerInstance_t *recordP, Each each) {
  if (recordP->timerName != NULL_HANDLE) {
    each(INDEX_NAME);
    return;
  }
  for (int indexType : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH}) each(indexType);
}

}  // namespace

void chooseSegmentHashSeeds(segmentIndexes_t &indexes) {
  try {
    std::random_device device;
    for (uint32_t &seed : indexes.hashSeed) seed = device();
  } catch (const std::exception &) {  // no entropy source: the clock and an address will do
    uint64_t x = uint64_t(clockMilliseconds()) ^ reinterpret_cast<uintptr_t>(&indexes);
    for (uint32_t &seed : indexes.hashSeed) seed = static_cast<uint32_t>((x = x * 6364136223846793005u + 1442695040888963407u) >> 32);
  }
}

int segmentIndexInsert(char *base, int isBroker, timerInstance_t *recordP) {
  const shmHandle_t handle = handleIn(base, recordP);
  const segmentIndexes_t &indexes = indexesOf(base);
  // Every table is checked and given room, and every slot found, before anything is linked.
  int rc = TT_SUCCESS;
  forEachIndexOf(recordP, [&](int indexType) {
    if (rc != TT_SUCCESS) return;
    table_t index(base, isBroker, indexType);
    if (!index.sound()) {
      index.damaged();
      rc = TT_FAILED;
    } else if (!index.makeRoom(isBroker)) {
      rc = TT_INSUFFICIENT_GLOBAL_STORAGE;
    }
  });
  int64_t slotOf[INDEX_NAME + 1] = {};
  forEachIndexOf(recordP, [&](int indexType) {
    if (rc != TT_SUCCESS) return;
    const std::string_view key = keyOf(base, recordP, indexType);
    slotOf[indexType] = table_t(base, isBroker, indexType).place(key, tagOf(indexes, indexType, key), handle);
    if (slotOf[indexType] == DAMAGED) rc = TT_FAILED;
  });
  if (rc != TT_SUCCESS) return rc;
  forEachIndexOf(recordP, [&](int indexType) {
    const std::string_view key = keyOf(base, recordP, indexType);
    table_t(base, isBroker, indexType)
        .append(handle, static_cast<uint32_t>(slotOf[indexType]), tagOf(indexes, indexType, key));
  });
  return TT_SUCCESS;
}

void segmentIndexRemove(char *base, timerInstance_t *recordP) {
  const int isBroker = scopeIsBroker(recordP->scope);
  const shmHandle_t handle = handleIn(base, recordP);
  const segmentIndexes_t &indexes = indexesOf(base);
  // The record is found in every index before it leaves any.
  int64_t slotOf[INDEX_NAME + 1] = {};
  bool sound = true;
  forEachIndexOf(recordP, [&](int indexType) {
    if (!sound) return;
    const std::string_view key = keyOf(base, recordP, indexType);
    slotOf[indexType] = table_t(base, isBroker, indexType).locate(handle, key, tagOf(indexes, indexType, key));
    sound = slotOf[indexType] != DAMAGED;
  });
  if (!sound) return;
  forEachIndexOf(recordP, [&](int indexType) {
    table_t index(base, isBroker, indexType);
    index.unlink(handle, slotOf[indexType]);
    index.shrinkIfSparse(isBroker);
  });
}

shmHandle_t segmentIndexFirst(char *base, const void *key, int indexType, bool *soundP) {
  const std::string_view searchKey = searchKeyOf(key, indexType);
  // The base is one of this process's two segments.
  table_t table(base, base == segmentBase(1) ? 1 : 0, indexType);
  const int64_t i = table.find(searchKey, tagOf(indexesOf(base), indexType, searchKey), 0);
  if (soundP != nullptr) *soundP = i != DAMAGED;
  return i < 0 ? NULL_HANDLE : table.slots()[i].head;
}

void forEachSegmentIndexHead(char *base, int indexType, const std::function<void(shmHandle_t)> &visit) {
  const segmentIndexTable_t &table = tableOf(base, indexType);
  if (table.tableH == NULL_HANDLE) return;
  for (uint32_t i = 0; i < table.slots; ++i) {
    const shmHandle_t head = slotsOf(base, table)[i].head;
    if (head != 0) visit(head);
  }
}

std::vector<shmHandle_t> segmentIndexMembers(int isBroker, int indexType, bool *soundP) {
  std::vector<shmHandle_t> members;
  bool ignored = true;
  bool &sound = soundP != nullptr ? *soundP : ignored;
  sound = true;
  char *base = segmentBase(isBroker);
  if (base == nullptr) return members;
  const segmentIndexTable_t &table = tableOf(base, indexType);
  if (table.tableH == NULL_HANDLE) return members;
  if (segmentRecordAt(isBroker, table.tableH, uint64_t(table.slots) * sizeof(segmentIndexSlot_t)) == nullptr) {
    sound = false;
    return members;
  }
  const size_t nextOffset = chainOf(indexType).next;
  const uint32_t maxMembers = heapReturnHeapSize(isBroker ? heapP_Broker : heapP_Platform) / HEAP_MIN_BLOCK;
  forEachSegmentIndexHead(base, indexType, [&](shmHandle_t head) {
    for (shmHandle_t h = head; h != NULL_HANDLE && members.size() <= maxMembers; h = chainLink(base, h, nextOffset)) {
      if (segmentRecordAt(isBroker, h, sizeof(globalTimerInstance_t)) == nullptr) {
        reportBrokenChain(chainOf(indexType), isBroker);
        sound = false;
        return;
      }
      members.push_back(h);
    }
  });
  return members;
}

int repairSegmentIndex(int isBroker, int indexType) {
  TRACE_FUNCTION("repairSegmentIndex");
  char *base = segmentBase(isBroker);
  table_t index(base, isBroker, indexType);
  segmentIndexTable_t &table = index.table;
  const segmentChain_t &chain = index.chain;
  if (table.tableH == NULL_HANDLE) return 0;
  const char *scopeName = isBroker ? "Broker" : "Platform";
  if (table.slots == 0 ||
      segmentRecordAt(isBroker, table.tableH, uint64_t(table.slots) * sizeof(segmentIndexSlot_t)) == nullptr) {
    // The timers stay allocated; they are found again by no key.
    table = {NULL_HANDLE, 0, 0, 0};
    std::fprintf(stderr, "Shared segment damaged by a process that ended holding the global lock: the %s index of the "
                         "%s segment was dropped, its table is not sound\n",
                 chain.name, scopeName);
    return 1;
  }
  const uint32_t maxMembers = heapReturnHeapSize(isBroker ? heapP_Broker : heapP_Platform) / HEAP_MIN_BLOCK;
  int cut = 0;
  uint32_t length = 0;
  std::vector<segmentIndexSlot_t> live;
  segmentIndexSlot_t *slots = index.slots();
  for (uint32_t i = 0; i < table.slots; ++i) {
    segmentIndexSlot_t slot = slots[i];
    if (slot.head == 0) continue;
    // The forward links decide: the back links are written anew, and what is dead leaves.
    shmHandle_t head = NULL_HANDLE, last = NULL_HANDLE;
    uint32_t members = 0;
    for (shmHandle_t h = slot.head; h != NULL_HANDLE;) {
      auto *recordP = static_cast<timerInstance_t *>(segmentRecordAt(isBroker, h, sizeof(globalTimerInstance_t)));
      if (recordP == nullptr || ++members > maxMembers) {
        ++cut;
        std::fprintf(stderr, "Shared segment damaged by a process that ended holding the global lock: the %s index "
                             "was cut after handle %.8x\n",
                     chain.name, static_cast<unsigned>(last));
        break;
      }
      const shmHandle_t nextH = chainLink(base, h, chain.next);
      if (recordP->onDeadChain) {
        storeLink(base, h, chain.next, NULL_HANDLE);
        storeLink(base, h, chain.prev, NULL_HANDLE);
      } else {
        if (last == NULL_HANDLE)
          head = h;
        else
          storeLink(base, last, chain.next, h);
        storeLink(base, h, chain.prev, last);
        last = h;
        ++length;
      }
      h = nextH;
    }
    if (last == NULL_HANDLE) continue;
    storeLink(base, last, chain.next, NULL_HANDLE);
    storeLink(base, head, chain.prev, last);
    live.push_back({slot.tag, head});
  }
  // The slots are placed anew, so that a chain that emptied leaves no gap in a probe run.
  std::memset(slots, 0, uint64_t(table.slots) * sizeof(segmentIndexSlot_t));
  for (const segmentIndexSlot_t &slot : live) {
    uint32_t i = homeOf(slot.tag, table.slots);
    while (slots[i].head != 0) i = index.next(i);
    slots[i] = slot;
  }
  table.used = static_cast<uint32_t>(live.size());
  table.length = length;
  return cut;
}
