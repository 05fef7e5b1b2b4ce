// The heap's initialisation, allocation, free and free-tree maintenance, top to bottom. The dump
// file is written by heapdump.cpp, the integrity checker and repair live in heapcheck.cpp.
// Damage that cannot be reported as a result code ends the process with status 1.
#include "shared/heap.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/heapinternal.h"

namespace heapdetail {

void heapFatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::exit(1);
}

namespace {

// A link of the free tree must lead to a free block inside the block area; anything else means
// the tree is damaged.
heapFreeBlock_t *treeNode(const heapControlBlock_t *heapP, uint32_t offset) {
  if (offset < HEAP_FIRST_BLOCK_OFFSET || offset % 4 != 0 || offset >= endOffset(heapP))
    heapFatal("Free tree link (%u) leads outside the heap\n", offset);
  heapFreeBlock_t *nodeP = at(heapP, offset);
  if (nodeP->eyecatcher != HEAP_EYE_FREE || !blockFits(heapP, offset, nodeP->size, HEAP_MIN_BLOCK))
    heapFatal("Free tree link (%u) does not lead to a free block\n", offset);
  return nodeP;
}

// Every walk of the tree visits each node at most once, so a longer walk means a cycle.
uint32_t walkLimit(const heapControlBlock_t *heapP) { return heapP->heapSize / HEAP_MIN_BLOCK + 1; }

// The must-complete record is written on every allocation and most frees; asking the kernel for
// the process id each time would cost more than the tree walk. A forked child forgets the copy.
uint32_t cachedPid = 0;
uint32_t currentProcessId() {
  if (cachedPid == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { cachedPid = 0; });
    (void)registered;
    cachedPid = static_cast<uint32_t>(getpid());
  }
  return cachedPid;
}

// A process may be killed between any two of its stores, and the repair after it
// (heapcheck.cpp) reads the blocks in the states that this file's stores leave one after the
// other. Nothing in this process reads most of those stores again, so the compiler may reorder
// or drop them (it dropped the must-complete record between its set and its clear): the record
// is set before a change's first store and cleared after its last, and every other step the
// repair relies on ends with this fence (the processor keeps a thread's own store order as seen
// after its death by the next lock holder).
void endStep() { std::atomic_signal_fence(std::memory_order_seq_cst); }

uint64_t keyOf(const heapFreeBlock_t *nodeP, uint32_t offset) { return treeKey(nodeP->size, offset); }

// Replaces the node reached through `linkP` by the merge of its two subtrees: every key on the
// left is below every key on the right, so the merge walks down the right spine of the left
// subtree and the left spine of the right one, taking at each step the root that outranks the
// other. No parent links are needed and the walk is as long as those two spines.
void unlinkAt(heapControlBlock_t *heapP, uint32_t *linkP) {
  const heapFreeBlock_t *nodeP = treeNode(heapP, *linkP);
  uint32_t left = nodeP->left, right = nodeP->right;
  for (uint32_t steps = walkLimit(heapP); left != 0 && right != 0; --steps) {
    if (steps == 0) heapFatal("Free tree has a cycle\n");
    if (treePriority(left) > treePriority(right)) {
      *linkP = left;
      linkP = &treeNode(heapP, left)->right;
      left = *linkP;
    } else {
      *linkP = right;
      linkP = &treeNode(heapP, right)->left;
      right = *linkP;
    }
  }
  *linkP = left != 0 ? left : right;
}

// The link that leads to the free block at `offset`; ends the process when the tree lacks it.
uint32_t *locate(heapControlBlock_t *heapP, uint32_t offset, uint32_t size) {
  const uint64_t key = treeKey(size, offset);
  uint32_t *linkP = &heapP->freeTree;
  for (uint32_t steps = walkLimit(heapP); *linkP != offset; --steps) {
    if (*linkP == 0 || steps == 0)
      heapFatal("Failed to find block (%d) in free tree during remove\n", static_cast<int>(offset));
    heapFreeBlock_t *nodeP = treeNode(heapP, *linkP);
    linkP = key < keyOf(nodeP, *linkP) ? &nodeP->left : &nodeP->right;
  }
  return linkP;
}

// The largest free block is the end of the right spine from the root.
void recomputeLargest(heapControlBlock_t *heapP) {
  uint32_t offset = heapP->freeTree;
  uint32_t steps = walkLimit(heapP);
  while (offset != 0 && treeNode(heapP, offset)->right != 0) {
    if (--steps == 0) heapFatal("Free tree has a cycle\n");
    offset = treeNode(heapP, offset)->right;
  }
  heapP->maxFreeOffset = offset;
  heapP->maxFree = offset == 0 ? 0 : treeNode(heapP, offset)->size;
}

