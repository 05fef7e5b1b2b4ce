// Timer instances of this process: the reference table behind the 32-bit links, the slab that
// holds local records, the instance chains, the alarm chain (a FIFO per due second on a wheel of
// seconds) and the local indexes (a FIFO per key), with arming, unchaining, freeing and
// cancelling. Segment chains are globalpaths.cpp's.
#include "engine/instances.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_FREE_RECORD(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON_RECORD(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON_FREE_RECORD(p, n) ((void)(p), (void)(n))
#define UNPOISON_RECORD(p, n) ((void)(p), (void)(n))
#endif

#include "engine/globalpaths.h"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace {

// References below SLAB_REF_BASE go through the reference table; from SLAB_REF_BASE on they
// name a local record in the slab, found by arithmetic alone.
constexpr localRef_t SLAB_REF_BASE = localRef_t(1) << 30;

// ---- Reference table ----
// Chunks are never moved or freed, so a reference resolves without a lock while other threads
// acquire and release references under the table's mutex.
constexpr int REF_CHUNK_BITS = 16;
constexpr int64_t REF_CHUNK_SIZE = int64_t(1) << REF_CHUNK_BITS;
constexpr int64_t REF_MAX_CHUNKS = int64_t(SLAB_REF_BASE) / REF_CHUNK_SIZE;

struct referenceTable_t {
  std::mutex lock;
  std::atomic<std::atomic<void *> *> chunks[REF_MAX_CHUNKS] = {};
  std::vector<localRef_t> freeRefs;
  int64_t nextUnused = 1;
};

// Lives as long as the process: threads may still resolve references while it exits.
referenceTable_t &referenceTable() {
  static referenceTable_t *table = new referenceTable_t;
  return *table;
}

// ---- Per-record state that the record layout has no room for ----
struct instanceState_t {
  localRef_t selfRef = 0;  // in a slab block: 0 while the block is free
  bool onInstanceChain = false;
  bool onAlarmChain = false;
  bool indexed = false;
};

// ---- Large tables ----
// A table of a few megabytes or more (a chunk of the slab, an index's slots) asks for huge
// pages over the whole huge pages it spans, so that its random accesses do not also miss the
// address translation cache. It comes from malloc like the rest of the process's memory.
constexpr uintptr_t HUGE_PAGE_SIZE = uintptr_t(2) << 20;

void *allocateTable(size_t bytes) {
  void *p = std::malloc(bytes);
  if (p != nullptr && bytes >= 2 * HUGE_PAGE_SIZE) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE_PAGE_SIZE - 1);
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

struct tableDeleter_t {
  void operator()(void *p) const { std::free(p); }
};

// ---- Record slab ----
// Local records live in blocks of fixed chunks that are never moved or freed, so that the
// reference of a record is its block number (plus SLAB_REF_BASE) and resolves by arithmetic:
// following a link costs only the neighbour's own cache miss. Freed blocks are reused newest
// first, while they are still in the cache.
struct localTimerBlock_t {
  timerInstance_t record;
  instanceState_t state;
};
static_assert(offsetof(localTimerBlock_t, record) == 0);
static_assert(sizeof(localTimerBlock_t) == 184);

// A chunk is 8 MiB of blocks; its memory is touched only as its blocks are handed out.
constexpr int64_t SLAB_CHUNK_SIZE = (int64_t(8) << 20) / int64_t(sizeof(localTimerBlock_t));
constexpr int64_t SLAB_MAX_CHUNKS = 4096;  // 186 million records
constexpr int64_t SLAB_MAX_BLOCKS = SLAB_MAX_CHUNKS * SLAB_CHUNK_SIZE;
static_assert(SLAB_MAX_BLOCKS < (int64_t(1) << 31) - SLAB_REF_BASE);

struct recordSlab_t {
  std::mutex lock;
  std::atomic<localTimerBlock_t *> chunks[SLAB_MAX_CHUNKS] = {};
  std::vector<localRef_t> freeBlocks;
  std::atomic<int64_t> nextUnused{0};  // blocks from here on were never handed out
};

recordSlab_t &recordSlab() {
  static recordSlab_t *slab = new recordSlab_t;
  return *slab;
}

