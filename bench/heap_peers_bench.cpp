// Benchmark of the shared-memory heap against Boost.Interprocess's default allocator in a managed
// shared-memory segment and against malloc, all in one process: random 32..4096-byte mixes at
// several fill levels of one region size, and the scaling with the number of live blocks.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/threads.h"
#include "shared/heap.h"

namespace {

namespace bip = boost::interprocess;

// Anonymous shared mapping, released with the object.
struct sharedMapping {
  void *baseP;
  size_t length;
  explicit sharedMapping(size_t bytes) : length(bytes) {
    baseP = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (baseP == MAP_FAILED) throw std::runtime_error("mmap failed");
  }
  ~sharedMapping() { munmap(baseP, length); }
  sharedMapping(const sharedMapping &) = delete;
  sharedMapping &operator=(const sharedMapping &) = delete;
};

// The heap as the segments use it: in shared memory, each call under a robust process-shared
// lock (Boost's segment manager likewise takes its process-shared mutex around each call).
struct sharedHeapAllocator {
  static constexpr const char *name = "SharedHeap";
  sharedMapping lockStorage{4096};
  sharedMapping region;
  heapControlBlock_t *heapP;
  processLock_t lock = nullptr;
  explicit sharedHeapAllocator(size_t bytes) : region(bytes) {
    if (heapInitialiseHeap(region.baseP, static_cast<unsigned>(bytes)) != HEAP_SUCCESS ||
        processCreateLock(0, lockStorage.baseP, &lock) != 0)
      throw std::runtime_error("heap set-up failed");
    heapP = static_cast<heapControlBlock_t *>(region.baseP);
  }
  ~sharedHeapAllocator() { processDestroyLock(lock); }
  void *allocate(unsigned size) {
    void *p = nullptr;
    processLockLock(lock);
    heapAllocateMemBlockFromHeap(heapP, size, &p);
    processLockUnlock(lock);
    return p;
  }
  void release(void *p) {
    processLockLock(lock);
    heapFreeMemBlock(heapP, p);
    processLockUnlock(lock);
  }
};

// Boost.Interprocess's default managed segment: rbtree_best_fit under its process-shared mutex.
struct interprocessAllocator {
  static constexpr const char *name = "Interprocess";
  std::string segmentName = "timer_bench_" + std::to_string(getpid());
  bip::managed_shared_memory segment;
  explicit interprocessAllocator(size_t bytes) {
    bip::shared_memory_object::remove(segmentName.c_str());
    segment = bip::managed_shared_memory(bip::create_only, segmentName.c_str(), bytes);
  }
  ~interprocessAllocator() {
    segment = bip::managed_shared_memory();
    bip::shared_memory_object::remove(segmentName.c_str());
  }
  void *allocate(unsigned size) { return segment.allocate(size, std::nothrow); }
  void release(void *p) { segment.deallocate(p); }
};

struct mallocAllocator {
  static constexpr const char *name = "Malloc";
  explicit mallocAllocator(size_t) {}
  void *allocate(unsigned size) { return std::malloc(size); }
  void release(void *p) { std::free(p); }
};

constexpr unsigned MIN_SIZE = 32, MAX_SIZE = 4096;
constexpr size_t MEAN_BLOCK = (MIN_SIZE + MAX_SIZE) / 2 + 16;
// Untimed churn before the timed pairs, so every allocator is measured in a settled state.
constexpr int WARMUP_PAIRS = 200000;
constexpr int TIMED_PAIRS = 200000;
// Region of the fill-level cases.
constexpr size_t REGION = 64u << 20;

// Shape of the shared heap's free tree, shown next to its speed: depth, and the longest run of
// free blocks of one size (the tree orders such a run by offset and keeps it balanced).
struct treeShape {
  long nodes = 0;
  int maxDepth = 0;
  double depthSum = 0;
  std::map<uint32_t, int> blocksPerSize;
  void walk(const heapControlBlock_t *heapP, uint32_t offset, int depth) {
    while (offset != 0) {
      const auto *nodeP = reinterpret_cast<const heapFreeBlock_t *>(reinterpret_cast<const char *>(heapP) + offset);
      ++nodes;
      depthSum += depth;
      maxDepth = std::max(maxDepth, depth);
      ++blocksPerSize[nodeP->size];
      walk(heapP, nodeP->right, depth + 1);
      offset = nodeP->left;
      ++depth;
    }
  }
};

template <typename Allocator>
void reportShape(benchmark::State &, const Allocator &) {}
template <>
void reportShape(benchmark::State &state, const sharedHeapAllocator &allocator) {
  treeShape shape;
  shape.walk(allocator.heapP, allocator.heapP->freeTree, 1);
  const auto longest = std::max_element(shape.blocksPerSize.begin(), shape.blocksPerSize.end(),
                                        [](const auto &a, const auto &b) { return a.second < b.second; });
  state.counters["freeBlocks"] = static_cast<double>(shape.nodes);
  state.counters["treeMaxDepth"] = shape.maxDepth;
  state.counters["treeMeanDepth"] = shape.nodes == 0 ? 0 : shape.depthSum / static_cast<double>(shape.nodes);
  state.counters["sameSizeRun"] = longest == shape.blocksPerSize.end() ? 0 : longest->second;
  state.counters["sameSizeRunSize"] = longest == shape.blocksPerSize.end() ? 0 : longest->first;
}

// Holds `liveBlocks` random blocks (or fills to `fillPercent` of the region when liveBlocks is
// 0), then times pairs of one free of a random live block and one allocation of a random size.
template <typename Allocator>
void randomMix(benchmark::State &state, size_t regionSize, int fillPercent, size_t liveBlocks) {
  Allocator allocator(regionSize);
  std::mt19937 random(42);
  std::uniform_int_distribution<unsigned> sizes(MIN_SIZE, MAX_SIZE);
  std::vector<void *> live;
  const uint64_t target = uint64_t{regionSize} * static_cast<uint64_t>(fillPercent) / 100;
  for (uint64_t filled = 0; liveBlocks != 0 ? live.size() < liveBlocks : filled < target;) {
    const unsigned size = sizes(random);
    void *p = allocator.allocate(size);
    if (p == nullptr) break;
    live.push_back(p);
    filled += size + 16;
  }
  if (live.empty()) live.push_back(allocator.allocate(MIN_SIZE));
  auto pair = [&] {
    const size_t index = random() % live.size();
    allocator.release(live[index]);
    live[index] = allocator.allocate(sizes(random));
    if (live[index] == nullptr) live[index] = allocator.allocate(MIN_SIZE);
    benchmark::DoNotOptimize(live[index]);
  };
  for (int i = 0; i < WARMUP_PAIRS; ++i) pair();
  for (auto _ : state) pair();
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["liveBlocks"] = static_cast<double>(live.size());
  reportShape(state, allocator);
  for (void *p : live)
    if (p != nullptr) allocator.release(p);
}

// Registers one case for the three allocators side by side, so that they run back to back.
template <typename Case>
void registerCase(const std::string &caseName, Case run) {
  auto add = [&]<typename Allocator>(Allocator *) {
    benchmark::RegisterBenchmark((std::string(Allocator::name) + "/" + caseName).c_str(),
                                 [run](benchmark::State &s) { run(s, static_cast<Allocator *>(nullptr)); })
        ->Iterations(TIMED_PAIRS)
        ->Unit(benchmark::kNanosecond);
  };
  add(static_cast<sharedHeapAllocator *>(nullptr));
  add(static_cast<interprocessAllocator *>(nullptr));
  add(static_cast<mallocAllocator *>(nullptr));
}

void registerCases() {
  for (int fill : {10, 50, 90})
    registerCase("RandomMix/fill:" + std::to_string(fill), [fill]<typename A>(benchmark::State &s, A *) {
      randomMix<A>(s, REGION, fill, 0);
    });
  // Scaling with the number of live blocks, the region twice their mean footprint (about half full).
  for (size_t blocks = 1024; blocks <= 262144; blocks *= 4)
    registerCase("Scaling/blocks:" + std::to_string(blocks), [blocks]<typename A>(benchmark::State &s, A *) {
      randomMix<A>(s, blocks * MEAN_BLOCK * 2 + (1u << 20), 0, blocks);
    });
}

}  // namespace

int main(int argc, char **argv) {
  registerCases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
