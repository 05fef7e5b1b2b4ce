// Nodes, terminals and propagation through the host API and the cni calls: class registration,
// attributes, broker names, captures, pending exceptions, threads, plug-in loading and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "broker/host.hpp"
#include "../temp_folder.hpp"

namespace {

using broker::Flow;
using broker::MessageDraft;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- Node classes of the tests ----
// "Relay" propagates to its "Target" terminal (default "out") and records what the propagation
// returned, re-raising a pending exception; "Thrower" raises an exception.

struct Relay {
  // Filled by createRelay. The keys double as the values that setRelayAttribute accepts for
  // "Target".
  std::map<std::u16string, CciTerminal *> outputs;
  // Read without the mutex by evaluateRelay, so no test changes it while deliveries are running.
  std::u16string target = u"out";
  // Stays -1 until a propagation has returned, which lets a test tell "never evaluated" from each
  // return code.
  std::atomic<int> lastRc{-1};  // several threads evaluate the same node
  // Guards lastException, a whole struct that two threads could otherwise write at the same time.
  std::mutex mutex;
  CciExceptionData lastException{};
};

// Counts over the whole process and is never reset, so a test compares it with a value it read
// beforehand.
std::atomic<int> deletedContexts{0};

// Serves the Relay, Thrower and Scribbler classes alike, so nodes of all three carry a Relay as
// context, owned by the node until deleteRelay gets it back. The class name argument is ignored.
// The outputs are created in the order "out", "failure", the order in which outputTerminals() is
// expected to list them.
CciContext *createRelay(CciFactory *, const CciChar *, CciNode *node) {
  auto *relay = new Relay;
  cniCreateInputTerminal(nullptr, node, u"in");
  for (const char16_t *name : {u"out", u"failure"}) relay->outputs[name] = cniCreateOutputTerminal(nullptr, node, name);
  return relay;
}

void deleteRelay(CciContext *context) {
  // The cast has to name the type that createRelay allocated, or the map, string and mutex would
  // not be destroyed properly.
  delete static_cast<Relay *>(context);
  ++deletedContexts;
}

// Attributes are asked for by index: 0 gives the one name there is, and every other index answers
// CCI_ATTRIBUTE_UNKNOWN.
int relayAttributeName(CciContext *, int index, CciChar *buffer, int size) {
  if (index != 0) return CCI_ATTRIBUTE_UNKNOWN;
  // "Target" takes six characters and a terminator, so a size of 6 is refused and the buffer is
  // left untouched.
  if (size < 7) return CCI_BUFFER_TOO_SMALL;
  std::char_traits<char16_t>::copy(buffer, u"Target", 7);
  return CCI_SUCCESS;
}

int setRelayAttribute(CciContext *context, const CciChar *name, const CciChar *value) {
  if (std::u16string_view(name) != u"Target") return CCI_ATTRIBUTE_UNKNOWN;
  auto *relay = static_cast<Relay *>(context);
  // Only names of existing output terminals get through, which keeps the outputs.at() in
  // evaluateRelay from throwing. A refused value leaves the former target in place.
  if (!relay->outputs.count(value)) return CCI_ATTRIBUTE_INVALID;
  relay->target = value;
  return CCI_SUCCESS;
}

int getRelayAttribute(CciContext *context, const CciChar *name, CciChar *buffer, int size) {
  if (std::u16string_view(name) != u"Target") return CCI_ATTRIBUTE_UNKNOWN;
  const std::u16string &value = static_cast<Relay *>(context)->target;
  // Equality is refused too, because the terminator needs a place: "failure" has 7 characters and
  // fits from size 8 on.
  if (size <= int(value.size())) return CCI_BUFFER_TOO_SMALL;
  std::char_traits<char16_t>::copy(buffer, value.c_str(), value.size() + 1);
  return CCI_SUCCESS;
}

// Propagates once and leaves the result in the context, where the test reads it after the
// delivery. An exception from downstream arrives here as the return code CCI_EXCEPTION, not as a
// C++ exception, so the node can look at its data before passing it on.
void evaluateRelay(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message) {
  auto *relay = static_cast<Relay *>(context);
  int rc = -1;
  cniPropagate(&rc, relay->outputs.at(relay->target), destinationList, exceptionList, message);
  // Stored before the branch below, since the rethrow leaves the function and would skip a later
  // assignment.
  relay->lastRc = rc;
  if (rc == CCI_EXCEPTION) {
    CciExceptionData data;
    cciGetLastExceptionData(nullptr, &data);
    {
      // The inner block ends the lock before the rethrow, so the mutex is not held while the
      // exception travels up.
      std::lock_guard lock(relay->mutex);
      relay->lastException = data;
    }
    // Hands the same exception on, so that the outcome of the delivery still carries the thrower's
    // function, source and inserts.
    cciRethrowLastException(nullptr);
  }
}

void evaluateThrower(CciContext *, CciMessage *, CciMessage *, CciMessage *) {
  // DownstreamExceptionIsPendingThenRethrown compares these values one by one. The inserts are a
  // variable argument list that the nullptr ends; it is not counted as an insert.
  cciThrowException(CCI_LOG_ERROR, "thrower", 42, "evaluateThrower", u"TestCatalogue", 99, "boom", "first",
                    "second", nullptr);
}

// There is no return statement: the function relies on cciThrowException not coming back. No
// context exists afterwards, so deleteRelay has nothing to free for this class.
CciContext *createRefused(CciFactory *, const CciChar *, CciNode *) {
  cciThrowException(CCI_LOG_ERROR, "refuser", 1, "createNodeContext()", u"TestCatalogue", 5, "refused", nullptr);
}

// "Scribbler" notes whether both lists it gets are as new when checkLists is set (looking at their
// Environment makes one), then changes them as scribble says.
std::function<void(CciMessage *destinationList, CciMessage *exceptionList)> scribble;
// Plain globals shared by all Scribbler nodes, without a lock: they suit deliveries from one
// thread, and the test that sets them has to reset them.
bool checkLists = false, listsWereNew = false;

// A list counts as new when its root is an untyped-value name element called "Root" without
// children, its environment has no children and it holds no bytes. The name buffer starts zeroed,
// so a name call that wrote nothing would compare unequal to "Root" and fail the check.
bool asNew(CciMessage *list) {
  int rc = -1;
  CciElement *root = cniRootElement(&rc, list);
  CciElement *environment = cniRootElement(&rc, cniGetEnvironmentMessage(&rc, list));
  CciChar name[8] = {};
  cniElementName(&rc, root, name, 8);
  return cniFirstChild(&rc, root) == nullptr && cniElementValueType(&rc, root) == CCI_VALUE_TYPE_UNKNOWN &&
         cniElementType(&rc, root) == CCI_ELEMENT_TYPE_NAME && std::u16string_view(name) == u"Root" &&
         cniFirstChild(&rc, environment) == nullptr && cniBufferSize(&rc, list) == 0;
}

void evaluateScribbler(CciContext *, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *) {
  // Has to come before the scribbling, or the node would judge its own changes. When the
  // destination list already fails, the exception list is not looked at.
  if (checkLists) listsWereNew = asNew(destinationList) && asNew(exceptionList);
  if (scribble) scribble(destinationList, exceptionList);
}

// The entries are positional. The closing nullptr is the seventh function slot, which has to stay
// null: the slotSevenSet case below shows that a table with it set is rejected.
CniNodeFunctionTable relayTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, createRelay, deleteRelay,
                                   relayAttributeName, setRelayAttribute, getRelayAttribute, evaluateRelay,
                                   nullptr};