// The block of a slab reference (a reference of a block that was handed out at least once).
localTimerBlock_t *slabBlockAt(localRef_t ref) {
  const int64_t n = ref - SLAB_REF_BASE;
  return recordSlab().chunks[n / SLAB_CHUNK_SIZE].load(std::memory_order_acquire) + n % SLAB_CHUNK_SIZE;
}

localTimerBlock_t *allocateBlock() {
  recordSlab_t &slab = recordSlab();
  std::lock_guard<std::mutex> guard(slab.lock);
  localRef_t ref;
  if (!slab.freeBlocks.empty()) {
    ref = slab.freeBlocks.back();
    slab.freeBlocks.pop_back();
  } else {
    const int64_t n = slab.nextUnused.load(std::memory_order_relaxed);
    if (n >= SLAB_MAX_BLOCKS) return nullptr;
    if (slab.chunks[n / SLAB_CHUNK_SIZE].load(std::memory_order_relaxed) == nullptr) {
      void *chunk = allocateTable(sizeof(localTimerBlock_t) * SLAB_CHUNK_SIZE);
      if (chunk == nullptr) return nullptr;
      slab.chunks[n / SLAB_CHUNK_SIZE].store(static_cast<localTimerBlock_t *>(chunk), std::memory_order_release);
    }
    ref = static_cast<localRef_t>(SLAB_REF_BASE + n);
    new (slabBlockAt(ref)) localTimerBlock_t{};
    slab.nextUnused.store(n + 1, std::memory_order_release);
  }
  localTimerBlock_t *block = slabBlockAt(ref);
  UNPOISON_RECORD(&block->record, sizeof block->record);
  block->record = timerInstance_t{};
  block->state = instanceState_t{};
  block->state.selfRef = ref;
  return block;
}

void releaseBlock(localTimerBlock_t *block) {
  recordSlab_t &slab = recordSlab();
  std::lock_guard<std::mutex> guard(slab.lock);
  const localRef_t ref = block->state.selfRef;
  block->state.selfRef = 0;
  // The state stays readable so that resolving a stale reference answers null.
  POISON_FREE_RECORD(&block->record, sizeof block->record);
  slab.freeBlocks.push_back(ref);
}

// ---- FIFO lists threaded through a record's own link fields ----
struct fifo_t {
  localRef_t head = 0;
  localRef_t tail = 0;
};

struct chainLinks_t {
  localRef_t timerInstance_t::*next;
  localRef_t timerInstance_t::*prev;
};
constexpr chainLinks_t MSGID_LINKS{&timerInstance_t::nextMsgIdP, &timerInstance_t::prevMsgIdP};
constexpr chainLinks_t CORRELID_LINKS{&timerInstance_t::nextCorrelIdP, &timerInstance_t::prevCorrelIdP};
constexpr chainLinks_t NAME_LINKS{&timerInstance_t::nextNameP, &timerInstance_t::prevNameP};
constexpr chainLinks_t BOTH_LINKS{&timerInstance_t::nextBothP, &timerInstance_t::prevBothP};
constexpr chainLinks_t ALARM_LINKS{&timerInstance_t::nextAlarmP, &timerInstance_t::prevAlarmP};

timerInstance_t *instanceAt(localRef_t ref) {
  if (ref >= SLAB_REF_BASE) return &slabBlockAt(ref)->record;
  return static_cast<timerInstance_t *>(resolveLocalRef(ref));
}

// Asks for the cache line of a slab record's link field ahead of its use; other references
// (anchors, global records) are left alone, since finding them is itself a memory access.
void prefetchLink(localRef_t ref, localRef_t timerInstance_t::*field) {
  if (ref >= SLAB_REF_BASE) __builtin_prefetch(&(slabBlockAt(ref)->record.*field), 1);
}

void fifoAppend(fifo_t &fifo, timerInstance_t *instanceP, localRef_t ref, chainLinks_t links) {
  instanceP->*links.next = 0;
  instanceP->*links.prev = fifo.tail;
  if (fifo.tail != 0)
    instanceAt(fifo.tail)->*links.next = ref;
  else
    fifo.head = ref;
  fifo.tail = ref;
}

void fifoRemove(fifo_t &fifo, timerInstance_t *instanceP, chainLinks_t links) {
  localRef_t next = instanceP->*links.next;
  localRef_t prev = instanceP->*links.prev;
  if (prev != 0)
    instanceAt(prev)->*links.next = next;
  else
    fifo.head = next;
  if (next != 0)
    instanceAt(next)->*links.prev = prev;
  else
    fifo.tail = prev;
  instanceP->*links.next = 0;
  instanceP->*links.prev = 0;
}

