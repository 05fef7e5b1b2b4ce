// Deployed flows: a flow file's flow built on the broker library, its plug-in nodes created through
// their classes and set up with their attributes, its output nodes as capture nodes, and where
// each input node sends its messages. Moving messages from and to queues is input.cpp's.
#ifndef BROKER_TOOL_FLOWS_HPP
#define BROKER_TOOL_FLOWS_HPP

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/host.hpp"
#include "config.hpp"

namespace brokertool {

struct DeployedFlow {
  // Where a message from an input node goes: a plug-in node, or straight to an output node.
  struct Target {
    broker::Node *node = nullptr;
    const NodeDef *output = nullptr;
  };
  struct Output {
    const NodeDef *def;
    broker::Capture *capture;
  };

  const FlowDef *def = nullptr;
  std::unique_ptr<broker::Flow> flow;  // deleting it deletes every node context
  std::map<std::string, broker::Node *> nodes;
  std::vector<Output> outputs;
  std::map<std::string, std::vector<Target>> inputTargets;  // by input node name
  std::mutex mutex;  // one message at a time through the flow, so outputs are collected per message
};

// "a, b, c" ("none" for no items), for lists of names in messages.
std::string joined(const std::vector<std::string> &items);
// A broker exception as one line of text: its trace text, function, message and inserts.
std::string describe(const broker::Report &report);

// Builds the flow. Every mistake that only the plug-ins can tell (unknown node type, an attribute
// the node rejects, a terminal it lacks) is appended to problems; the flow file's own checks have
// already been made and are not repeated.
std::unique_ptr<DeployedFlow> deployFlow(const FlowDef &def, std::vector<Problem> &problems);

}  // namespace brokertool

#endif