// Differs from relayTable in the evaluate function alone, so Thrower nodes have the same terminals
// and attribute, and their deletion counts in deletedContexts too.
CniNodeFunctionTable throwerTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, createRelay, deleteRelay,
                                     relayAttributeName, setRelayAttribute, getRelayAttribute, evaluateThrower,
                                     nullptr};

CniNodeFunctionTable scribblerTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, createRelay, deleteRelay,
                                       relayAttributeName, setRelayAttribute, getRelayAttribute, evaluateScribbler,
                                       nullptr};

// No node of this class comes into being, so evaluateThrower never runs for it; it is there
// because a table without an evaluate function is rejected.
CniNodeFunctionTable refuserTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, createRefused, deleteRelay,
                                     relayAttributeName, setRelayAttribute, getRelayAttribute, evaluateThrower,
                                     nullptr};

CciFactory *testFactory() {
  // A function-local static registers the classes once per process, however many tests call this.
  // A second registration under the same name would yield a null factory and CCI_DUPLICATE.
  static CciFactory *factory = [] {
    int rc = -1;
    CciFactory *f = cniCreateNodeFactory(&rc, u"TestFactory");
    cniDefineNodeClass(&rc, f, u"Relay", &relayTable);
    cniDefineNodeClass(&rc, f, u"Thrower", &throwerTable);
    cniDefineNodeClass(&rc, f, u"Refuser", &refuserTable);
    cniDefineNodeClass(&rc, f, u"Scribbler", &scribblerTable);
    return f;
  }();
  return factory;
}

