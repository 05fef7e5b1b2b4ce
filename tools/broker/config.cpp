// Reads a flow file (JSON) into the model of config.hpp and checks everything that needs no
// plug-in: the shape of the file, names, the built-in nodes' attributes, queues and connections.
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qmgr/admin.hpp"

namespace brokertool {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// 16 * 1048576 = 16777216 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;
// Compared with size(), so it counts bytes: a UTF-8 letter of two bytes uses two of them.
constexpr std::size_t kMaxNameBytes = 256;
// 104857600 bytes, the upper bound for a queue's maxMessageLength.
constexpr long kMaxMessageLength = 100L * 1024 * 1024;

// Escapes one key for use in a JSON Pointer, where "/" separates the parts and "~" starts an
// escape. Going character by character keeps the "~" of an inserted "~1" from being escaped again:
// "a/b~c" becomes "a~1b~0c".
std::string escapeToken(const std::string &token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The root's pointer is the empty string, so child("", "queues") gives "/queues", and a further
// child with index 2 gives "/queues/2".
std::string child(const std::string &pointer, const std::string &key) { return pointer + "/" + escapeToken(key); }
std::string child(const std::string &pointer, std::size_t index) { return pointer + "/" + std::to_string(index); }

// Names of groups, flows and nodes appear in logs and on command lines: printable, bounded.
bool plainName(const std::string &name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // The parameter is unsigned so that the bytes of UTF-8 letters, 0x80 and above, count as
  // printable; as negative chars they would fail the first comparison.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

// Stricter than plainName: neither spaces nor slashes pass, which suits a name that also forms a
// file name, as in g1.sock. The unsigned parameter matters here too, since isalnum is undefined
// for negative values.
bool groupName(const std::string &name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Replaces each ${NAME} and ${NAME:-default} in text by the environment variable NAME (or the
// default when NAME is unset or empty). False, with the reason, for an unset NAME without default
// or a "${" that is not closed.
bool expandEnvironment(std::string &text, std::string &reason) {
  // The result is built apart from text, so text is unchanged when the function fails.
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t open = text.find("${", at);
    if (open == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, open - at);
    // The first "}" ends the reference, so a default cannot contain one and references do not
    // nest.
    std::size_t close = text.find('}', open);
    if (close == std::string::npos) {
      reason = "'${' without its '}'";
      return false;
    }
    std::string inner = text.substr(open + 2, close - open - 2);
    // For "DIR:-/tmp" dash is 3, the name is "DIR" and the default starts at 5. Without ":-" dash
    // is npos, and substr(0, npos) takes all of inner as the name.
    std::size_t dash = inner.find(":-");
    std::string name = inner.substr(0, dash);
    // The test for an empty name has to come first, because name[0] is read next.
    bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                 std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (!valid) {
      reason = "'${" + inner + "}' does not name an environment variable";
      return false;
    }
    const char *value = std::getenv(name.c_str());
    if (value && *value) {
      out += value;
    } else if (dash != std::string::npos) {
      // May be empty: "${DIR:-}" succeeds and adds nothing.
      out += inner.substr(dash + 2);
    } else {
      reason = "the environment variable " + name + " is not set (write ${" + name + ":-default} for a default)";
      return false;
    }
    // Goes on behind the reference in the original text, so an inserted value is not searched for
    // "${" itself and cannot cause an endless expansion.
    at = close + 1;
  }
  text = std::move(out);
  return true;
}

class Reader {
 public:
  // Fills config and collects mistakes in problems instead of stopping at the first one, so a
  // single check shows as many as it can. Config may thus be partly filled: whether it can be used
  // is decided by problems.
  Reader(Config &config, std::vector<Problem> &problems) : config_(config), problems_(problems) {}

  void read(const json &root) {
    if (!root.is_object()) return add("", "the flow file must hold a JSON object");
    allowKeys(root, "", {"broker", "queueManager", "logFile", "pluginPath", "queues", "executionGroups", "restart",
                         "metricsPort"});
    // After a missing or wrong entry expanded has reported it and returns an empty string; the
    // test for empty below keeps the same entry from being reported a second time as a bad name.
    config_.broker = expanded(root, "broker", true);
    if (!config_.broker.empty() && !plainName(config_.broker))
      add("/broker", "a broker name is 1 to 256 printable characters");
    config_.queueManager = expanded(root, "queueManager", true);
    if (!config_.queueManager.empty() && !qmgr::validQueueManagerName(config_.queueManager))
      add("/queueManager", "not a valid queue-manager name (1 to 48 of A-Z a-z 0-9 . _ %)");
    std::string logFile = expanded(root, "logFile", false);
    if (!logFile.empty()) config_.logFile = resolve(logFile);
    // The fallback 0 lies outside the accepted range, so a 0 in the model means that no usable
    // port was given.
    config_.metricsPort = static_cast<int>(integer(root, "", "metricsPort", 0, 1, 65535));
    readPluginPath(root);
    // Must come before readGroups, because the nodes' queue names are looked up among the queues
    // read here.
    readQueues(root);
    readRestart(root);
    readGroups(root);
  }

 private:
  // The place is a JSON Pointer into the flow file; an empty one stands for the file as a whole.
  void add(std::string where, std::string what) { problems_.push_back({std::move(where), std::move(what)}); }

  // A relative path is taken from the flow file's folder, not from the current directory: with the
  // file conf/a.json, "../logs/b.log" becomes "logs/b.log". It reads config_.file, so that must be
  // set before reading starts.
  std::string resolve(const std::string &path) const {
    fs::path p(path);
    if (p.is_absolute()) return p.string();
    return (fs::path(config_.file).parent_path() / p).lexically_normal().string();
  }

  // Without this a misspelt optional key would go unnoticed and its default would be used. Each
  // unknown key is reported at its own place and reading goes on.
  void allowKeys(const json &object, const std::string &pointer, std::initializer_list<const char *> keys) {
    for (const auto &item : object.items()) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return item.key() == k; }))
        add(child(pointer, item.key()), "unknown key '" + item.key() + "'");
    }
  }

