// The records of this process's store (internal to store/): the slab that holds local records,
// the state kept beside each record, the reference table behind the 32-bit links (its public
// face is store.h), the large-table allocator, and FIFO lists threaded through a record's link
// fields. The indexes and the wheel built on them are keyindex.h's and wheel.h's.
#ifndef STORE_SLAB_H
#define STORE_SLAB_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "store/store.h"

namespace timerstore {

// References below SLAB_REF_BASE go through the reference table; from SLAB_REF_BASE on they
// name a local record in the slab, found by arithmetic alone.
constexpr localRef_t SLAB_REF_BASE = localRef_t(1) << 30;

constexpr size_t CACHE_LINE_SIZE = 64;

// ---- Per-record state that the record layout has no room for ----
// millisecondsEarly is how long before the start of its timeoutTime second the timer is due
// (0 to 999): the record keeps whole seconds, rounded up so that whoever reads only them never
// pops it early, and this process pops it at the millisecond. Bit fields keep a slab block at
// its size.
struct instanceState_t {
  localRef_t selfRef = 0;  // in a slab block: 0 while the block is free
  uint16_t onInstanceChain : 1 = 0;
  uint16_t onAlarmChain : 1 = 0;
  uint16_t indexed : 1 = 0;
  uint16_t millisecondsEarly : 10 = 0;
};
static_assert(sizeof(instanceState_t) == 8);

// ---- Large tables ----
// A table of a few megabytes or more (a chunk of the slab, an index's slots) asks for huge
// pages over the whole huge pages it spans, so that its random accesses do not also miss the
// address translation cache. It comes from malloc's heap like the rest of the process's memory,
// starting on a cache line.
constexpr uintptr_t HUGE_PAGE_SIZE = uintptr_t(2) << 20;

void *allocateTable(size_t bytes);

struct tableDeleter_t {
  void operator()(void *p) const { std::free(p); }
};

// ---- Record slab ----
// Local records live in blocks of fixed chunks that are never moved or freed, so that the
// reference of a record is its block number (plus SLAB_REF_BASE) and resolves by arithmetic:
// following a link costs only the neighbour's own cache miss. Freed blocks are reused newest
// first, while they are still in the cache. A block is three whole cache lines, from a chunk
// that starts on a line, so that a record never straddles a fourth line and its state shares
// the last line with its alarm links.
struct alignas(CACHE_LINE_SIZE) localTimerBlock_t {
  timerInstance_t record;
  instanceState_t state;
};
static_assert(offsetof(localTimerBlock_t, record) == 0);
static_assert(sizeof(localTimerBlock_t) == 3 * CACHE_LINE_SIZE);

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

inline recordSlab_t &recordSlab() {
  static recordSlab_t *slab = new recordSlab_t;
  return *slab;
}

// The block of a slab reference (a reference of a block that was handed out at least once).
inline localTimerBlock_t *slabBlockAt(localRef_t ref) {
  const int64_t n = ref - SLAB_REF_BASE;
  return recordSlab().chunks[n / SLAB_CHUNK_SIZE].load(std::memory_order_acquire) + n % SLAB_CHUNK_SIZE;
}

// A zero-filled block with its state reset, or null when memory is short; and its return.
localTimerBlock_t *allocateBlock();
void releaseBlock(localTimerBlock_t *block);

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

inline timerInstance_t *instanceAt(localRef_t ref) {
  if (ref >= SLAB_REF_BASE) return &slabBlockAt(ref)->record;
  return static_cast<timerInstance_t *>(resolveLocalRef(ref));
}

// Asks for the cache line of a slab record's link field ahead of its use; other references
// (anchors, global records) are left alone, since finding them is itself a memory access.
inline void prefetchLink(localRef_t ref, localRef_t timerInstance_t::*field) {
  if (ref >= SLAB_REF_BASE) __builtin_prefetch(&(slabBlockAt(ref)->record.*field), 1);
}

// Asks for every line of a slab record at once, for a record about to be compared and then
// unchained, so that its lines arrive in one round instead of one after another.
inline void prefetchRecord(localRef_t ref) {
  if (ref < SLAB_REF_BASE) return;
  const char *block = reinterpret_cast<const char *>(slabBlockAt(ref));
  for (size_t line = 0; line < sizeof(localTimerBlock_t); line += CACHE_LINE_SIZE) __builtin_prefetch(block + line, 1);
}

inline void fifoAppend(fifo_t &fifo, timerInstance_t *instanceP, localRef_t ref, chainLinks_t links) {
  instanceP->*links.next = 0;
  instanceP->*links.prev = fifo.tail;
  if (fifo.tail != 0)
    instanceAt(fifo.tail)->*links.next = ref;
  else
    fifo.head = ref;
  fifo.tail = ref;
}

inline void fifoRemove(fifo_t &fifo, timerInstance_t *instanceP, chainLinks_t links) {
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

inline void prefetchFifoNeighbours(const timerInstance_t *instanceP, chainLinks_t links) {
  prefetchLink(instanceP->*links.prev, links.next);
  prefetchLink(instanceP->*links.next, links.prev);
}

}  // namespace timerstore

#endif  // STORE_SLAB_H