// The log and the registered classes belong to the process, while the flow is a member: GoogleTest
// builds a new fixture object for each test, so nodes and captures do not carry over from one test
// to the next.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    testFactory();
    broker::setLogToStderr(false);
    // Several tests expect an exact number of entries, so those left by earlier tests have to go
    // first.
    broker::clearLog();
  }
  // Valid for nodes whose class uses createRelay. Tests with a local variable called relay reach
  // this method as this->relay, because the variable hides it.
  Relay &relay(broker::Node &node) { return *static_cast<Relay *>(node.context()); }
  // Fixed id and body, so a test can call it again to get the expected values for a captured
  // message.
  static MessageDraft order() {
    MessageDraft draft;
    draft.mqmd.msgId.fill(0x01);
    draft.body = "<Order><Id>7</Id></Order>";
    return draft;
  }
  Flow flow{"TestFlow"};
};

// ---- Registration ----

TEST_F(Nodes, FactoriesAndClassesAreListed) {
  auto relay = broker::findNodeClass("Relay");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->factory, "TestFactory");
  EXPECT_EQ(relay->table, &relayTable);
  EXPECT_EQ(relay->factoryObject, testFactory());
  EXPECT_FALSE(broker::findNodeClass("Nothing"));
  int rc = -1;
  // SetUp has already registered this factory, so this is the second attempt; defining a class
  // again is refused as well, even with the identical table.
  EXPECT_EQ(cniCreateNodeFactory(&rc, u"TestFactory"), nullptr);
  EXPECT_EQ(rc, CCI_DUPLICATE);
  cniDefineNodeClass(&rc, testFactory(), u"Relay", &relayTable);
  EXPECT_EQ(rc, CCI_DUPLICATE);
}

// Each case damages one field of an otherwise valid table, so a rejection can be put down to that
// field.
struct TableCase {
  const char *name;
  void (*spoil)(CniNodeFunctionTable &);
};

// GoogleTest finds this overload by the argument's type and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

class BadTable : public Nodes, public ::testing::WithParamInterface<TableCase> {};

TEST_P(BadTable, IsRejected) {
  // A copy, because relayTable is registered and used by the other tests. The copy dies with this
  // test, which is harmless only as long as the definition is refused: findNodeClass hands out the
  // table by address.
  CniNodeFunctionTable table = relayTable;
  GetParam().spoil(table);
  int rc = -1;
  cniDefineNodeClass(&rc, testFactory(), u"Spoilt", &table);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  EXPECT_FALSE(broker::findNodeClass("Spoilt"));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, BadTable,
    ::testing::Values(TableCase{"eyecatcher", [](CniNodeFunctionTable &t) { t.eyecatcher[3] = 'X'; }},
                      TableCase{"version", [](CniNodeFunctionTable &t) { t.version = 2; }},
                      TableCase{"missingEvaluate", [](CniNodeFunctionTable &t) { t.evaluate = nullptr; }},
                      TableCase{"slotSevenSet",
                                [](CniNodeFunctionTable &t) { t.reserved = reinterpret_cast<void (*)()>(t.evaluate); }}));

