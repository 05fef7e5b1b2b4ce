// End-to-end tests of the plug-in frame: the real libtimernodes.so loaded through the broker's host
// API, each scenario in a fresh process. Internals that the library does not export are tested in
// frame_test.cpp, which links the plug-in's core directly.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "broker/host.hpp"
#include "fresh_process.h"
#include "plugin/timer.h"

namespace {

// Drives the plug-in the way a broker would: a test loads the library, creates nodes in a Flow,
// sets attributes or delivers messages, then compares what comes back. Results are read three
// ways: from getters and return codes, from reports in the captured log or in a raised
// broker::Exception, and from the deployed records behind a node's context. Small helpers turn
// these into comparable values, and a table of setting cases covers how attribute texts become
// record fields. Loading has to come before any node is created, because nodes are made from the
// classes the plug-in defines while loading.
const char *const PLUGIN_PATH = TIMERNODES_SO;

// Loads the plug-in into a broker with the given names and a silent, captured log.
CciFactory *loadTimerPlugin(const broker::BrokerNames &names = {}) {
  // Both settings come before the load: loading itself writes a log entry, and the names must be
  // in place before the first node context captures them.
  broker::setLogToStderr(false);
  broker::setBrokerNames(names);
  return broker::loadPlugin(PLUGIN_PATH);
}

// Keeps the log's order, so callers can index the result by the order of events. The filter is
// needed because the notice written at load time stands in the same log as the entries a test is
// after.
std::vector<broker::Report> logNumbered(int messageNumber) {
  std::vector<broker::Report> found;
  for (const broker::Report &entry : broker::logEntries()) {
    if (entry.messageNumber == messageNumber) found.push_back(entry);
  }
  return found;
}

// Every report of the plug-in names file "timer" and the catalogue "KELPIE_timer".
void expectReport(const broker::Report &report, int type, const std::string &function, int messageNumber,
                  const std::string &traceText, const std::vector<std::string> &inserts) {
  // Non-fatal checks let one run show every field that differs. The inserts are compared as a
  // whole vector, so their number and order count as well as their texts.
  EXPECT_EQ(report.type, type);
  EXPECT_EQ(report.file, "timer");
  EXPECT_EQ(report.function, function);
  EXPECT_EQ(report.messageSource, "KELPIE_timer");
  EXPECT_EQ(report.messageNumber, messageNumber);
  EXPECT_EQ(report.traceText, traceText);
  EXPECT_EQ(report.inserts, inserts);
}

// The context is an opaque pointer to the host, and the cast gives a view into the plug-in's own
// memory. Don't use the reference after the node has been removed from its flow.
const nodeContext_t &contextOf(broker::Node &node) { return *static_cast<const nodeContext_t *>(node.context()); }
// deployedP carries no type, and nothing here checks the node's class. Use this for
// TimerCreateNode only and cancelOf for TimerCancelNode; where either may occur, decide by
// nodeType first.
const deployedTimer_t &timerOf(broker::Node &node) {
  return *static_cast<const deployedTimer_t *>(contextOf(node).deployedP);
}
const deployedTimerCancel_t &cancelOf(broker::Node &node) {
  return *static_cast<const deployedTimerCancel_t *>(contextOf(node).deployedP);
}

// Folds a failing return code into the text, so a table of expected strings can hold both
// outcomes: a getter that returns 65 yields "rc=65", whatever it left in value.
std::string attribute(broker::Node &node, const char *name) {
  std::string value;
  const int rc = node.getAttribute(name, value);
  return rc == CCI_SUCCESS ? value : "rc=" + std::to_string(rc);
}

TEST(PluginLoad, DefinesBothClassesWithOneTableAndLogsLoading) {
  inFreshProcess([] {
    CciFactory *factoryP = loadTimerPlugin();
    // A fatal assertion leaves only the lambda. inFreshProcess then finds the failure, ends the
    // child with status 1, and the parent reports it.
    ASSERT_NE(factoryP, nullptr);
    EXPECT_EQ(broker::factoryNames(), std::vector<std::string>{"TimerPlugInFactory"});
    auto create = broker::findNodeClass("TimerCreateNode");
    auto cancel = broker::findNodeClass("TimerCancelNode");
    ASSERT_TRUE(create && cancel);
    EXPECT_EQ(create->factory, "TimerPlugInFactory");
    EXPECT_EQ(create->factoryObject, factoryP);
    EXPECT_EQ(cancel->factoryObject, factoryP);
    // The table addresses are compared, not the contents: both classes must be registered with the
    // very same table, so checking it once below covers both.
    ASSERT_EQ(create->table, cancel->table);
    const CniNodeFunctionTable &table = *create->table;
    // The length is given explicitly, so the check does not rely on a terminator after the four
    // characters.
    EXPECT_EQ(std::string(table.eyecatcher, 4), "NVFT");
    EXPECT_EQ(table.version, 1);
    EXPECT_TRUE(table.createNodeContext && table.deleteNodeContext && table.getAttributeName && table.setAttribute &&
                table.getAttribute && table.evaluate);
    EXPECT_EQ(table.reserved, nullptr);

    const std::vector<broker::Report> log = broker::logEntries();
    // Exactly one entry also shows that defining the two classes logs nothing of its own. The
    // assertion is fatal because log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    expectReport(log[0], CCI_LOG_INFORMATION, "bipGetMessageflowNodeFactory()", 11, "Timer Plugin Factory loading",
                 {"TimerPlugInFactory"});
  });
}

