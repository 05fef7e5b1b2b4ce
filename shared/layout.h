// Byte-exact layouts that live inside a shared-memory segment and are read and written by every
// attached process: the heap (control block, block headers and trailers, end marker) and the
// segment's shmem control block and PID list. The segment control block at the start of a segment
// (global anchors, execution-group list) is defined by its own subsystem, not here.
#ifndef SHARED_LAYOUT_H
#define SHARED_LAYOUT_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "runtime/threads.h"

// An eyecatcher is four characters stored in memory in text order; as a native 32-bit word its
// value therefore depends on the byte order.
constexpr uint32_t heapEyecatcher(const char (&text)[5]) {
  const uint32_t b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]),
                 b2 = static_cast<unsigned char>(text[2]), b3 = static_cast<unsigned char>(text[3]);
  if constexpr (std::endian::native == std::endian::little) return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  return b3 | b2 << 8 | b1 << 16 | b0 << 24;
}

constexpr uint32_t HEAP_EYE_CONTROL = heapEyecatcher("XSTH");
constexpr uint32_t HEAP_EYE_USED = heapEyecatcher("XSTU");
constexpr uint32_t HEAP_EYE_USED_END = heapEyecatcher("XSTV");
constexpr uint32_t HEAP_EYE_FREE = heapEyecatcher("XSTF");
constexpr uint32_t HEAP_EYE_FREE_END = heapEyecatcher("XSTG");
constexpr uint32_t HEAP_EYE_HEAP_END = heapEyecatcher("XSTI");

// Heap control block, at offset 0 of the heap's region. Every heap offset counts from here; 0 is
// "none" (the control block is never a block).
struct heapControlBlock_t {
  uint32_t eyecatcher;        // "XSTH"
  uint32_t freeTree;          // offset of the free tree's root, 0 when nothing is free
  uint32_t maxFreeOffset;     // offset of a largest free block
  uint32_t regionSize;        // region length given at initialisation
  uint32_t heapSize;          // size of the single free block made at initialisation
  uint32_t maxFree;           // size of the block at maxFreeOffset
  uint32_t freeTotal;         // sum of the sizes of all free blocks
  uint32_t reserved[3];       // zero
  uint32_t mustCompletePid;   // process part-way through a free-tree change, else 0
  uint32_t mustCompleteInfo;  // always written as 0
  uint32_t endeyecatcher;     // "XSTH": reads as a trailer that is never a free block's
  uint32_t endReserved;       // 0
};
static_assert(sizeof(heapControlBlock_t) == 56);
static_assert(offsetof(heapControlBlock_t, eyecatcher) == 0);
static_assert(offsetof(heapControlBlock_t, freeTree) == 4);
static_assert(offsetof(heapControlBlock_t, maxFreeOffset) == 8);
static_assert(offsetof(heapControlBlock_t, regionSize) == 12);
static_assert(offsetof(heapControlBlock_t, heapSize) == 16);
static_assert(offsetof(heapControlBlock_t, maxFree) == 20);
static_assert(offsetof(heapControlBlock_t, freeTotal) == 24);
static_assert(offsetof(heapControlBlock_t, reserved) == 28);
static_assert(offsetof(heapControlBlock_t, mustCompletePid) == 40);
static_assert(offsetof(heapControlBlock_t, mustCompleteInfo) == 44);
static_assert(offsetof(heapControlBlock_t, endeyecatcher) == 48);
static_assert(offsetof(heapControlBlock_t, endReserved) == 52);

// Header of every block: "XSTU" (used) or "XSTF" (free) and the whole block's size, header and
// trailer included. A used block's data begins right after these 8 bytes.
struct heapBlockHeader_t {
  uint32_t eyecatcher;
  uint32_t size;
};
static_assert(sizeof(heapBlockHeader_t) == 8 && offsetof(heapBlockHeader_t, size) == 4);

// A free block's header carries its two children in the free tree (offsets, 0 for none).
struct heapFreeBlock_t {
  uint32_t eyecatcher;  // "XSTF"
  uint32_t size;
  uint32_t left;        // subtree of blocks before this one in (size, offset) order
  uint32_t right;       // subtree of blocks after it
};
static_assert(sizeof(heapFreeBlock_t) == 16);
static_assert(offsetof(heapFreeBlock_t, left) == 8 && offsetof(heapFreeBlock_t, right) == 12);