void prefetchFifoNeighbours(const timerInstance_t *instanceP, chainLinks_t links) {
  prefetchLink(instanceP->*links.prev, links.next);
  prefetchLink(instanceP->*links.next, links.prev);
}

// ---- Hashing the keys ----
// A 24-byte id is three 64-bit words folded by two 128-bit multiplications with secret words
// chosen when the process starts, so ids chosen from outside cannot be made to share slots.
// The MsgId+CorrelId key's hash is made from the two id hashes, so each id is hashed once.
struct hashSeeds_t {
  uint64_t word[6];
  hashSeeds_t() {
    try {
      std::random_device device;
      for (uint64_t &w : word) w = (uint64_t(device()) << 32 | device()) | 1;
    } catch (const std::exception &) {  // no entropy source: the clock and an address will do
      uint64_t x = uint64_t(clockMilliseconds()) ^ reinterpret_cast<uintptr_t>(this);
      for (uint64_t &w : word) w = (x = x * 6364136223846793005u + 1442695040888963407u) | 1;
    }
  }
};

const hashSeeds_t &hashSeeds() {
  static const hashSeeds_t seeds;
  return seeds;
}

uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t idHash(const unsigned char *id) {
  const uint64_t *seed = hashSeeds().word;
  uint64_t w[3];
  std::memcpy(w, id, sizeof w);
  static_assert(sizeof w == TIMER_ID_LENGTH);
  return fold(fold(w[0] ^ seed[0], w[1] ^ seed[1]) ^ w[2], seed[2]);
}

uint64_t bothHash(uint64_t msgIdHash, uint64_t correlIdHash) {
  const uint64_t *seed = hashSeeds().word;
  return fold(msgIdHash ^ seed[3], correlIdHash ^ seed[4]);
}

uint64_t nameHash(std::string_view name) { return std::hash<std::string_view>{}(name) ^ hashSeeds().word[5]; }

// ---- Local indexes ----
// Each index maps a key's hash, by open addressing with linear probing, to the FIFO of the
// timers with that key, in the order they were indexed. The slot keeps 32 bits of the hash, so
// a probe reads a record only when they are equal; the key itself is read from the FIFO's first
// record, so a slot holds no copy of it; timers with equal keys share one slot.

// A record's key for an index: the id bytes, or the name without its terminator.
std::string_view keyOf(const timerInstance_t *instanceP, int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_ID_LENGTH};
    case INDEX_CORRELID:
      return {reinterpret_cast<const char *>(instanceP->correlId), TIMER_ID_LENGTH};
    case INDEX_BOTH:  // msgId and correlId lie next to each other
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_BOTH_IDS_LENGTH};
    default: {
      const char *name = timerNameOf(instanceP);
      return name == nullptr ? std::string_view() : std::string_view(name);
    }
  }
}

// The key a search passes, in the same form, and its hash.
std::string_view searchKeyOf(const void *key, int indexType) {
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

uint64_t searchHashOf(std::string_view key, int indexType) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(key.data());
  switch (indexType) {
    case INDEX_MSGID:
    case INDEX_CORRELID:
      return idHash(bytes);
    case INDEX_BOTH:
      return bothHash(idHash(bytes), idHash(bytes + TIMER_ID_LENGTH));
    default:
      return nameHash(key);
  }
}

// The hashes of an unnamed record's three keys.
struct idHashes_t {
  uint64_t msgId, correlId, both;
  explicit idHashes_t(const timerInstance_t *instanceP)
      : msgId(idHash(instanceP->msgId)), correlId(idHash(instanceP->correlId)), both(bothHash(msgId, correlId)) {}
};

class keyIndex_t {
 public:
  keyIndex_t(int indexType, chainLinks_t links) : indexType_(indexType), links_(links) {}

  chainLinks_t links() const { return links_; }
  size_t length() const { return length_; }

  // Asks for the cache line of the key's home slot ahead of an append or a remove.
  void prefetch(uint64_t hash) const {
    if (size_ != 0) __builtin_prefetch(&slots_[tagOf(hash) & mask()], 1);
  }

  // Room for one more key; false when memory is short for a larger table.
  bool makeRoom() { return (used_ + 1) * 2 <= size_ || grow(); }

