// Fuzz target: the bytes are a flow file given to the broker program, read and checked as the
// program does before it starts anything (the model, names, queues, connections, cycles, restart
// settings). Every mistake must come back as a reported problem, never a crash or a hang; and a
// flow file that passes is deployed with the timer plug-in and a message is sent through each of
// its input nodes, which must not crash either.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "tools/broker/config.hpp"
#include "tools/broker/flows.hpp"

namespace {

std::string flowFile;

// Timers of Broker or Platform scope would use segments with machine-wide keys, shared with
// whatever else runs on the machine: such flows are checked but not run here.
bool usesSharedScope(const brokertool::FlowDef &flow) {
  for (const brokertool::NodeDef &node : flow.nodes) {
    const std::string *scope = node.attribute("TimerScope");
    if (scope && *scope != "ExecutionGroup") return true;
  }
  return false;
}

void runFlow(const brokertool::FlowDef &def) {
  std::vector<brokertool::Problem> problems;
  std::unique_ptr<brokertool::DeployedFlow> deployed = brokertool::deployFlow(def, problems);
  if (!problems.empty()) return;  // what only the plug-ins can tell; reported, not run
  broker::MessageDraft draft;
  draft.body = "<Order><Id>17</Id><Customer>Ann</Customer></Order>";
  draft.mqmd.msgId[0] = 1;
  for (auto &[input, targets] : deployed->inputTargets) {
    for (const brokertool::DeployedFlow::Target &target : targets)
      if (target.node) deployed->flow->deliver(*target.node, draft);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  flowFile = privateFolder("flow") + "/flow.json";
  loadPluginOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  FILE *file = std::fopen(flowFile.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  std::vector<brokertool::Problem> problems;
  const brokertool::Config config = brokertool::loadConfig(flowFile, problems);
  for (const brokertool::Problem &problem : problems)
    if (problem.what.empty()) std::abort();  // every problem says what is wrong
  if (!problems.empty()) return 0;
  for (const brokertool::GroupDef &group : config.groups)
    for (const brokertool::FlowDef &flow : group.flows)
      if (!usesSharedScope(flow)) runFlow(flow);
  broker::clearLog();
  return 0;
}
