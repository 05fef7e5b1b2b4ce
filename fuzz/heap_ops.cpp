// Fuzz target: a sequence of allocations, reallocations and frees (also of addresses that were
// never handed out) on a shared-memory heap laid over a region of the input's chosen size. After
// every step the heap checker must find every invariant holding, and every live block must still
// hold the bytes written into it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/heap.h"
#include "shared/heapcheck.h"

namespace {

struct liveBlock {
  unsigned char *data;
  unsigned int size;  // bytes written with the tag
  unsigned char tag;
};

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "heap fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Reads the input as little bytes at a time; zeros once it is used up.
struct reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  unsigned byte() { return pos < size ? data[pos++] : 0; }
  unsigned word() { return byte() | byte() << 8; }
};

void checkHeap(const heapControlBlock_t *heapP, const std::vector<liveBlock> &live) {
  const heapCheckResult_t check = heapCheck(heapP);
  if (!check) fail("checker:", check.problem);
  if (check.usedBlocks != live.size()) fail("used block count differs from the live blocks");
  for (const liveBlock &block : live)
    for (unsigned i = 0; i < block.size; ++i)
      if (block.data[i] != block.tag) fail("a live block's contents changed");
}

bool isLive(const std::vector<liveBlock> &live, const void *p) {
  for (const liveBlock &block : live)
    if (block.data == p) return true;
  return false;
}

// Writes the tag over all of the block's data, slack included, so that no old header survives in it.
liveBlock fill(void *p, unsigned char tag) {
  const unsigned int size = heapReturnBlockSize(p) - HEAP_BLOCK_OVERHEAD;
  std::memset(p, tag, size);
  return {static_cast<unsigned char *>(p), size, tag};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  const unsigned int length = HEAP_MIN_REGION + in.word() % 16384;
  // An exact-size block, so that any access past the region is caught by the address checker.
  std::unique_ptr<unsigned char[]> region(new unsigned char[length]);
  auto *heapP = reinterpret_cast<heapControlBlock_t *>(region.get());
  if (heapInitialiseHeap(region.get(), length) != HEAP_SUCCESS) fail("initialisation refused", std::to_string(length));
  const unsigned int startFree = heapReturnFreeSize(heapP);

  std::vector<liveBlock> live;
  unsigned char nextTag = 1;
  while (in.more()) {
    const unsigned op = in.byte() % 4;
    const unsigned arg = in.word();
    if (op == 0 || (live.empty() && op != 3)) {
      void *p = nullptr;
      const unsigned int request = arg % (length + 64);
      const int rc = heapAllocateMemBlockFromHeap(heapP, request, &p);
      if (rc == HEAP_SUCCESS) {
        if (!p || heapReturnBlockSize(p) < request + HEAP_BLOCK_OVERHEAD) fail("allocation too small");
        live.push_back(fill(p, nextTag++));
      } else if (rc != HEAP_NO_SPACE || p) {
        fail("allocation failed oddly");
      }
    } else if (op == 1) {
      const size_t index = arg % live.size();
      if (heapFreeMemBlock(heapP, live[index].data) != HEAP_SUCCESS) fail("free of a live block refused");
      live.erase(live.begin() + long(index));
    } else if (op == 2) {
      // Reallocation as the segment layer does it: allocate, copy what fits, free the old block.
      const size_t index = arg % live.size();
      const unsigned int request = in.word() % (length + 64);
      liveBlock old = live[index];
      if (heapCheckUsedBlock(heapP, old.data) != HEAP_SUCCESS) fail("live block not recognised");
      void *p = nullptr;
      if (heapAllocateMemBlockFromHeap(heapP, request, &p) == HEAP_SUCCESS) {
        std::memcpy(p, old.data, std::min(old.size, request));
        for (unsigned i = 0; i < std::min(old.size, request); ++i)
          if (static_cast<unsigned char *>(p)[i] != old.tag) fail("reallocation lost data");
        if (heapFreeMemBlock(heapP, old.data) != HEAP_SUCCESS) fail("free of the old block refused");
        live[index] = fill(p, nextTag++);
      }
    } else {
      // An address that was not handed out must be refused and change nothing.
      unsigned char *p = region.get() + arg % length;
      if (isLive(live, p)) continue;
      const unsigned int freeBefore = heapReturnFreeSize(heapP);
      if (heapFreeMemBlock(heapP, p) == HEAP_SUCCESS) fail("free of an address never handed out accepted");
      if (heapReturnFreeSize(heapP) != freeBefore) fail("refused free changed the free size");
    }
    if (nextTag == 0) nextTag = 1;
    checkHeap(heapP, live);
  }

  for (const liveBlock &block : live)
    if (heapFreeMemBlock(heapP, block.data) != HEAP_SUCCESS) fail("final free refused");
  live.clear();
  checkHeap(heapP, live);
  if (heapReturnFreeSize(heapP) != startFree) fail("free space not back to its starting value");
  return 0;
}
