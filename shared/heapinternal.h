// Helpers shared by the heap's own files (heap.cpp, heapcheck.cpp, heapdump.cpp): turning offsets
// into addresses, the free tree's order and priority, its insertion and the must-complete record.
// Not for the heap's callers.
#ifndef SHARED_HEAPINTERNAL_H
#define SHARED_HEAPINTERNAL_H

#include <cstdint>

#include "shared/layout.h"

namespace heapdetail {

inline unsigned char *regionOf(const heapControlBlock_t *heapP) {
  return reinterpret_cast<unsigned char *>(const_cast<heapControlBlock_t *>(heapP));
}
template <typename T = heapFreeBlock_t>
T *at(const heapControlBlock_t *heapP, uint32_t offset) {
  return reinterpret_cast<T *>(regionOf(heapP) + offset);
}
inline uint32_t offsetOf(const heapControlBlock_t *heapP, const void *p) {
  return static_cast<uint32_t>(static_cast<const unsigned char *>(p) - regionOf(heapP));
}
inline heapBlockTrailer_t *trailerOf(const heapControlBlock_t *heapP, uint32_t offset, uint32_t size) {
  return at<heapBlockTrailer_t>(heapP, offset + size - sizeof(heapBlockTrailer_t));
}
// Offset of the end marker, which is also where the block area ends.
inline uint32_t endOffset(const heapControlBlock_t *heapP) {
  return HEAP_FIRST_BLOCK_OFFSET + heapP->heapSize;
}
// A block of `size` bytes at `offset` fits in the block area and is laid out on 4-byte steps.
inline bool blockFits(const heapControlBlock_t *heapP, uint32_t offset, uint32_t size, uint32_t minSize) {
  return offset >= HEAP_FIRST_BLOCK_OFFSET && offset % 4 == 0 && size >= minSize && size % 4 == 0 &&
         offset < endOffset(heapP) && size <= endOffset(heapP) - offset;
}
// freeTotal is also read without the segment lock (the collector's pacing), so it is written in
// one atomic store.
inline void storeFreeTotal(heapControlBlock_t *heapP, uint32_t value) {
  __atomic_store_n(&heapP->freeTotal, value, __ATOMIC_RELAXED);
}

inline bool mustCompleteSet(const heapControlBlock_t *heapP) {
  return heapP->mustCompletePid != 0 || heapP->mustCompleteInfo != 0;
}

// The free tree is a treap: a binary search tree in (size, offset) order, a strict order since no
// two blocks share an offset, that is also a heap on a priority computed from the offset alone
// (every node outranks its children). The shape is thus fixed by the set of free blocks, balanced
// in expectation whatever order they come and go in, and nothing beyond the two links is stored.
inline uint64_t treeKey(uint32_t size, uint32_t offset) { return uint64_t{size} << 32 | offset; }
// A bijective mix of the 32 bits, so that distinct offsets never share a priority.
inline uint32_t treePriority(uint32_t offset) {
  offset ^= offset >> 16;
  offset *= 0x85ebca6bu;
  offset ^= offset >> 13;
  offset *= 0xc2b2ae35u;
  offset ^= offset >> 16;
  return offset;
}

// Puts the free block at `offset` (header written, links not yet) into the tree. Ends the process
// on a damaged tree. The caller holds the must-complete record around it.
void treeInsert(heapControlBlock_t *heapP, uint32_t offset);

// The must-complete record, set by this process for the length of a change of the free tree.
void setMustComplete(heapControlBlock_t *heapP);
void clearMustComplete(heapControlBlock_t *heapP);

// Writes the message to standard error and ends the process with status 1.
[[noreturn]] void heapFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace heapdetail

#endif  // SHARED_HEAPINTERNAL_H
