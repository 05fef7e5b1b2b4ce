// Tests of the shared-memory heap over plain memory: layout, allocation, free and merging, the
// must-complete record, damage handling, the dump file, and the checker and repair themselves.
// Every case runs the checker after each operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shared/heap.h"
#include "shared/heapcheck.h"

namespace {

// A heap over a word-aligned region of `length` bytes.
class HeapRegion {
 public:
  explicit HeapRegion(uint32_t length) : words_(length / 4 + 2, 0xA5A5A5A5u), length_(length) {}
  int initialise() { return heapInitialiseHeap(words_.data(), length_); }
  heapControlBlock_t *heap() { return reinterpret_cast<heapControlBlock_t *>(words_.data()); }
  unsigned char *bytes() { return reinterpret_cast<unsigned char *>(words_.data()); }
  uint32_t offsetOf(const void *p) { return static_cast<uint32_t>(static_cast<const unsigned char *>(p) - bytes()); }
  std::vector<uint32_t> snapshot() const { return words_; }
  std::string text4(uint32_t offset) { return std::string(reinterpret_cast<char *>(bytes() + offset), 4); }
  uint32_t word(uint32_t offset) { uint32_t w; std::memcpy(&w, bytes() + offset, 4); return w; }

 private:
  std::vector<uint32_t> words_;
  uint32_t length_;
};

// Runs the checker and reports its finding as the failure text.
#define EXPECT_SOUND(heapP)                                   \
  do {                                                        \
    heapCheckResult_t check_ = heapCheck(heapP);              \
    EXPECT_TRUE(check_) << "heap check: " << check_.problem;  \
  } while (0)

void *allocate(heapControlBlock_t *heapP, unsigned size) {
  void *dataP = nullptr;
  EXPECT_EQ(heapAllocateMemBlockFromHeap(heapP, size, &dataP), HEAP_SUCCESS) << "size " << size;
  EXPECT_SOUND(heapP);
  return dataP;
}

void release(heapControlBlock_t *heapP, void *dataP) {
  EXPECT_EQ(heapFreeMemBlock(heapP, dataP), HEAP_SUCCESS);
  EXPECT_SOUND(heapP);
}

TEST(HeapInitialise, RegionLengths) {
  struct {
    uint32_t length;
    int result;
    uint32_t heapSize;
  } cases[] = {{87, HEAP_REGION_TOO_SMALL, 0}, {88, HEAP_SUCCESS, 24}, {1000, HEAP_SUCCESS, 936},
               {1003, HEAP_SUCCESS, 936}, {65536, HEAP_SUCCESS, 65472}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    HeapRegion region(c.length);
    const auto before = region.snapshot();
    ASSERT_EQ(region.initialise(), c.result);
    if (c.result != HEAP_SUCCESS) {
      EXPECT_EQ(region.snapshot(), before) << "a refused region is left untouched";
      continue;
    }
    heapControlBlock_t *heapP = region.heap();
    EXPECT_SOUND(heapP);
    EXPECT_EQ(region.text4(0), "XSTH");
    EXPECT_EQ(region.text4(48), "XSTH");
    EXPECT_EQ(heapP->regionSize, c.length);
    EXPECT_EQ(heapReturnHeapSize(heapP), c.heapSize);
    EXPECT_EQ(heapP->maxFree, c.heapSize);
    EXPECT_EQ(heapReturnFreeSize(heapP), c.heapSize);
    EXPECT_EQ(heapP->freeTree, 56u);
    EXPECT_EQ(heapP->maxFreeOffset, 56u);
    EXPECT_EQ(region.text4(56), "XSTF");
    EXPECT_EQ(region.word(60), c.heapSize);
    EXPECT_EQ(region.text4(56 + c.heapSize - 8), "XSTG");
    EXPECT_EQ(region.text4(56 + c.heapSize), "XSTI");
    EXPECT_EQ(region.word(60 + c.heapSize), c.heapSize);
  }
}

TEST(HeapAllocate, BlockSizeForRequest) {
  // Requests below 8 bytes get the 24-byte minimum, so that a freed block can hold its links.
  struct {
    unsigned request;
    unsigned blockSize;
  } cases[] = {{0, 24}, {7, 24}, {8, 24}, {9, 28}, {10, 28}, {12, 28}, {100, 116}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    HeapRegion region(4096);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    void *dataP = allocate(region.heap(), c.request);
    ASSERT_NE(dataP, nullptr);
    EXPECT_EQ(region.offsetOf(dataP), 64u) << "data follows the first block's 8-byte header";
    EXPECT_EQ(heapReturnBlockSize(dataP), c.blockSize);
    EXPECT_EQ(region.text4(56), "XSTU");
    EXPECT_EQ(region.text4(56 + c.blockSize - 8), "XSTV");
    EXPECT_EQ(heapReturnFreeSize(region.heap()), 4096 - 64 - c.blockSize);
  }
}

TEST(HeapAllocate, SplitsOnlyWhenMoreThan24BytesRemain) {
  struct {
    unsigned request;
    unsigned usedSize;
    unsigned remainingFree;
  } cases[] = {{960, 1000, 0}, {956, 972, 28}};  // heap of 1000: excess 24 kept, excess 28 split off
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    HeapRegion region(1064);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    void *dataP = allocate(region.heap(), c.request);
    EXPECT_EQ(heapReturnBlockSize(dataP), c.usedSize);
    EXPECT_EQ(heapReturnFreeSize(region.heap()), c.remainingFree);
    EXPECT_EQ(region.heap()->maxFree, c.remainingFree);
    EXPECT_EQ(region.heap()->freeTree, c.remainingFree ? 56 + c.usedSize : 0u);
  }
}

