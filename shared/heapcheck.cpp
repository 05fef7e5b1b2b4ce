// The heap checker and the heap repair. Both rest on one walk over the blocks that validates each
// header and trailer; the checker then verifies the free tree against the walk, the repair
// rebuilds the tree from it.
#include "shared/heapcheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "shared/heapinternal.h"

using namespace heapdetail;

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// The control block and the end marker, which every other check relies on.
std::string checkFrame(const heapControlBlock_t *heapP) {
  if (heapP->eyecatcher != HEAP_EYE_CONTROL) return "control block eyecatcher is not XSTH";
  if (heapP->endeyecatcher != HEAP_EYE_CONTROL || heapP->endReserved != 0)
    return "control block end eyecatcher is not XSTH followed by 0";
  if (heapP->regionSize < HEAP_MIN_REGION || heapP->heapSize != (heapP->regionSize & ~3u) - HEAP_OVERHEAD)
    return format("heapSize %u does not match regionSize %u", heapP->heapSize, heapP->regionSize);
  const auto *markerP = at<heapEndMarker_t>(heapP, endOffset(heapP));
  if (markerP->eyecatcher != HEAP_EYE_HEAP_END || markerP->heapSize != heapP->heapSize)
    return format("end marker at %u is not XSTI with heapSize %u", endOffset(heapP), heapP->heapSize);
  return {};
}

struct blockInfo {
  uint32_t offset;
  uint32_t size;
  bool free;
};

// Walks the blocks from the first to the end marker, checking each header and trailer.
//
// With `interrupted` set (for the repair) the walk also accepts the states that a change cut short
// leaves behind, and reads each such block as free, since its header's size is always the one
// that tiles the heap: a free header whose trailer was not yet rewritten (a split, a merge or a
// free in progress); while the must-complete record is set, also a header whose eyecatcher a
// merge had zeroed, and a used header whose trailer the allocation had not yet written (the
// block was never handed out).
std::string walkBlocks(const heapControlBlock_t *heapP, std::vector<blockInfo> &blocks, bool interrupted) {
  const bool midChange = interrupted && mustCompleteSet(heapP);
  uint32_t offset = HEAP_FIRST_BLOCK_OFFSET;
  while (offset != endOffset(heapP)) {
    const auto *headerP = at<heapBlockHeader_t>(heapP, offset);
    const uint32_t size = headerP->size;
    const bool merged = midChange && headerP->eyecatcher == 0;
    bool isFree = headerP->eyecatcher == HEAP_EYE_FREE || merged;
    if (!isFree && headerP->eyecatcher != HEAP_EYE_USED)
      return format("block at %u: header eyecatcher is neither XSTU nor XSTF", offset);
    if (!blockFits(heapP, offset, size, isFree ? HEAP_MIN_BLOCK : HEAP_BLOCK_OVERHEAD))
      return format("block at %u: size %u does not fit in the heap", offset, size);
    const heapBlockTrailer_t *trailerP = trailerOf(heapP, offset, size);
    const bool trailerMatches =
        trailerP->eyecatcher == (isFree ? HEAP_EYE_FREE_END : HEAP_EYE_USED_END) && trailerP->size == size;
    if (merged) {
      const bool trailerKnown = trailerP->eyecatcher == 0 || trailerP->eyecatcher == HEAP_EYE_FREE_END ||
                                trailerP->eyecatcher == HEAP_EYE_USED_END;
      if (!trailerKnown || trailerP->size != size)
        return format("block at %u: merged block's trailer does not match its size %u", offset, size);
    } else if (!trailerMatches) {
      if (!(interrupted && (isFree || midChange))) {
        if (trailerP->eyecatcher != (isFree ? HEAP_EYE_FREE_END : HEAP_EYE_USED_END))
          return format("block at %u: trailer eyecatcher does not match a %s block", offset, isFree ? "free" : "used");
        return format("block at %u: trailer size %u differs from header size %u", offset, trailerP->size, size);
      }
      isFree = true;
    }
    blocks.push_back({offset, size, isFree});
    offset += size;
  }
  return {};
}

