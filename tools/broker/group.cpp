// The execution-group process and the plug-in check, which deploys flows the same way without
// running them. Signals are blocked in every thread and taken by the main thread with sigwait.
#include "group.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "broker/host.hpp"
#include "control.hpp"
#include "flows.hpp"
#include "input.hpp"
#include "log.hpp"
#include "plugins.hpp"

namespace brokertool {

namespace {

// What the timer plug-in of this process reports, when one is loaded.
bool timerStats(GroupStats *stats) {
  std::string problem;
  return parseGroupStats(broker::controlRequest("timers stats"), stats, &problem);
}

// Says how many live timers the group's shared segments held when it came up: its own from an
// earlier run of the group, and other groups'.
void logSharedTimersFound(const GroupDef &group) {
  GroupStats stats;
  if (!timerStats(&stats)) return;
  for (const SegmentStats &segment : stats.segments)
    info("execution group " + group.name + " found " + std::to_string(segment.timers) + " live timers in the " +
         scopeName(segment.scope) + " segment");
}

void logLiveTimersAtStop(const GroupDef &group) {
  GroupStats stats;
  if (!timerStats(&stats)) return;
  const unsigned long long total = stats.live[1] + stats.live[2] + stats.live[3];
  info("execution group " + group.name + " stops holding " + std::to_string(total) + " live timers (" +
       std::to_string(stats.live[1]) + " ExecutionGroup, " + std::to_string(stats.live[2]) + " Broker, " +
       std::to_string(stats.live[3]) + " Platform)");
}

void startControl(const Config &config, const GroupDef &group) {
  try {
    makeControlFolder(config);
    broker::startControlChannel(controlSocket(config, group.name),
                                [](const std::string &text) { warning("control channel: " + text); });
  } catch (const std::exception &e) {
    warning(std::string("execution group ") + group.name + " runs without a control channel: " + e.what());
  }
}

}  // namespace

int runGroup(const Config &config, const GroupDef &group) {
  // Blocked before any thread exists, so that every thread (the plug-ins' too) inherits the mask
  // and the signals reach the sigwait below. SIGUSR1 is an input thread's call for a restart.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  broker::setBrokerNames({config.broker, group.name, config.queueManager});
  // The timer plug-in reads this when its first node is made; nothing else sets it.
  if (group.durableTimers)
    setenv("TIMER_DURABLE_TIMERS", "1", 1);
  else
    unsetenv("TIMER_DURABLE_TIMERS");
  try {
    for (const std::string &file : loadPlugins(config.pluginPath)) info("loaded plug-in " + file);
  } catch (const std::exception &e) {
    error(e.what());
    return kGroupStartFailed;
  }

  std::vector<std::unique_ptr<DeployedFlow>> flows;
  std::vector<Problem> problems;
  for (const FlowDef &def : group.flows) flows.push_back(deployFlow(def, problems));
  for (const Problem &p : problems) error(config.file + ": " + p.where + ": " + p.what);
  if (!problems.empty()) return kGroupStartFailed;
  logSharedTimersFound(group);
  startControl(config, group);

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> inputs;
  for (auto &flow : flows) {
    for (const NodeDef &node : flow->def->nodes) {
      if (node.type != kQueueInput) continue;
      inputs.emplace_back([&, flowP = flow.get(), nodeP = &node] {
        if (!runInput(config.queueManager, *nodeP, *flowP, stop) && !stop.load()) {
          failed = true;
          kill(getpid(), SIGUSR1);
        }
      });
    }
  }
  std::vector<std::string> names;
  for (const FlowDef &def : group.flows) names.push_back(def.name);
  info("execution group " + group.name + " started with flows " + joined(names));

  int signal = 0;
  sigwait(&signals, &signal);
  stop = true;
  for (std::thread &t : inputs) t.join();
  broker::stopControlChannel();
  logLiveTimersAtStop(group);
  flows.clear();  // deletes every node context; the plug-ins stop their own threads
  if (failed) {
    error("execution group " + group.name + " stopped after a failure");
    return kGroupFailed;
  }
  info("execution group " + group.name + " stopped (" + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  return kGroupStopped;
}

void probeFlows(const Config &config, std::vector<Problem> &problems) {
  broker::setLogToStderr(false);
  broker::setBrokerNames({config.broker, "(check)", config.queueManager});  // no group has this name
  try {
    loadPlugins(config.pluginPath);
  } catch (const std::exception &e) {
    problems.push_back({"/pluginPath", e.what()});
  }
  for (const GroupDef &group : config.groups) {
    for (const FlowDef &flow : group.flows) deployFlow(flow, problems);
  }
}

}  // namespace brokertool
