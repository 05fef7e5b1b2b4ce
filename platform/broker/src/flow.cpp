// Flows of the host API: nodes created through their class's function table, capture nodes that
// record what reaches them, connections between terminals, and delivery of messages to a node.
#include <algorithm>
#include <stdexcept>

#include "internal.hpp"

using namespace broker::detail;

namespace broker {

// Gives the free functions of the capture table, which cannot be members, a way into Capture's
// private fields through its friend declaration.
struct CaptureAccess {
  static bool keepsCopies(const Capture &capture) { return capture.keep_ == Keep::copies; }
  // The caller finishes the costly copying first, so the lock covers only the count and the
  // append, and no reader sees one changed without the other. With nullopt only the count rises.
  static void record(Capture &capture, std::optional<Captured> captured) {
    std::lock_guard lock(capture.mutex_);
    ++capture.counted_;
    // Appending to a deque leaves references to its existing elements valid, which at() relies on.
    if (captured) capture.captured_.push_back(std::move(*captured));
  }
  static void setObject(Capture &capture, CciNode *object) { capture.object_ = object; }
};

namespace {

// The built-in capture class: one input terminal "in", no attributes, evaluate records a copy.
CciContext *captureCreate(CciFactory *, const CciChar *, CciNode *) { return nullptr; }
// Nothing to free: the context is the Capture itself, and the flow owns that.
void captureDelete(CciContext *) {}
int captureAttributeName(CciContext *, int, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }
int captureSetAttribute(CciContext *, const CciChar *, const CciChar *) { return CCI_ATTRIBUTE_UNKNOWN; }
int captureGetAttribute(CciContext *, const CciChar *, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }

// The context is the Capture that Flow::capture set on the node object. The whole record is made
// before record() is called, so when bytes() throws, the message is neither counted nor kept.
void captureEvaluate(CciContext *context, CciMessage *, CciMessage *, CciMessage *message) {
  auto &capture = *static_cast<Capture *>(context);
  if (!CaptureAccess::keepsCopies(capture)) {
    CaptureAccess::record(capture, std::nullopt);
    return;
  }
  Message copy = Message::copyOf(message);
  std::string bytes = copy.bytes();
  std::string environment = render(copy.environment()->root);
  // The bytes and the environment text were taken from the copy beforehand, since this line moves
  // it away.
  CaptureAccess::record(capture, Captured{std::move(copy), std::move(bytes), std::move(environment)});
}

CniNodeFunctionTable captureTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, captureCreate, captureDelete,
                                     captureAttributeName, captureSetAttribute, captureGetAttribute,
                                     captureEvaluate, nullptr};

// For exceptions that carry no Report of their own: the type stays CCI_LOG_ERROR, the message
// number 0, and only the what() text is passed on.
Outcome failed(const std::exception &e) {
  Report report;
  report.function = "evaluate";
  report.traceText = e.what();
  return {report};
}

}  // namespace

// ---- Nodes ----

CciContext *Node::context() const { return contextOfNode(object_); }

int Node::setAttribute(std::string_view name, std::string_view value) {
  return tableOf(object_).setAttribute(context(), wide(name).c_str(), wide(value).c_str());
}

// The buffer is zeroed and one unit longer than the size the table is told: with bufferSize 4 it
// holds 5, so a value filling all 4 units still ends in a zero. A negative size reaches the table
// as it is, with one unit behind it. On any code but CCI_SUCCESS, value keeps its old content.
int Node::getAttribute(std::string_view name, std::string &value, int bufferSize) {
  std::vector<CciChar> buffer(static_cast<std::size_t>(std::max(bufferSize, 0)) + 1, 0);
  int rc = tableOf(object_).getAttribute(context(), wide(name).c_str(), buffer.data(), bufferSize);
  if (rc == CCI_SUCCESS) value = narrow(std::u16string_view(buffer.data()));
  return rc;
}

std::vector<std::string> Node::attributeNames(int bufferSize) {
  constexpr int limit = 10000;  // a table that never ends its list must not hang the caller
  std::vector<std::string> names;
  std::vector<CciChar> buffer(static_cast<std::size_t>(std::max(bufferSize, 0)) + 1, 0);
  for (int i = 0; i < limit; ++i) {
    // Without this, a table that writes no terminator would leave the tail of the last name in
    // place: "id" after "label" would read "idbel".
    std::fill(buffer.begin(), buffer.end(), 0);
    if (tableOf(object_).getAttributeName(context(), i, buffer.data(), bufferSize) != CCI_SUCCESS) break;
    names.push_back(narrow(std::u16string_view(buffer.data())));
  }
  return names;
}

