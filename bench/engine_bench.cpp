// Cost of one create-plus-cancel pair, and of a create alone, through the node function table's
// evaluate, with 1 000 to 1 000 000 other timers live in the process: a TimerCreate node makes a
// timer from a request, and a TimerCancel node (CorrelId=OldMsgId) cancels it with the reply.
// Each message is built from its descriptor and XML body first, as the input node builds it.
// Measured beside: building the two alone, the pair on two messages built once, and the heap
// bytes that each added live timer costs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <map>

#include "bench/flow_rig.h"
#include "store/store.h"
#include "runtime/clock.h"

namespace {

// One flow for the whole run; the live timers grow as the arguments grow. Timers are due in an
// hour on the manual clock, so nothing pops while the benchmark runs.
struct Rig : benchrig::FlowRig {
  uint64_t nextId = 1;
};

Rig &rig() {
  static const bool manualClock = (clockUseManual(1'700'000'000, 0), true);  // before the alarm thread starts
  (void)manualClock;
  static Rig r;
  return r;
}

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Creates timers until `live` are indexed and reports the heap bytes that each timer added on
// the way to that count cost (measured once, when the count is first reached).
void growTo(Rig &r, benchmark::State &state, size_t live) {
  static std::map<size_t, double> bytesPerTimer;
  const size_t before = localIndexLength(INDEX_BOTH), bytesBefore = heapInUse();
  while (localIndexLength(INDEX_BOTH) < live) r.create(r.nextId++);
  const size_t added = localIndexLength(INDEX_BOTH) - before;
  if (added != 0) bytesPerTimer[live] = static_cast<double>(heapInUse() - bytesBefore) / static_cast<double>(added);
  if (bytesPerTimer.count(live) != 0) state.counters["bytesPerTimer"] = bytesPerTimer[live];
  state.counters["live"] = static_cast<double>(live);
}

// Create-plus-cancel pairs made by the rig's `create` and `cancel` deliveries.
template <void (benchrig::FlowRig::*Create)(uint64_t), void (benchrig::FlowRig::*Cancel)(uint64_t)>
void pairs(benchmark::State &state) {
  Rig &r = rig();
  const size_t live = static_cast<size_t>(state.range(0));
  growTo(r, state, live);
  for (auto _ : state) {
    uint64_t id = r.nextId++;
    (r.*Create)(id);
    (r.*Cancel)(id);
  }
  if (localIndexLength(INDEX_BOTH) != live) state.SkipWithError("a pair left a timer behind or took one too many");
}

void BM_CreateCancelPair(benchmark::State &state) { pairs<&benchrig::FlowRig::create, &benchrig::FlowRig::cancel>(state); }

// The same pair on a request and a reply built once: what the nodes and the delivery cost.
void BM_CreateCancelPairOnBuiltMessages(benchmark::State &state) {
  pairs<&benchrig::FlowRig::createOnBuilt, &benchrig::FlowRig::cancelOnBuilt>(state);
}

// Creates alone; every 1 000 creates the new timers are cancelled outside the timing, so the
// number of live timers stays within 1 000 of the argument.
void BM_CreateOnly(benchmark::State &state) {
  constexpr int BATCH = 1000;
  Rig &r = rig();
  const size_t live = static_cast<size_t>(state.range(0));
  growTo(r, state, live);
  const uint64_t first = r.nextId;
  for (auto _ : state) {
    r.create(r.nextId++);
    if ((r.nextId - first) % BATCH == 0) {
      state.PauseTiming();
      for (uint64_t id = r.nextId - BATCH; id < r.nextId; ++id) r.cancel(id);
      state.ResumeTiming();
    }
  }
  for (uint64_t id = r.nextId - (r.nextId - first) % BATCH; id < r.nextId; ++id) r.cancel(id);
  if (localIndexLength(INDEX_BOTH) != live) state.SkipWithError("the cancels did not bring the live timers back");
}

// Building a request and a reply as create and cancel do, without delivering them.
void BM_BuildRequestAndReply(benchmark::State &state) {
  Rig &r = rig();
  uint64_t id = 0;
  for (auto _ : state) {
    benchrig::fillId(r.request.mqmd.msgId, ++id);
    broker::Message request = broker::Message::build(r.request);
    benchrig::fillId(r.reply.mqmd.correlId, id);
    broker::Message reply = broker::Message::build(r.reply);
    benchmark::DoNotOptimize(request.root());
    benchmark::DoNotOptimize(reply.root());
  }
}

BENCHMARK(BM_BuildRequestAndReply)->MinTime(2.0);
// The live timers only grow, so each count runs every case before the next count.
BENCHMARK(BM_CreateCancelPair)->Arg(1'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPairOnBuiltMessages)->Arg(1'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(1'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(10'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPairOnBuiltMessages)->Arg(10'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(10'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(100'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPairOnBuiltMessages)->Arg(100'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(100'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(1'000'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPairOnBuiltMessages)->Arg(1'000'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(1'000'000)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