void markUsed(heapControlBlock_t *heapP, uint32_t offset, uint32_t size) {
  auto *headerP = at<heapBlockHeader_t>(heapP, offset);
  headerP->eyecatcher = HEAP_EYE_USED;
  headerP->size = size;
  heapBlockTrailer_t *trailerP = trailerOf(heapP, offset, size);
  trailerP->eyecatcher = HEAP_EYE_USED_END;
  trailerP->size = size;
}

void writeFree(heapControlBlock_t *heapP, uint32_t offset, uint32_t size) {
  heapFreeBlock_t *blockP = at(heapP, offset);
  blockP->eyecatcher = HEAP_EYE_FREE;
  blockP->size = size;
  blockP->left = 0;
  blockP->right = 0;
  heapBlockTrailer_t *trailerP = trailerOf(heapP, offset, size);
  trailerP->eyecatcher = HEAP_EYE_FREE_END;
  trailerP->size = size;
}

// A neighbour that reads as free must be a whole free block, or the heap is damaged.
void checkFreeNeighbour(const heapControlBlock_t *heapP, uint32_t offset, uint32_t size) {
  if (!blockFits(heapP, offset, size, HEAP_MIN_BLOCK) || at(heapP, offset)->eyecatcher != HEAP_EYE_FREE ||
      at(heapP, offset)->size != size || trailerOf(heapP, offset, size)->eyecatcher != HEAP_EYE_FREE_END ||
      trailerOf(heapP, offset, size)->size != size)
    heapFatal("Free block (%u) next to a freed block is damaged\n", offset);
}

}  // namespace

void setMustComplete(heapControlBlock_t *heapP) {
  heapP->mustCompletePid = currentProcessId();
  heapP->mustCompleteInfo = 0;
  endStep();
}
void clearMustComplete(heapControlBlock_t *heapP) {
  endStep();
  heapP->mustCompletePid = 0;
  heapP->mustCompleteInfo = 0;
}

// Descends in key order past the nodes that outrank the new block, puts the block in place of the
// subtree found there, and splits that subtree by the new key: smaller keys hang on the block's
// left, larger ones on its right, each part keeping its own order and ranks.
void treeInsert(heapControlBlock_t *heapP, uint32_t offset) {
  heapFreeBlock_t *blockP = treeNode(heapP, offset);
  const uint64_t key = keyOf(blockP, offset);
  const uint32_t priority = treePriority(offset);
  uint32_t steps = walkLimit(heapP);
  uint32_t *linkP = &heapP->freeTree;
  while (*linkP != 0 && treePriority(*linkP) > priority) {
    if (--steps == 0) heapFatal("Free tree has a cycle\n");
    heapFreeBlock_t *nodeP = treeNode(heapP, *linkP);
    linkP = key < keyOf(nodeP, *linkP) ? &nodeP->left : &nodeP->right;
  }
  uint32_t subtree = *linkP;
  *linkP = offset;
  uint32_t *smallerP = &blockP->left, *largerP = &blockP->right;
  while (subtree != 0) {
    if (--steps == 0) heapFatal("Free tree has a cycle\n");
    heapFreeBlock_t *nodeP = treeNode(heapP, subtree);
    if (subtree == offset) heapFatal("Free block (%u) is already in the free tree\n", offset);
    if (keyOf(nodeP, subtree) < key) {
      *smallerP = subtree;
      smallerP = &nodeP->right;
      subtree = nodeP->right;
    } else {
      *largerP = subtree;
      largerP = &nodeP->left;
      subtree = nodeP->left;
    }
  }
  *smallerP = 0;
  *largerP = 0;
}

}  // namespace heapdetail

using namespace heapdetail;

int heapInitialiseHeap(void *base, unsigned int length) {
  if (length < HEAP_MIN_REGION || reinterpret_cast<uintptr_t>(base) % 4 != 0) return HEAP_REGION_TOO_SMALL;
  const uint32_t end = length & ~3u;
  const uint32_t heapSize = end - HEAP_OVERHEAD;
  auto *heapP = static_cast<heapControlBlock_t *>(base);

  auto *markerP = reinterpret_cast<heapEndMarker_t *>(static_cast<unsigned char *>(base) + end - sizeof(heapEndMarker_t));
  markerP->eyecatcher = HEAP_EYE_HEAP_END;
  markerP->heapSize = heapSize;

  std::memset(heapP, 0, sizeof *heapP);
  heapP->eyecatcher = HEAP_EYE_CONTROL;
  heapP->freeTree = HEAP_FIRST_BLOCK_OFFSET;
  heapP->maxFreeOffset = HEAP_FIRST_BLOCK_OFFSET;
  heapP->regionSize = length;
  heapP->heapSize = heapP->maxFree = heapP->freeTotal = heapSize;
  heapP->endeyecatcher = HEAP_EYE_CONTROL;

  writeFree(heapP, HEAP_FIRST_BLOCK_OFFSET, heapSize);
  return HEAP_SUCCESS;
}