std::vector<std::string> Node::inputTerminals() const { return terminalNames(object_, true); }
std::vector<std::string> Node::outputTerminals() const { return terminalNames(object_, false); }

// ---- Captures ----

std::size_t Capture::count() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

// The reference is used after the lock is released; later messages don't disturb it, but clear()
// ends its life. The bound is the number of stored records, not counted_, so a counting capture
// throws even for index 0.
const Captured &Capture::at(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= captured_.size()) {
    throw std::out_of_range("capture " + name_ + " holds " + std::to_string(captured_.size()) + " messages");
  }
  return captured_[index];
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  counted_ = 0;
  captured_.clear();
}

// ---- Flows ----

struct Flow::Impl {
  // Guards the two lists and the counter. The lists hold pointers so that the Node and Capture
  // references handed out survive a growing vector.
  std::mutex mutex;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Capture>> captures;
  // Shared by all classes and never lowered, so a default name is not given out twice: after "A#1"
  // the next may be "B#2", even if the first was removed. Nodes given a name don't advance it.
  int created = 0;
};

Flow::Flow(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

// Nodes go newest first. The loop ends even when deleteNodeContext throws, because remove() takes
// the node off the list before calling it. An exception leaving a destructor would end the
// program, so each is logged instead.
Flow::~Flow() {
  while (!impl_->nodes.empty()) {
    try {
      remove(*impl_->nodes.back());
    } catch (const std::exception &e) {  // remove() has freed the node already; the flow still ends
      cciLog(nullptr, CCI_LOG_ERROR, "flow", __LINE__, "Flow::~Flow", u"broker", 0, e.what(), nullptr);
    } catch (...) {
      cciLog(nullptr, CCI_LOG_ERROR, "flow", __LINE__, "Flow::~Flow", u"broker", 0, "deleteNodeContext failed",
             nullptr);
    }
  }
  // Captures are freed last, so they still exist while the nodes' deleteNodeContext runs.
  for (auto &capture : impl_->captures) freeNodeObject(capture->object());
}

Node &Flow::create(std::string_view className, std::string_view nodeName) {
  std::optional<NodeClass> cls = findNodeClass(className);
  if (!cls) throw std::invalid_argument("no node class " + std::string(className));
  return create(*cls, className, nodeName);
}

// The mutex is taken twice, for the name and for the list, and is not held while createNodeContext
// runs plug-in code.
Node &Flow::create(const NodeClass &cls, std::string_view className, std::string_view nodeName) {
  std::u16string wideClass = wide(className);
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    name = nodeName.empty() ? std::string(className) + "#" + std::to_string(++impl_->created) : std::string(nodeName);
  }
  CciNode *object = newNodeObject(cls, wideClass, name, name_);
  try {
    setContext(object, tableOf(object).createNodeContext(cls.factoryObject, wideClass.c_str(), object));
  } catch (...) {
    // No Node owns the object yet, so it must be freed here before the exception passes on.
    freeNodeObject(object);
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->nodes.push_back(std::unique_ptr<Node>(new Node(name, std::string(className), object)));
  return *impl_->nodes.back();
}

// The node is unlisted under the lock, then deleted outside it. The object is freed whether or not
// deleteNodeContext throws, and the caller's reference is dead afterwards.
void Flow::remove(Node &node) {
  std::unique_ptr<Node> owned;
  {
    std::lock_guard lock(impl_->mutex);
    auto &nodes = impl_->nodes;
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](auto &n) { return n.get() == &node; });
    if (it == nodes.end()) throw std::invalid_argument("the node " + node.name() + " is not in flow " + name_);
    owned = std::move(*it);
    nodes.erase(it);
  }
  CciNode *object = owned->object();
  try {
    tableOf(object).deleteNodeContext(contextOfNode(object));
  } catch (...) {
    freeNodeObject(object);
    throw;
  }
  freeNodeObject(object);
}

Capture &Flow::capture(std::string_view name, Keep keep) {
  auto capture = std::unique_ptr<Capture>(new Capture(std::string(name), keep));
  NodeClass cls{"", "Capture", nullptr, &captureTable};
  CciNode *object = newNodeObject(cls, u"Capture", std::string(name), name_);
  // The table's functions get this pointer back as their context, so the Capture must stay at one
  // address; the unique_ptr moved into the list keeps it there.
  setContext(object, capture.get());
  cniCreateInputTerminal(nullptr, object, u"in");
  CaptureAccess::setObject(*capture, object);
  std::lock_guard lock(impl_->mutex);
  impl_->captures.push_back(std::move(capture));
  return *impl_->captures.back();
}

