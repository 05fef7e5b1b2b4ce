// The shared-memory heap: an allocator kept entirely inside one memory region (layout in
// shared/layout.h), usable at any address by every process that maps the region. It takes no
// lock; callers (shared/shmem.h) hold the segment lock. The checker and repair are in heapcheck.h.
// Free blocks form one balanced search tree in (size, offset) order (shared/heapinternal.h), so an
// allocation takes the best fit (the smallest block large enough, the lowest offset among equal
// sizes) and every operation walks O(log n) nodes for n free blocks.
#ifndef SHARED_HEAP_H
#define SHARED_HEAP_H

#include "shared/layout.h"

// Result codes of the heap operations.
enum heapResult {
  HEAP_SUCCESS = 0,
  HEAP_NO_SPACE = 1,           // no free block is large enough
  HEAP_REGION_TOO_SMALL = 2,   // initialisation: region under 88 bytes (or base not 4-aligned)
  HEAP_BAD_START = 2,          // free: the block does not start with "XSTU"
  HEAP_BAD_END = 3,            // free: the block does not end with "XSTV"
  HEAP_MUST_COMPLETE_SET = 4   // allocation, free: a free-tree change was left unfinished
};

// Lays a heap over [base, base + length). Writes nothing when the region is refused.
int heapInitialiseHeap(void *base, unsigned int length);
// Checks the control block's eyecatcher; ends the process when it is wrong.
int heapDestroyHeap(heapControlBlock_t *heapP);
// Sets *dataP to a block of at least `size` bytes, or to null with HEAP_NO_SPACE, or with
// HEAP_MUST_COMPLETE_SET when the must-complete record is set (the heap is damaged).
int heapAllocateMemBlockFromHeap(heapControlBlock_t *heapP, unsigned int size, void **dataP);
// Frees a data pointer handed out by the allocation; a pointer that is not a used block of this
// heap gives HEAP_BAD_START or HEAP_BAD_END and changes nothing.
int heapFreeMemBlock(heapControlBlock_t *heapP, void *dataP);
// HEAP_SUCCESS when dataP is the data pointer of a sound used block of this heap, else
// HEAP_BAD_START or HEAP_BAD_END as heapFreeMemBlock would report it.
int heapCheckUsedBlock(const heapControlBlock_t *heapP, const void *dataP);
// The whole block's size, header and trailer included.
unsigned int heapReturnBlockSize(const void *dataP);
unsigned int heapReturnHeapSize(const heapControlBlock_t *heapP);
unsigned int heapReturnFreeSize(const heapControlBlock_t *heapP);
// Clears the must-complete record when it was left by process `pid`.
int heapResetMustComplete(heapControlBlock_t *heapP, unsigned int pid);
// Takes a free block out of the free tree under its own must-complete record; ends the process
// when the tree does not hold it.
int xstRemoveBlockFromFreeTree(heapControlBlock_t *heapP, heapFreeBlock_t *blockP);

// Appends a readable dump of the heap, headed by `title`, to "HEAP_<pid>_<address>.dmp" in the
// current directory (heapDumpTheHeapIn: in `directory`). Returns 0, also when the file cannot be
// opened; ends the process at a block it cannot recognise.
int heapDumpTheHeap(heapControlBlock_t *heapP, const char *title);
int heapDumpTheHeapIn(heapControlBlock_t *heapP, const char *title, const char *directory);

#endif  // SHARED_HEAP_H
