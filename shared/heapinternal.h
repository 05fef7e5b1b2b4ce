// Helpers shared by the heap's own files (heap.cpp, heapcheck.cpp, heapdump.cpp): turning offsets
// into addresses and the free-tree insertion walk. Not for the heap's callers.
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
inline bool mustCompleteSet(const heapControlBlock_t *heapP) {
  return heapP->mustCompletePid != 0 || heapP->mustCompleteInfo != 0;
}

// Hangs the free block (or whole subtree) at `offset` into the tree below `startOffset`, or makes
// it the root when the tree is empty and `startOffset` is 0. Ends the process on a damaged tree.
void treeInsertFrom(heapControlBlock_t *heapP, uint32_t startOffset, uint32_t offset);

// Writes the message to standard error and ends the process with status 1.
[[noreturn]] void heapFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace heapdetail

#endif  // SHARED_HEAPINTERNAL_H