int heapDestroyHeap(heapControlBlock_t *heapP) {
  static const char wanted[] = "XSTH";
  if (heapP->eyecatcher != HEAP_EYE_CONTROL)
    heapFatal("Failed to match eyecatcher on heap CB [wanted %4.4s (0x%08x) got %4.4s (0x%08x)]", wanted,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(wanted)), reinterpret_cast<const char *>(heapP),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(heapP)));
  return HEAP_SUCCESS;
}

int heapAllocateMemBlockFromHeap(heapControlBlock_t *heapP, unsigned int size, void **dataP) {
  *dataP = nullptr;
  // A request beyond the heap cannot fit; refusing it here also keeps the sum below from wrapping.
  if (size > heapP->heapSize) return HEAP_NO_SPACE;
  // Blocks are at least 24 bytes, so that a freed block's links and trailer never overlap.
  uint32_t required = (size + HEAP_BLOCK_OVERHEAD + 3) & ~3u;
  if (required < HEAP_MIN_BLOCK) required = HEAP_MIN_BLOCK;

  // A change left unfinished (or a heap marked damaged beyond repair): nothing is allocated.
  if (mustCompleteSet(heapP)) return HEAP_MUST_COMPLETE_SET;
  if (required > heapP->maxFree || heapP->freeTree == 0) return HEAP_NO_SPACE;

  // Best fit: the smallest block of at least `required` bytes, the lowest offset among equals.
  uint32_t *linkP = &heapP->freeTree;
  uint32_t *chosenLinkP = nullptr;
  for (uint32_t steps = walkLimit(heapP); *linkP != 0; --steps) {
    if (steps == 0) heapFatal("Free tree has a cycle\n");
    heapFreeBlock_t *nodeP = treeNode(heapP, *linkP);
    if (nodeP->size >= required) {
      chosenLinkP = linkP;
      linkP = &nodeP->left;
    } else {
      linkP = &nodeP->right;
    }
  }
  if (chosenLinkP == nullptr) {
    std::fprintf(stderr, "No storage: required is %ld, largest block is %ld", static_cast<long>(size),
                 static_cast<long>(heapP->maxFree));
    return HEAP_NO_SPACE;
  }

  const uint32_t chosen = *chosenLinkP;
  const bool takingLargest = chosen == heapP->maxFreeOffset;
  setMustComplete(heapP);
  unlinkAt(heapP, chosenLinkP);
  uint32_t usedSize = treeNode(heapP, chosen)->size;
  const uint32_t remainder = usedSize - required;
  if (remainder > HEAP_SPLIT_THRESHOLD) {
    usedSize = required;
    writeFree(heapP, chosen + required, remainder);
    treeInsert(heapP, chosen + required);
    endStep();  // the remainder is a whole block before the chosen one shrinks onto it
  }
  markUsed(heapP, chosen, usedSize);
  clearMustComplete(heapP);

  if (takingLargest) recomputeLargest(heapP);
  storeFreeTotal(heapP, heapP->freeTotal - usedSize);
  *dataP = at<unsigned char>(heapP, chosen + sizeof(heapBlockHeader_t));
  return HEAP_SUCCESS;
}

int heapCheckUsedBlock(const heapControlBlock_t *heapP, const void *dataP) {
  // Only an address inside the block area can be looked at.
  const uintptr_t address = reinterpret_cast<uintptr_t>(dataP);
  const uintptr_t first = reinterpret_cast<uintptr_t>(regionOf(heapP)) + HEAP_FIRST_BLOCK_OFFSET;
  if (dataP == nullptr || address < first + sizeof(heapBlockHeader_t) ||
      address - first >= heapP->heapSize || (address - first) % 4 != 0)
    return HEAP_BAD_START;
  const uint32_t offset = offsetOf(heapP, dataP) - sizeof(heapBlockHeader_t);
  const auto *headerP = at<heapBlockHeader_t>(heapP, offset);
  if (headerP->eyecatcher != HEAP_EYE_USED) return HEAP_BAD_START;
  if (!blockFits(heapP, offset, headerP->size, HEAP_BLOCK_OVERHEAD) ||
      trailerOf(heapP, offset, headerP->size)->eyecatcher != HEAP_EYE_USED_END ||
      trailerOf(heapP, offset, headerP->size)->size != headerP->size)
    return HEAP_BAD_END;
  return HEAP_SUCCESS;
}

