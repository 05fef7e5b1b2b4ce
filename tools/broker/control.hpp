// Where each execution group's control channel lives (a Unix socket in a private folder of the
// queue manager's data directory) and the client side of a request to it. Serving the channel is
// the broker library's (broker/host.hpp); what a topic's requests mean is its handler's.
#ifndef BROKER_TOOL_CONTROL_HPP
#define BROKER_TOOL_CONTROL_HPP

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"

namespace brokertool {

// "<data directory>/<broker>.control", the broker name with every byte other than A-Z a-z 0-9
// . _ - (and a leading dot) written as %XX.
std::string controlFolder(const Config &config);
// "<control folder>/<group>.sock".
std::string controlSocket(const Config &config, const std::string &group);
// Makes the folder (mode 0700, also when it existed with another mode); throws
// std::runtime_error when that fails or the folder belongs to another user.
void makeControlFolder(const Config &config);

struct ControlAnswer {
  bool reached = false;  // a channel answered (the reply may still be an error line)
  std::string reply;     // the whole reply
  std::string problem;   // why it was not reached
};
// Sends one request line and reads the reply to its end, waiting at most timeoutSeconds for
// each read or write. With onLine, each line of the reply (without its end) goes there as it
// arrives and `reply` stays empty.
ControlAnswer askControl(const std::string &socketPath, const std::string &request, int timeoutSeconds = 30,
                         const std::function<void(std::string_view)> &onLine = {});

// What a group's timer plug-in reports to "timers stats": its counters since it started, its
// live timers by scope (index 1..3), and each shared segment it has attached.
struct SegmentStats {
  int scope = 0;
  unsigned long long heapBytes = 0, freeBytes = 0, timers = 0;
};
struct GroupStats {
  std::string group;
  long pid = 0;
  std::vector<std::pair<std::string, unsigned long long>> counters;  // in the order reported
  unsigned long long live[4] = {};
  std::vector<SegmentStats> segments;
};
// False with the reason when the reply is an error or not a stats reply.
bool parseGroupStats(const std::string &reply, GroupStats *stats, std::string *problem);

// The scope names of the flow files and listings, by scope code 1..3.
const char *scopeName(int scope);

}  // namespace brokertool

#endif
