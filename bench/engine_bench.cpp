// Cost of one create-plus-cancel pair, and of a create alone, through the node function table's
// evaluate, with 1 000 to 1 000 000 other timers live in the process: a TimerCreate node makes a
// timer from a request, and a TimerCancel node (CorrelId=OldMsgId) cancels it with the reply.
// The heap bytes that each added live timer costs are reported beside them.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "broker/host.hpp"
#include "engine/instances.h"
#include "plugin/timer.h"
#include "runtime/clock.h"

namespace {

// Sets the 24 bytes of the MQMD field to the counter's bytes.
void setId(broker::Message &message, const CciChar *field, uint64_t counter) {
  int rc = 0;
  CciElement *mqmd = cniSearchFirstChild(&rc, message.root(), CCI_COMPARE_MODE_NAME, 0, u"MQMD");
  CciElement *element = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME, 0, field);
  CciByte bytes[24] = {0xB0};
  std::memcpy(bytes + 8, &counter, sizeof counter);
  CciByteArray value{bytes, sizeof bytes};
  cniSetElementByteArrayValue(&rc, element, &value);
}

// One flow for the whole run; the background timers grow as the arguments grow.
struct Rig {
  Rig() {
    dataDir = std::filesystem::temp_directory_path() / ("engine_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dataDir);
    setenv("QMGR_DATA_DIR", dataDir.c_str(), 1);
    clockUseManual(1'700'000'000, 0);  // nothing pops while the benchmark runs
    broker::setLogToStderr(false);
    bipGetMessageflowNodeFactory();
    flow = std::make_unique<broker::Flow>("bench");
    creator = &flow->create("TimerCreateNode");
    canceller = &flow->create("TimerCancelNode");
    created = &flow->capture("created");
    cancelled = &flow->capture("cancelled");
    flow->connect(*creator, "out", *created);
    flow->connect(*canceller, "out", *cancelled);
    broker::MessageSpec spec;
    spec.body = "<Request><Id>1</Id></Request>";
    request = broker::Message::build(spec);
    reply = broker::Message::build(spec);
  }

  ~Rig() {
    flow.reset();
    std::filesystem::remove_all(dataDir);
  }

  void create(uint64_t counter) {
    setId(request, u"MsgId", counter);
    flow->deliver(*creator, request);
    created->clear();
  }

  void cancel(uint64_t counter) {
    setId(reply, u"CorrelId", counter);
    flow->deliver(*canceller, reply);
    cancelled->clear();
  }

  std::filesystem::path dataDir;
  std::unique_ptr<broker::Flow> flow;
  broker::Node *creator = nullptr, *canceller = nullptr;
  broker::Capture *created = nullptr, *cancelled = nullptr;
  broker::Message request, reply;
  uint64_t nextId = 1;
};

Rig &rig() {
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

void BM_CreateCancelPair(benchmark::State &state) {
  Rig &r = rig();
  const size_t live = static_cast<size_t>(state.range(0));
  growTo(r, state, live);
  for (auto _ : state) {
    uint64_t id = r.nextId++;
    r.create(id);
    r.cancel(id);
  }
  if (localIndexLength(INDEX_BOTH) != live) state.SkipWithError("a pair left a timer behind or took one too many");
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

// The live timers only grow, so each count runs both cases before the next count.
BENCHMARK(BM_CreateCancelPair)->Arg(1'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(1'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(10'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(10'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(100'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(100'000)->MinTime(2.0);
BENCHMARK(BM_CreateCancelPair)->Arg(1'000'000)->MinTime(2.0);
BENCHMARK(BM_CreateOnly)->Arg(1'000'000)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