// The tree: every link leads to a free block of the walk, each reached once, in (size, offset)
// order (left subtree < node < right subtree), every node outranking its children. Records the
// depth of the deepest node (the root is at depth 1).
std::string checkTree(const heapControlBlock_t *heapP, const std::vector<uint32_t> &freeOffsets, uint32_t &depth) {
  std::vector<bool> reached(freeOffsets.size(), false);
  struct pending {
    uint32_t offset;
    uint64_t low;   // keys must be > low
    uint64_t high;  // and < high
    uint32_t depth;
  };
  std::vector<pending> stack;
  if (heapP->freeTree != 0) stack.push_back({heapP->freeTree, 0, UINT64_MAX, 1});
  size_t count = 0;
  while (!stack.empty()) {
    const pending node = stack.back();
    stack.pop_back();
    const auto found = std::lower_bound(freeOffsets.begin(), freeOffsets.end(), node.offset);
    if (found == freeOffsets.end() || *found != node.offset)
      return format("free tree links to %u, which is not a free block", node.offset);
    const size_t index = static_cast<size_t>(found - freeOffsets.begin());
    if (reached[index]) return format("free tree reaches block %u twice", node.offset);
    reached[index] = true;
    ++count;
    depth = std::max(depth, node.depth);
    const heapFreeBlock_t *blockP = at(heapP, node.offset);
    const uint64_t key = treeKey(blockP->size, node.offset);
    if (key <= node.low || key >= node.high)
      return format("free tree order broken at %u: size %u out of place", node.offset, blockP->size);
    for (const uint32_t child : {blockP->left, blockP->right})
      if (child != 0 && treePriority(child) > treePriority(node.offset))
        return format("free tree rank broken: %u outranks its parent %u", child, node.offset);
    if (blockP->left != 0) stack.push_back({blockP->left, node.low, key, node.depth + 1});
    if (blockP->right != 0) stack.push_back({blockP->right, key, node.high, node.depth + 1});
  }
  if (count != freeOffsets.size())
    return format("free tree holds %zu of the %zu free blocks", count, freeOffsets.size());
  return {};
}

}  // namespace

heapCheckResult_t heapCheck(const heapControlBlock_t *heapP) {
  heapCheckResult_t result;
  if ((result.problem = checkFrame(heapP)).size()) return result;
  if (mustCompleteSet(heapP)) {
    result.problem = format("must-complete record is set (pid %u)", heapP->mustCompletePid);
    return result;
  }
  std::vector<blockInfo> blocks;
  if ((result.problem = walkBlocks(heapP, blocks, false)).size()) return result;

  std::vector<uint32_t> freeOffsets;
  uint64_t freeTotal = 0;
  uint32_t largest = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].free) {
      ++result.usedBlocks;
      continue;
    }
    if (i > 0 && blocks[i - 1].free) {
      result.problem = format("free blocks at %u and %u are neighbours", blocks[i - 1].offset, blocks[i].offset);
      return result;
    }
    freeOffsets.push_back(blocks[i].offset);
    freeTotal += blocks[i].size;
    largest = std::max(largest, blocks[i].size);
  }
  result.freeBlocks = static_cast<uint32_t>(freeOffsets.size());
  if (freeTotal != heapP->freeTotal) {
    result.problem = format("freeTotal is %u, the free blocks add up to %llu", heapP->freeTotal,
                            static_cast<unsigned long long>(freeTotal));
    return result;
  }
  if (heapP->maxFree != largest) {
    result.problem = format("maxFree is %u, the largest free block is %u", heapP->maxFree, largest);
    return result;
  }
  if (largest == 0 ? heapP->maxFreeOffset != 0
                   : !std::binary_search(freeOffsets.begin(), freeOffsets.end(), heapP->maxFreeOffset) ||
                         at(heapP, heapP->maxFreeOffset)->size != largest) {
    result.problem = format("maxFreeOffset %u is not a largest free block", heapP->maxFreeOffset);
    return result;
  }
  if ((heapP->freeTree == 0) != freeOffsets.empty()) {
    result.problem = format("freeTree is %u with %zu free blocks", heapP->freeTree, freeOffsets.size());
    return result;
  }
  result.problem = checkTree(heapP, freeOffsets, result.treeDepth);
  return result;
}

std::string heapRepair(heapControlBlock_t *heapP) {
  std::vector<blockInfo> blocks;
  std::string problem = checkFrame(heapP);
  if (problem.empty()) problem = walkBlocks(heapP, blocks, true);
  if (!problem.empty()) {
    if (!mustCompleteSet(heapP)) heapP->mustCompletePid = HEAP_DAMAGED_PID;
    return problem;
  }

  // The record stays set while the tree is rebuilt, so that a repair cut short is repaired again.
  setMustComplete(heapP);
  heapP->freeTree = 0;
  uint32_t freeTotal = 0;
  heapP->maxFree = 0;
  heapP->maxFreeOffset = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].free) continue;
    // Absorb the free neighbours that follow into one block.
    const uint32_t offset = blocks[i].offset;
    uint32_t size = blocks[i].size;
    for (; i + 1 < blocks.size() && blocks[i + 1].free; ++i) {
      trailerOf(heapP, offset, size)->eyecatcher = 0;
      at(heapP, blocks[i + 1].offset)->eyecatcher = 0;
      size += blocks[i + 1].size;
    }
    heapFreeBlock_t *blockP = at(heapP, offset);
    blockP->eyecatcher = HEAP_EYE_FREE;
    blockP->size = size;
    *trailerOf(heapP, offset, size) = {HEAP_EYE_FREE_END, size};
    treeInsert(heapP, offset);
    freeTotal += size;
    if (size > heapP->maxFree) {
      heapP->maxFree = size;
      heapP->maxFreeOffset = offset;
    }
  }
  storeFreeTotal(heapP, freeTotal);
  clearMustComplete(heapP);
  return {};
}