TEST_F(Nodes, LoadsAPluginThroughItsEntryPoint) {
  CciFactory *factory = broker::loadPlugin(SAMPLE_PLUGIN);
  ASSERT_NE(factory, nullptr);
  auto sample = broker::findNodeClass("SampleNode");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->factory, "SamplePlugInFactory");
  // SetUp emptied the log, so the single entry comes from loading the plug-in.
  ASSERT_EQ(broker::logEntries().size(), 1u);
  EXPECT_EQ(broker::logEntries()[0].traceText, "sample loading");
  EXPECT_EQ(flow.create("SampleNode").inputTerminals(), std::vector<std::string>{"in"});
  EXPECT_THROW(broker::loadPlugin("/nonexistent/libnothing.so"), std::runtime_error);
}

// ---- Nodes ----

TEST_F(Nodes, AttributesGoThroughTheFunctionTable) {
  broker::Node &node = flow.create("Relay", "r1");
  EXPECT_EQ(node.className(), "Relay");
  EXPECT_EQ(node.attributeNames(), std::vector<std::string>{"Target"});
  // Three characters cannot hold "Target" and its terminator, so relayAttributeName answers
  // CCI_BUFFER_TOO_SMALL and the name is left out.
  EXPECT_TRUE(node.attributeNames(3).empty());
  EXPECT_EQ(node.setAttribute("Target", "failure"), CCI_SUCCESS);
  EXPECT_EQ(node.setAttribute("Target", "elsewhere"), CCI_ATTRIBUTE_INVALID);
  EXPECT_EQ(node.setAttribute("Colour", "red"), CCI_ATTRIBUTE_UNKNOWN);
  std::string value;
  EXPECT_EQ(node.getAttribute("Target", value), CCI_SUCCESS);
  // Still "failure": the refused "elsewhere" in between changed nothing.
  EXPECT_EQ(value, "failure");
  EXPECT_EQ(node.getAttribute("Target", value, 4), CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(node.outputTerminals(), (std::vector<std::string>{"out", "failure"}));
  EXPECT_THROW(flow.create("NoSuchClass"), std::invalid_argument);
}

TEST_F(Nodes, ExceptionFromCreateNodeContextReachesTheCaller) {
  try {
    flow.create("Refuser");
    FAIL() << "created";
  } catch (const broker::Exception &e) {
    EXPECT_EQ(e.report().messageNumber, 5);
    EXPECT_EQ(e.report().traceText, "refused");
  }
  // A stale class name passed to another class's table reaches that table's createNodeContext.
  broker::Node &node = flow.create(*broker::findNodeClass("Relay"), "Unknown", "stale");
  // Creation succeeds because createRelay does not look at the name; the node keeps the one it was
  // given.
  EXPECT_EQ(node.className(), "Unknown");
}

TEST_F(Nodes, BrokerInfoReportsTheSettingsCutToEachBuffer) {
  broker::setBrokerNames({"BRK1", "group\u00e9", "QMGR"});
  broker::Node &node = flow.create("Relay");
  // flowName has room for four characters and the terminator, so "TestFlow" arrives as "Test", and
  // the call still reports success.
  CciChar brokerName[64], group[64], flowName[5], qmgr[64];
  CciBrokerInfo info{brokerName, 64, group, 64, flowName, 5, qmgr, 64};
  int rc = -1;
  cniGetBrokerInfo(&rc, node.object(), &info);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(std::u16string(brokerName), u"BRK1");
  EXPECT_EQ(std::u16string(group), u"group\u00e9");
  EXPECT_EQ(std::u16string(flowName), u"Test");
  EXPECT_EQ(std::u16string(qmgr), u"QMGR");
  // Null buffers of size 0 mean that the caller does not want those names; this is no error.
  CciBrokerInfo onlyBroker{brokerName, 64, nullptr, 0, nullptr, 0, nullptr, 0};
  cniGetBrokerInfo(&rc, node.object(), &onlyBroker);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniGetBrokerInfo(&rc, nullptr, &info);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  broker::setBrokerNames({});
}

TEST_F(Nodes, RemovingANodeDeletesItsContextAndItsConnections) {
  broker::Node &relay = flow.create("Relay");
  broker::Node &next = flow.create("Relay");
  flow.connect(relay, "out", next);
  CciTerminal *out = this->relay(relay).outputs[u"out"];
  // Taken right before the removal, since earlier tests have already raised the process-wide
  // counter.
  int before = deletedContexts;
  int rc = -1;
  EXPECT_EQ(cniIsTerminalAttached(&rc, out), 1);
  flow.remove(next);
  EXPECT_EQ(deletedContexts, before + 1);
  EXPECT_EQ(cniIsTerminalAttached(&rc, out), 0);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_THROW(flow.connect(relay, "nowhere", relay), std::invalid_argument);
}

// ---- Propagation ----

TEST_F(Nodes, CapturesRecordTheTreeTheBytesAndTheEnvironment) {
  broker::Node &first = flow.create("Relay");
  broker::Node &second = flow.create("Relay");
  broker::Capture &a = flow.capture("a");
  broker::Capture &b = flow.capture("b");
  flow.connect(first, "out", second);
  flow.connect(first, "out", a);
  flow.connect(second, "out", b);

  broker::Message message = broker::Message::build(order());
  CciElement *variables = cniCreateElementAsLastChild(nullptr, cniRootElement(nullptr, message.environment()));
  cniSetElementName(nullptr, variables, u"Variables");
  cniSetElementType(nullptr, variables, CCI_ELEMENT_TYPE_NAME);
  // One propagation on "out" serves both connections: capture a gets the message directly, b by
  // way of the second node.
  EXPECT_TRUE(flow.deliver(first, message).delivered());

  ASSERT_EQ(a.count(), 1u);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.at(0).bytes, "<Order><Id>7</Id></Order>");
  EXPECT_EQ(b.at(0).environment, "Environment\n  Variables\n");
  EXPECT_EQ(b.at(0).message.mqmd()->msgId, order().mqmd.msgId);
  EXPECT_EQ(b.at(0).message.render(), message.render());
  EXPECT_EQ(relay(first).lastRc, CCI_SUCCESS);
  a.clear();
  EXPECT_EQ(a.count(), 0u);
  EXPECT_THROW(a.at(0), std::out_of_range);
}

