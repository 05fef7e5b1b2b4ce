// Listing a large store from outside while it works: the plug-in in this process holds 10 000 to
// 1 000 000 live timers of one execution group behind its control channel, the `timers` program
// lists them all to a file, and meanwhile this process keeps evaluating creates (each cancelled
// again) and times every one. Reported: the listing's wall time, and the evaluate latency (p50,
// p99, max) during the listing and, for the ratio, without one, with the listing program's own CPU
// time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "bench/flow_rig.h"
#include "broker/host.hpp"
#include "runtime/clock.h"
#include "store/store.h"

extern char **environ;

namespace {

using steadyClock = std::chrono::steady_clock;

// One flow for the whole run, on the manual clock so that nothing pops. Its control channel
// sits where the timers program looks for the group "default" of the flow file written beside it.
struct Rig : benchrig::FlowRig {
  Rig() {
    const std::string broker = broker::brokerNames().broker;
    flowFile = dataDir / "flow.json";
    std::ofstream(flowFile) << R"({"broker": ")" << broker << R"(", "queueManager": ")" << queueManager
                            << R"(", "executionGroups": [{"name": "default", "flows": []}]})";
    const std::filesystem::path folder = dataDir / (broker + ".control");
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    broker::startControlChannel((folder / "default.sock").string());
  }
  ~Rig() { broker::stopControlChannel(); }
  uint64_t nextId = 1;
  std::filesystem::path flowFile;
};

Rig &rig() {
  static const bool manualClock = (clockUseManual(1'700'000'000, 0), true);  // before the alarm thread starts
  (void)manualClock;
  static Rig r;
  return r;
}

// One evaluate that creates a timer and one that cancels it again, the first timed.
double timedCreate(Rig &r) {
  const uint64_t id = r.nextId++;
  const auto start = steadyClock::now();
  r.create(id);
  const double ms = std::chrono::duration<double, std::milli>(steadyClock::now() - start).count();
  r.cancel(id);
  return ms;
}

double percentile(std::vector<double> &values, double p) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

pid_t startListing(const Rig &r, const std::filesystem::path &output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = TIMERS_EXE, command = "list", flow = r.flowFile.string();
  char *argv[] = {program.data(), command.data(), flow.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void BM_ListWhileEvaluating(benchmark::State &state) {
  Rig &r = rig();
  const size_t live = static_cast<size_t>(state.range(0));
  while (localIndexLength(INDEX_BOTH) < live) r.create(r.nextId++);
  const std::filesystem::path output = r.dataDir / "listing.txt";
  double listSeconds = 0, listCpuSeconds = 0;
  std::vector<double> during, quiet;
  for (auto _ : state) {
    const auto quietEnd = steadyClock::now() + std::chrono::seconds(1);
    while (steadyClock::now() < quietEnd) quiet.push_back(timedCreate(r));
    const auto start = steadyClock::now();
    const pid_t pid = startListing(r, output);
    if (pid < 0) {
      state.SkipWithError("cannot start the timers program");
      return;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) during.push_back(timedCreate(r));
    listCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    listSeconds = std::chrono::duration<double>(steadyClock::now() - start).count();
    state.SetIterationTime(listSeconds);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the timers program failed");
  }
  std::ifstream listed(output);
  const size_t lines = static_cast<size_t>(std::count(std::istreambuf_iterator<char>(listed), {}, '\n'));
  // The timer of the create being timed may be listed too.
  if (lines != live && lines != live + 1) state.SkipWithError(("the listing holds " + std::to_string(lines) + " lines, not one per live timer").c_str());
  state.counters["live"] = static_cast<double>(live);
  state.counters["list_s"] = listSeconds;
  state.counters["list_cpu_s"] = listCpuSeconds;  // the timers program's own
  state.counters["evaluates"] = static_cast<double>(during.size());
  state.counters["p50_ms"] = percentile(during, 0.50);
  state.counters["p99_ms"] = percentile(during, 0.99);
  state.counters["max_ms"] = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  state.counters["quiet_p99_ms"] = percentile(quiet, 0.99);
}

// The live timers only grow, so the counts run in ascending order.
BENCHMARK(BM_ListWhileEvaluating)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