  // Only after makeRoom.
  void append(timerInstance_t *instanceP, localRef_t ref, uint64_t hash) {
    const uint32_t tag = tagOf(hash);
    size_t i = probe(keyOf(instanceP, indexType_), tag, ref);
    if (slots_[i].head == 0) {
      slots_[i].tag = tag;
      used_++;
    }
    push(slots_[i], instanceP, ref);
    length_++;
  }

  void remove(timerInstance_t *instanceP, localRef_t ref, uint64_t hash) {
    size_t i = find(keyOf(instanceP, indexType_), tagOf(hash), ref);
    if (i == NONE) return;
    unlink(slots_[i], instanceP, ref);
    length_--;
    if (slots_[i].head == 0) erase(i);
  }

  localRef_t first(std::string_view key, uint64_t hash) const {
    size_t i = find(key, tagOf(hash), 0);
    return i == NONE ? 0 : slots_[i].head;
  }

 private:
  // A slot is 8 bytes: 32 bits of the key's hash, which also give its home slot, and the first
  // timer of the key's FIFO. The first timer's prev link names the last one (it has no
  // predecessor to name), so that the FIFO needs no tail in the slot.
  struct slot_t {
    uint32_t tag = 0;
    localRef_t head = 0;  // 0: the slot is free
  };
  static constexpr size_t NONE = SIZE_MAX;
  static constexpr size_t INITIAL_SLOTS = 16;

  static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }
  size_t mask() const { return size_ - 1; }

  void push(slot_t &slot, timerInstance_t *instanceP, localRef_t ref) {
    instanceP->*links_.next = 0;
    if (slot.head == 0) {
      slot.head = ref;
      instanceP->*links_.prev = ref;
      return;
    }
    timerInstance_t *firstP = instanceAt(slot.head);
    const localRef_t last = firstP->*links_.prev;
    instanceAt(last)->*links_.next = ref;
    instanceP->*links_.prev = last;
    firstP->*links_.prev = ref;
  }

  void unlink(slot_t &slot, timerInstance_t *instanceP, localRef_t ref) {
    const localRef_t next = instanceP->*links_.next, prev = instanceP->*links_.prev;
    if (slot.head == ref) {
      slot.head = next;
      if (next != 0) instanceAt(next)->*links_.prev = prev;  // the new first names the last
    } else {
      instanceAt(prev)->*links_.next = next;
      if (next != 0)
        instanceAt(next)->*links_.prev = prev;
      else
        instanceAt(slot.head)->*links_.prev = prev;  // the last one went
    }
    instanceP->*links_.next = 0;
    instanceP->*links_.prev = 0;
  }

  // `ref` is the record the key was read from: a FIFO that it heads needs no comparison.
  bool holds(size_t i, std::string_view key, uint32_t tag, localRef_t ref) const {
    if (slots_[i].tag != tag) return false;
    return slots_[i].head == ref || keyOf(instanceAt(slots_[i].head), indexType_) == key;
  }

  // The slot holding the key, or the free slot where it belongs.
  size_t probe(std::string_view key, uint32_t tag, localRef_t ref) const {
    size_t i = tag & mask();
    while (slots_[i].head != 0 && !holds(i, key, tag, ref)) i = (i + 1) & mask();
    return i;
  }

  size_t find(std::string_view key, uint32_t tag, localRef_t ref) const {
    if (used_ == 0) return NONE;
    size_t i = probe(key, tag, ref);
    return slots_[i].head == 0 ? NONE : i;
  }

  bool grow() {
    const size_t oldSize = size_, newSize = size_ == 0 ? INITIAL_SLOTS : 2 * size_;
    if (newSize > (size_t(1) << 32)) return false;  // homes come from 32 bits
    std::unique_ptr<slot_t[], tableDeleter_t> grown(static_cast<slot_t *>(allocateTable(newSize * sizeof(slot_t))));
    if (!grown) return false;
    std::uninitialized_value_construct_n(grown.get(), newSize);
    grown.swap(slots_);
    size_ = newSize;
    for (size_t k = 0; k < oldSize; ++k) {
      const slot_t &slot = grown[k];
      if (slot.head == 0) continue;
      size_t i = slot.tag & mask();
      while (slots_[i].head != 0) i = (i + 1) & mask();
      slots_[i] = slot;
    }
    return true;
  }

  // Frees slot i and moves later slots of the same probe run back, so that no run has a gap.
  void erase(size_t i) {
    for (size_t j = (i + 1) & mask(); slots_[j].head != 0; j = (j + 1) & mask()) {
      size_t home = slots_[j].tag & mask();
      bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (staysPut) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = slot_t{};
    used_--;
  }

  int indexType_;
  chainLinks_t links_;
  std::unique_ptr<slot_t[], tableDeleter_t> slots_;
  size_t size_ = 0;
  size_t used_ = 0;    // slots in use, one per distinct key
  size_t length_ = 0;  // timers in the index
};