TEST(PluginLoad, ExportsOnlyTheEntryPoint) {
  // Lists the dynamic symbols that the library itself defines, leaving out those it imports. No
  // plug-in code runs here, so the test needs no forked child.
  const std::string command = std::string("nm -D --defined-only ") + PLUGIN_PATH;
  // A stream from popen has to be closed with pclose, which also waits for the command; the
  // deleter does this on every way out.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    char address[64], kind[8], name[400];
    // Each width is one less than its array, which leaves room for the terminator. Only lines with
    // all three fields count: "0000000000001139 T someName" adds someName. If nm prints nothing,
    // names stays empty and the comparison below fails.
    if (sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"bipGetMessageflowNodeFactory"});
}

TEST(NodeContext, UnknownClassRaisesMessage5) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    // Takes a class entry the plug-in really defined and creates a node from it under another
    // name. The request thus reaches the plug-in's own createNodeContext, which has to reject the
    // name itself.
    const broker::NodeClass cls = *broker::findNodeClass("TimerCreateNode");
    try {
      flow.create(cls, "TimerWaitNode");
      ADD_FAILURE() << "no exception";
    } catch (const broker::Exception &raised) {
      // The first insert is BROKER, the name in force when the plug-in is loaded with default
      // names, so the broker name is already known when the class name is rejected.
      expectReport(raised.report(), CCI_LOG_ERROR, "createNodeContext()", 5,
                   "Unrecognised node ('TimerWaitNode') passed to createContext()", {"BROKER", "'TimerWaitNode'"});
    }
  });
}

TEST(NodeContext, TerminalsOfBothClasses) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    // Turns the lists into sets, because the order in which terminals are declared does not matter
    // here.
    auto names = [](const std::vector<std::string> &terminals) {
      return std::set<std::string>(terminals.begin(), terminals.end());
    };
    using set = std::set<std::string>;
    EXPECT_EQ(names(create.inputTerminals()), set{"in"});
    // The outer parentheses keep the preprocessor from taking the comma inside the braces as a
    // separator between macro arguments.
    EXPECT_EQ(names(create.outputTerminals()), (set{"out", "failure"}));
    EXPECT_EQ(names(cancel.inputTerminals()), set{"in"});
    EXPECT_EQ(names(cancel.outputTerminals()), (set{"out", "failure", "noMatch"}));
  });
}

