// Node factories and classes, node objects with their input and output terminals, connections
// between terminals, propagation to the attached nodes, and the broker names nodes are told.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <shared_mutex>
#include <span>

#include "internal.hpp"

using namespace broker::detail;

// Keeps the process-wide registry of node factories and classes and the graph of nodes joined
// through terminals. A plug-in creates a factory, then defines classes on it; newNodeObject later
// builds a node from a class, terminals are added to it, and attach links an output terminal to an
// input one. cniPropagate follows those links and calls evaluate on each target node, turning
// standard and broker exceptions into a return code and a pending report. The registry is shared
// by all threads, with one lock for definitions and names and another for nodes and wiring.
struct CciFactory {
  Magic magic = Magic::factory;
  std::u16string name;
};

// Owned by its node. The pointers in targets are not owning, which is why freeNodeObject removes
// them from the other nodes before a terminal goes away.
struct CciTerminal {
  Magic magic = Magic::terminal;
  CciNode *node = nullptr;
  std::u16string name;
  bool input = false;
  std::vector<CciTerminal *> targets;  // the input terminals an output terminal is connected to
};

// The function table is held by value, so a call needs no registry lookup. The context stays null
// until setContext stores one, and is what evaluate receives as its first argument.
struct CciNode {
  Magic magic = Magic::node;
  CniNodeFunctionTable table{};
  std::u16string className;
  std::string nodeName;
  std::string flowName;
  CciContext *context = nullptr;
  std::vector<std::unique_ptr<CciTerminal>> terminals;
};

namespace {

// The table pointer serves as the identity that newNodeObject looks for; copy holds the contents
// as they were at definition, so later changes to the caller's table do not reach new nodes of
// this class.
struct ClassRecord {
  CciFactory *factory;
  std::u16string name;
  const CniNodeFunctionTable *table;
  CniNodeFunctionTable copy;
};

// No function here holds both locks at once; newNodeObject, which needs both, releases mutex
// before it takes wiring.
struct Registry {
  std::mutex mutex;  // factories, classes and names
  std::vector<std::unique_ptr<CciFactory>> factories;
  std::vector<ClassRecord> classes;
  broker::BrokerNames names;
  std::shared_mutex wiring;  // the node list, terminals and connections
  std::vector<CciNode *> nodes;
};

// A local static is built on first use, so a call made during static initialisation still finds a
// constructed registry.
Registry &registry() {
  static Registry r;
  return r;
}

bool liveNode(const CciNode *node) { return node && node->magic == Magic::node; }
bool liveTerminal(const CciTerminal *t) { return t && t->magic == Magic::terminal; }

// Text that cannot be converted becomes "?", so a listing keeps its entry instead of failing as a
// whole.
std::string utf8(const std::u16string &text) {
  std::string out;
  return toUtf8(text, out) ? out : std::string("?");
}

// The functions required here are later called without a null check, evaluate by cniPropagate for
// instance. newNodeObject also takes a non-null createNodeContext as the sign that a registered
// table was found.
bool validTable(const CniNodeFunctionTable *t) {
  return t && std::memcmp(t->eyecatcher, CNI_VFT_EYECATCHER, 4) == 0 && t->version == CNI_VFT_VERSION &&
         t->createNodeContext && t->deleteNodeContext && t->getAttributeName && t->setAttribute &&
         t->getAttribute && t->evaluate && !t->reserved;
}

CciTerminal *createTerminal(int *returnCode, CciNode *node, const CciChar *name, bool input) {
  if (!liveNode(node) || !name || !*name) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // Exclusive, because push_back may move the vector's storage while another thread walks it. The
  // terminals themselves do not move, so handles given out earlier stay valid.
  std::unique_lock lock(registry().wiring);
  for (auto &t : node->terminals) {
    // Names are unique per direction only: a node may have both an input and an output called
    // "in", but not two inputs.
    if (t->input == input && t->name == name) {
      setRc(returnCode, CCI_DUPLICATE);
      return nullptr;
    }
  }
  auto terminal = std::make_unique<CciTerminal>();
  terminal->node = node;
  terminal->name = name;
  terminal->input = input;
  node->terminals.push_back(std::move(terminal));
  setRc(returnCode, CCI_SUCCESS);
  return node->terminals.back().get();
}

// Copies a name into a caller's buffer of `length` units, cut and terminated.
int fillName(CciChar *buffer, CciSize length, const std::string &name) {
  // A missing buffer or a length of zero means the caller does not want this name, which counts as
  // success.
  if (!buffer || length <= 0) return CCI_SUCCESS;
  std::u16string wide;
  if (!toUtf16(name, wide)) {
    buffer[0] = 0;
    return CCI_CONVERSION_ERROR;
  }
  // One unit is kept for the terminator: "BROKER" with length 5 gives "BROK" and a zero, still
  // with CCI_SUCCESS.
  std::size_t n = std::min(wide.size(), static_cast<std::size_t>(length - 1));
  std::copy_n(wide.begin(), n, buffer);
  buffer[n] = 0;
  return CCI_SUCCESS;
}

}  // namespace