// ---- Alarm chain ----
// One FIFO per due second. The seconds of a window of WHEEL_SIZE seconds from `base_` have their
// FIFOs in an array, with a bit per second that says whether it is occupied, so that arming and
// disarming cost no search; seconds outside the window (far ahead, or behind it when the clock
// went back) keep their FIFOs in an ordered map. Each second lives in exactly one of the two
// places. The window moves forward with the clock over seconds that are empty, taking the
// map's seconds that come into it; each second moves into the array at most once.
class alarmChain_t {
 public:
  size_t length() const { return length_; }

  void append(timerInstance_t *instanceP, localRef_t ref, int64_t now) {
    moveWindowTowards(now);
    const uint32_t second = instanceP->timeoutTime;
    if (inWindow(second)) {
      fifo_t &bucket = wheel_[second & WHEEL_MASK];
      if (bucket.head == 0) markOccupied(second);
      fifoAppend(bucket, instanceP, ref, ALARM_LINKS);
    } else {
      fifoAppend(outside_[second], instanceP, ref, ALARM_LINKS);
    }
    length_++;
  }

  void prefetch(const timerInstance_t *instanceP) const {
    __builtin_prefetch(&wheel_[instanceP->timeoutTime & WHEEL_MASK]);
    prefetchFifoNeighbours(instanceP, ALARM_LINKS);
  }

  void remove(timerInstance_t *instanceP) {
    const uint32_t second = instanceP->timeoutTime;
    if (inWindow(second)) {
      fifo_t &bucket = wheel_[second & WHEEL_MASK];
      fifoRemove(bucket, instanceP, ALARM_LINKS);
      if (bucket.head == 0) markEmpty(second);
    } else {
      auto found = outside_.find(second);
      fifoRemove(found->second, instanceP, ALARM_LINKS);
      if (found->second.head == 0) outside_.erase(found);
    }
    length_--;
  }

  // The earliest due second and the first timer armed for it; false when nothing is armed.
  bool first(int64_t *secondP, localRef_t *refP) const {
    if (length_ == 0) return false;
    const int64_t inWheel = occupiedCount_ == 0 ? INT64_MAX : firstOccupied();
    if (!outside_.empty() && outside_.begin()->first < inWheel) {
      *secondP = outside_.begin()->first;
      *refP = outside_.begin()->second.head;
    } else {
      *secondP = inWheel;
      *refP = wheel_[inWheel & WHEEL_MASK].head;
    }
    return true;
  }

 private:
  static constexpr int WHEEL_BITS = 12;  // 4 096 seconds, a little over an hour
  static constexpr int64_t WHEEL_SIZE = int64_t(1) << WHEEL_BITS;
  static constexpr int64_t WHEEL_MASK = WHEEL_SIZE - 1;
  static constexpr int64_t WORDS = WHEEL_SIZE / 64;

  bool inWindow(int64_t second) const { return second >= base_ && second < base_ + WHEEL_SIZE; }

  void markOccupied(int64_t second) {
    occupied_[(second & WHEEL_MASK) >> 6] |= uint64_t(1) << (second & 63);
    occupiedCount_++;
  }
  void markEmpty(int64_t second) {
    occupied_[(second & WHEEL_MASK) >> 6] &= ~(uint64_t(1) << (second & 63));
    occupiedCount_--;
  }

  // The earliest occupied second of the window; only while one is occupied.
  int64_t firstOccupied() const {
    const int64_t start = base_ & WHEEL_MASK;
    int64_t word = start >> 6;
    uint64_t bits = occupied_[word] & (~uint64_t(0) << (start & 63));
    while (bits == 0) {
      word = (word + 1) & (WORDS - 1);
      bits = occupied_[word];
    }
    const int64_t position = (word << 6) + std::countr_zero(bits);
    return base_ + ((position - start) & WHEEL_MASK);
  }