// The node reference (docs/nodes.md) names every attribute and terminal the plug-in declares.
TEST(NodeReference, NamesEveryAttributeAndTerminalOfBothClasses) {
  inFreshProcess([] {
    loadTimerPlugin();
    std::ifstream file(NODE_REFERENCE);
    std::stringstream text;
    text << file.rdbuf();
    const std::string reference = text.str();
    // A missing or unreadable file also ends up as empty text. Stopping here gives one clear
    // failure with the path instead of one for each name.
    ASSERT_FALSE(reference.empty()) << NODE_REFERENCE;
    broker::Flow flow("F1");
    for (const char *className : {"TimerCreateNode", "TimerCancelNode"}) {
      broker::Node &node = flow.create(className);
      node.setAttribute("TimerQueue", "Q");  // the one attribute without a default: reported once set
      std::vector<std::string> names = node.attributeNames();
      // Guards against an empty or shortened list, with which the search below would pass without
      // proving much. Three is what a cancel node reports: TimerScope, MatchOn and TimerName.
      EXPECT_GE(names.size(), 3u);
      for (const std::string &terminal : node.outputTerminals()) names.push_back(terminal);
      for (const std::string &terminal : node.inputTerminals()) names.push_back(terminal);
      // The search text includes the backquotes, so short names such as in and out count only
      // where the document marks them as code, not inside ordinary words.
      for (const std::string &name : names)
        EXPECT_NE(reference.find("`" + name + "`"), std::string::npos) << className << " " << name;
    }
  });
}

TEST(Attributes, DefaultsOfBothClasses) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    // The rows hold references, so both nodes are created first. An expected text beginning with
    // "rc=" means the getter must fail; the rows that ask one class for the other's attribute show
    // that the two sets are kept apart.
    const struct {
      broker::Node &node;
      const char *name;
      std::string expected;
    } cases[] = {
        {create, "TimerName", ""},
        {create, "MessageData", ""},
        {create, "MessageDataType", "BLOB"},
        {create, "IntervalSeconds", "15"},
        {create, "TimerPopCount", "1"},
        {create, "MessageExpiry", "0"},
        {create, "TimerScope", "ExecutionGroup"},
        {create, "TimerQueue", "rc=65"},  // declared, never set
        {create, "label", "rc=65"},
        {create, "traceFilter", "rc=65"},
        {create, "MatchOn", "rc=65"},  // not an attribute of this class
        {cancel, "TimerName", ""},
        {cancel, "MatchOn", "CorrelId=OldMsgId"},
        {cancel, "TimerScope", "ExecutionGroup"},
        {cancel, "userTraceLevel", "rc=65"},
        {cancel, "IntervalSeconds", "rc=65"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(attribute(c.node, c.name), c.expected) << c.node.className() << "." << c.name;
    }
  });
}

TEST(Attributes, NamesReportSetCustomAttributesNewestDeclaredFirst) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    // The list runs from the last declared attribute to the first: TimerScope is at index 0 and
    // TimerName at index 6.
    const std::vector<std::string> createDefaults = {"TimerScope",      "MessageExpiry", "TimerPopCount", "IntervalSeconds",
                                                     "MessageDataType", "MessageData",   "TimerName"};
    EXPECT_EQ(create.attributeNames(), createDefaults);
    EXPECT_EQ(cancel.attributeNames(), (std::vector<std::string>{"TimerScope", "MatchOn", "TimerName"}));

    // The common attributes never show, set or not; TimerQueue, declared last, comes first once set.
    for (const char *common : {"label", "userTraceLevel", "traceLevel", "userTraceFilter", "traceFilter"}) {
      // The set has to succeed, otherwise the unchanged list below would show only that the
      // attribute was refused, not that it is hidden.
      EXPECT_EQ(create.setAttribute(common, "x"), CCI_SUCCESS) << common;
    }
    EXPECT_EQ(create.attributeNames(), createDefaults);
    ASSERT_EQ(create.setAttribute("TimerQueue", "TIMER.EVENTS"), CCI_SUCCESS);
    std::vector<std::string> withQueue = createDefaults;
    withQueue.insert(withQueue.begin(), "TimerQueue");
    EXPECT_EQ(create.attributeNames(), withQueue);
  });
}