int heapFreeMemBlock(heapControlBlock_t *heapP, void *dataP) {
  if (const int result = heapCheckUsedBlock(heapP, dataP); result != HEAP_SUCCESS) return result;
  uint32_t offset = offsetOf(heapP, dataP) - sizeof(heapBlockHeader_t);
  const uint32_t freedSize = at<heapBlockHeader_t>(heapP, offset)->size;
  if (mustCompleteSet(heapP)) return HEAP_MUST_COMPLETE_SET;

  heapFreeBlock_t *currentP = at(heapP, offset);
  heapBlockTrailer_t *trailerP = trailerOf(heapP, offset, freedSize);

  // The neighbours, checked before anything changes. Before the first block lie the control
  // block's last 8 bytes ("XSTH"), after the last block the end marker ("XSTI"): neither is free.
  auto *previousTrailerP = at<heapBlockTrailer_t>(heapP, offset - sizeof(heapBlockTrailer_t));
  const bool mergeBackward = previousTrailerP->eyecatcher == HEAP_EYE_FREE_END;
  const uint32_t previousSize = previousTrailerP->size;
  const uint32_t previous = offset - previousSize;
  if (mergeBackward) checkFreeNeighbour(heapP, previous, previousSize);
  const uint32_t next = offset + freedSize;
  const bool mergeForward = at(heapP, next)->eyecatcher == HEAP_EYE_FREE;
  const uint32_t nextSize = at(heapP, next)->size;
  if (mergeForward) checkFreeNeighbour(heapP, next, nextSize);

  // One must-complete window covers the whole change: both removals, the merges and the insertion.
  setMustComplete(heapP);
  if (mergeBackward) {
    unlinkAt(heapP, locate(heapP, previous, previousSize));
    currentP->eyecatcher = 0;
    previousTrailerP->eyecatcher = 0;
    currentP = at(heapP, previous);
    currentP->size += freedSize;
    offset = previous;
    endStep();  // the header covers the freed block before its trailer says so
    trailerP->size = currentP->size;
    endStep();
  } else {
    currentP->eyecatcher = HEAP_EYE_FREE;
    endStep();  // a free header before a free trailer: never a used header with one
  }

  if (mergeForward) {
    unlinkAt(heapP, locate(heapP, next, nextSize));
    trailerP->eyecatcher = 0;
    at(heapP, next)->eyecatcher = 0;
    currentP->size += nextSize;
    endStep();
    trailerP = trailerOf(heapP, offset, currentP->size);
    trailerP->size = currentP->size;
    endStep();
  } else {
    trailerP->eyecatcher = HEAP_EYE_FREE_END;
  }

  if (currentP->size > heapP->maxFree) {
    heapP->maxFree = currentP->size;
    heapP->maxFreeOffset = offset;
  }
  treeInsert(heapP, offset);
  clearMustComplete(heapP);
  storeFreeTotal(heapP, heapP->freeTotal + freedSize);
  return HEAP_SUCCESS;
}

int xstRemoveBlockFromFreeTree(heapControlBlock_t *heapP, heapFreeBlock_t *blockP) {
  uint32_t *linkP = locate(heapP, offsetOf(heapP, blockP), blockP->size);
  setMustComplete(heapP);
  unlinkAt(heapP, linkP);
  clearMustComplete(heapP);
  return HEAP_SUCCESS;
}

unsigned int heapReturnBlockSize(const void *dataP) {
  return reinterpret_cast<const heapBlockHeader_t *>(static_cast<const unsigned char *>(dataP) - sizeof(heapBlockHeader_t))->size;
}

unsigned int heapReturnHeapSize(const heapControlBlock_t *heapP) { return heapP->heapSize; }

unsigned int heapReturnFreeSize(const heapControlBlock_t *heapP) { return __atomic_load_n(&heapP->freeTotal, __ATOMIC_RELAXED); }

int heapResetMustComplete(heapControlBlock_t *heapP, unsigned int pid) {
  if (mustCompleteSet(heapP) && heapP->mustCompletePid == pid) clearMustComplete(heapP);
  return HEAP_SUCCESS;
}