TEST_F(Nodes, CountingCaptureCountsWithoutKeeping) {
  broker::Node &relay = flow.create("Relay");
  broker::Capture &counted = flow.capture("counted", broker::Keep::count);
  flow.connect(relay, "out", counted);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flow.deliver(relay, order()).delivered());
  EXPECT_EQ(counted.count(), 3u);
  // In counting mode the number goes up but no message is stored, so at() throws although count()
  // is 3.
  EXPECT_THROW(counted.at(0), std::out_of_range);
  counted.clear();
  EXPECT_EQ(counted.count(), 0u);
}

// Whatever a node did to the lists of one delivery, the next delivery's lists are as new (lists
// that no node changed are handed out again).
struct ScribbleCase {
  const char *name;
  std::function<void(CciMessage *, CciMessage *)> scribble;
};

void PrintTo(const ScribbleCase &c, std::ostream *os) { *os << c.name; }

class DeliveryLists : public Nodes, public ::testing::WithParamInterface<ScribbleCase> {};

// Runs in three stages: plain deliveries that leave lists to be handed out again, one that changes
// them, and one that inspects what it is given.
TEST_P(DeliveryLists, AreAsNewAfterANodeChangedThem) {
  broker::Node &scribbler = flow.create("Scribbler");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flow.deliver(scribbler, order()).delivered());  // lists kept for reuse
  scribble = GetParam().scribble;
  ASSERT_TRUE(flow.deliver(scribbler, order()).delivered());
  // Cleared before the inspecting delivery, and also because the function is a global that later
  // tests would still run.
  scribble = nullptr;
  checkLists = true;
  // Starts at false, so the test fails if the node is not evaluated at all, instead of passing on
  // the result of the previous case.
  listsWereNew = false;
  EXPECT_TRUE(flow.deliver(scribbler, order()).delivered());
  checkLists = false;
  EXPECT_TRUE(listsWereNew);
}