TEST(Attributes, ReturnCodes) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &node = flow.create("TimerCreateNode");
    // Calling through the function table lets the test choose the index and the buffer length of
    // getAttributeName itself.
    const CniNodeFunctionTable &table = *broker::findNodeClass("TimerCreateNode")->table;
    CciContext *contextP = node.context();
    CciChar buffer[16] = {};

    std::string value;
    // The last argument is the buffer length in characters, terminator included, so 4 is one short
    // for a four-letter value and 5 just fits.
    EXPECT_EQ(node.getAttribute("MessageDataType", value, 4), CCI_BUFFER_TOO_SMALL);  // "BLOB" needs 5
    EXPECT_EQ(node.getAttribute("MessageDataType", value, 5), CCI_SUCCESS);
    EXPECT_EQ(value, "BLOB");
    EXPECT_EQ(node.getAttribute("NoSuchAttribute", value), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(node.setAttribute("NoSuchAttribute", "1"), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(node.setAttribute("TimerPopCount", "7"), CCI_SUCCESS);
    EXPECT_EQ(table.getAttributeName(contextP, 0, buffer, 16), CCI_SUCCESS);
    EXPECT_EQ(broker::narrow(buffer), "TimerScope");
    EXPECT_EQ(table.getAttributeName(contextP, 0, buffer, 10), CCI_BUFFER_TOO_SMALL);  // "TimerScope" needs 11
    // Seven attributes are reported while TimerQueue is unset, at indexes 0 to 6, so 7 is the
    // first index past the end. A negative index gets the same answer.
    EXPECT_EQ(table.getAttributeName(contextP, 7, buffer, 16), CCI_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(table.getAttributeName(contextP, -1, buffer, 16), CCI_ATTRIBUTE_UNKNOWN);

    // An integer value keeps at most 127 characters.
    ASSERT_EQ(node.setAttribute("MessageExpiry", std::string(200, '9')), CCI_SUCCESS);
    // The set reported success although 73 of the 200 digits were dropped. The getter returns the
    // stored text, not a number converted back, since no 32-bit integer could hold 127 nines.
    EXPECT_EQ(attribute(node, "MessageExpiry"), std::string(127, '9'));
  });
}

// The interpretation of stored values into the deployed records, one node per case.
struct SettingCase {
  // Printed with any failure in the row, which is how a failing case is told from the others.
  const char *title;
  // Has to fit the accessor that check uses, since timerOf and cancelOf cast without looking at
  // the class.
  const char *className;
  std::vector<std::pair<std::string, std::string>> sets;  // applied in order
  // Runs once, after all the sets, so it sees the final record and not the steps between.
  std::function<void(broker::Node &)> check;
};

// Keeps a null pointer apart from an empty string, which the records use differently: an unset
// timerName is null, while an unset timerQueue is "".
std::string text(const CciChar *valueP) { return valueP ? broker::narrow(valueP) : "<null>"; }

