// Pops at volume: 100 000 timers due in the same second, timed from the second's start until
// every timer event message is on the queue, against putting the same bodies with the same
// descriptor (persistent) into the same queue manager store from one connection, committed in
// units of work as large as the alarm thread's batches: the embedded queue manager's ceiling for
// that durability. The clock is the runtime's manual clock. Run with TIMER_DURABLE_TIMERS=1, each
// pop also removes its timer's journal record, in the unit of its event message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/flow_rig.h"
#include "engine/alarm.h"
#include "store/store.h"
#include "runtime/clock.h"
#include "runtime/threads.h"

namespace {

constexpr long TIMERS = 100000;
constexpr const char *RAW_QUEUE = "RAW.EVENTS";

// True once the alarm thread has taken every timer off its chain. The chain lock is what an
// evaluation takes, so asking waits for one batch at most and costs the pass no more than that.
bool alarmChainEmpty() {
  MutexGuard chains(timerChainMutex);
  int64_t due = 0;
  return !earliestTimeout(&due);
}

benchrig::FlowRig &rig() {
  static const bool manualClock = (clockUseManual(1'700'000'000, 0), true);  // before the alarm thread starts
  (void)manualClock;
  static benchrig::FlowRig r({TIMERS, "1", ""});
  return r;
}

void BM_PopsDueInOneSecond(benchmark::State &state) {
  benchrig::FlowRig &r = rig();
  for (auto _ : state) {
    {
      // Made as an input node makes them, in units of work on this thread's connection: with
      // durable timers (TIMER_DURABLE_TIMERS=1) their journal records commit with these units.
      benchrig::QueueConnection unit(r.queueManager, benchrig::TIMER_QUEUE, MQOO_OUTPUT);
      for (long id = 1; id <= TIMERS; ++id) {
        r.create(static_cast<uint64_t>(id));
        if ((id % ALARM_BATCH_SIZE == 0 || id == TIMERS) && !unit.commit()) {
          state.SkipWithError("a commit of the creates failed");
          return;
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    clockAdvance(1000);
    // Counting the queue is a connection of its own and a scan of the store, which would slow the
    // pass it measures: it is asked once the chain is empty, when only the last commit is left.
    while (!alarmChainEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (r.depth(benchrig::TIMER_QUEUE) < TIMERS) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["messages"] = static_cast<double>(r.depth(benchrig::TIMER_QUEUE));
  state.SetItemsProcessed(TIMERS);
}

// Takes one event message as the model and puts TIMERS copies of it, each with a fresh MsgId and
// the CorrelId of one of the timers (the MsgId of its creating message), as the pops had: the
// store indexes CorrelIds, and copies that all share one would cost it less than the real ones.
// Under syncpoint, with a commit after every ALARM_BATCH_SIZE of them and after the last.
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
  options.Options = MQPMO_SET_ALL_CONTEXT | MQPMO_SYNCPOINT;
  std::memset(descriptor.MsgId, 0, sizeof descriptor.MsgId);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= TIMERS; ++i) {
      benchrig::fillId(descriptor.CorrelId, static_cast<uint64_t>(i));
      if (!raw.put(descriptor, options, body) || ((i % ALARM_BATCH_SIZE == 0 || i == TIMERS) && !raw.commit())) {
        state.SkipWithError("a put or a commit failed");
        return;
      }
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