namespace broker {

void setBrokerNames(const BrokerNames &names) {
  std::lock_guard lock(registry().mutex);
  registry().names = names;
}

// The result is copied while the lock is held, so a caller sees one consistent set of names.
BrokerNames brokerNames() {
  std::lock_guard lock(registry().mutex);
  return registry().names;
}

std::vector<std::string> factoryNames() {
  std::lock_guard lock(registry().mutex);
  std::vector<std::string> names;
  for (auto &f : registry().factories) names.push_back(utf8(f->name));
  return names;
}

std::vector<NodeClass> nodeClasses() {
  std::lock_guard lock(registry().mutex);
  std::vector<NodeClass> classes;
  for (auto &c : registry().classes) classes.push_back({utf8(c.factory->name), utf8(c.name), c.factory, c.table});
  return classes;
}

// Classes are searched in order of definition, so when two factories define the same name the
// earlier one wins. nodeClasses takes the registry mutex, which is not recursive, so this must not
// be called with it held.
std::optional<NodeClass> findNodeClass(std::string_view name) {
  for (auto &c : nodeClasses()) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

}  // namespace broker

namespace broker::detail {

// The caller owns the returned node and gives it back through freeNodeObject.
CciNode *newNodeObject(const NodeClass &cls, std::u16string className, std::string nodeName, std::string flowName) {
  auto node = std::make_unique<CciNode>();
  {
    std::lock_guard lock(registry().mutex);
    for (auto &c : registry().classes) {
      if (c.table == cls.table && c.factory == cls.factoryObject) node->table = c.copy;
    }
  }
  // The node's table starts out all null, so a null createNodeContext means no registered class
  // matched; the table passed in the class is then used directly.
  if (!node->table.createNodeContext) node->table = *cls.table;
  node->className = std::move(className);
  node->nodeName = std::move(nodeName);
  node->flowName = std::move(flowName);
  std::unique_lock lock(registry().wiring);
  // The node is listed only once its fields are filled. Ownership is released after the push, so
  // the node is still deleted if the push throws.
  registry().nodes.push_back(node.get());
  return node.release();
}

void setContext(CciNode *node, CciContext *context) { node->context = context; }
CciContext *contextOfNode(const CciNode *node) { return node->context; }
const CniNodeFunctionTable &tableOf(const CciNode *node) { return node->table; }

void freeNodeObject(CciNode *node) {
  std::unique_lock lock(registry().wiring);
  auto &nodes = registry().nodes;
  // Taking the node off the list first leaves only the other nodes to search for connections that
  // lead to it.
  nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
  for (CciNode *other : nodes) {
    for (auto &t : other->terminals) {
      std::erase_if(t->targets, [&](CciTerminal *target) { return target->node == node; });
    }
  }
  // The marks are cleared before the memory is released, as freeContext does for messages.
  for (auto &t : node->terminals) t->magic = Magic{};
  node->magic = Magic{};
  delete node;
}

CciTerminal *findTerminal(const CciNode *node, std::u16string_view name, bool input) {
  std::shared_lock lock(registry().wiring);
  for (auto &t : node->terminals) {
    if (t->input == input && t->name == name) return t.get();
  }
  return nullptr;
}

std::vector<std::string> terminalNames(const CciNode *node, bool input) {
  std::shared_lock lock(registry().wiring);
  std::vector<std::string> names;
  for (auto &t : node->terminals) {
    if (t->input == input) names.push_back(utf8(t->name));
  }
  return names;
}

// Targets keep their order of attachment, which is the order cniPropagate visits them. A pair
// attached twice is visited twice.
void attach(CciTerminal *output, CciTerminal *input) {
  std::unique_lock lock(registry().wiring);
  output->targets.push_back(input);
}

}  // namespace broker::detail

extern "C" {

CciFactory *cniCreateNodeFactory(int *returnCode, const CciChar *factoryName) {
  if (!factoryName || !*factoryName) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  Registry &r = registry();
  // Held over both the search and the insertion, so two threads cannot both register the same
  // name.
  std::lock_guard lock(r.mutex);
  for (auto &f : r.factories) {
    if (f->name == factoryName) {
      setRc(returnCode, CCI_DUPLICATE);
      return nullptr;
    }
  }
  r.factories.push_back(std::make_unique<CciFactory>());
  r.factories.back()->name = factoryName;
  setRc(returnCode, CCI_SUCCESS);
  return r.factories.back().get();
}

void cniDefineNodeClass(int *returnCode, CciFactory *factory, const CciChar *nodeClassName,
                        CniNodeFunctionTable *functionTable) {
  if (!factory || factory->magic != Magic::factory || !nodeClassName || !*nodeClassName ||
      !validTable(functionTable)) {
    return setRc(returnCode, CCI_INVALID_ARGUMENT);
  }
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  for (auto &c : r.classes) {
    // A class name need only be unique within its factory.
    if (c.factory == factory && c.name == nodeClassName) return setRc(returnCode, CCI_DUPLICATE);
  }
  r.classes.push_back({factory, nodeClassName, functionTable, *functionTable});
  setRc(returnCode, CCI_SUCCESS);
}

CciTerminal *cniCreateInputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *terminalName) {
  return createTerminal(returnCode, nodeObject, terminalName, true);
}

CciTerminal *cniCreateOutputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *terminalName) {
  return createTerminal(returnCode, nodeObject, terminalName, false);
}

