// Benchmark of the shared-memory heap against malloc: random mixes of allocations and frees of
// 32 to 4096 bytes with the heap held at several fill levels. Reports items (operations) per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "shared/heap.h"

namespace {

constexpr unsigned REGION_SIZE = 64u * 1024 * 1024;

struct heapAllocator {
  std::vector<uint64_t> region = std::vector<uint64_t>(REGION_SIZE / 8);
  heapControlBlock_t *heapP = nullptr;
  heapAllocator() {
    heapInitialiseHeap(region.data(), REGION_SIZE);
    heapP = reinterpret_cast<heapControlBlock_t *>(region.data());
  }
  void *allocate(unsigned size) {
    void *p = nullptr;
    heapAllocateMemBlockFromHeap(heapP, size, &p);
    return p;
  }
  void release(void *p) { heapFreeMemBlock(heapP, p); }
};

struct mallocAllocator {
  void *allocate(unsigned size) { return std::malloc(size); }
  void release(void *p) { std::free(p); }
};

// Fills the allocator to about `fillPercent` of the heap's region with random blocks, then times
// pairs of one free of a random live block and one allocation of a random size.
template <typename Allocator>
void randomMix(benchmark::State &state) {
  Allocator allocator;
  std::mt19937 random(42);
  std::uniform_int_distribution<unsigned> sizes(32, 4096);
  std::vector<void *> live;
  const uint64_t target = uint64_t{REGION_SIZE} * static_cast<uint64_t>(state.range(0)) / 100;
  for (uint64_t filled = 0; filled < target;) {
    const unsigned size = sizes(random);
    void *p = allocator.allocate(size);
    if (p == nullptr) break;
    live.push_back(p);
    filled += size + 16;
  }
  if (live.empty()) live.push_back(allocator.allocate(32));
  for (auto _ : state) {
    const size_t index = random() % live.size();
    allocator.release(live[index]);
    live[index] = allocator.allocate(sizes(random));
    benchmark::DoNotOptimize(live[index]);
    if (live[index] == nullptr) live[index] = allocator.allocate(32);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  for (void *p : live)
    if (p != nullptr) allocator.release(p);
}

}  // namespace

BENCHMARK(randomMix<heapAllocator>)->Name("SharedHeap/RandomMix")->Arg(10)->Arg(50)->Arg(90);
BENCHMARK(randomMix<mallocAllocator>)->Name("Malloc/RandomMix")->Arg(10)->Arg(50)->Arg(90);

BENCHMARK_MAIN();
