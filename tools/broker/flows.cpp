// Builds a deployed flow from its definition: plug-in nodes first (with their attributes, in file
// order), then one capture node per output node, then the connections.
#include "flows.hpp"

#include <algorithm>

namespace brokertool {

namespace {

std::string knownClasses() {
  std::vector<std::string> names{kQueueInput, kQueueOutput};
  for (const broker::NodeClass &c : broker::nodeClasses()) names.push_back(c.name);
  return joined(names);
}

// What the plug-in logged as a warning while an attribute was set (only where the log is
// captured, as in the flow check) becomes a warning about that attribute.
void takeWarnings(const std::string &place, std::vector<Problem> &problems) {
  for (const broker::Report &r : broker::logEntries()) {
    if (r.type == CCI_LOG_WARNING) problems.push_back({place, r.traceText, true});
  }
  broker::clearLog();
}

void setAttributes(const NodeDef &def, broker::Node &node, std::vector<Problem> &problems) {
  std::vector<std::pair<std::string, std::string>> unknown;  // place, name
  for (const auto &[name, value] : def.attributes) {
    std::string place = attributePlace(def, name);
    try {
      int rc = node.setAttribute(name, value);
      if (rc == CCI_ATTRIBUTE_UNKNOWN)
        unknown.emplace_back(place, name);
      else if (rc != CCI_SUCCESS)
        problems.push_back({place, "the node rejected the value '" + value + "' (code " + std::to_string(rc) + ")"});
    } catch (const broker::Exception &e) {
      problems.push_back({place, "setting '" + name + "' failed: " + describe(e.report())});
    }
    takeWarnings(place, problems);
  }
  if (unknown.empty()) return;
  // The node reports the names of its own attributes that have a value; with what the file set,
  // and the label every node has, they are the names to choose from.
  std::vector<std::string> valid = node.attributeNames();
  valid.push_back("label");
  std::sort(valid.begin(), valid.end());
  for (const auto &[place, name] : unknown)
    problems.push_back({place, "unknown attribute '" + name + "' for a " + def.type + " node (its attributes: " +
                                   joined(valid) + ")"});
}

bool hasTerminal(const std::vector<std::string> &terminals, const std::string &name) {
  return std::find(terminals.begin(), terminals.end(), name) != terminals.end();
}

}  // namespace

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

std::string describe(const broker::Report &r) {
  std::string text = r.traceText.empty() ? "an exception" : r.traceText;
  if (!r.function.empty()) text += " in " + r.function;
  if (r.messageNumber) text += " (message " + std::to_string(r.messageNumber) + " of " + r.messageSource + ")";
  for (std::size_t i = 0; i < r.inserts.size(); ++i) text += (i ? ", " : "; inserts: ") + r.inserts[i];
  return text;
}

std::unique_ptr<DeployedFlow> deployFlow(const FlowDef &def, std::vector<Problem> &problems) {
  auto deployed = std::make_unique<DeployedFlow>();
  deployed->def = &def;
  deployed->flow = std::make_unique<broker::Flow>(def.name);
  for (const NodeDef &node : def.nodes) {
    if (node.builtIn() || node.type.empty()) continue;
    if (!broker::findNodeClass(node.type)) {
      problems.push_back({nodePlace(node, "/type"),
                          "unknown node type '" + node.type + "' (known: " + knownClasses() + ")" +
                              (broker::nodeClasses().empty() ? "; no plug-in is loaded: give --plugin-path or pluginPath" : "")});
      continue;
    }
    try {
      broker::Node &created = deployed->flow->create(node.type, node.name);
      deployed->nodes[node.name] = &created;
      // A node's label is its name unless the file gives one; a node without labels ignores it.
      if (!node.attribute("label")) created.setAttribute("label", node.name);
      setAttributes(node, created, problems);
    } catch (const broker::Exception &e) {
      problems.push_back({nodePlace(node), "creating the node failed: " + describe(e.report())});
    }
  }
  for (const NodeDef &node : def.nodes) {
    if (node.type == kQueueOutput) deployed->outputs.push_back({&node, &deployed->flow->capture(node.name)});
  }
  for (const ConnectionDef &c : def.connections) {
    const NodeDef *from = def.node(c.from);
    const NodeDef *to = def.node(c.to);
    if (!from || !to) continue;  // reported by the flow file's checks
    auto fromNode = deployed->nodes.find(c.from);
    auto toNode = deployed->nodes.find(c.to);
    bool fromPlugin = !from->builtIn(), toPlugin = !to->builtIn();
    if ((fromPlugin && fromNode == deployed->nodes.end()) || (toPlugin && toNode == deployed->nodes.end())) continue;
    if (fromPlugin && !hasTerminal(fromNode->second->outputTerminals(), c.terminal)) {
      problems.push_back({c.pointer + "/terminal", "bad connection: node '" + c.from + "' (" + from->type +
                                                       ") has no output terminal '" + c.terminal + "' (it has: " +
                                                       joined(fromNode->second->outputTerminals()) + ")"});
      continue;
    }
    if (toPlugin && !hasTerminal(toNode->second->inputTerminals(), c.input)) {
      problems.push_back({c.pointer + "/input", "bad connection: node '" + c.to + "' (" + to->type +
                                                    ") has no input terminal '" + c.input + "' (it has: " +
                                                    joined(toNode->second->inputTerminals()) + ")"});
      continue;
    }
    if (from->type == kQueueInput) {
      deployed->inputTargets[c.from].push_back(toPlugin ? DeployedFlow::Target{toNode->second, nullptr}
                                                        : DeployedFlow::Target{nullptr, to});
    } else if (from->builtIn()) {
      continue;  // an output node has no output terminal; reported by the flow file's checks
    } else if (toPlugin) {
      deployed->flow->connect(*fromNode->second, c.terminal, *toNode->second, c.input);
    } else if (to->type == kQueueOutput) {
      auto output = std::find_if(deployed->outputs.begin(), deployed->outputs.end(),
                                 [&](const DeployedFlow::Output &o) { return o.def == to; });
      deployed->flow->connect(*fromNode->second, c.terminal, *output->capture);
    }
  }
  return deployed;
}

}  // namespace brokertool