CciElement *root(CciMessage *list) { return cniRootElement(nullptr, list); }

// Cases differ in which list they touch and in what they leave: a child, a name, a type, a value,
// an environment entry or a message in the list's context.
INSTANTIATE_TEST_SUITE_P(
    Scribbles, DeliveryLists,
    ::testing::Values(
        ScribbleCase{"child", [](CciMessage *d, CciMessage *) { cniCreateElementAsLastChild(nullptr, root(d)); }},
        ScribbleCase{"childDetached",
                     [](CciMessage *, CciMessage *e) {
                       // The root has no child again afterwards, yet an element was made, so
                       // looking for children alone would not reveal the change.
                       cniDetach(nullptr, cniCreateElementAsLastChild(nullptr, root(e)));
                     }},
        ScribbleCase{"rootRenamed", [](CciMessage *, CciMessage *e) { cniSetElementName(nullptr, root(e), u"X"); }},
        ScribbleCase{"rootTyped",
                     [](CciMessage *d, CciMessage *) { cniSetElementType(nullptr, root(d), CCI_ELEMENT_TYPE_VALUE); }},
        ScribbleCase{"rootValued", [](CciMessage *d, CciMessage *) { cniSetElementIntegerValue(nullptr, root(d), 1); }},
        ScribbleCase{"environment",
                     [](CciMessage *d, CciMessage *) {
                       cniCreateElementAsLastChild(nullptr, root(cniGetEnvironmentMessage(nullptr, d)));
                     }},
        ScribbleCase{"messageInItsContext", [](CciMessage *d, CciMessage *) {
                       cniCreateMessage(nullptr, cniGetMessageContext(nullptr, d));
                     }}));

TEST_F(Nodes, UnattachedTerminalIsReportedAndNothingPropagates) {
  broker::Node &relay = flow.create("Relay");
  int rc = -1;
  EXPECT_EQ(cniIsTerminalAttached(&rc, this->relay(relay).outputs[u"failure"]), 0);
  EXPECT_TRUE(flow.deliver(relay, order()).delivered());
  // The target is still "out", which is unattached like "failure". The relay gets a return code
  // and no exception, which is why the delivery above counts as delivered.
  EXPECT_EQ(this->relay(relay).lastRc, CCI_NOT_ATTACHED);
}

