// Reaching the live timers of a broker: each execution group through its control channel, and
// the shared segments through a read-only attach for timers whose owning process did not answer.
// Cancelling goes to the owners' channels, and for shared timers of ended processes to a running
// group that has their segment attached. Showing the results is output.hpp's.
#ifndef TIMERS_TOOL_GATHER_HPP
#define TIMERS_TOOL_GATHER_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "control.hpp"
#include "plugin/timerswire.h"

namespace timerstool {

// What one execution group answered to "stats", or why it did not.
struct GroupReach {
  std::string group;
  bool running = false;
  std::string problem;
  brokertool::GroupStats stats;
};

// A shared segment as a read-only attach saw it.
struct SegmentView {
  int scope = 0;
  bool present = false;
  std::string problem;  // why it could not be read (absent is no problem)
  bool complete = true;  // the walk reached the heap's end
  unsigned long long heapBytes = 0, freeBytes = 0;
  std::vector<timerRow_t> timers;  // live timers, of every owner
};

// The lines of a reply, without their ends.
std::vector<std::string_view> splitLines(std::string_view text);

class Broker {
 public:
  explicit Broker(brokertool::Config config) : config_(std::move(config)) {}
  const brokertool::Config &config() const { return config_; }

  // Asks every group named by the filter (all when it names none) for its stats.
  std::vector<GroupReach> reachGroups(const timerFilter_t &filter);
  // The timers the filter selects: from every running group, and from the segments those of
  // processes that did not answer. Warnings (a group not running, a segment read that changed
  // under the walk) go to `warnings`.
  std::vector<timerRow_t> list(const timerFilter_t &filter, std::vector<std::string> &warnings);
  // Counts by group and scope, in the order groups and scopes come.
  struct Count {
    std::string group;
    int scope;
    unsigned long long count;
  };
  std::vector<Count> count(const timerFilter_t &filter, std::vector<std::string> &warnings);
  // Cancels what the filter selects; the number cancelled, with what could not be reached in
  // `warnings` and `incomplete` set when some selected timers may be left.
  unsigned long long cancel(const timerFilter_t &filter, std::vector<std::string> &warnings, bool &incomplete);
  // A read-only view of the scope's segment (2 Broker, 3 Platform).
  SegmentView readSegment(int scope);

 private:
  std::string topicRequest(const std::string &operation, const timerFilter_t &filter,
                           const std::vector<std::pair<std::string, std::string>> &extra = {}) const;
  // Timers of the segments whose owners are not among `answeredPids`.
  std::vector<timerRow_t> orphans(const timerFilter_t &filter, const std::vector<long> &answeredPids,
                                  std::vector<std::string> &warnings);
  brokertool::Config config_;
};

}  // namespace timerstool

#endif