TEST(HeapAllocate, ExhaustionFailsQuietlyAndChangesNothing) {
  HeapRegion region(1064);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  std::vector<void *> blocks;
  void *dataP;
  while (heapAllocateMemBlockFromHeap(heapP, 84, &dataP) == HEAP_SUCCESS) {
    blocks.push_back(dataP);
    EXPECT_SOUND(heapP);
  }
  EXPECT_EQ(dataP, nullptr);
  EXPECT_EQ(blocks.size(), 10u);  // ten 100-byte blocks fill 1000 bytes exactly
  EXPECT_EQ(heapReturnFreeSize(heapP), 0u);

  HeapRegion fresh(1064);
  ASSERT_EQ(fresh.initialise(), HEAP_SUCCESS);
  for (unsigned request : {985u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(request);
    const auto before = fresh.snapshot();
    testing::internal::CaptureStderr();
    dataP = &dataP;
    EXPECT_EQ(heapAllocateMemBlockFromHeap(fresh.heap(), request, &dataP), HEAP_NO_SPACE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dataP, nullptr);
    EXPECT_EQ(fresh.snapshot(), before);
  }
}

TEST(HeapAllocate, TakingTheLargestBlockRecomputesMaxFree) {
  HeapRegion region(1064);  // heap of 1000 bytes
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  void *a = allocate(heapP, 84);   // 100
  allocate(heapP, 84);             // 100
  void *c = allocate(heapP, 284);  // 300
  allocate(heapP, 84);             // 100; 400 remain free at the end
  release(heapP, a);
  release(heapP, c);
  EXPECT_EQ(heapP->maxFree, 400u);

  void *rest = allocate(heapP, 384);  // the whole largest block
  EXPECT_EQ(heapReturnBlockSize(rest), 400u);
  EXPECT_EQ(heapP->maxFree, 300u);
  EXPECT_EQ(heapP->maxFreeOffset, region.offsetOf(c) - 8);


  HeapRegion second(1064);
  ASSERT_EQ(second.initialise(), HEAP_SUCCESS);
  heapP = second.heap();
  a = allocate(heapP, 84);              // 100 at 56
  allocate(heapP, 84);                  // 100 at 156; 800 free from 256
  release(heapP, a);
  allocate(heapP, 200);                 // 216 of the largest: the 584 left over beats the 100
  EXPECT_EQ(heapP->maxFree, 584u);
  EXPECT_EQ(heapP->maxFreeOffset, 256u + 216u);
}

// Free blocks of the given whole-block sizes, in that address order, each kept apart from the next
// by a 24-byte used block so that none merge; the space after them stays allocated. Returns the
// blocks' offsets.
std::vector<uint32_t> makeHoles(HeapRegion &region, const std::vector<unsigned> &sizes) {
  heapControlBlock_t *heapP = region.heap();
  std::vector<void *> holes;
  for (unsigned size : sizes) {
    holes.push_back(allocate(heapP, size - 16));
    allocate(heapP, 8);
  }
  allocate(heapP, heapP->maxFree - 16);
  std::vector<uint32_t> offsets;
  for (void *p : holes) {
    offsets.push_back(region.offsetOf(p) - 8);
    release(heapP, p);
  }
  return offsets;
}

TEST(HeapAllocate, TakesTheBestFitAtTheLowestOffset) {
  const std::vector<unsigned> holeSizes = {300, 152, 200, 152, 400};
  struct {
    unsigned request;
    size_t hole;         // index of the hole the block comes from
    unsigned blockSize;  // the whole hole when no more than 24 bytes would remain
  } cases[] = {
      {136, 1, 152},  // an exact fit, the first of two equal holes
      {112, 1, 152},  // 128 needed: the 24 bytes left over stay in the block
      {100, 1, 116},  // split
      {140, 2, 156},  // the 152s are too small, 200 is the closest
      {185, 0, 204},  // 300 is closer than 400
      {300, 4, 316},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    HeapRegion region(8192);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    const std::vector<uint32_t> holes = makeHoles(region, holeSizes);
    void *dataP = allocate(region.heap(), c.request);
    EXPECT_EQ(region.offsetOf(dataP) - 8, holes[c.hole]);
    EXPECT_EQ(heapReturnBlockSize(dataP), c.blockSize);
  }
}

// A long run of free blocks of one size is the case that a tree ordered by size alone turns into
// a path. Here the depth stays logarithmic, and the shape depends only on which blocks are free,
// not on the order in which they were freed.
TEST(HeapTree, EqualSizesStayShallowWhateverTheOrder) {
  constexpr unsigned COUNT = 4096;
  const double bound = 4 * std::log2(double{COUNT});
  struct {
    const char *name;
    std::vector<size_t> order;  // order of the frees, as indexes into the blocks
  } cases[] = {{"ascending", {}}, {"descending", {}}, {"shuffled", {}}};
  for (size_t i = 0; i < COUNT; ++i) {
    cases[0].order.push_back(i);
    cases[1].order.push_back(COUNT - 1 - i);
    cases[2].order.push_back(i);
  }
  std::shuffle(cases[2].order.begin(), cases[2].order.end(), std::mt19937(7));

  std::vector<std::vector<uint32_t>> shapes;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRegion region(COUNT * 64 + 4096);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    heapControlBlock_t *heapP = region.heap();
    std::vector<void *> blocks;
    for (size_t i = 0; i < COUNT; ++i) {
      void *dataP;
      ASSERT_EQ(heapAllocateMemBlockFromHeap(heapP, 24, &dataP), HEAP_SUCCESS);  // 40 bytes
      blocks.push_back(dataP);
      ASSERT_EQ(heapAllocateMemBlockFromHeap(heapP, 8, &dataP), HEAP_SUCCESS);  // separator
    }
    for (size_t i : c.order) ASSERT_EQ(heapFreeMemBlock(heapP, blocks[i]), HEAP_SUCCESS);
    const heapCheckResult_t check = heapCheck(heapP);
    ASSERT_TRUE(check) << check.problem;
    EXPECT_EQ(check.freeBlocks, COUNT + 1);
    EXPECT_LT(check.treeDepth, bound);
    // The links of every free block, root first.
    std::vector<uint32_t> shape = {heapP->freeTree};
    for (void *p : blocks) {
      shape.push_back(region.word(region.offsetOf(p)));
      shape.push_back(region.word(region.offsetOf(p) + 4));
    }
    shapes.push_back(shape);
  }
  EXPECT_EQ(shapes[0], shapes[1]);
  EXPECT_EQ(shapes[0], shapes[2]);
}

