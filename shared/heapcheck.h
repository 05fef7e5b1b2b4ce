// Integrity of a heap (shared/heap.h): a checker that walks every block and the free tree and
// names the first broken invariant, and the repair that the holder of a segment lock runs after
// the previous holder died part-way through a change. Neither takes a lock.
#ifndef SHARED_HEAPCHECK_H
#define SHARED_HEAPCHECK_H

#include <cstdint>
#include <string>

#include "shared/layout.h"

struct heapCheckResult_t {
  std::string problem;  // empty when every invariant holds, else the first violation found
  uint32_t usedBlocks = 0;
  uint32_t freeBlocks = 0;
  uint32_t treeDepth = 0;  // nodes on the longest path from the free tree's root (0 when empty)
  explicit operator bool() const { return problem.empty(); }
};

// Verifies the control block, the end marker, every block's header and trailer, that the blocks
// tile the heap, that no two free blocks are neighbours, the free tree's (size, offset) order, its
// ranks, links and membership (each free block exactly once), freeTotal, maxFree and
// maxFreeOffset, and that the must-complete record is clear. Reads only inside the heap's region.
heapCheckResult_t heapCheck(const heapControlBlock_t *heapP);

// Rebuilds the free tree and the free counts from the blocks themselves, merging neighbouring
// free blocks, and clears the must-complete record. Blocks left half-written by a change that a
// process did not finish (an allocation, a free or a merge) become free blocks: such a block was
// either being given up or never handed out. Returns an empty text on success. When the blocks do
// not tile the heap even so, nothing is rebuilt: the must-complete record is left set (or set to
// HEAP_DAMAGED_PID) so that every later operation reports the damage, and the text says what is
// broken.
std::string heapRepair(heapControlBlock_t *heapP);

#endif  // SHARED_HEAPCHECK_H