TEST_F(Nodes, DownstreamExceptionIsPendingThenRethrown) {
  broker::Node &relay = flow.create("Relay");
  broker::Node &thrower = flow.create("Thrower");
  flow.connect(relay, "out", thrower);
  broker::Outcome outcome = flow.deliver(relay, order());

  EXPECT_EQ(this->relay(relay).lastRc, CCI_EXCEPTION);
  // Read without the mutex: the delivery ran on this thread and has returned.
  const CciExceptionData &data = this->relay(relay).lastException;
  EXPECT_EQ(std::string(data.traceText), "boom");
  EXPECT_EQ(std::string(data.file), "thrower");
  EXPECT_EQ(data.line, 42);
  EXPECT_EQ(data.messageNumber, 99);
  EXPECT_EQ(std::u16string(data.messageSource), u"TestCatalogue");

  ASSERT_FALSE(outcome.delivered());
  EXPECT_EQ(outcome.exception->function, "evaluateThrower");
  EXPECT_EQ(outcome.exception->messageSource, "TestCatalogue");
  EXPECT_EQ(outcome.exception->inserts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Nodes, NothingPendingOnAFreshThread) {
  // A new thread is needed because the test's own thread may have seen exceptions in earlier
  // tests.
  std::thread([] {
    int rc = -1;
    CciExceptionData data;
    cciGetLastExceptionData(&rc, &data);
    EXPECT_EQ(rc, CCI_FAILURE);
    // With nothing pending the call returns with a code. An exception leaving the thread's
    // function would end the whole process.
    cciRethrowLastException(&rc);
    EXPECT_EQ(rc, CCI_FAILURE);
  }).join();
}

TEST_F(Nodes, MalformedBodyIsAnExceptionAndNothingIsEvaluated) {
  broker::Node &relay = flow.create("Relay");
  broker::Capture &capture = flow.capture("c");
  flow.connect(relay, "out", capture);
  MessageDraft draft = order();
  draft.body = "<Order>";
  broker::Outcome outcome = flow.deliver(relay, draft);
  ASSERT_FALSE(outcome.delivered());
  EXPECT_NE(outcome.exception->traceText.find("no element found"), std::string::npos);
  EXPECT_EQ(capture.count(), 0u);
  // The initial value is untouched, which proves that evaluateRelay did not run; an empty capture
  // alone would also fit a relay that failed to propagate.
  EXPECT_EQ(this->relay(relay).lastRc, -1);
}

TEST_F(Nodes, SeveralThreadsDeliverAtOnce) {
  broker::Node &relay = flow.create("Relay");
  broker::Node &thrower = flow.create("Thrower");
  broker::Capture &capture = flow.capture("c");
  flow.connect(relay, "out", capture);
  // Each pass makes one captured message, one exception and one log entry, so each total is 8 * 50
  // = 400. The log total also shows that the deliveries and exceptions add no entries of their
  // own.
  constexpr int threads = 8, perThread = 50;
  std::atomic<int> exceptions{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The lambda refers to the test's local variables, so all threads have to be joined before
    // these go out of scope and before the totals are read.
    pool.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        MessageDraft draft = order();
        draft.body = "<Order><Id>" + std::to_string(i) + "</Id></Order>";
        EXPECT_TRUE(flow.deliver(relay, draft).delivered());
        if (!flow.deliver(thrower, draft).delivered()) ++exceptions;
        cciLog(nullptr, CCI_LOG_WARNING, "t", i, "worker", u"T", 1, "text", nullptr);
      }
    });
  }
  for (auto &t : pool) t.join();
  EXPECT_EQ(capture.count(), std::size_t(threads * perThread));
  EXPECT_EQ(exceptions, threads * perThread);
  EXPECT_EQ(broker::logEntries().size(), std::size_t(threads * perThread));
}

// ---- The log ----

TEST_F(Nodes, LogEntriesAreCapturedAndWrittenOneLineEach) {
  TempFolder dir("broker_log");
  ASSERT_FALSE(dir.path.empty());
  std::string path = dir.path + "/broker.log";
  broker::setLogFile(path);
  int rc = -1;
  cciLog(&rc, CCI_LOG_INFORMATION, "timer", 120, "bipGetMessageflowNodeFactory()", u"KELPIE_timer", 11,
         "Timer Plugin Factory loading", "TimerPlugInFactory", nullptr);
  // The line break in the text is the point here: it must not split the entry in the file, where
  // it appears as "two?lines".
  cciLog(&rc, CCI_LOG_ERROR, "utilities", 7, "propagateMessage", u"KELPIE_timer", 8, "two\nlines", "BRK", "out",
         nullptr);
  broker::setLogFile("");
  EXPECT_EQ(rc, CCI_SUCCESS);

  auto entries = broker::logEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, CCI_LOG_INFORMATION);
  EXPECT_EQ(entries[0].file, "timer");
  EXPECT_EQ(entries[0].line, 120);
  EXPECT_EQ(entries[0].function, "bipGetMessageflowNodeFactory()");
  EXPECT_EQ(entries[0].messageSource, "KELPIE_timer");
  EXPECT_EQ(entries[0].messageNumber, 11);
  EXPECT_EQ(entries[0].traceText, "Timer Plugin Factory loading");
  EXPECT_EQ(entries[0].inserts, std::vector<std::string>{"TimerPlugInFactory"});
  EXPECT_EQ(entries[1].inserts, (std::vector<std::string>{"BRK", "out"}));

  std::ifstream file(path);
  std::string first, second, extra;
  std::getline(file, first);
  std::getline(file, second);
  // A third line must not exist; one would mean that the break inside the second entry had been
  // written as it was.
  EXPECT_FALSE(std::getline(file, extra));
  // UTC time with milliseconds, severity, process and pid, source and number, text, inserts, place.
  const std::string pid = "[" + std::to_string(getpid()) + "] ";
  // Only the shape of the time can be checked, as its value changes with each run; the rest of the
  // line is compared exactly below.
  EXPECT_THAT(first, MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z "
                                  "INFO broker\\[[0-9]+\\] .*"));
  EXPECT_THAT(first, EndsWith(" INFO broker" + pid + "KELPIE_timer 11 \"Timer Plugin Factory loading\" "
                              "[TimerPlugInFactory] (timer:120 bipGetMessageflowNodeFactory())"));
  EXPECT_THAT(second, EndsWith(" ERROR broker" + pid + "KELPIE_timer 8 \"two?lines\" [BRK, out] "
                               "(utilities:7 propagateMessage)"));
  std::filesystem::remove_all(dir.path);
  // The parent folder was just removed, so the file cannot be created, and the caller learns this
  // from an exception.
  EXPECT_THROW(broker::setLogFile(dir.path + "/missing/broker.log"), std::runtime_error);
}