namespace {

// Never returns null: a missing terminal throws, with the node's name in the text.
CciTerminal *terminalOf(CciNode *object, const std::string &nodeName, std::string_view name, bool input) {
  // Delivery asks for "in" with every message: its wide form is made once.
  static const std::u16string in = u"in";
  CciTerminal *terminal = findTerminal(object, name == "in" ? in : wide(name), input);
  if (!terminal) {
    throw std::invalid_argument("the node " + nodeName + " has no " + (input ? "input" : "output") +
                                " terminal " + std::string(name));
  }
  return terminal;
}

}  // namespace

// Both terminals are found before attach is called, so a missing one leaves nothing connected.
void Flow::connect(Node &from, std::string_view outTerminal, Node &to, std::string_view inTerminal) {
  attach(terminalOf(from.object(), from.name(), outTerminal, false), terminalOf(to.object(), to.name(), inTerminal, true));
}

void Flow::connect(Node &from, std::string_view outTerminal, Capture &to) {
  attach(terminalOf(from.object(), from.name(), outTerminal, false), terminalOf(to.object(), to.name(), "in", true));
}

// Only a broker Exception from building becomes an outcome here. The std::invalid_argument for an
// unknown parser or a missing "in" terminal passes to the caller.
Outcome Flow::deliver(Node &node, const MessageDraft &draft) {
  try {
    Message message = Message::build(draft);
    return deliver(node, message);
  } catch (const Exception &e) {
    return {e.report()};
  }
}

namespace {

// A list that no node touched is still as new: nothing made in it or in its context, no
// Environment, the root as it was made.
bool untouched(const CciMessage *list) {
  const CciElement *root = list->root;
  return list->lastMade == root && list->context->messages.size() == 1 && !list->context->environment &&
         list->bitstream.empty() && !root->firstChild && root->name == u"Root" &&
         root->type == CCI_ELEMENT_TYPE_NAME && root->valueType == CCI_VALUE_TYPE_UNKNOWN &&
         std::holds_alternative<std::monostate>(root->value);
}

// The destination and exception lists of one delivery. Each delivery gets lists as new; lists
// that came back untouched are kept for the thread's next delivery instead of being freed and made
// again, and any other list is freed with its context.
class DeliveryLists {
 public:
  DeliveryLists() : DeliveryLists(spare()) {}
  ~DeliveryLists() {
    // Runs on every way out of a delivery, exceptions included. A list that give() does not take
    // stays in its member and is freed with it.
    auto &lists = spare();
    give(lists, std::move(destination_));
    give(lists, std::move(exception_));
  }
  DeliveryLists(const DeliveryLists &) = delete;
  DeliveryLists &operator=(const DeliveryLists &) = delete;

  CciMessage *destination() const { return destination_.get(); }
  CciMessage *exception() const { return exception_.get(); }

 private:
  // Each delivery takes two lists, so 8 serve four nested ones; deeper deliveries make new lists.
  static constexpr std::size_t KEPT = 8;  // enough for deliveries made from inside a delivery

  static std::vector<Message> &spare() {
    // One store per thread, so it needs no lock. Lists in use are out of the store, so a nested
    // delivery cannot get its caller's.
    static thread_local std::vector<Message> lists;
    return lists;
  }
  explicit DeliveryLists(std::vector<Message> &lists) : destination_(take(lists)), exception_(take(lists)) {}
  static Message take(std::vector<Message> &lists) {
    if (lists.empty()) return Message();
    Message list = std::move(lists.back());
    lists.pop_back();
    return list;
  }
  static void give(std::vector<Message> &lists, Message &&list) {
    if (lists.size() < KEPT && untouched(list.get())) lists.push_back(std::move(list));
  }

  Message destination_, exception_;
};

}  // namespace

Outcome Flow::deliver(Node &node, Message &message) {
  // Called for its check alone, outside the try, so that a missing terminal throws rather than
  // looking like a failed delivery.
  terminalOf(node.object(), node.name(), "in", true);
  DeliveryLists lists;
  try {
    tableOf(node.object()).evaluate(node.context(), lists.destination(), lists.exception(), message.get());
  } catch (const Exception &e) {
    // Must come before the std::exception handler, which would also match and keep only the text,
    // losing the source, number and inserts.
    return {e.report()};
  } catch (const std::exception &e) {
    return failed(e);
  }
  return {};
}

}  // namespace broker