  // Starts the window at `now` when it holds nothing, or moves it forward towards `now` over
  // its empty first seconds; a clock that went back leaves a non-empty window where it is.
  void moveWindowTowards(int64_t now) {
    if (now < 0) now = 0;
    if (now == base_) return;
    int64_t newBase;
    if (occupiedCount_ == 0)
      newBase = now;
    else if (now > base_)
      newBase = std::min(now, firstOccupied());
    else
      return;
    if (newBase == base_) return;
    const int64_t oldEnd = base_ + WHEEL_SIZE;
    // Seconds of the map that the new window covers: all of it when the window starts afresh,
    // else the seconds that come in past the old end.
    const int64_t from = (occupiedCount_ == 0 || newBase >= oldEnd) ? newBase : oldEnd;
    base_ = newBase;
    if (outside_.empty()) return;
    auto it = outside_.lower_bound(static_cast<uint32_t>(std::min<int64_t>(from, UINT32_MAX)));
    while (it != outside_.end() && inWindow(it->first)) {
      wheel_[it->first & WHEEL_MASK] = it->second;
      markOccupied(it->first);
      it = outside_.erase(it);
    }
  }

  int64_t base_ = -1;  // no second is in the window until the first arming
  fifo_t wheel_[WHEEL_SIZE];
  uint64_t occupied_[WORDS] = {};
  size_t occupiedCount_ = 0;
  std::map<uint32_t, fifo_t> outside_;
  size_t length_ = 0;
};

// Every structure here is guarded by timerChainMutex.
struct localChains_t {
  keyIndex_t msgIdIndex{INDEX_MSGID, MSGID_LINKS};
  keyIndex_t correlIdIndex{INDEX_CORRELID, CORRELID_LINKS};
  keyIndex_t bothIndex{INDEX_BOTH, BOTH_LINKS};
  keyIndex_t nameIndex{INDEX_NAME, NAME_LINKS};
  alarmChain_t alarmChain;
  std::unordered_map<const timerInstance_t *, instanceState_t> globalStates;  // own global records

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
  static localChains_t *chains = new localChains_t;
  return *chains;
}

instanceState_t &stateOf(const timerInstance_t *instanceP) {
  if (!instanceP->isGlobal)
    return reinterpret_cast<localTimerBlock_t *>(const_cast<timerInstance_t *>(instanceP))->state;
  return localChains().globalStates[instanceP];
}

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

void unlinkFromAlarmChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onAlarmChain) return;
  localChains().alarmChain.remove(instanceP);
  state.onAlarmChain = false;
}

// The node's instance chain keeps the anchored form: the anchor is always a predecessor.
void unlinkFromInstanceChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onInstanceChain) return;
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
  unlinkFromInstanceChain(instanceP, state);
  unlinkFromAlarmChain(instanceP, state);
  if (state.indexed) {
    const char *name = timerNameOf(instanceP);
    chains.nameIndex.remove(instanceP, state.selfRef, nameHash(name));
    state.indexed = false;
  }
}

}  // namespace

// ---- Reference table ----

localRef_t acquireLocalRef(void *objectP) {
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  localRef_t ref;
  if (!table.freeRefs.empty()) {
    ref = table.freeRefs.back();
    table.freeRefs.pop_back();
  } else {
    if (table.nextUnused >= REF_MAX_CHUNKS * REF_CHUNK_SIZE) return 0;
    int64_t chunkIndex = table.nextUnused >> REF_CHUNK_BITS;
    if (table.chunks[chunkIndex].load(std::memory_order_relaxed) == nullptr) {
      auto *chunk = new (std::nothrow) std::atomic<void *>[REF_CHUNK_SIZE]();
      if (chunk == nullptr) return 0;
      table.chunks[chunkIndex].store(chunk, std::memory_order_release);
    }
    ref = static_cast<localRef_t>(table.nextUnused++);
  }
  table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed)[ref & (REF_CHUNK_SIZE - 1)].store(
      objectP, std::memory_order_release);
  return ref;
}