void cniGetBrokerInfo(int *returnCode, CciNode *nodeObject, CciBrokerInfo *info) {
  if (!liveNode(nodeObject) || !info) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  broker::BrokerNames names = broker::brokerNames();
  // Or-ing the codes keeps a conversion error from one name while the remaining names are still
  // filled in.
  int rc = fillName(info->brokerName, info->brokerNameLength, names.broker);
  rc |= fillName(info->executionGroupName, info->executionGroupNameLength, names.executionGroup);
  rc |= fillName(info->messageFlowName, info->messageFlowNameLength, nodeObject->flowName);
  rc |= fillName(info->queueManagerName, info->queueManagerNameLength, names.queueManager);
  setRc(returnCode, rc);
}

int cniIsTerminalAttached(int *returnCode, CciTerminal *terminal) {
  if (!liveTerminal(terminal) || terminal->input) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return 0;
  }
  std::shared_lock lock(registry().wiring);
  setRc(returnCode, CCI_SUCCESS);
  return terminal->targets.empty() ? 0 : 1;
}

int cniPropagate(int *returnCode, CciTerminal *terminal, CciMessage *destinationList, CciMessage *exceptionList,
                 CciMessage *message) {
  if (!liveTerminal(terminal) || terminal->input || !liveMessage(message)) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return 0;
  }
  // The targets are copied out under the wiring lock; most terminals feed a node or two, so the
  // copy takes the heap only for more.
  CciNode *few[4];
  std::vector<CciNode *> many;
  std::span<CciNode *> targets;
  {
    std::shared_lock lock(registry().wiring);
    const std::size_t count = terminal->targets.size();
    if (count > std::size(few)) many.resize(count);
    targets = count > std::size(few) ? std::span<CciNode *>(many) : std::span<CciNode *>(few, count);
    for (std::size_t i = 0; i < count; ++i) targets[i] = terminal->targets[i]->node;
  }
  if (targets.empty()) {
    setRc(returnCode, CCI_NOT_ATTACHED);
    return 0;
  }
  for (CciNode *node : targets) {
    try {
      node->table.evaluate(node->context, destinationList, exceptionList, message);
    } catch (const broker::Exception &e) {
      setPending(e.report());
      setRc(returnCode, CCI_EXCEPTION);
      return 0;
    } catch (const std::exception &e) {
      // A node that fails in its own way still must not unwind through the broker unreported.
      broker::Report report;
      report.function = "cniPropagate";
      report.traceText = e.what();
      setPending(std::move(report));
      setRc(returnCode, CCI_EXCEPTION);
      return 0;
    }
  }
  setRc(returnCode, CCI_SUCCESS);
  return 1;
}

}  // extern "C"