  // A string that may name environment variables: the broker's name, its queue manager and its
  // folders, so that two people can run one flow file on one machine without meeting.
  std::string expanded(const json &object, const char *key, bool required) {
    // The place is fixed to the root, so this serves top-level keys only.
    std::string value = text(object, "", key, required);
    std::string reason;
    if (!expandEnvironment(value, reason)) {
      add(child("", key), reason);
      return {};
    }
    return value;
  }

  // An empty result stands for a missing key, a value of the wrong type or an empty string. The
  // first two are already reported here, apart from a missing key that is not required.
  std::string text(const json &object, const std::string &pointer, const char *key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) add(child(pointer, key), std::string("'") + key + "' is missing");
      return {};
    }
    if (!it->is_string()) {
      add(child(pointer, key), std::string("'") + key + "' must be a string");
      return {};
    }
    return it->get<std::string>();
  }

  // Returns the fallback, itself not checked against the range, when the key is absent or its
  // value is refused; only the second is reported.
  long integer(const json &object, const std::string &pointer, const char *key, long fallback, long low, long high) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    // The type is tested first because get would throw for a string. 5.0 is refused as it is not
    // stored as an integer. A value above the signed 64-bit range turns negative in get and then
    // fails the lower bound, which is 0 or 1 for every caller.
    if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high) {
      add(child(pointer, key), std::string("'") + key + "' must be a whole number from " + std::to_string(low) +
                                   " to " + std::to_string(high));
      return fallback;
    }
    return static_cast<long>(it->get<long long>());
  }

  // The pointer leads into the parsed document and holds as long as that does. Null means there is
  // nothing to go through, whether the key is absent or was reported as no array.
  const json *array(const json &object, const std::string &pointer, const char *key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) add(child(pointer, key), std::string("'") + key + "' is missing");
      return nullptr;
    }
    if (!it->is_array()) {
      add(child(pointer, key), std::string("'") + key + "' must be an array");
      return nullptr;
    }
    return &*it;
  }

  void readPluginPath(const json &root) {
    auto it = root.find("pluginPath");
    if (it == root.end()) return;
    // A single string is treated as a list of one, so both forms go through the same checks.
    std::vector<json> entries = it->is_array() ? it->get<std::vector<json>>() : std::vector<json>{*it};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The index is added only when the file really has an array, so that the place exists in the
      // file.
      std::string pointer = it->is_array() ? child("/pluginPath", i) : "/pluginPath";
      // An entry that is not a string becomes empty here and gets the same report as an empty one.
      // The path is resolved only after the expansion, so a variable that holds an absolute path
      // keeps it.
      std::string entry = entries[i].is_string() ? entries[i].get<std::string>() : "", reason;
      if (entry.empty())
        add(pointer, "a plug-in path entry must be a non-empty string");
      else if (!expandEnvironment(entry, reason))
        add(pointer, reason);
      else
        config_.pluginPath.push_back(resolve(entry));
    }
  }

  void readQueues(const json &root) {
    // The list may be left out. Then no queue is defined, and checkQueue reports each valid queue
    // name that a node uses.
    const json *queues = array(root, "", "queues", false);
    if (!queues) return;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < queues->size(); ++i) {
      const json &entry = (*queues)[i];
      std::string pointer = child("/queues", i);
      QueueDef queue;
      if (entry.is_string()) {
        queue.name = entry.get<std::string>();
      } else if (entry.is_object()) {
        allowKeys(entry, pointer, {"name", "maxDepth", "maxMessageLength"});
        queue.name = text(entry, pointer, "name", true);
        // Asked for only when present, so that QueueDef's own default stays when the key is
        // absent. The fallback of 1 is stored only along with a reported mistake.
        if (entry.contains("maxDepth")) queue.maxDepth = integer(entry, pointer, "maxDepth", 1, 1, 999999999);
        if (entry.contains("maxMessageLength"))
          queue.maxMessageLength = integer(entry, pointer, "maxMessageLength", 0, 0, kMaxMessageLength);
        // The checks below are about the name, so for an object their place is its name member;
        // for a plain string it is the entry itself.
        pointer = child(pointer, "name");
      } else {
        add(pointer, "a queue is a name or an object with 'name', 'maxDepth' and 'maxMessageLength'");
        continue;
      }
      if (queue.name.empty()) continue;
      // Only a valid name enters seen, and only its first listing enters the model: ["A", "A"]
      // keeps one queue and reports /queues/1.
      if (!qmgr::validQueueName(queue.name)) {
        add(pointer, "'" + queue.name + "' is not a valid queue name (1 to 48 of A-Z a-z 0-9 . _ % /)");
      } else if (!seen.insert(queue.name).second) {
        add(pointer, "queue '" + queue.name + "' is listed twice");
      } else {
        config_.queues.push_back(queue);
      }
    }
  }

  void readRestart(const json &root) {
    auto it = root.find("restart");
    if (it == root.end()) return;
    if (!it->is_object()) return add("/restart", "'restart' must be an object");
    allowKeys(*it, "/restart", {"limit", "initialDelayMs", "maxDelayMs", "stableAfterMs"});
    // The values already in the policy serve as fallbacks, so a key that is left out or refused
    // keeps its default.
    RestartPolicy &r = config_.restart;
    r.limit = static_cast<int>(integer(*it, "/restart", "limit", r.limit, 0, 1000));
    r.initialDelayMs = static_cast<int>(integer(*it, "/restart", "initialDelayMs", r.initialDelayMs, 0, 3600000));
    r.maxDelayMs = static_cast<int>(integer(*it, "/restart", "maxDelayMs", r.maxDelayMs, 0, 3600000));
    // 86400000 ms is a day; the two delays above may be an hour at most.
    r.stableAfterMs = static_cast<int>(integer(*it, "/restart", "stableAfterMs", r.stableAfterMs, 0, 86400000));
  }

  // Calls read(item, itemPointer) for each object in the array parent[key]; other entries are
  // mistakes.
  template <typename Read>
  void eachObject(const json &parent, const std::string &pointer, const char *key, bool required,
                  const char *what, Read read) {
    // A null array has either been reported or may be absent, so there is nothing more to do. One
    // wrong entry does not keep the others from being read.
    const json *items = array(parent, pointer, key, required);
    if (!items) return;
    for (std::size_t i = 0; i < items->size(); ++i) {
      // Gives places such as /executionGroups/0/flows/1, which the callback stores and builds its
      // own places on.
      std::string itemPointer = child(child(pointer, key), i);
      if ((*items)[i].is_object()) read((*items)[i], itemPointer);
      else add(itemPointer, std::string(what) + " must be an object");
    }
  }

  // The name of a group, a flow or a node: it follows its rule and is unique among its siblings.
  void checkName(const std::string &name, const std::string &pointer, bool valid, const char *rule,
                 std::set<std::string> &seen, const std::string &twice) {
    // A missing name is already reported by text. A name that breaks its rule is not entered in
    // seen, so repeating it reports the rule again and not a duplicate.
    if (name.empty()) return;
    if (!valid) add(child(pointer, "name"), rule);
    else if (!seen.insert(name).second) add(child(pointer, "name"), twice);
  }

  void readGroups(const json &root) {
    // An empty array would pass eachObject without a word, so it is caught here. A missing key or
    // another type is left to eachObject, which reports it once.
    auto groups = root.find("executionGroups");
    if (groups != root.end() && groups->is_array() && groups->empty())
      add("/executionGroups", "at least one execution group is needed");
    std::set<std::string> seen;
    eachObject(root, "", "executionGroups", true, "an execution group", [&](const json &entry, const std::string &p) {
      GroupDef group;
      // Set before anything else is read, because readFlows builds the places of the flows on it.
      group.pointer = p;
      allowKeys(entry, p, {"name", "durableTimers", "flows"});
      group.name = text(entry, p, "name", true);
      if (auto durable = entry.find("durableTimers"); durable != entry.end()) {
        if (durable->is_boolean())
          group.durableTimers = durable->get<bool>();
        else
          add(child(p, "durableTimers"), "'durableTimers' must be true or false");
      }
      checkName(group.name, p, groupName(group.name), "an execution-group name is 1 to 256 of A-Z a-z 0-9 . _ -",
                seen, "execution group '" + group.name + "' is defined twice");
      readFlows(entry, group);
      // Added even when its name was refused; the group's flows have been checked all the same, so
      // their mistakes appear in the same run.
      config_.groups.push_back(std::move(group));
    });
  }

  void readFlows(const json &entry, GroupDef &group) {
    // A new set for each group, so two groups may each have a flow of the same name.
    std::set<std::string> seen;
    eachObject(entry, group.pointer, "flows", true, "a flow", [&](const json &item, const std::string &p) {
      FlowDef flow;
      flow.pointer = p;
      allowKeys(item, p, {"name", "nodes", "connections"});
      flow.name = text(item, p, "name", true);
      checkName(flow.name, p, plainName(flow.name), "a flow name is 1 to 256 printable characters", seen,
                "flow '" + flow.name + "' is defined twice in this execution group");
      // The order matters: connections are checked against the nodes of the flow, and the search
      // for cycles needs both.
      readNodes(item, flow);
      readConnections(item, flow);
      checkCycles(flow);
      group.flows.push_back(std::move(flow));
    });
  }

  void readNodes(const json &item, FlowDef &flow) {
    std::set<std::string> seen;
    eachObject(item, flow.pointer, "nodes", true, "a node", [&](const json &entry, const std::string &p) {
      NodeDef node;
      node.pointer = p;
      allowKeys(entry, p, {"name", "type", "attributes"});
      node.name = text(entry, p, "name", true);
      node.type = text(entry, p, "type", true);
      checkName(node.name, p, plainName(node.name), "a node name is 1 to 256 printable characters", seen,
                "node '" + node.name + "' is defined twice in this flow");
      readAttributes(entry, node);
      // The attributes of a built-in type are known here and checked one by one. For another type
      // only the attributes that name queues can be checked.
      if (node.builtIn()) checkBuiltIn(node);
      else checkPluginQueues(node);
      // A node with mistakes is kept too, so connections that name it are not reported on top as
      // leading nowhere.
      flow.nodes.push_back(std::move(node));
    });
  }

  void readAttributes(const json &entry, NodeDef &node) {
    auto it = entry.find("attributes");
    if (it == entry.end()) return;
    if (!it->is_object()) return add(nodePlace(node, "/attributes"), "'attributes' must be an object");
    for (const auto &attribute : it->items()) {
      const json &value = attribute.value();
      // Every attribute is stored as text; dump turns the number 3 into "3" and true into "true",
      // so 3 and "3" mean the same to the checks that follow. Null, arrays and objects are
      // refused.
      if (value.is_string()) node.attributes.emplace_back(attribute.key(), value.get<std::string>());
      else if (value.is_number() || value.is_boolean()) node.attributes.emplace_back(attribute.key(), value.dump());
      else add(attributePlace(node, attribute.key()), "an attribute value must be a string, a number or true/false");
    }
  }

  // A queue named by a node must be one of the flow file's queues, so that it exists when the
  // flows start.
  void checkQueue(const NodeDef &node, const std::string &attribute, const std::string &name) {
    std::string place = attributePlace(node, attribute);
    // The form is checked first, so a malformed name gets one report and not a second one for
    // being undefined.
    if (!qmgr::validQueueName(name)) add(place, "'" + name + "' is not a valid queue name");
    else if (!config_.definesQueue(name)) add(place, "missing queue '" + name + "': it is not in 'queues'");
  }

  void checkBuiltIn(const NodeDef &node) {
    bool input = node.type == kQueueInput;
    for (const auto &[key, value] : node.attributes) {
      std::string place = attributePlace(node, key);
      // backoutQueue belongs to input nodes only; on an output node it falls through to the
      // unknown attributes, as do format and backoutThreshold.
      if (key == "queue" || (input && key == "backoutQueue")) {
        checkQueue(node, key, value);
      } else if (input && key == "format") {
        if (value != "XML" && value != "BLOB") add(place, "format '" + value + "' is neither XML nor BLOB");
      } else if (input && key == "backoutThreshold") {
        // At most seven digits, hence the 9999999, which also fits an int easily. A sign or a
        // decimal point is not a digit, so -1 and 1.5 are refused even when written as JSON
        // numbers.
        if (value.empty() || value.size() > 7 || !std::all_of(value.begin(), value.end(), ::isdigit))
          add(place, "backoutThreshold must be a whole number from 0 to 9999999");
      } else {
        add(place, "unknown attribute '" + key + "' for a " + node.type + " node");
      }
    }
    // The loop sees only attributes that are present, so a missing queue has to be looked for
    // separately.
    if (!node.attribute("queue")) add(nodePlace(node, "/attributes"), "a " + node.type + " node needs a 'queue'");
  }

  // Plug-in attributes named ...Queue name the queue that node puts to.
  void checkPluginQueues(const NodeDef &node) {
    for (const auto &[key, value] : node.attributes) {
      // The match is case-sensitive and needs something before "Queue": "TimerQueue" is checked,
      // "Queue" alone is not. An empty value is left to the plug-in.
      if (key.size() > 5 && key.ends_with("Queue") && !value.empty()) checkQueue(node, key, value);
    }
  }

  void readConnections(const json &item, FlowDef &flow) {
    // Maps the four parts of a connection to the place where it was first listed, which the report
    // of a repeat quotes.
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> seen;
    eachObject(item, flow.pointer, "connections", false, "a connection", [&](const json &entry, const std::string &p) {
      ConnectionDef c;
      c.pointer = p;
      allowKeys(entry, p, {"from", "terminal", "to", "input"});
      c.from = text(entry, p, "from", true);
      c.to = text(entry, p, "to", true);
      // Read only when present, so that ConnectionDef's default terminal stays otherwise; the same
      // goes for input.
      if (entry.contains("terminal")) c.terminal = text(entry, p, "terminal", true);
      if (entry.contains("input")) c.input = text(entry, p, "input", true);
      checkConnection(flow, c);
      // The same connection twice would pass each message on twice.
      auto [first, fresh] = seen.emplace(std::tuple(c.from, c.terminal, c.to, c.input), c.pointer);
      // The comparison comes after the defaults are filled in, so writing a default out does not
      // hide a repeat.
      if (!fresh)
        add(c.pointer, "connection " + c.from + "." + c.terminal + " -> " + c.to + "." + c.input +
                           " is listed twice (also at " + first->second + ")");
      flow.connections.push_back(std::move(c));
    });
  }

  void checkConnection(const FlowDef &flow, const ConnectionDef &c) {
    // Null when no node of the flow has this name; the terminal checks below are then skipped, as
    // they need the node's type.
    const NodeDef *from = flow.node(c.from);
    const NodeDef *to = flow.node(c.to);
    if (!c.from.empty() && !from) add(child(c.pointer, "from"), "bad connection: no node '" + c.from + "' in this flow");
    if (!c.to.empty() && !to) add(child(c.pointer, "to"), "bad connection: no node '" + c.to + "' in this flow");
    // Among the built-in nodes only an input node has an output terminal, named "out", so a
    // connection that starts at an output node is refused whatever terminal it names. Terminals of
    // plug-in nodes are not known here and pass unchecked.
    if (from && from->builtIn() && !(from->type == kQueueInput && c.terminal == "out"))
      add(child(c.pointer, "terminal"), "bad connection: node '" + c.from + "' (" + from->type +
                                            ") has no output terminal '" + c.terminal + "'");
    // The mirror image: only an output node can be the target among the built-in types, and only
    // through "in".
    if (to && to->builtIn() && !(to->type == kQueueOutput && c.input == "in"))
      add(child(c.pointer, "input"), "bad connection: node '" + c.to + "' (" + to->type +
                                         ") has no input terminal '" + c.input + "'");
  }

  // A message is passed on from node to node within one call, so a cycle would pass it round for
  // ever (until the group's stack runs out): every cycle is a mistake, named by its nodes. A depth-
  // first walk without recursion, so that a long chain of nodes cannot exhaust the stack here.
  void checkCycles(const FlowDef &flow) {
    // For each node, the nodes its connections lead to, in file order. Connections with an unknown
    // end are left out; checkConnection has reported those that give a name.
    std::map<std::string, std::vector<std::string>> next;
    for (const ConnectionDef &c : flow.connections) {
      const NodeDef *from = flow.node(c.from);
      // An output node has no output terminal: such a connection is already a mistake of its own.
      if (from && flow.node(c.to) && from->type != kQueueOutput) next[c.from].push_back(c.to);
    }
    // unseen must stay first: looking up a new node in marks creates a zero value, which is this
    // one. onPath is a node of the path being walked, done a node whose connections have all been
    // followed.
    enum class Mark { unseen, onPath, done };
    std::map<std::string, Mark> marks;
    // Keyed by the set of nodes, so cycles over the same nodes are reported once, wherever the
    // walk enters them.
    std::set<std::set<std::string>> reported;
    struct Step {
      std::string node;
      // Index of the next connection to follow, so the walk can resume at this node after coming
      // back to it.
      std::size_t edge;
    };
    // Each node is tried as a start, so parts of the flow that are not connected to each other are
    // searched too. Those an earlier walk reached are passed over.
    for (const NodeDef &root : flow.nodes) {
      if (marks[root.name] != Mark::unseen) continue;
      std::vector<Step> path{{root.name, 0}};
      marks[root.name] = Mark::onPath;
      while (!path.empty()) {
        Step &step = path.back();
        const std::vector<std::string> &out = next[step.node];
        // Holds at once for a node without outgoing connections. Once done, it cannot lead back to
        // a node still on the path, so meeting it again needs no action.
        if (step.edge == out.size()) {
          marks[step.node] = Mark::done;
          path.pop_back();
          continue;
        }
        // The index moves on before the push below, since push_back may move the path's elements
        // and leave step dangling. The reference out stays valid because a std::map does not move
        // its values.
        const std::string to = out[step.edge++];
        if (marks[to] == Mark::unseen) {
          marks[to] = Mark::onPath;
          path.push_back({to, 0});
        } else if (marks[to] == Mark::onPath) {
          // Finds where the cycle starts, leaving out the nodes that only lead to it. With A to B,
          // B to C and C to B the path is A, B, C when B is met again, and the report reads "B ->
          // C -> B". A node marked onPath is always found.
          auto begin = std::find_if(path.begin(), path.end(), [&](const Step &s) { return s.node == to; });
          std::set<std::string> members;
          std::string names;
          for (auto it = begin; it != path.end(); ++it) {
            members.insert(it->node);
            names += it->node + " -> ";
          }
          if (reported.insert(members).second)
            add(child(flow.pointer, "connections"),
                "the connections make a cycle: " + names + to + " (a message would go round for ever)");
        }
      }
    }
  }

  // Both belong to the caller, so a Reader must not outlive them.
  Config &config_;
  std::vector<Problem> &problems_;
};

}  // namespace

