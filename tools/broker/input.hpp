// The input node's loop: gets each message from its queue under syncpoint, runs it through the
// flow, puts what reached the output nodes under the same syncpoint, and commits, or backs out
// when the flow failed. A message backed out too often is moved aside or logged and removed.
#ifndef BROKER_TOOL_INPUT_HPP
#define BROKER_TOOL_INPUT_HPP

#include <atomic>
#include <string>

#include "config.hpp"
#include "flows.hpp"

namespace brokertool {

struct InputSettings {
  std::string queue;
  bool xml = false;           // parse the body as XML; otherwise it is a BLOB
  long backoutThreshold = 3;  // 0: no limit
  std::string backoutQueue;   // "": a poison message is logged and removed
};

// Reads an input node's attributes (already checked by the flow file's checks).
InputSettings inputSettings(const NodeDef &node);

// Runs until stop is set; returns false when the queue manager failed it for good (logged).
bool runInput(const std::string &queueManager, const NodeDef &node, DeployedFlow &flow,
              const std::atomic<bool> &stop);

}  // namespace brokertool

#endif