// Named sequences of allocations (size) and frees (index of an earlier allocation); the checker
// runs after every step and the free total is compared with the live blocks.
TEST(HeapSequences, CheckerHoldsAfterEveryStep) {
  struct step {
    char op;  // 'a' allocate, 'f' free
    unsigned value;
  };
  struct {
    const char *name;
    std::vector<step> steps;
    unsigned freeBlocksAtEnd;
  } cases[] = {
      {"free in allocation order", {{'a', 10}, {'a', 20}, {'a', 30}, {'f', 0}, {'f', 1}, {'f', 2}}, 1},
      {"free in reverse order", {{'a', 10}, {'a', 20}, {'a', 30}, {'f', 2}, {'f', 1}, {'f', 0}}, 1},
      {"merge with both neighbours", {{'a', 40}, {'a', 40}, {'a', 40}, {'a', 40}, {'f', 0}, {'f', 2}, {'f', 1}}, 2},
      {"merge backwards only", {{'a', 40}, {'a', 40}, {'a', 40}, {'f', 0}, {'f', 1}}, 2},
      {"merge forwards only", {{'a', 40}, {'a', 40}, {'a', 40}, {'f', 1}, {'f', 0}}, 2},
      {"free the last block before the end marker", {{'a', 100}, {'a', 4000 - 100 - 16 - 64 - 16}, {'f', 1}}, 1},
      {"reuse a hole of equal size", {{'a', 64}, {'a', 64}, {'a', 64}, {'f', 1}, {'a', 64}, {'f', 0}, {'f', 2}}, 2},
      {"tree with both children removed", {{'a', 100}, {'a', 8}, {'a', 50}, {'a', 8}, {'a', 200}, {'a', 8},
                                           {'a', 20}, {'a', 8}, {'f', 2}, {'f', 6}, {'f', 4}, {'f', 0}, {'a', 40}}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRegion region(4000);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    heapControlBlock_t *heapP = region.heap();
    std::vector<void *> blocks;
    for (const step &s : c.steps) {
      if (s.op == 'a') {
        blocks.push_back(allocate(heapP, s.value));
      } else {
        release(heapP, blocks.at(s.value));
      }
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(heapCheck(heapP).freeBlocks, c.freeBlocksAtEnd);
  }
}

TEST(HeapFree, MergingWithBothNeighboursAddsOnlyTheFreedSize) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  void *a = allocate(heapP, 84);
  void *b = allocate(heapP, 184);
  void *c = allocate(heapP, 284);
  allocate(heapP, 84);
  release(heapP, a);
  release(heapP, c);
  const unsigned before = heapReturnFreeSize(heapP);
  release(heapP, b);
  EXPECT_EQ(heapReturnFreeSize(heapP), before + 200);
  EXPECT_EQ(region.text4(56), "XSTF");
  EXPECT_EQ(region.word(60), 100u + 200u + 300u);
  EXPECT_EQ(heapCheck(heapP).freeBlocks, 2u);
}

TEST(HeapFree, ForeignOrRepeatedPointersChangeNothing) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  auto *a = static_cast<unsigned char *>(allocate(heapP, 84));
  auto *b = static_cast<unsigned char *>(allocate(heapP, 84));
  allocate(heapP, 84);
  release(heapP, a);
  int outside = 0;
  struct {
    const char *name;
    void *pointer;
    int result;
  } cases[] = {
      {"second free of the same block", a, HEAP_BAD_START},
      {"null", nullptr, HEAP_BAD_START},
      {"outside the region", &outside, HEAP_BAD_START},
      {"the control block", region.bytes(), HEAP_BAD_START},
      {"inside a used block", b + 16, HEAP_BAD_START},
      {"not on a 4-byte step", b + 1, HEAP_BAD_START},
      {"past the end marker", region.bytes() + 4096, HEAP_BAD_START},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = region.snapshot();
    EXPECT_EQ(heapFreeMemBlock(heapP, c.pointer), c.result);
    EXPECT_EQ(region.snapshot(), before);
  }

  // A used block whose trailer was overwritten, or whose size leads outside the heap.
  struct {
    const char *name;
    int offset;  // from the data pointer
    uint32_t value;
  } damage[] = {{"trailer eyecatcher", 100 - 16, 0}, {"size beyond the heap", -4, 1u << 20}, {"size not on a 4-byte step", -4, 99}};
  for (const auto &d : damage) {
    SCOPED_TRACE(d.name);
    uint32_t saved;
    std::memcpy(&saved, b + d.offset, 4);
    std::memcpy(b + d.offset, &d.value, 4);
    const auto before = region.snapshot();
    EXPECT_EQ(heapFreeMemBlock(heapP, b), HEAP_BAD_END);
    EXPECT_EQ(region.snapshot(), before);
    std::memcpy(b + d.offset, &saved, 4);
  }
  release(heapP, b);
}

