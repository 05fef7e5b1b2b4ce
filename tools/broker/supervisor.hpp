// The broker's main process: starts each execution group as a process of its own (this program,
// run again with --group), restarts a group that dies with a growing back-off up to a limit, and
// on SIGTERM or SIGINT stops every group and reaps it.
#ifndef BROKER_TOOL_SUPERVISOR_HPP
#define BROKER_TOOL_SUPERVISOR_HPP

#include <string>
#include <vector>

#include "config.hpp"

namespace brokertool {

// Blocks the signals the supervisor waits for; call first, before any thread or child exists.
void blockSupervisorSignals();

// The descriptor on which a child started with a report descriptor finds it (its standard output
// stays the parent's, for whatever else the child prints, such as trace lines).
inline constexpr int kChildReportFd = 3;

// Runs a child of this program with the arguments (after argv[0]) and the supervisor's signals
// unblocked, dying with its parent; reportFd, when given, becomes the child's kChildReportFd.
// Returns its pid, or -1 with errno set.
int spawnSelf(const std::vector<std::string> &arguments, int reportFd = -1);

// Runs until stopped; returns the program's exit code. A group is started with "--group NAME"
// followed by commonArguments (the options it shares with this process, and the flow file).
int supervise(const Config &config, const std::vector<std::string> &commonArguments);

}  // namespace brokertool

#endif