TEST_F(Nodes, JsonLogLinesCarryEveryFieldAndStayValidForAnyBytes) {
  TempFolder dir("broker_log");
  ASSERT_FALSE(dir.path.empty());
  std::string path = dir.path + "/broker.log";
  broker::setLogFile(path);
  broker::setLogFormat(broker::LogFormat::json);
  broker::setLogProcess("B/g1");
  // Brings three kinds of troublesome content: quotes, a control character, and the byte 0xFF,
  // which cannot occur in valid UTF-8.
  cciLog(nullptr, CCI_LOG_WARNING, "timer", 5, "processAttribute", u"KELPIE_timer", 27, "say \"hi\"\n",
         "bad \xff byte", nullptr);
  broker::writeLog(CCI_LOG_INFORMATION, "a program's own entry");
  // Format and process name are settings of the whole process, so they go back before the checks;
  // later tests expect text lines from "broker".
  broker::setLogFormat(broker::LogFormat::text);
  broker::setLogProcess("broker");
  broker::setLogFile("");
  std::ifstream file(path);
  std::string first, second;
  std::getline(file, first);
  std::getline(file, second);
  EXPECT_THAT(first, HasSubstr(R"({"time":"20)"));
  EXPECT_THAT(first, HasSubstr(R"(Z","severity":"WARNING","process":"B/g1","pid":)" + std::to_string(getpid()) +
                               R"(,"text":"say \"hi\"\u000a","source":"KELPIE_timer","number":27,)"
                               R"("inserts":["bad \ufffd byte"],"file":"timer","line":5,"function":"processAttribute"})"));
  // An entry from writeLog has no source, number, inserts or place, so the object closes right
  // after the text.
  EXPECT_THAT(second, EndsWith(R"("severity":"INFO","process":"B/g1","pid":)" + std::to_string(getpid()) +
                               R"(,"text":"a program's own entry"})"));
}

TEST_F(Nodes, WithoutACaptureNoEntryIsKeptInMemory) {
  broker::captureLog(false);
  for (int i = 0; i < 1000; ++i) cciLog(nullptr, CCI_LOG_ERROR, "t", i, "f", u"T", 8, "text", "BRK", nullptr);
  EXPECT_TRUE(broker::logEntries().empty());
  // Capture is a process-wide switch, so it has to be on again for the tests that count entries.
  // The thousand entries logged meanwhile do not reappear: only "kept" is found.
  broker::captureLog(true);
  cciLog(nullptr, CCI_LOG_ERROR, "t", 1, "f", u"T", 8, "kept", nullptr);
  ASSERT_EQ(broker::logEntries().size(), 1u);
  EXPECT_EQ(broker::logEntries()[0].traceText, "kept");
}

}  // namespace