// An empty value does not mean the same everywhere: TimerName, MessageData and IntervalSeconds
// keep what they had, TimerQueue is cleared, and MatchOn falls to matching both ids. Keep such
// rows when the parsing changes.
const std::vector<SettingCase> settingCases = {
    {"defaults of TimerCreate", "TimerCreateNode", {},
     [](broker::Node &n) {
       const deployedTimer_t &d = timerOf(n);
       // The getter reports an empty text for this attribute, yet the record holds a null pointer,
       // so code reading the record has to allow for null.
       EXPECT_EQ(d.timerName, nullptr);
       EXPECT_EQ(d.messageData, nullptr);
       EXPECT_EQ(d.intervalIsPath, 0);
       EXPECT_EQ(d.intervalSeconds, 15);
       EXPECT_EQ(d.timerPopCount, 1);
       // The stored default is the text "0", which the record turns into INFINITE.
       EXPECT_EQ(d.messageExpiry, INFINITE);
       EXPECT_EQ(d.scope, SCOPE_EXECUTION_GROUP);
       EXPECT_EQ(text(d.timerQueue), "");
     }},
    {"defaults of TimerCancel", "TimerCancelNode", {},
     [](broker::Node &n) {
       const deployedTimerCancel_t &c = cancelOf(n);
       EXPECT_EQ(c.timerName, nullptr);
       EXPECT_EQ(c.matchValue, MATCH_TYPE_CORRELID_MSGID);
       EXPECT_EQ(c.scope, SCOPE_EXECUTION_GROUP);
     }},
    {"TimerName Root.A is a path", "TimerCreateNode", {{"TimerName", "Root.A"}},
     [](broker::Node &n) {
       EXPECT_EQ(text(timerOf(n).timerName), "Root.A");
       // A name is a path only if it starts with "Root.", in exactly that case, and something
       // follows the dot. The next three cases miss one condition each: "Root", "Root." and
       // "root.a" are all literal names.
       EXPECT_EQ(timerOf(n).retrieveTimerNameFromTree, 1);
     }},
    {"TimerName Root is literal", "TimerCreateNode", {{"TimerName", "Root"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).retrieveTimerNameFromTree, 0); }},
    {"TimerName Root. is literal", "TimerCreateNode", {{"TimerName", "Root."}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).retrieveTimerNameFromTree, 0); }},
    {"TimerName root.a is literal", "TimerCreateNode", {{"TimerName", "root.a"}},
     [](broker::Node &n) {
       EXPECT_EQ(text(timerOf(n).timerName), "root.a");
       EXPECT_EQ(timerOf(n).retrieveTimerNameFromTree, 0);
     }},
    {"empty TimerName keeps the previous name", "TimerCreateNode", {{"TimerName", "A"}, {"TimerName", ""}},
     [](broker::Node &n) { EXPECT_EQ(text(timerOf(n).timerName), "A"); }},
    {"TimerName too long for its store is not taken", "TimerCreateNode",
     {{"TimerName", "A"}, {"TimerName", std::string(257, 'B')}},
     [](broker::Node &n) { EXPECT_EQ(text(timerOf(n).timerName), "A"); }},
    {"TimerName of a cancel node", "TimerCancelNode", {{"TimerName", "Root.X.Y"}},
     [](broker::Node &n) {
       EXPECT_EQ(text(cancelOf(n).timerName), "Root.X.Y");
       EXPECT_EQ(cancelOf(n).retrieveTimerNameFromTree, 1);
     }},
    {"MessageData Root is the whole message", "TimerCreateNode", {{"MessageData", "Root"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).messageDataIsPath, 1); }},
    {"MessageData Root. is literal text", "TimerCreateNode", {{"MessageData", "Root."}},
     [](broker::Node &n) {
       EXPECT_EQ(text(timerOf(n).messageData), "Root.");
       // MessageData differs from TimerName in one point: the bare word Root is already a path.
       // With a trailing dot and nothing after it, both are literal.
       EXPECT_EQ(timerOf(n).messageDataIsPath, 0);
     }},
    {"empty MessageData keeps the previous data", "TimerCreateNode",
     {{"MessageData", "Root.XML.Data"}, {"MessageData", ""}},
     [](broker::Node &n) {
       EXPECT_EQ(text(timerOf(n).messageData), "Root.XML.Data");
       // The flag has to survive along with the text; otherwise the kept path would be treated as
       // literal data.
       EXPECT_EQ(timerOf(n).messageDataIsPath, 1);
     }},
    {"IntervalSeconds 0 is INFINITE", "TimerCreateNode", {{"IntervalSeconds", "0"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).intervalSeconds, INFINITE); }},
    {"IntervalSeconds abc is INFINITE", "TimerCreateNode", {{"IntervalSeconds", "abc"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).intervalSeconds, INFINITE); }},
    {"IntervalSeconds -5 is kept", "TimerCreateNode", {{"IntervalSeconds", "-5"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).intervalSeconds, -5); }},
    {"IntervalSeconds path keeps the number", "TimerCreateNode", {{"IntervalSeconds", "Root.MQMD.Expiry"}},
     [](broker::Node &n) {
       EXPECT_EQ(timerOf(n).intervalIsPath, 1);
       EXPECT_EQ(text(timerOf(n).intervalSecondsPath), "Root.MQMD.Expiry");
       // The path does not clear the number: the default 15 is still there. Whoever reads the
       // record has to test intervalIsPath before using intervalSeconds.
       EXPECT_EQ(timerOf(n).intervalSeconds, 15);
     }},
    {"IntervalSeconds path then 30 uses 30", "TimerCreateNode",
     {{"IntervalSeconds", "Root.A"}, {"IntervalSeconds", "30"}},
     [](broker::Node &n) {
       // A plain number switches back from path to number, so the last non-empty value decides
       // which of the two applies.
       EXPECT_EQ(timerOf(n).intervalIsPath, 0);
       EXPECT_EQ(timerOf(n).intervalSeconds, 30);
     }},
    {"empty IntervalSeconds changes nothing", "TimerCreateNode", {{"IntervalSeconds", "9"}, {"IntervalSeconds", ""}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).intervalSeconds, 9); }},
    {"TimerPopCount 0 is INFINITE, MessageExpiry 60 kept", "TimerCreateNode",
     {{"TimerPopCount", "0"}, {"MessageExpiry", "60"}},
     [](broker::Node &n) {
       // Zero becomes INFINITE here, as it does for the interval and the expiry; a positive value
       // such as the 60 below passes unchanged.
       EXPECT_EQ(timerOf(n).timerPopCount, INFINITE);
       EXPECT_EQ(timerOf(n).messageExpiry, 60);
     }},
    {"TimerPopCount 3 and MessageExpiry 0", "TimerCreateNode", {{"TimerPopCount", "3"}, {"MessageExpiry", "0"}},
     [](broker::Node &n) {
       EXPECT_EQ(timerOf(n).timerPopCount, 3);
       EXPECT_EQ(timerOf(n).messageExpiry, INFINITE);
     }},
    {"TimerQueue set then emptied", "TimerCreateNode", {{"TimerQueue", "Q1"}, {"TimerQueue", ""}},
     [](broker::Node &n) { EXPECT_EQ(text(timerOf(n).timerQueue), ""); }},
    {"TimerQueue of 48 characters", "TimerCreateNode", {{"TimerQueue", std::string(48, 'Q')}},
     [](broker::Node &n) { EXPECT_EQ(text(timerOf(n).timerQueue), std::string(48, 'Q')); }},
    {"TimerQueue of 49 characters is not taken", "TimerCreateNode",
     {{"TimerQueue", "Q1"}, {"TimerQueue", std::string(49, 'Q')}},
     [](broker::Node &n) { EXPECT_EQ(text(timerOf(n).timerQueue), "Q1"); }},
    {"MessageDataType has no effect", "TimerCreateNode", {{"MessageDataType", "XML"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).messageDataIsPath, 0); }},
    {"TimerScope ExecutionGroup", "TimerCreateNode", {{"TimerScope", "ExecutionGroup"}},
     [](broker::Node &n) { EXPECT_EQ(timerOf(n).scope, SCOPE_EXECUTION_GROUP); }},
    {"MatchOn MsgId=OldMsgId", "TimerCancelNode", {{"MatchOn", "MsgId=OldMsgId"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_MSGID_MSGID); }},
    {"MatchOn MsgId=OldCorrelId", "TimerCancelNode", {{"MatchOn", "MsgId=OldCorrelId"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_MSGID_CORRELID); }},
    {"MatchOn CorrelId=OldCorrelId", "TimerCancelNode", {{"MatchOn", "CorrelId=OldCorrelId"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_CORRELID_CORRELID); }},
    {"MatchOn CorrelId=OldMsgId", "TimerCancelNode", {{"MatchOn", "MsgId=OldMsgId"}, {"MatchOn", "CorrelId=OldMsgId"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_CORRELID_MSGID); }},
    {"MatchOn spelled out for both ids", "TimerCancelNode", {{"MatchOn", "MsgId+CorrelId=OldMsgId+OldCorrelId"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_BOTH); }},
    {"empty MatchOn is both ids", "TimerCancelNode", {{"MatchOn", ""}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_BOTH); }},
    {"MatchOn in other case is both ids", "TimerCancelNode", {{"MatchOn", "msgid=oldmsgid"}},
     [](broker::Node &n) { EXPECT_EQ(cancelOf(n).matchValue, MATCH_TYPE_BOTH); }},
};