TEST(HeapMustComplete, LeftSetByAnotherProcess) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  void *a = allocate(heapP, 84);
  const uint32_t deadPid = 999999;
  heapP->mustCompletePid = deadPid;
  EXPECT_EQ(heapFreeMemBlock(heapP, a), HEAP_MUST_COMPLETE_SET);
  void *dataP = a;
  EXPECT_EQ(heapAllocateMemBlockFromHeap(heapP, 10, &dataP), HEAP_MUST_COMPLETE_SET) << "refused, not fatal";
  EXPECT_EQ(dataP, nullptr);

  EXPECT_EQ(heapResetMustComplete(heapP, deadPid + 1), HEAP_SUCCESS);
  EXPECT_EQ(heapP->mustCompletePid, deadPid) << "another process id leaves the record";
  EXPECT_EQ(heapResetMustComplete(heapP, deadPid), HEAP_SUCCESS);
  EXPECT_EQ(heapP->mustCompletePid, 0u);
  release(heapP, a);
  allocate(heapP, 10);
}

// The process id in the record is remembered between operations; a forked child must still
// write its own. The child's allocation stops inside its change at a damaged link.
TEST(HeapMustComplete, ForkedChildRecordsItsOwnProcessId) {
  constexpr size_t LENGTH = 4096;
  void *baseP = mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(baseP, MAP_FAILED);
  ASSERT_EQ(heapInitialiseHeap(baseP, LENGTH), HEAP_SUCCESS);
  auto *heapP = static_cast<heapControlBlock_t *>(baseP);
  void *a = allocate(heapP, 84);
  allocate(heapP, 84);
  release(heapP, a);  // a is the left child of the large free block at the root
  auto *rootP = reinterpret_cast<heapFreeBlock_t *>(static_cast<unsigned char *>(baseP) + heapP->freeTree);
  ASSERT_NE(rootP->left, 0u);
  rootP->right = 8;  // leads into the control block

  const pid_t child = fork();
  if (child == 0) {
    void *dataP;
    heapAllocateMemBlockFromHeap(heapP, 200, &dataP);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(heapP->mustCompletePid, static_cast<uint32_t>(child));
  munmap(baseP, LENGTH);
}

TEST(HeapDamage, EndsTheProcessWithAMessage) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  void *a = allocate(heapP, 84);
  allocate(heapP, 84);
  void *c = allocate(heapP, 84);
  allocate(heapP, 84);
  release(heapP, a);
  // Freeing a's right neighbour looks a up in the tree, which no longer holds it.
  heapP->freeTree = 0;
  EXPECT_EXIT(heapFreeMemBlock(heapP, static_cast<unsigned char *>(a) + 100), testing::ExitedWithCode(1),
              "Failed to find block \\(56\\) in free tree during remove");
  heapP->freeTree = region.offsetOf(c);  // inside a used block
  EXPECT_EXIT(
      {
        void *dataP;
        heapAllocateMemBlockFromHeap(heapP, 10, &dataP);
      },
      testing::ExitedWithCode(1), "does not lead to a free block");

  EXPECT_EQ(heapDestroyHeap(heapP), HEAP_SUCCESS);
  heapP->eyecatcher = 0;
  EXPECT_EXIT(heapDestroyHeap(heapP), testing::ExitedWithCode(1), "Failed to match eyecatcher on heap CB \\[wanted XSTH");
}

