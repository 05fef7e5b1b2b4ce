// Broker scope through evaluate: create-plus-cancel pairs with 1 000, 100 000 and 1 000 000 other
// timers live in this run's own Broker segment, whose global indexes are hash tables; and the
// segment bytes each live timer takes (the heap's free total, index tables included).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>

#include "bench/flow_rig.h"
#include "store/store.h"
#include "runtime/clock.h"
#include "shared/heap.h"
#include "shared/shmem.h"

namespace {

// A segment of 1 GiB holds the largest case with room to spare.
constexpr const char *SEGMENT_KSIZE = "1048576";

struct Rig : benchrig::FlowRig {
  Rig() : benchrig::FlowRig({100000, "3600", "Broker"}) {}
  uint64_t nextId = 1;
  uint64_t live = 0;
};

Rig &rig() {
  static const bool prepared = (clockUseManual(1'700'000'000, 0), setenv("TIMER_SHARED_MEMORY_KSIZE", SEGMENT_KSIZE, 1), true);
  (void)prepared;
  static Rig r;
  return r;
}

void BM_BrokerCreateCancelPair(benchmark::State &state) {
  static std::map<int64_t, double> bytesPerTimer;
  Rig &r = rig();
  const auto live = static_cast<uint64_t>(state.range(0));
  if (r.live < live) {
    const unsigned freeBefore = heapReturnFreeSize(heapP_Broker);
    const uint64_t added = live - r.live;
    for (; r.live < live; ++r.live) r.create(r.nextId++);
    bytesPerTimer[state.range(0)] = static_cast<double>(freeBefore - heapReturnFreeSize(heapP_Broker)) / static_cast<double>(added);
  }
  for (auto _ : state) {
    const uint64_t id = r.nextId++;
    r.create(id);
    r.cancel(id);
  }
  state.counters["segmentBytesPerTimer"] = bytesPerTimer[state.range(0)];
  state.counters["live"] = static_cast<double>(live);
}

BENCHMARK(BM_BrokerCreateCancelPair)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