TEST(Settings, InterpretationOfStoredValues) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    for (const SettingCase &c : settingCases) {
      SCOPED_TRACE(c.title);
      // A new node for each row, so no value set by an earlier row can leak into this one.
      broker::Node &node = flow.create(c.className);
      for (const auto &[name, value] : c.sets) {
        // Success is required even where the record does not take the value, as with the TimerName
        // of 257 characters or the TimerQueue of 49. A failure here ends the whole run, because
        // the assertion leaves the lambda.
        ASSERT_EQ(node.setAttribute(name, value), CCI_SUCCESS) << name << "=" << value;
      }
      c.check(node);
    }
  });
}

// A scope that needs a shared segment raises message 19 while no segment can be attached (here a
// one-byte segment of another program holds the broker's key); the scope code is stored first,
// and the node stays usable. Which texts select the Platform scope is shown with real segments
// in the global storage tests.
TEST(Settings, SharedScopeWithoutSegmentRaisesMessage19) {
  // The process id keeps the names, and with them the keys, of test runs going on at the same time
  // apart. It is read before the fork, so parent and child use the same name.
  const std::string brokerName = "BRK" + std::to_string(getpid());
  // The Broker segment's key: "POST" mixed with each byte of the broker name.
  uint32_t key = 0x504F5354;
  // This must give the same key as the plug-in, or the occupying segment blocks nothing. The shift
  // by 8 binds tighter than the exclusive or, and the arithmetic wraps at 32 bits. For the first
  // letter, B (0x42): 0x504F5354 ^ 0x4200 is 0x504F1154, plus 0x42 is 0x504F1196, and doubled is
  // 0xA09E232C.
  for (const char c : brokerName) key = (((key ^ static_cast<uint32_t>(c) << 8) + static_cast<uint32_t>(c)) << 1);
  // Made in the parent before the fork, so it is in place when the plug-in asks for the key.
  // IPC_EXCL makes the call fail if the key is already taken, and shmget refuses a request for
  // more bytes than an existing segment has.
  const int occupier = shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(occupier, 0);
  inFreshProcess([&] {
    loadTimerPlugin({brokerName, "EG", "QM"});
    broker::Flow flow("F1");
    for (const char *className : {"TimerCreateNode", "TimerCancelNode"}) {
      SCOPED_TRACE(className);
      broker::Node &node = flow.create(className);
      try {
        node.setAttribute("TimerScope", "Broker");
        ADD_FAILURE() << "no exception";
      } catch (const broker::Exception &raised) {
        expectReport(raised.report(), CCI_LOG_ERROR, "processAttribute", 19, "Failed to attach shared memory segment",
                     {brokerName});
      }
      const nodeContext_t &context = contextOf(node);
      // The two classes have different record types behind deployedP, so nodeType selects the
      // accessor before scope is read.
      const int32_t scope = context.nodeType == NODE_TYPE_TIMER_CREATE ? timerOf(node).scope : cancelOf(node).scope;
      EXPECT_EQ(scope, SCOPE_BROKER);
      EXPECT_EQ(node.setAttribute("TimerName", "after"), CCI_SUCCESS);  // timerChainMutex was released
    }
  });
  // A System V segment outlives the processes that use it, so it has to be removed explicitly.
  // This also runs when the child fails, since the fatal assertions in inFreshProcess return only
  // from that function.
  shmctl(occupier, IPC_RMID, nullptr);
}