void *resolveLocalRef(localRef_t ref) {
  if (ref <= 0) return nullptr;
  if (ref >= SLAB_REF_BASE) {
    const int64_t n = ref - SLAB_REF_BASE;
    if (n >= recordSlab().nextUnused.load(std::memory_order_acquire)) return nullptr;
    localTimerBlock_t *block = slabBlockAt(ref);
    return block->state.selfRef == ref ? &block->record : nullptr;
  }
  auto *chunk = referenceTable().chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_acquire);
}

// A local record's own reference goes back with its block, in freeTimer.
void releaseLocalRef(localRef_t ref) {
  if (ref <= 0 || ref >= SLAB_REF_BASE) return;
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto *chunk = table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed);
  if (chunk == nullptr || chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_relaxed) == nullptr) return;
  chunk[ref & (REF_CHUNK_SIZE - 1)].store(nullptr, std::memory_order_release);
  table.freeRefs.push_back(ref);
}

// ---- Records ----

int32_t globalTimerSize(size_t executionGroupNameLength, size_t messageFlowNameChars, int32_t savedDataLength,
                        long nameLength) {
  int64_t size = int64_t(sizeof(globalTimerInstance_t)) + int64_t(executionGroupNameLength) + 1 +
                 (int64_t(messageFlowNameChars) + 1) * 2 + savedDataLength + TIMER_QUEUE_SLOT_SIZE +
                 (nameLength < 0 ? 0 : int64_t(nameLength) + 1);
  return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

timerInstance_t *allocateLocalTimer() {
  localTimerBlock_t *block = allocateBlock();
  return block == nullptr ? nullptr : &block->record;
}

int adoptLocalTimerName(timerInstance_t *timerInstanceP, char *nameP) {
  localRef_t ref = acquireLocalRef(nameP);
  if (ref == 0) {
    std::free(nameP);
    return TT_FAILED;
  }
  timerInstanceP->timerName = ref;
  return TT_SUCCESS;
}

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

const char *timerNameOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->isGlobal) return globalTimerName(timerInstanceP);
  return static_cast<const char *>(resolveLocalRef(timerInstanceP->timerName));
}

const unsigned char *savedDataOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->savedDataLength == 0) return nullptr;
  if (timerInstanceP->isGlobal) return globalSavedData(timerInstanceP);
  return static_cast<const unsigned char *>(resolveLocalRef(timerInstanceP->savedDataP));
}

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
  releaseLocalRef(anchorP->prevInstanceP);
  releaseLocalRef(anchorP->deployedTimerP);
  anchorP->prevInstanceP = 0;
  anchorP->deployedTimerP = 0;
  anchorP->nextInstanceP = 0;
}

int chainNewInstance(timerInstance_t *timerInstanceP, deployedTimer_t *deployedP) {
  timerInstance_t *anchorP = &deployedP->localInstanceAnchor;
  if (anchorP->prevInstanceP == 0) anchorP->prevInstanceP = acquireLocalRef(anchorP);
  if (anchorP->deployedTimerP == 0) anchorP->deployedTimerP = acquireLocalRef(deployedP);
  instanceState_t &state = stateOf(timerInstanceP);
  if (state.selfRef == 0) state.selfRef = acquireLocalRef(timerInstanceP);
  if (anchorP->prevInstanceP == 0 || anchorP->deployedTimerP == 0 || state.selfRef == 0) return TT_FAILED;
  if (!makeIndexRoomFor(timerInstanceP)) {
    TRACE_MID_ERROR("No memory to index timer %p", static_cast<void *>(timerInstanceP));
    return TT_FAILED;
  }

  timerInstanceP->deployedTimerP = anchorP->deployedTimerP;
  timerInstanceP->prevInstanceP = anchorP->prevInstanceP;
  timerInstanceP->nextInstanceP = anchorP->nextInstanceP;
  if (anchorP->nextInstanceP != 0) instanceAt(anchorP->nextInstanceP)->prevInstanceP = state.selfRef;
  anchorP->nextInstanceP = state.selfRef;
  state.onInstanceChain = true;
  return TT_SUCCESS;
}

void indexNewInstance(timerInstance_t *timerInstanceP) {
  instanceState_t &state = stateOf(timerInstanceP);
  if (!state.indexed && state.selfRef != 0) indexInstance(timerInstanceP, state);
}

// ---- Alarm chain ----