// Trailer, the last 8 bytes of every block: "XSTV" (used) or "XSTG" (free) and the size again.
struct heapBlockTrailer_t {
  uint32_t eyecatcher;
  uint32_t size;
};
static_assert(sizeof(heapBlockTrailer_t) == 8 && offsetof(heapBlockTrailer_t, size) == 4);

// End marker, the last 8 bytes of the region (rounded down to 4): "XSTI" and heapSize.
struct heapEndMarker_t {
  uint32_t eyecatcher;
  uint32_t heapSize;
};
static_assert(sizeof(heapEndMarker_t) == 8);

constexpr uint32_t HEAP_FIRST_BLOCK_OFFSET = sizeof(heapControlBlock_t);                // 56
constexpr uint32_t HEAP_OVERHEAD = HEAP_FIRST_BLOCK_OFFSET + sizeof(heapEndMarker_t);  // 64
constexpr uint32_t HEAP_MIN_REGION = 88;
constexpr uint32_t HEAP_BLOCK_OVERHEAD = sizeof(heapBlockHeader_t) + sizeof(heapBlockTrailer_t);  // 16
// Smallest block that can be freed: a free header with its links, then a separate trailer.
constexpr uint32_t HEAP_MIN_BLOCK = sizeof(heapFreeBlock_t) + sizeof(heapBlockTrailer_t);  // 24
// A chosen block is split only when more than this many bytes would remain.
constexpr uint32_t HEAP_SPLIT_THRESHOLD = 24;
// mustCompletePid written when a process finds the heap damaged beyond repair: no process has
// this id, so the record stays set and every later allocation or free reports the damage.
constexpr uint32_t HEAP_DAMAGED_PID = 0xFFFFFFFFu;

// Shmem control block, right after the segment control block. The lock slot holds this
// platform's process-shared mutex, which is larger than 24 bytes and needs 8-byte alignment, so
// the block starts at the segment control block's length rounded up to 8 and the PID list handle
// and initialised flag follow the full-size mutex (offsets 40 and 44 instead of 24 and 28).
struct shmemControlBlock_t {
  alignas(8) unsigned char lock[PROCESS_LOCK_SIZE];
  int32_t pidListH;     // segment offset of the PID list block, -1 when there is none
  int32_t initialised;  // 0 while the creator sets the segment up, 1 when ready
  // 1 once the last listed process has removed the segment (under the lock); a process that
  // joined in the meantime sees it when it gets the lock and attaches afresh.
  int32_t removed;
  int32_t reserved;     // 0
};
static_assert(PROCESS_LOCK_SIZE == 40);
static_assert(sizeof(shmemControlBlock_t) == 56);
static_assert(offsetof(shmemControlBlock_t, lock) == 0);
static_assert(offsetof(shmemControlBlock_t, pidListH) == 40);
static_assert(offsetof(shmemControlBlock_t, initialised) == 44);
static_assert(offsetof(shmemControlBlock_t, removed) == 48);

constexpr uint32_t shmemControlBlockOffset(uint32_t cbLength) { return (cbLength + 7) & ~7u; }
constexpr uint32_t shmemHeapOffset(uint32_t cbLength) {
  return shmemControlBlockOffset(cbLength) + sizeof(shmemControlBlock_t);
}
static_assert(shmemControlBlockOffset(436) == 440 && shmemHeapOffset(436) == 496);

// PID list, a heap block: the number of slots, then the slots (process ids, 0 = empty; used slots
// stay at the front). First allocated with 10 slots and grown by 10.
struct pidList_t {
  uint32_t count;
  uint32_t slots[1];  // `count` slots in the block
};
static_assert(offsetof(pidList_t, count) == 0 && offsetof(pidList_t, slots) == 4);
constexpr uint32_t PID_LIST_GROWTH = 10;
constexpr uint32_t pidListBytes(uint32_t slotCount) { return 4 + 4 * slotCount; }

#endif  // SHARED_LAYOUT_H