class HeapDump : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/heapdump.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  // The one dump file in the directory, which must be named after the writing process and heap.
  std::string dumpText(heapControlBlock_t *heapP, pid_t writer = getpid()) {
    std::ostringstream name;
    name << directory_ << "/HEAP_" << writer << "_" << static_cast<void *>(heapP) << ".dmp";
    std::ifstream file(name.str());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string directory_;
};

TEST_F(HeapDump, ListsEveryBlockAndAppends) {
  HeapRegion region(200);  // heap of 136 bytes
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  allocate(heapP, 10);  // a 28-byte used block, 108 bytes stay free
  EXPECT_EQ(heapDumpTheHeapIn(heapP, "First dump", directory_.c_str()), 0);
  std::ostringstream address;
  address << static_cast<void *>(heapP);
  const std::string expected =
      "\nFirst dump\n"
      "\n0 (0)        HEAP:\n"
      "Heap Address:        " + address.str() + "\n"
      "eyecatcher:          XSTH\n"
      "freeTree:            84\n"
      "heapSize:            136\n"
      "maxFree:             108\n"
      "endeyecatcher:       XSTH\n"
      "\n56 (56)        USED-BLOCK:\n"
      "          eyecatcher:        XSTU\n"
      "          size:              28\n"
      "        END-BLOCK:\n"
      "          eyecatcher:      XSTV\n"
      "          size:            28\n"
      "\n84 (84)        FREE-BLOCK:\n"
      "          eyecatcher:        XSTF\n"
      "          size:              108\n"
      "          left:              0\n"
      "          right:             0\n"
      "        END-BLOCK:\n"
      "          eyecatcher:      XSTG\n"
      "          size:            108\n"
      "\n192        HEAP END:\n"
      "        eyecatcher:        XSTI\n"
      "        size:              136\n";
  EXPECT_EQ(dumpText(heapP), expected);
  EXPECT_EQ(heapDumpTheHeapIn(heapP, "First dump", directory_.c_str()), 0);
  EXPECT_EQ(dumpText(heapP), expected + expected);
}