namespace {

// Queues the instance at the given due second; `now` is the current second, which places it on
// the wheel.
void armAtSecond(timerInstance_t *timerInstanceP, int64_t due, int64_t now) {
  TRACE_FUNCTION("setTimerTimeoutAlarm");
  TRACE_ENTER("timerInstanceP=%p, due=%lld", static_cast<void *>(timerInstanceP), static_cast<long long>(due));
  instanceState_t &state = stateOf(timerInstanceP);
  if (state.selfRef == 0) {
    TRACE_MID_ERROR("Timer instance is not chained");
    TRACE_EXIT_VOID(1);
    return;
  }
  unlinkFromAlarmChain(timerInstanceP, state);
  // Unsigned seconds: past January 2038 (where a signed field would wrap) until February 2106;
  // every earlier due second keeps the value it always had.
  timerInstanceP->timeoutTime = static_cast<uint32_t>(due > int64_t(UINT32_MAX) ? UINT32_MAX : due < 0 ? 0 : due);
  localChains().alarmChain.append(timerInstanceP, state.selfRef, now);
  state.onAlarmChain = true;
  TRACE_MID_INFO("Timer armed to pop at %u", timerInstanceP->timeoutTime);
  TRACE_EXIT_VOID(2);
}

}  // namespace

void setTimerTimeoutAlarm(timerInstance_t *timerInstanceP) {
  // A timer pops once the clock reaches the start of its due second. Counted from a second that
  // has already begun, the interval would end up to a second early; it counts from the next
  // whole second instead, so the timer never pops before its interval has passed.
  const int64_t milliseconds = clockMilliseconds();
  const int64_t now = milliseconds / 1000;
  const int64_t nextWholeSecond = now + (milliseconds % 1000 != 0 ? 1 : 0);
  armAtSecond(timerInstanceP, nextWholeSecond + timerInstanceP->intervalSeconds, now);
}

void setTimerTimeoutAlarmIn(timerInstance_t *timerInstanceP, int64_t seconds) {
  const int64_t now = clockSeconds();
  armAtSecond(timerInstanceP, now + seconds, now);
}

int earliestTimeout(int64_t *timeoutTimeP) {
  localRef_t head = 0;
  return localChains().alarmChain.first(timeoutTimeP, &head) ? 1 : 0;
}

timerInstance_t *takeDueTimer(int64_t now) {
  alarmChain_t &chain = localChains().alarmChain;
  int64_t second = 0;
  localRef_t head = 0;
  while (chain.first(&second, &head) && second <= now) {
    timerInstance_t *instanceP = instanceAt(head);
    unlinkFromAlarmChain(instanceP, stateOf(instanceP));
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
  bool ownsLocalChains = !timerInstanceP->isGlobal || globalTimerIsOwn(timerInstanceP);
  if (ownsLocalChains) {
    unlinkFromLocalChains(timerInstanceP, stateOf(timerInstanceP));
    // A global record out of the local chains is only ever freed (with freeTimer, or with shmFree
    // by the collector), so its process-local state goes now.
    if (timerInstanceP->isGlobal) forgetGlobalState(timerInstanceP);
  }
  if (timerInstanceP->isGlobal && !timerInstanceP->onDeadChain) unlinkFromGlobalIndexes(timerInstanceP);
  TRACE_EXIT_VOID(1);
}

void freeTimer(timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("freeTimer");
  TRACE_ENTER("timerInstanceP=%p", static_cast<void *>(timerInstanceP));
  if (timerInstanceP->isGlobal) {
    if (timerInstanceP->onDeadChain) unlinkFromDeadChain(timerInstanceP);
    unchainTimer(timerInstanceP);
    releaseGlobalRecord(timerInstanceP);
    TRACE_EXIT_VOID(1);
    return;
  }
  unchainTimer(timerInstanceP);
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
  if (index != nullptr) {
    const std::string_view searchKey = searchKeyOf(key, indexType);
    ref = index->first(searchKey, searchHashOf(searchKey, indexType));
  }
  while (ref != 0) {
    timerInstance_t *instanceP = instanceAt(ref);
    ref = instanceP->*index->links().next;
    if (instanceP->isGlobal)
      freeOwnGlobalTimer(instanceP);
    else
      freeTimer(instanceP);
    count++;
  }
  if (scope != SCOPE_EXECUTION_GROUP) count += cancelInSegments(key, indexType, scope);
  *countP = count;
  TRACE_MID_INFO("%d timer instances cancelled", count);
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}