TEST(NodeContext, DeletionLogsMessage10WithTheLabel) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &labelled = flow.create("TimerCreateNode");
    ASSERT_EQ(labelled.setAttribute("label", "Request timeout"), CCI_SUCCESS);
    broker::Node &unlabelled = flow.create("TimerCancelNode");
    // The order of removal fixes the order of the log entries checked below: labelled first, then
    // unlabelled.
    flow.remove(labelled);
    flow.remove(unlabelled);
    const std::vector<broker::Report> log = logNumbered(10);
    ASSERT_EQ(log.size(), 2u);
    expectReport(log[0], CCI_LOG_INFORMATION, "deleteNodeContext()", 10,
                 "Successfully deleted node context for TimerCreateNode (Request timeout)",
                 {"BROKER", "TimerCreateNode", "Request timeout"});
    expectReport(log[1], CCI_LOG_INFORMATION, "deleteNodeContext()", 10,
                 "Successfully deleted node context for TimerCancelNode ()", {"BROKER", "TimerCancelNode", ""});
  });
}

// The names come from the first context of the process and stay, also after every node is gone.
TEST(NodeContext, BrokerNamesCapturedOnce) {
  inFreshProcess([] {
    loadTimerPlugin({"FIRST", "EG1", "QM1"});
    broker::Flow flow("F1");
    broker::Node &first = flow.create("TimerCreateNode");
    // Changed after the first context exists, so a plug-in that read the names again for a later
    // node would report SECOND.
    broker::setBrokerNames({"SECOND", "EG2", "QM2"});
    broker::Node &second = flow.create("TimerCancelNode");
    flow.remove(first);
    flow.remove(second);
    // At this point no node is left. A capture tied to the number of living nodes would start over
    // here and pick up the second set of names.
    broker::Node &third = flow.create("TimerCreateNode");
    // Removing a node is what brings the captured name to light: the deletion report carries it as
    // its first insert.
    flow.remove(third);
    const std::vector<broker::Report> log = logNumbered(10);
    ASSERT_EQ(log.size(), 3u);
    for (const broker::Report &entry : log) {
      ASSERT_FALSE(entry.inserts.empty());
      EXPECT_EQ(entry.inserts[0], "FIRST");
    }
  });
}