TEST_F(HeapDump, UnwritableDirectoryWritesNothing) {
  HeapRegion region(200);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  EXPECT_EQ(heapDumpTheHeapIn(region.heap(), "x", (directory_ + "/missing").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST_F(HeapDump, UnknownBlockEndsTheProcess) {
  HeapRegion region(200);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  allocate(heapP, 10);
  std::memcpy(region.bytes() + 84, "JUNK", 4);
  EXPECT_EXIT(heapDumpTheHeapIn(heapP, "Broken", directory_.c_str()), testing::ExitedWithCode(1),
              "Failed to match start eyecatcher \\[got JUNK\\]");
  // The dying child wrote the file under its own process id.
  const auto entry = std::filesystem::directory_iterator(directory_);
  ASSERT_NE(entry, std::filesystem::directory_iterator());
  const std::string fileName = entry->path().filename().string();
  const std::string text = dumpText(heapP, std::stoi(fileName.substr(5)));
  EXPECT_NE(text.find("84        ERROR:\n          eyecatcher:       JUNK ## ERROR ##\n"), std::string::npos) << text;
}

// The checker must see each kind of damage; the repair must mend what the blocks still describe.
TEST(HeapCheck, NamesTheFirstBrokenInvariant) {
  struct write {
    uint32_t offset;  // byte offset in the region
    uint32_t value;
  };
  struct {
    const char *name;
    std::vector<write> writes;
    const char *problem;
  } cases[] = {
      {"control block eyecatcher", {{0, 0}}, "control block eyecatcher"},
      {"end eyecatcher", {{48, 0}}, "end eyecatcher"},
      {"end marker", {{56 + 936, 0}}, "end marker"},
      {"must-complete record", {{40, 1234}}, "must-complete record is set (pid 1234)"},
      {"freeTotal", {{24, 1}}, "freeTotal is 1"},
      {"maxFree", {{20, 8}}, "maxFree is 8"},
      {"maxFreeOffset", {{8, 56}}, "maxFreeOffset 56"},
      {"used header", {{56, 0}}, "block at 56: header eyecatcher"},
      {"used trailer size", {{56 + 100 - 4, 96}}, "trailer size 96"},
      {"free trailer eyecatcher", {{156 + 100 - 8, 0}}, "block at 156: trailer eyecatcher"},
      {"tree link to a used block", {{156 + 8, 256}}, "free tree links to 256"},
      // The free blocks 156 (100 bytes) and 356 (the rest): 156 outranks 356 and is the root.
      {"tree missing a block", {{4, 356}}, "free tree holds 1 of the 2 free blocks"},
      {"tree order", {{156 + 12, 0}, {156 + 8, 356}}, "free tree order broken at 356"},
      {"tree rank", {{4, 356}, {156 + 12, 0}, {356 + 8, 156}}, "free tree rank broken: 156 outranks its parent 356"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRegion region(1000);  // heap of 936
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    heapControlBlock_t *heapP = region.heap();
    allocate(heapP, 84);                 // used at 56
    void *b = allocate(heapP, 84);       // used at 156, freed below
    allocate(heapP, 84);                 // used at 256; 356.. stays free
    release(heapP, b);
    for (const write &w : c.writes) std::memcpy(region.bytes() + w.offset, &w.value, 4);
    const heapCheckResult_t result = heapCheck(heapP);
    EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
  }
}

TEST(HeapRepair, RebuildsATreeLeftHalfChanged) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  std::vector<void *> blocks;
  for (unsigned size : {200u, 8u, 100u, 8u, 300u, 8u})
    blocks.push_back(allocate(heapP, size));
  for (int i : {0, 2, 4}) release(heapP, blocks[i]);
  // A process died inside a removal: the root's link already leads to one of its subtrees, the
  // other is not merged in yet, and the record names the process.
  const uint32_t root = heapP->freeTree;
  heapP->freeTree = region.word(root + 8) != 0 ? region.word(root + 8) : region.word(root + 12);
  ASSERT_NE(heapP->freeTree, 0u);
  heapP->mustCompletePid = 424242;
  ASSERT_FALSE(heapCheck(heapP));

  EXPECT_EQ(heapRepair(heapP), "");
  EXPECT_SOUND(heapP);
  EXPECT_EQ(heapCheck(heapP).freeBlocks, 4u);
  for (void *p : blocks) heapFreeMemBlock(heapP, p);
  EXPECT_SOUND(heapP);
  EXPECT_EQ(heapReturnFreeSize(heapP), heapReturnHeapSize(heapP));
}

TEST(HeapRepair, MergesNeighbouringFreeBlocksAndRecounts) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  allocate(heapP, 84);
  allocate(heapP, 84);
  // A process died after marking the second block free but before merging it with the free
  // space behind it and inserting it into the tree.
  std::memcpy(region.bytes() + 156, "XSTF", 4);
  std::memcpy(region.bytes() + 156 + 100 - 8, "XSTG", 4);
  ASSERT_FALSE(heapCheck(heapP));
  EXPECT_EQ(heapRepair(heapP), "");
  EXPECT_SOUND(heapP);
  EXPECT_EQ(heapReturnFreeSize(heapP), heapReturnHeapSize(heapP) - 100);
}

// Every state that a free or an allocation leaves when its process dies part-way repairs to the
// heap the operation would have produced or started from. Base: blocks A, B, C of 100 bytes at
// 56, 156 and 256 with A and C free (C merged with the rest), and B being freed; or a fresh heap
// whose first 100 bytes are being allocated.
TEST(HeapRepair, EveryInterruptedFreeOrAllocationIsMended) {
  struct write {
    uint32_t offset;
    uint32_t value;
  };
  const uint32_t rest = 4032 - 200;  // C with everything after it
  const write midChange{40, 4242};
  struct {
    const char *name;
    bool fresh;
    std::vector<write> writes;
  } cases[] = {
      {"B marked free, trailer not yet", false, {{156, HEAP_EYE_FREE}}},
      {"backward merge: eyecatchers zeroed", false, {midChange, {156, 0}, {148, 0}}},
      {"backward merge: size grown", false, {midChange, {156, 0}, {148, 0}, {60, 200}}},
      {"backward merge: trailer size written", false, {midChange, {156, 0}, {148, 0}, {60, 200}, {252, 200}}},
      {"forward merge: eyecatchers zeroed", false, {midChange, {156, 0}, {148, 0}, {60, 200}, {252, 200}, {248, 0}, {256, 0}}},
      {"forward merge: size grown", false, {midChange, {156, 0}, {148, 0}, {60, 200}, {252, 200}, {248, 0}, {256, 0}, {60, 200 + rest}}},
      {"split written, block not marked", true, {midChange, {156, HEAP_EYE_FREE}, {160, 3932}, {4084, 3932}}},
      {"used header written, trailer not", true, {midChange, {156, HEAP_EYE_FREE}, {160, 3932}, {4084, 3932}, {56, HEAP_EYE_USED}, {60, 100}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeapRegion region(4096);
    ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
    heapControlBlock_t *heapP = region.heap();
    if (!c.fresh) {
      void *a = allocate(heapP, 84);
      allocate(heapP, 84);
      void *cBlock = allocate(heapP, 84);
      release(heapP, a);
      release(heapP, cBlock);
    }
    for (const write &w : c.writes) std::memcpy(region.bytes() + w.offset, &w.value, 4);
    ASSERT_FALSE(heapCheck(heapP));
    EXPECT_EQ(heapRepair(heapP), "");
    const heapCheckResult_t check = heapCheck(heapP);
    EXPECT_TRUE(check) << check.problem;
    EXPECT_EQ(check.freeBlocks, 1u);
    EXPECT_EQ(check.usedBlocks, 0u);
    EXPECT_EQ(heapReturnFreeSize(heapP), heapReturnHeapSize(heapP));
  }
}

// The compiled allocation and free stopped after every instruction, as a kill may stop them: a
// forked child runs a sequence that splits, takes a whole block and frees with no merge, a
// backward, a forward and a double merge, single-stepped by this process, which repairs a copy of
// the shared heap at each stop. Every copy must repair to a sound heap.
TEST(HeapRepair, OperationsStoppedAfterAnyInstructionAreMended) {
  constexpr uint32_t LENGTH = 4096;
  void *region = mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto *heapP = static_cast<heapControlBlock_t *>(region);
  ASSERT_EQ(heapInitialiseHeap(region, LENGTH), HEAP_SUCCESS);
  void *blocks[5];
  for (void *&blockP : blocks) blockP = allocate(heapP, 84);

  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    void *dataP;
    heapFreeMemBlock(heapP, blocks[0]);  // no free neighbour
    heapFreeMemBlock(heapP, blocks[1]);  // merges backward
    heapFreeMemBlock(heapP, blocks[3]);  // merges forward
    heapFreeMemBlock(heapP, blocks[2]);  // merges both ways
    heapAllocateMemBlockFromHeap(heapP, 84, &dataP);   // splits the 400 bytes freed
    heapAllocateMemBlockFromHeap(heapP, 284, &dataP);  // takes the 300 left whole
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!WIFSTOPPED(status)) GTEST_SKIP() << "this machine does not let a test trace its child";

  std::vector<uint32_t> copy(LENGTH / 4);
  auto *copyP = reinterpret_cast<heapControlBlock_t *>(copy.data());
  long steps = 0, repaired = 0;
  std::string firstFailure;
  while (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) == 0 && waitpid(child, &status, 0) == child &&
         WIFSTOPPED(status)) {
    ++steps;
    std::memcpy(copy.data(), region, LENGTH);
    if (heapCheck(copyP)) continue;
    ++repaired;
    std::string problem = heapRepair(copyP);
    if (problem.empty()) problem = heapCheck(copyP).problem;
    if (!problem.empty() && firstFailure.empty()) firstFailure = "step " + std::to_string(steps) + ": " + problem;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(firstFailure.empty()) << firstFailure;
  EXPECT_GT(repaired, 0) << "no stop fell inside a change";
  EXPECT_SOUND(heapP);
  EXPECT_EQ(heapReturnFreeSize(heapP), heapReturnHeapSize(heapP) - 5 * 100) << "the child's sequence went otherwise";
  munmap(region, LENGTH);
}

TEST(HeapRepair, BrokenBlocksLeaveTheHeapMarkedDamaged) {
  HeapRegion region(4096);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  void *a = allocate(heapP, 84);
  allocate(heapP, 84);
  std::memset(region.bytes() + 56 + 100 - 8, 0, 4);  // a's trailer overwritten outside any change
  EXPECT_NE(heapRepair(heapP).find("block at 56: trailer"), std::string::npos);
  EXPECT_EQ(heapP->mustCompletePid, HEAP_DAMAGED_PID);
  EXPECT_EQ(heapFreeMemBlock(heapP, a), HEAP_BAD_END);
}

// A long seeded mix of allocations and frees. Each block is filled with its own pattern, which
// must be intact when it is freed; the checker runs after every step, and the free tree stays
// shallow throughout.
TEST(HeapRandom, HundredThousandStepsStaySound) {
  HeapRegion region(256 * 1024);
  ASSERT_EQ(region.initialise(), HEAP_SUCCESS);
  heapControlBlock_t *heapP = region.heap();
  std::mt19937 random(20261222);
  struct live {
    unsigned char *dataP;
    unsigned size;
    unsigned char pattern;
  };
  std::vector<live> blocks;
  uint64_t usedBytes = 0;
  auto intact = [](const live &b) {
    for (unsigned i = 0; i < b.size; ++i)
      if (b.dataP[i] != b.pattern) return false;
    return true;
  };
  for (int step = 0; step < 100000; ++step) {
    const bool doAllocate = blocks.empty() || random() % 100 < 52;
    if (doAllocate) {
      const unsigned size = random() % 4 == 0 ? random() % 4096 : random() % 256;
      void *dataP;
      const int result = heapAllocateMemBlockFromHeap(heapP, size, &dataP);
      if (result == HEAP_SUCCESS) {
        const live b{static_cast<unsigned char *>(dataP), size, static_cast<unsigned char>(step)};
        std::memset(b.dataP, b.pattern, size);
        usedBytes += heapReturnBlockSize(dataP);
        blocks.push_back(b);
      } else {
        ASSERT_EQ(result, HEAP_NO_SPACE);
        const unsigned required = std::max(24u, (size + 19) & ~3u);
        ASSERT_GT(required, heapP->maxFree) << "refused although a block was large enough";
      }
    } else {
      const size_t index = random() % blocks.size();
      const live b = blocks[index];
      ASSERT_TRUE(intact(b)) << "block overwritten, step " << step;
      usedBytes -= heapReturnBlockSize(b.dataP);
      ASSERT_EQ(heapFreeMemBlock(heapP, b.dataP), HEAP_SUCCESS);
      blocks[index] = blocks.back();
      blocks.pop_back();
    }
    const heapCheckResult_t check = heapCheck(heapP);
    ASSERT_TRUE(check) << "step " << step << ": " << check.problem;
    ASSERT_EQ(heapReturnHeapSize(heapP) - heapReturnFreeSize(heapP), usedBytes) << "step " << step;
    ASSERT_EQ(check.usedBlocks, blocks.size());
    ASSERT_LT(check.treeDepth, 4 * std::log2(check.freeBlocks + 2.0)) << "step " << step;
  }
}

}  // namespace
