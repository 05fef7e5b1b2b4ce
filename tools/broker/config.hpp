// The broker program's flow file: its model (broker, queue manager, queues, execution groups,
// flows, nodes, connections) and the checks that need no plug-in. Plug-in node classes are checked
// by probe.cpp, in a process of their own.
#ifndef BROKER_TOOL_CONFIG_HPP
#define BROKER_TOOL_CONFIG_HPP

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brokertool {

// Built-in node types: they move messages between queues and flows.
inline constexpr const char *kQueueInput = "QueueInput";
inline constexpr const char *kQueueOutput = "QueueOutput";

// A queue the broker defines at start. Attributes the file gives are also set on a queue that
// exists already; the others keep their values (or the queue manager's defaults for a new queue).
struct QueueDef {
  std::string name;
  std::optional<long> maxDepth;          // messages
  std::optional<long> maxMessageLength;  // bytes
};

struct NodeDef {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, std::string>> attributes;  // in file order, values as text
  std::string pointer;                                          // JSON pointer of the node
  bool builtIn() const { return type == kQueueInput || type == kQueueOutput; }
  const std::string *attribute(const std::string &key) const;
};

struct ConnectionDef {
  std::string from, terminal = "out", to, input = "in";
  std::string pointer;
};

struct FlowDef {
  std::string name;
  std::vector<NodeDef> nodes;
  std::vector<ConnectionDef> connections;
  std::string pointer;
  const NodeDef *node(const std::string &name) const;
};

struct GroupDef {
  std::string name;
  bool durableTimers = false;  // the group's timers are journaled and restored when it starts

  std::vector<FlowDef> flows;
  std::string pointer;
};

struct RestartPolicy {
  int limit = 5;              // consecutive failed starts before a group is given up
  int initialDelayMs = 500;   // first back-off, doubled at each further failure
  int maxDelayMs = 10000;
  int stableAfterMs = 30000;  // a group that ran this long starts counting failures afresh
};

struct Config {
  std::string file;        // the flow file as given
  std::string broker;
  std::string queueManager;
  std::string logFile;     // resolved against the flow file's folder; "" when not given
  std::vector<std::string> pluginPath;  // resolved against the flow file's folder
  std::vector<QueueDef> queues;
  std::vector<GroupDef> groups;
  RestartPolicy restart;
  int metricsPort = 0;     // the loopback port /metrics is served on; 0: not served
  const GroupDef *group(const std::string &name) const;
  bool definesQueue(const std::string &name) const;
};

// One mistake in a flow file: where (a JSON pointer, with the node name when there is one) and what.
// A warning is a value that is most likely a typo but has a meaning; --strict makes it a mistake.
struct Problem {
  std::string where;
  std::string what;
  bool warning = false;
};

// Reads and checks a flow file. Every mistake found is appended to problems; the model holds what
// could be read, so that later checks can go on.
Config loadConfig(const std::string &path, std::vector<Problem> &problems);

// Where a problem about a node (or one of its attributes) is: its pointer and its name.
std::string nodePlace(const NodeDef &node, const std::string &suffix = {});
std::string attributePlace(const NodeDef &node, const std::string &attribute);

}  // namespace brokertool

#endif
