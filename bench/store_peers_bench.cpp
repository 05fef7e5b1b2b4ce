// Benchmark of the timer store alone (arm, index, cancel by key and free, no message trees)
// against libuv's timer heap, in one process: schedule-plus-stop pairs with 1 000 to 1 000 000
// timers live, due at random seconds within an hour on both sides. As with request timeouts,
// each pair stops the oldest live timer (its reply came) and schedules a new one. Two tiers:
// the store's alarm chain alone on records the caller holds against bare libuv (the caller
// holds the handle), and the whole store (record, instance chain, alarm chain, three key
// indexes, cancel by MsgId) against libuv keyed by a hash map from MsgId to handle.
#include <benchmark/benchmark.h>
#include <uv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"
#include "plugin/timer.h"
#include "runtime/clock.h"

namespace {

constexpr int32_t START = 1'700'000'000;
constexpr int MAX_INTERVAL = 3600;

// Ids are the counter's bytes behind a fixed prefix, so every timer has its own MsgId.
void setId(unsigned char (&id)[TIMER_ID_LENGTH], uint64_t counter) {
  std::memset(id, 0xB0, sizeof id);
  std::memcpy(id + 8, &counter, sizeof counter);
}

// One node's timers in this process's store. Arming, indexing and cancelling are what
// evaluateTimerCreate and evaluateTimerCancel do under timerChainMutex.
struct timerStore {
  deployedTimer_t deployed{};
  timerStore() { clockUseManual(START, 0); }
  ~timerStore() {
    for (timerInstance_t *p = instanceChainNext(&deployed.localInstanceAnchor); p != nullptr;) {
      timerInstance_t *next = instanceChainNext(p);
      freeTimer(p);
      p = next;
    }
    releaseInstanceAnchor(&deployed.localInstanceAnchor);
    clockUseReal();
  }
  // A new record, on the node's instance chain and armed, not yet indexed.
  timerInstance_t *arm(uint64_t id, int32_t interval) {
    timerInstance_t *p = allocateLocalTimer();
    setId(p->msgId, id);
    setId(p->correlId, id);
    p->scope = SCOPE_EXECUTION_GROUP;
    p->intervalSeconds = interval;
    p->popCount = 1;
    chainNewInstance(p, &deployed.localInstanceAnchor, &deployed);
    setTimerTimeoutAlarm(p);
    return p;
  }
  void schedule(uint64_t id, int32_t interval) { indexNewInstance(arm(id, interval)); }
  bool stop(uint64_t id) {
    unsigned char key[TIMER_ID_LENGTH];
    setId(key, id);
    int count = 0;
    searchIndexAndCancel(key, INDEX_MSGID, SCOPE_EXECUTION_GROUP, &count);
    return count == 1;
  }
};

// libuv's timers on a loop that never runs: uv_timer_start inserts into the loop's heap and
// uv_timer_stop removes from it. A stopped handle is started again for the new timer, so libuv
// pays no allocation and no lookup by key, which the store's pair includes.
struct uvTimers {
  uv_loop_t loop;
  std::vector<std::unique_ptr<uv_timer_t>> handles;
  uvTimers() { uv_loop_init(&loop); }
  ~uvTimers() {
    for (auto &h : handles) uv_close(reinterpret_cast<uv_handle_t *>(h.get()), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  uv_timer_t *add() {
    handles.push_back(std::make_unique<uv_timer_t>());
    uv_timer_init(&loop, handles.back().get());
    return handles.back().get();
  }
  static void onTimer(uv_timer_t *) {}
};

void BM_StoreScheduleStop(benchmark::State &state) {
  const auto live = static_cast<uint64_t>(state.range(0));
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> intervals(1, MAX_INTERVAL);
  timerStore store;
  for (uint64_t id = 1; id <= live; ++id) store.schedule(id, intervals(random));
  uint64_t oldest = 1;
  for (auto _ : state) {
    store.schedule(oldest + live, intervals(random));
    if (!store.stop(oldest)) state.SkipWithError("a stop did not find its timer");
    ++oldest;
  }
  if (alarmChainLength() != live) state.SkipWithError("live timers changed");
  state.SetItemsProcessed(state.iterations());
}

// The alarm chain alone, like for like with bare libuv: records already allocated and chained
// (not indexed), each pair disarms the oldest armed record and arms it again at a random second,
// and asks for the earliest due second as the alarm thread does before it waits.
void BM_StoreAlarmRearm(benchmark::State &state) {
  const auto live = static_cast<uint64_t>(state.range(0));
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> intervals(1, MAX_INTERVAL);
  timerStore store;
  std::vector<timerInstance_t *> records;
  records.reserve(live);
  for (uint64_t id = 1; id <= live; ++id) records.push_back(store.arm(id, intervals(random)));
  size_t oldest = 0;
  int64_t earliest = 0;
  for (auto _ : state) {
    setTimerTimeoutAlarmIn(records[oldest], intervals(random));
    benchmark::DoNotOptimize(earliestTimeout(&earliest));
    if (++oldest == live) oldest = 0;
  }
  if (alarmChainLength() != live) state.SkipWithError("live timers changed");
  state.SetItemsProcessed(state.iterations());
}

void BM_LibuvScheduleStop(benchmark::State &state) {
  const auto live = static_cast<uint64_t>(state.range(0));
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> intervals(1, MAX_INTERVAL);
  uvTimers timers;
  for (uint64_t i = 0; i < live; ++i)
    uv_timer_start(timers.add(), uvTimers::onTimer, uint64_t(intervals(random)) * 1000, 0);
  size_t oldest = 0;
  for (auto _ : state) {
    uv_timer_t *handleP = timers.handles[oldest].get();
    uv_timer_stop(handleP);
    uv_timer_start(handleP, uvTimers::onTimer, uint64_t(intervals(random)) * 1000, 0);
    if (++oldest == live) oldest = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// libuv as a user who cancels by MsgId needs it: a hash map from the id to the handle beside
// the heap. Stopping the oldest finds its handle by id, which then serves the new timer.
void BM_LibuvKeyedScheduleStop(benchmark::State &state) {
  const auto live = static_cast<uint64_t>(state.range(0));
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> intervals(1, MAX_INTERVAL);
  uvTimers timers;
  std::unordered_map<std::string, uv_timer_t *> byId;
  byId.reserve(live);
  auto key = [](uint64_t id) {
    unsigned char bytes[TIMER_ID_LENGTH];
    setId(bytes, id);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
  };
  for (uint64_t id = 1; id <= live; ++id) {
    uv_timer_t *handleP = timers.add();
    uv_timer_start(handleP, uvTimers::onTimer, uint64_t(intervals(random)) * 1000, 0);
    byId.emplace(key(id), handleP);
  }
  uint64_t oldest = 1;
  for (auto _ : state) {
    auto found = byId.find(key(oldest));
    uv_timer_t *handleP = found->second;
    uv_timer_stop(handleP);
    byId.erase(found);
    uv_timer_start(handleP, uvTimers::onTimer, uint64_t(intervals(random)) * 1000, 0);
    byId.emplace(key(oldest + live), handleP);
    ++oldest;
  }
  state.SetItemsProcessed(state.iterations());
}

// Store and libuv alternate at each count, so that both sides of a ratio see the same machine.
void registerPairs() {
  for (int64_t live : {1'000, 10'000, 100'000, 1'000'000}) {
    benchmark::RegisterBenchmark("StoreAlarm/Rearm", BM_StoreAlarmRearm)->Arg(live)->MinTime(1.0);
    benchmark::RegisterBenchmark("Store/ScheduleStop", BM_StoreScheduleStop)->Arg(live)->MinTime(1.0);
    benchmark::RegisterBenchmark("Libuv/ScheduleStop", BM_LibuvScheduleStop)->Arg(live)->MinTime(1.0);
    benchmark::RegisterBenchmark("LibuvKeyed/ScheduleStop", BM_LibuvKeyedScheduleStop)->Arg(live)->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  registerPairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
