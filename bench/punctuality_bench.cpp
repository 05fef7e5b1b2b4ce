// Punctuality at scale on the real clock: 1 000 000 live timers, 200 000 of them due over 20
// seconds (10 000 a second). For every timer event message, its put time minus its due second
// (whole seconds, the resolution of the put time); messages missing or duplicated; and the
// latency of evaluate calls (a create-plus-cancel pair every millisecond) during the burst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/flow_rig.h"
#include "runtime/clock.h"

namespace {

constexpr uint64_t BACKGROUND = 800000;  // due in an hour, never in the run
constexpr int DUE_SECONDS = 20;
constexpr uint64_t PER_SECOND = 10000;
constexpr uint64_t DUE = DUE_SECONDS * PER_SECOND;
constexpr int LEAD_SECONDS = 10;        // from the end of the creating to the first due second
constexpr int DRAIN_LIMIT_SECONDS = 600;  // how long the run waits for the last message

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// Seconds since the epoch of a put date "YYYYMMDD" and time "HHMMSShh" (Greenwich).
int64_t putSecond(const MQMD &descriptor) {
  const std::string date(descriptor.PutDate, 8), time(descriptor.PutTime, 8);
  std::tm fields{};
  fields.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  fields.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  fields.tm_mday = std::stoi(date.substr(6, 2));
  fields.tm_hour = std::stoi(time.substr(0, 2));
  fields.tm_min = std::stoi(time.substr(2, 2));
  fields.tm_sec = std::stoi(time.substr(4, 2));
  return timegm(&fields);
}

void BM_Punctuality(benchmark::State &state) {
  for (auto _ : state) {
    benchrig::FlowRig r({2 * static_cast<long>(DUE), "3600", ""});
    for (uint64_t id = 1; id <= BACKGROUND; ++id) r.create(id);

    // The due timers: ids from BACKGROUND+1, PER_SECOND for each due second in turn. The interval
    // is set anew whenever the clock's second changes, so each lands on its planned second.
    const int64_t firstDue = clockSeconds() + LEAD_SECONDS;
    std::vector<int64_t> dueOf(DUE);
    int64_t interval = -1;
    for (uint64_t i = 0; i < DUE; ++i) {
      const int64_t due = firstDue + static_cast<int64_t>(i / PER_SECOND);
      if (due - clockSeconds() != interval) {
        interval = due - clockSeconds();
        r.creator->setAttribute("IntervalSeconds", std::to_string(interval));
      }
      r.create(BACKGROUND + 1 + i);
      dueOf[i] = due;
    }
    r.creator->setAttribute("IntervalSeconds", "3600");
    const int64_t ready = clockSeconds();
    if (ready >= firstDue) {
      state.SkipWithError("creating the timers took longer than the lead time");
      return;
    }

    // Evaluate calls during the burst, until the last message is on the queue.
    std::vector<double> latencyUs;
    uint64_t pairId = BACKGROUND + DUE + 1;
    while (clockSeconds() < firstDue) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t giveUp = firstDue + DUE_SECONDS + DRAIN_LIMIT_SECONDS;
    while (r.depth(benchrig::TIMER_QUEUE) < static_cast<long>(DUE) && clockSeconds() < giveUp) {
      for (int i = 0; i < 100; ++i) {
        auto start = std::chrono::steady_clock::now();
        r.create(pairId);
        auto middle = std::chrono::steady_clock::now();
        r.cancel(pairId++);
        auto end = std::chrono::steady_clock::now();
        latencyUs.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        latencyUs.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }

    std::vector<int> seen(DUE, 0);
    std::vector<double> lateness;
    long unexpected = 0;
    {
      // Taken in units of work of 1 000 messages, so that reading does not wait for a disk
      // flush per message.
      benchrig::QueueConnection events(r.queueManager, benchrig::TIMER_QUEUE, MQOO_INPUT_SHARED);
      MQMD descriptor;
      std::string body;
      for (long taken = 1; events.get(descriptor, body, MQGMO_SYNCPOINT); ++taken) {
        if (taken % 1000 == 0) events.commit();
        const uint64_t id = benchrig::counterOf(descriptor.CorrelId);
        if (id <= BACKGROUND || id > BACKGROUND + DUE) {
          ++unexpected;
          continue;
        }
        const uint64_t index = id - BACKGROUND - 1;
        if (seen[index]++ == 0) lateness.push_back(static_cast<double>(putSecond(descriptor) - dueOf[index]));
      }
      events.commit();
    }
    long missing = 0, duplicated = unexpected;
    for (int count : seen) {
      if (count == 0) ++missing;
      if (count > 1) duplicated += count - 1;
    }
    state.counters["latenessP50"] = percentile(lateness, 0.50);
    state.counters["latenessP99"] = percentile(lateness, 0.99);
    state.counters["latenessMax"] = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["duplicated"] = static_cast<double>(duplicated);
    state.counters["evaluateP50us"] = percentile(latencyUs, 0.50);
    state.counters["evaluateP99us"] = percentile(latencyUs, 0.99);
    state.counters["evaluateMaxUs"] = latencyUs.empty() ? 0 : *std::max_element(latencyUs.begin(), latencyUs.end());
    state.counters["evaluateCalls"] = static_cast<double>(latencyUs.size());
  }
}

BENCHMARK(BM_Punctuality)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