TEST(NodeContext, NodesOfOneFlowShareItsName) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow one("FlowOne");
    broker::Flow two("FlowTwo");
    broker::Node &a = one.create("TimerCreateNode");
    broker::Node &b = one.create("TimerCancelNode");
    broker::Node &c = two.create("TimerCreateNode");
    EXPECT_EQ(text(contextOf(a).messageFlowName), "FlowOne");
    // Compares addresses, not texts: the two nodes must refer to one stored name, and two equal
    // copies would fail.
    EXPECT_EQ(contextOf(a).messageFlowName, contextOf(b).messageFlowName);
    EXPECT_EQ(text(contextOf(c).messageFlowName), "FlowTwo");
  });
}

// evaluate hands each message to its class's evaluation: a TimerCreate node passes it to "out",
// a TimerCancel node that matches nothing to "noMatch".
TEST(Evaluate, DispatchesByClass) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    ASSERT_EQ(create.setAttribute("IntervalSeconds", "0"), CCI_SUCCESS);  // never pops
    broker::Capture &created = flow.capture("created");
    broker::Capture &unmatched = flow.capture("unmatched");
    flow.connect(create, "out", created);
    flow.connect(cancel, "noMatch", unmatched);
    broker::MessageDraft draft;
    draft.mqmd.msgId.fill(0x11);
    draft.mqmd.correlId.fill(0x22);
    draft.body = "<Request><Id>1</Id></Request>";
    EXPECT_TRUE(flow.deliver(create, draft).delivered());
    // The create node has just stored a timer for this message, yet nothing matches: by default
    // the cancel node compares the incoming CorrelId, 0x22 bytes, with the stored MsgId, 0x11
    // bytes.
    EXPECT_TRUE(flow.deliver(cancel, draft).delivered());
    EXPECT_EQ(created.count(), 1u);
    EXPECT_EQ(unmatched.count(), 1u);
  });
}

// Deleting a TimerCreate node frees its timers: a cancel that matched them before finds none after.
TEST(NodeContext, DeletionFreesTheNodesTimers) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("F1");
    broker::Node &cancel = flow.create("TimerCancelNode");
    broker::Capture &matched = flow.capture("matched");
    broker::Capture &unmatched = flow.capture("unmatched");
    flow.connect(cancel, "out", matched);
    flow.connect(cancel, "noMatch", unmatched);
    broker::MessageDraft request;
    request.mqmd.msgId.fill(0x11);
    request.body = "<Request/>";
    broker::MessageDraft reply;
    reply.body = "<Reply/>";
    reply.mqmd.msgId.fill(0x33);
    reply.mqmd.correlId.fill(0x11);  // CorrelId=OldMsgId

    // In the first round the timer still exists when the reply arrives, and its CorrelId of 0x11
    // bytes equals the request's MsgId, so the reply goes to "out". In the second round the node
    // is removed before the reply, which then goes to "noMatch".
    for (bool deleteFirst : {false, true}) {
      broker::Node &create = flow.create("TimerCreateNode");
      ASSERT_EQ(create.setAttribute("IntervalSeconds", "0"), CCI_SUCCESS);
      const broker::Outcome outcome = flow.deliver(create, request);
      // The streamed details are evaluated only when the assertion fails, which is when an
      // exception is there to read.
      ASSERT_TRUE(outcome.delivered()) << outcome.exception->messageNumber << " " << outcome.exception->traceText;
      if (deleteFirst) flow.remove(create);
      ASSERT_TRUE(flow.deliver(cancel, reply).delivered());
      // Removes the first round's node as well, so the second round starts without it and the
      // result depends only on the new node's timer.
      if (!deleteFirst) flow.remove(create);
    }
    // The captures count across both rounds, so one message in each shows that deleting the node
    // made the difference.
    EXPECT_EQ(matched.count(), 1u);
    EXPECT_EQ(unmatched.count(), 1u);
  });
}

}  // namespace