// Null tells an absent attribute from an empty one. The pointer leads into the node's own list and
// holds until that changes.
const std::string *NodeDef::attribute(const std::string &key) const {
  for (const auto &[k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Duplicates are kept in the list, so the first node of a name is the one that connections refer
// to.
const NodeDef *FlowDef::node(const std::string &name) const {
  for (const NodeDef &n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

const GroupDef *Config::group(const std::string &name) const {
  for (const GroupDef &g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

bool Config::definesQueue(const std::string &name) const {
  return std::any_of(queues.begin(), queues.end(), [&](const QueueDef &q) { return q.name == name; });
}

// Adds the name because an index is hard to count in a long file:
// "/executionGroups/0/flows/0/nodes/1/attributes (node AuditTimer)". A node without a name gets
// the pointer alone.
std::string nodePlace(const NodeDef &node, const std::string &suffix) {
  return node.pointer + suffix + (node.name.empty() ? "" : " (node " + node.name + ")");
}

std::string attributePlace(const NodeDef &node, const std::string &attribute) {
  return nodePlace(node, "/attributes/" + escapeToken(attribute));
}

// Returns a Config in every case, also after a failure; callers learn from problems whether it can
// be used. A file that cannot be read or parsed ends the work with one entry, while mistakes in
// its content are collected by Reader.
Config loadConfig(const std::string &path, std::vector<Problem> &problems) {
  Config config;
  // Set first, as relative paths in the file are resolved against it.
  config.file = path;
  std::error_code ec;
  // The error code keeps file_size from throwing, and asking for the size first keeps an oversized
  // file out of memory.
  auto size = fs::file_size(path, ec);
  if (ec) {
    problems.push_back({"", "cannot read the flow file: " + ec.message()});
    return config;
  }
  if (size > kMaxFileBytes) {
    problems.push_back({"", "the flow file is larger than 16 MiB"});
    return config;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Catches a file that has a size but cannot be opened, for example for lack of permission. An
  // empty file gets past this and is then reported by the parser as bad JSON.
  if (!in && !in.eof()) {
    problems.push_back({"", "cannot read the flow file"});
    return config;
  }
  json root;
  try {
    root = json::parse(content.str());
  } catch (const json::exception &e) {
    // Not only syntax: a number too large for any type is refused as out of range.
    std::string message = e.what();
    // The library's messages start with a tag in brackets: "[json.exception.out_of_range.406]
    // number overflow" is cut to "number overflow". A message without "] " stays whole.
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    problems.push_back({"", "bad JSON: " + message});
    return config;
  }
  Reader(config, problems).read(root);
  return config;
}

}  // namespace brokertool
