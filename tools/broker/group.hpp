// An execution-group process: loads the plug-ins, deploys the group's flows, runs one thread per
// input node, and on SIGTERM or SIGINT stops them, deletes every node context and returns.
#ifndef BROKER_TOOL_GROUP_HPP
#define BROKER_TOOL_GROUP_HPP

#include "config.hpp"

namespace brokertool {

// Exit codes of a group process, read by the supervisor.
inline constexpr int kGroupStopped = 0;
inline constexpr int kGroupStartFailed = 3;
inline constexpr int kGroupFailed = 4;

int runGroup(const Config &config, const GroupDef &group);

// Checks, in this process, what only the plug-ins can tell about every flow of the file: loads
// them, creates each plug-in node with its attributes and terminals, and deletes them again.
void probeFlows(const Config &config, std::vector<Problem> &problems);

}  // namespace brokertool

#endif
