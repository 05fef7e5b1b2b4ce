// Pops at volume: 100 000 timers due in the same second, timed from the second's start until
// every timer event message is on the queue, against putting the same bodies with the same
// descriptor (persistent, no unit of work) into the same queue manager store from one
// connection, the embedded queue manager's ceiling. The clock is the runtime's manual clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/flow_rig.h"
#include "runtime/clock.h"

namespace {

constexpr long TIMERS = 100000;
constexpr const char *RAW_QUEUE = "RAW.EVENTS";

benchrig::FlowRig &rig() {
  static const bool manualClock = (clockUseManual(1'700'000'000, 0), true);  // before the alarm thread starts
  (void)manualClock;
  static benchrig::FlowRig r({TIMERS, "1", ""});
  return r;
}

void BM_PopsDueInOneSecond(benchmark::State &state) {
  benchrig::FlowRig &r = rig();
  for (auto _ : state) {
    for (long id = 1; id <= TIMERS; ++id) r.create(static_cast<uint64_t>(id));
    const auto start = std::chrono::steady_clock::now();
    clockAdvance(1000);
    // Counting the queue is a query over the store; asked every 20 ms it stays out of the way.
    while (r.depth(benchrig::TIMER_QUEUE) < TIMERS) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["messages"] = static_cast<double>(r.depth(benchrig::TIMER_QUEUE));
  state.SetItemsProcessed(TIMERS);
}

// Takes one event message as the model and puts TIMERS copies of it, each with a fresh MsgId.
void BM_RawPutSameBodies(benchmark::State &state) {
  benchrig::FlowRig &r = rig();
  MQMD descriptor;
  std::string body;
  {
    benchrig::QueueConnection events(r.queueManager, benchrig::TIMER_QUEUE, MQOO_INPUT_SHARED);
    if (!events.get(descriptor, body)) {
      state.SkipWithError("no timer event message to copy");
      return;
    }
  }
  r.defineQueue(RAW_QUEUE, TIMERS);
  benchrig::QueueConnection raw(r.queueManager, RAW_QUEUE, MQOO_OUTPUT | MQOO_SET_ALL_CONTEXT);
  MQPMO options = MQPMO_DEFAULT;
  options.Options = MQPMO_SET_ALL_CONTEXT;
  std::memset(descriptor.MsgId, 0, sizeof descriptor.MsgId);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < TIMERS; ++i)
      if (!raw.put(descriptor, options, body)) {
        state.SkipWithError("a put failed");
        return;
      }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["bodyBytes"] = static_cast<double>(body.size());
  state.SetItemsProcessed(TIMERS);
}

BENCHMARK(BM_PopsDueInOneSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPutSameBodies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
