// End-to-end tests of the TimerCreate and TimerCancel evaluations through the broker runtime:
// nodes of the plug-in in a flow, messages delivered to "in", what reaches each terminal, the
// log entries written, and what is left in this process's timer store.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "broker/host.hpp"
#include "engine/create.h"
#include "message/utilities.h"
#include "store/store.h"
#include "plugin/timer.h"
#include "runtime/clock.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "tests/engine/plugin_once.h"

namespace {

using broker::MessageId;
using broker::MessageDraft;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Fills all 24 bytes with one character, so id('A') is 0x41 throughout. The braces already zero
// the value, which is why id(0) needs no fill and gives the null id.
MessageId id(char fill) {
  MessageId value{};
  if (fill != 0) value.fill(static_cast<CciByte>(fill));
  return value;
}
// The all-zero id counts as absent: a cancel that pairs only this id searches nothing, and an
// unnamed create with both ids null fails.
const MessageId NULL_ID = id(0);

// Ids alone decide what an unnamed create or cancel does, so most tests keep the default body.
// Tests that read a path such as Root.XML.Request.Name pass their own.
MessageDraft message(MessageId msgId, MessageId correlId, std::string body = "<Request/>") {
  MessageDraft draft;
  draft.mqmd.msgId = msgId;
  draft.mqmd.correlId = correlId;
  draft.body = std::move(body);
  return draft;
}

// The message with a folder Props as Root's first child (out of the body, which must stay
// writable as XML), holding one element of the given name and element type, whose value
// `setValue` sets.
template <class SetValue>
broker::Message withPropsElement(const MessageDraft &draft, const CciChar *name, int elementType, SetValue setValue) {
  broker::Message m = broker::Message::build(draft);
  int rc = 0;
  // Placed first, the new folder leaves the XML body as the last child of Root, and paths such as
  // Root.Props.Name reach the element added below.
  CciElement *props = cniCreateElementAsFirstChild(&rc, m.root());
  cniSetElementName(&rc, props, u"Props");
  cniSetElementType(&rc, props, CCI_ELEMENT_TYPE_NAME);
  CciElement *element = cniCreateElementAsLastChild(&rc, props);
  cniSetElementName(&rc, element, name);
  cniSetElementType(&rc, element, elementType);
  setValue(element);
  return m;
}

// Returns a setter to pass to withPropsElement. The text is captured by copy, so it outlives this
// call, and its length is passed explicitly, so a null character inside the text is not taken for
// its end.
auto textValue(std::u16string value) {
  return [value](CciElement *element) {
    int rc = 0;
    cniSetElementCharacterValue(&rc, element, value.data(), static_cast<CciSize>(value.size()));
  };
}

// The message without one field of its MQMD folder.
broker::Message withoutMqmdField(const MessageDraft &draft, const CciChar *field) {
  broker::Message m = broker::Message::build(draft);
  int rc = 0;
  CciElement *mqmd = cniSearchFirstChild(&rc, m.root(), CCI_COMPARE_MODE_NAME, 0, u"MQMD");
  // Detaching takes the element out of the tree, so a reader finds no such field. That is a
  // different case from a field that is present and holds a null id.
  cniDetach(&rc, cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME, 0, field));
  return m;
}

// Gives the first timer on the node's own instance chain, or null when the node has none left. The
// cast holds for TimerCreate nodes only, since a cancel node's deployedP is a
// deployedTimerCancel_t. The tests call it while the node has at most one timer.
const timerInstance_t *newestTimerOf(broker::Node &n) {
  auto *deployedP = static_cast<deployedTimer_t *>(static_cast<nodeContext_t *>(n.context())->deployedP);
  return instanceChainNext(&deployedP->localInstanceAnchor);
}

// What one evaluation should have logged: a single error entry of the plug-in's catalogue.
struct Logged {
  const char *file;
  int messageNumber;
  std::string traceText;
  std::vector<std::string> inserts;
};

// Checks the log against the entry expected, then empties it for the next evaluation.
void expectLogged(const Logged &expected) {
  // The log is copied and emptied before the first check, so an entry that does not match cannot
  // spill into the next evaluation's check.
  std::vector<broker::Report> log = broker::logEntries();
  broker::clearLog();
  // Guards the log[0] accesses below. A failed ASSERT returns from this helper only, and the
  // calling test goes on.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, CCI_LOG_ERROR);
  EXPECT_EQ(log[0].file, expected.file);
  EXPECT_EQ(log[0].messageSource, "KELPIE_timer");
  EXPECT_EQ(log[0].messageNumber, expected.messageNumber);
  EXPECT_EQ(log[0].traceText, expected.traceText);
  EXPECT_EQ(log[0].inserts, expected.inserts);
}

// A named timer is counted in INDEX_NAME and an unnamed one in INDEX_BOTH, so the sum counts a
// timer once. INDEX_MSGID holds unnamed timers too, and adding it would count them twice.
size_t liveTimers() { return localIndexLength(INDEX_NAME) + localIndexLength(INDEX_BOTH); }

// One plug-in per test process (the entry point runs once); each test builds its own flow, and
// deleting the flow's nodes frees their timers. The clock stands still, so nothing pops.
class TimerNodes : public ::testing::Test {
 protected:
  // Runs once for this suite and again for each parameterised suite derived from it. Each run
  // makes the folder anew after the previous suite's teardown removed it. The process id in the
  // name keeps test processes that run side by side apart.
  static void SetUpTestSuite() {
    dataDir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("engine_tests_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dataDir_);
    // The data folder and the manual clock are in place before the plug-in's entry point is first
    // run by timerPlugin() below.
    setenv("QMGR_DATA_DIR", dataDir_->c_str(), 1);
    // With the clock fixed at 1,700,000,000 seconds, due times can be compared exactly: an
    // interval of 40 is due at 1,700,000,040.
    clockUseManual(1'700'000'000, 0);
    ASSERT_NE(timerPlugin(), nullptr);
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dataDir_);
    delete dataDir_;
  }

  void TearDown() override {
    // The flow has to go here and not in the fixture's destructor, because the checks below look
    // at the store after the nodes have been deleted.
    flow_.reset();
    EXPECT_EQ(liveTimers(), 0u) << "the flow's timers outlived its nodes";
    EXPECT_EQ(alarmChainLength(), 0u);
  }

  using Terminals = std::vector<std::pair<std::string, broker::Capture *>>;

  // Creates a node, sets its attributes and attaches a capture to each of its output terminals, so
  // that reached() can later tell where a message went. Nodes delivered to through deliver() must
  // come from here, since reached() looks them up in terminals_.
  broker::Node &node(const char *className, const Attributes &attributes) {
    broker::Node &n = flow_->create(className);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    for (const auto &[name, value] : attributes) EXPECT_EQ(n.setAttribute(name, value), 0) << name;
    Terminals &t = terminals_[n.name()];
    std::vector<const char *> names{"out", "failure"};
    // Only the cancel node has a third outcome, a search that found no timer.
    if (std::string(className) == "TimerCancelNode") names.push_back("noMatch");
    for (const char *terminal : names) {
      // The node's name is part of the capture's name, so two nodes of the same class in one flow
      // get separate captures.
      broker::Capture &capture = flow_->capture(n.name() + "." + terminal);
      flow_->connect(n, terminal, capture);
      t.emplace_back(terminal, &capture);
    }
    broker::clearLog();  // what creating the node logged is not the evaluation's
    return n;
  }

  broker::Node &createNode(const Attributes &attributes = {}) { return node("TimerCreateNode", attributes); }
  broker::Node &cancelNode(const Attributes &attributes = {}) { return node("TimerCancelNode", attributes); }

  // Delivers and names the one terminal the message reached ("" for none).
  std::string deliver(broker::Node &n, const MessageDraft &draft) { return reached(n, flow_->deliver(n, draft)); }
  // For messages whose tree a test has altered after building, which a draft cannot express.
  std::string deliver(broker::Node &n, broker::Message &m) { return reached(n, flow_->deliver(n, m)); }

  // Turns the captures of the node into one string. A message that reached two terminals gives a
  // joined name such as "failure+out", so a comparison with "out" also proves that nothing arrived
  // at the others.
  std::string reached(const broker::Node &n, const broker::Outcome &outcome) {
    EXPECT_TRUE(outcome.delivered()) << (outcome.exception ? outcome.exception->traceText : "");
    std::string which;
    for (auto &[name, capture] : terminals_.at(n.name())) {
      if (capture->count() > 1) ADD_FAILURE() << name << " reached more than once";
      if (capture->count() == 1) which += which.empty() ? name : "+" + name;
      // Emptied after each delivery, so that the next count starts from zero and one node can be
      // used several times in a test.
      capture->clear();
    }
    return which;
  }

  // GoogleTest builds a new fixture object for each test, so each starts with a flow that has no
  // nodes.
  std::unique_ptr<broker::Flow> flow_ = std::make_unique<broker::Flow>("engineFlow");
  // Each node's output terminals, by node name, with the capture attached to each.
  std::map<std::string, Terminals> terminals_;

 private:
  static std::filesystem::path *dataDir_;
};
std::filesystem::path *TimerNodes::dataDir_ = nullptr;

// The five pairings, the fall-through choice, and null ids: which timer a cancel message finds.
struct MatchCase {
  // Becomes part of the test's name, so it must be unique in the suite and made of letters, digits
  // and underscores only.
  const char *name;
  // An empty string is a different case from nullptr: it sets the attribute to empty text and does
  // not leave the default in place.
  const char *matchOn;   // nullptr: the node's default
  // The ids of the message that creates the timer, which the pairing texts call OldMsgId and
  // OldCorrelId.
  MessageId createdMsgId, createdCorrelId;
  MessageId cancelMsgId, cancelCorrelId;
  // The terminal the cancel message must reach: "out" when a timer was cancelled, "noMatch" when
  // none was found.
  const char *expected;
};

class MatchTypes : public TimerNodes, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTypes, CancelFindsTheTimerItsPairingNames) {
  const MatchCase &c = GetParam();
  broker::Node &creator = createNode();
  broker::Node &canceller = cancelNode(c.matchOn ? Attributes{{"MatchOn", c.matchOn}} : Attributes{});
  ASSERT_EQ(deliver(creator, message(c.createdMsgId, c.createdCorrelId)), "out");
  EXPECT_EQ(deliver(canceller, message(c.cancelMsgId, c.cancelCorrelId)), c.expected);
  // A hit must also have removed the timer, and a miss must have left it alone. Neither outcome
  // writes to the log.
  EXPECT_EQ(liveTimers(), std::string(c.expected) == "out" ? 0u : 1u);
  EXPECT_TRUE(broker::logEntries().empty());
}

// In a pairing, the left side names a field of the cancel message and the right side a field of
// the create message. The first row sends CorrelId A against a timer made with MsgId A, so the
// default pairing finds it. The second sends CorrelId B, which equals only the timer's CorrelId,
// and misses. Text that is not one of the known pairings, by exact case, compares both ids.
INSTANTIATE_TEST_SUITE_P(
    Engine, MatchTypes,
    ::testing::Values(
        MatchCase{"DefaultCorrelIdToOldMsgId", nullptr, id('A'), id('B'), id('X'), id('A'), "out"},
        MatchCase{"DefaultIgnoresOldCorrelId", nullptr, id('A'), id('B'), id('X'), id('B'), "noMatch"},
        MatchCase{"MsgIdToOldMsgId", "MsgId=OldMsgId", id('A'), id('B'), id('A'), id('X'), "out"},
        MatchCase{"MsgIdToOldMsgIdMisses", "MsgId=OldMsgId", id('A'), id('B'), id('B'), id('A'), "noMatch"},
        MatchCase{"MsgIdToOldCorrelId", "MsgId=OldCorrelId", id('A'), id('B'), id('B'), id('X'), "out"},
        MatchCase{"CorrelIdToOldCorrelId", "CorrelId=OldCorrelId", id('A'), id('B'), id('X'), id('B'), "out"},
        MatchCase{"CorrelIdToOldMsgId", "CorrelId=OldMsgId", id('A'), id('B'), id('X'), id('A'), "out"},
        MatchCase{"BothIds", "MsgId+CorrelId=OldMsgId+OldCorrelId", id('A'), id('B'), id('A'), id('B'), "out"},
        MatchCase{"BothIdsNeedsBoth", "MsgId+CorrelId=OldMsgId+OldCorrelId", id('A'), id('B'), id('A'), id('X'),
                  "noMatch"},
        MatchCase{"UnknownTextFallsThroughToBoth", "correlid=oldmsgid", id('A'), id('B'), id('A'), id('B'), "out"},
        MatchCase{"EmptyTextFallsThroughToBoth", "", id('A'), id('B'), id('X'), id('A'), "noMatch"},
        // A null id in the message means no search, even where a timer's id is null too.
        MatchCase{"NullCorrelIdSearchesNothing", "CorrelId=OldMsgId", NULL_ID, id('B'), id('X'), NULL_ID, "noMatch"},
        MatchCase{"NullMsgIdSearchesNothing", "MsgId=OldCorrelId", id('A'), NULL_ID, NULL_ID, id('X'), "noMatch"},
        MatchCase{"BothWithOneNullIdStillSearches", "MsgId+CorrelId=OldMsgId+OldCorrelId", NULL_ID, id('B'), NULL_ID,
                  id('B'), "out"}),
    [](const ::testing::TestParamInfo<MatchCase> &info) { return std::string(info.param.name); });

TEST_F(TimerNodes, CancelByNameAndByIdReachOnlyTheirOwnKind) {
  broker::Node &named = createNode({{"TimerName", "T1"}});
  broker::Node &unnamed = createNode();
  // This node has both a name and a pairing. The name decides, and the ids of its messages play no
  // part.
  broker::Node &byName = cancelNode({{"TimerName", "T1"}, {"MatchOn", "MsgId=OldMsgId"}});
  broker::Node &byId = cancelNode({{"MatchOn", "MsgId=OldMsgId"}});

  // Both timers get the same ids and still live side by side, because a named timer is not entered
  // under its ids: INDEX_MSGID holds one timer below, not two.
  ASSERT_EQ(deliver(named, message(id('A'), id('B'))), "out");
  ASSERT_EQ(deliver(unnamed, message(id('A'), id('B'))), "out");
  EXPECT_EQ(localIndexLength(INDEX_NAME), 1u);
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 1u);

  EXPECT_EQ(deliver(byId, message(id('A'), id('X'))), "out");  // the unnamed one only
  // The named timer was also created with MsgId A, yet a search by id does not find it.
  EXPECT_EQ(deliver(byId, message(id('A'), id('X'))), "noMatch");
  EXPECT_EQ(localIndexLength(INDEX_NAME), 1u);
  EXPECT_EQ(deliver(byName, message(id('Z'), id('Z'))), "out");  // by name, whatever the ids
  EXPECT_EQ(deliver(byName, message(id('A'), id('B'))), "noMatch");
}

TEST_F(TimerNodes, ALiteralNameKeepsEveryCharacterInItsNarrowForm) {
  broker::Node &creator = createNode({{"TimerName", "Zähler-€"}});
  broker::Node &canceller = cancelNode({{"TimerName", "Zähler-€"}});
  // Differs from the creator's name only by the missing last character. If the conversion dropped
  // or cut at the euro sign, this node would wrongly cancel the timer.
  broker::Node &other = cancelNode({{"TimerName", "Zähler-"}});
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");
  EXPECT_STREQ(timerNameOf(newestTimerOf(creator)), "Zähler-€");
  EXPECT_EQ(deliver(other, message(id('A'), id('B'))), "noMatch");
  EXPECT_EQ(deliver(canceller, message(id('A'), id('B'))), "out");
}

TEST_F(TimerNodes, ANameFromTheMessageNamesTheTimerAndTheCancel) {
  // The value is a path from Root, so the name is read from each message. One node can therefore
  // make many differently named timers, and the canceller may read its name from another path.
  broker::Node &creator = createNode({{"TimerName", "Root.XML.Request.Name"}});
  broker::Node &canceller = cancelNode({{"TimerName", "Root.XML.Reply.Name"}});
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'), "<Request><Name>order-7</Name></Request>")), "out");
  ASSERT_EQ(deliver(creator, message(id('C'), id('D'), "<Request><Name>order-8</Name></Request>")), "out");
  // order-7 is cancelled once and then no longer found, while order-8 stays, which is the one
  // entry counted at the end.
  EXPECT_EQ(deliver(canceller, message(id('X'), id('Y'), "<Reply><Name>order-7</Name></Reply>")), "out");
  EXPECT_EQ(deliver(canceller, message(id('X'), id('Y'), "<Reply><Name>order-7</Name></Reply>")), "noMatch");
  EXPECT_EQ(localIndexLength(INDEX_NAME), 1u);
}

TEST_F(TimerNodes, ASecondTimerOfTheSameNameReplacesTheFirst) {
  broker::Node &creator = createNode({{"TimerName", "T1"}});
  broker::Node &other = createNode({{"TimerName", "T1"}, {"IntervalSeconds", "40"}});
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");
  ASSERT_EQ(deliver(other, message(id('C'), id('D'))), "out");  // another node, the same name
  EXPECT_EQ(localIndexLength(INDEX_NAME), 1u);
  EXPECT_EQ(alarmChainLength(), 1u);
  // The one due time left is the second node's, 40 seconds on, so the first timer's entry on the
  // alarm chain went with it.
  int64_t due = 0;
  ASSERT_TRUE(earliestTimeout(&due));
  EXPECT_EQ(due, clockSeconds() + 40);
  // The replaced timer also left the chain of the node that made it, although another node did the
  // replacing.
  EXPECT_EQ(newestTimerOf(creator), nullptr);
}

TEST_F(TimerNodes, UnnamedTimersAreReplacedOnlyByBothIds) {
  broker::Node &creator = createNode();
  broker::Node &canceller = cancelNode();  // CorrelId=OldMsgId
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");
  ASSERT_EQ(deliver(creator, message(id('A'), id('C'))), "out");  // same MsgId, other CorrelId: both live
  EXPECT_EQ(liveTimers(), 2u);
  // The pair (A, B) is already live and is replaced, while (A, C) stays, so the count remains 2
  // and does not rise to 3.
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");  // same pair: replaces the first
  EXPECT_EQ(liveTimers(), 2u);
  EXPECT_EQ(alarmChainLength(), 2u);
  // The pairing compares one id only, and both timers carry MsgId A, so a single cancel must take
  // every match and not stop at the first.
  EXPECT_EQ(deliver(canceller, message(id('X'), id('A'))), "out");  // one message cancels both
  EXPECT_EQ(liveTimers(), 0u);
}

// What the interval element of a message gives.
struct IntervalCase {
  const char *name;
  const char *text;
  // False when the text is refused: the message then goes to "failure" and the interval field is
  // not looked at.
  bool created;
  int32_t interval;  // seconds until the pop; INFINITE: never on the alarm chain
};

class IntervalsFromTheMessage : public TimerNodes, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalsFromTheMessage, AreDigitsOnlyWithinTheSigned32BitRange) {
  const IntervalCase &c = GetParam();
  broker::Node &creator = createNode({{"IntervalSeconds", "Root.XML.Request.Wait"}});
  std::string body = std::string("<Request><Wait>") + c.text + "</Wait></Request>";
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'), body)), c.created ? "out" : "failure");
  if (!c.created) {
    // The refused text is expected twice, inside the trace text and as the last insert, exactly as
    // it stood in the element.
    expectLogged({"create", 24,
                  std::string("The value extracted from the syntax element specified for the 'IntervalSeconds' attribute "
                              "in message contains non-numeric data.  The element path is 'Root.XML.Request.Wait', data "
                              "is '") +
                      c.text + "'.",
                  {"BROKER", "IntervalSeconds", "Root.XML.Request.Wait", c.text}});
    EXPECT_EQ(liveTimers(), 0u);
    return;
  }
  EXPECT_TRUE(broker::logEntries().empty());
  int64_t due = 0;
  // earliestTimeout returns 0 when the alarm chain is empty. A timer with interval 0 exists, but
  // it is not on that chain.
  EXPECT_EQ(earliestTimeout(&due), c.interval == INFINITE ? 0 : 1);
  if (c.interval != INFINITE) {
    // Due times are capped at the largest unsigned 32-bit value. With the fixed clock the biggest
    // interval here gives 1,700,000,000 + 2,147,483,646 = 3,847,483,646, which is still below the
    // cap of 4,294,967,295.
    EXPECT_EQ(due, std::min<int64_t>(clockSeconds() + c.interval, UINT32_MAX));
  }
}

// 2147483648 is one more than a signed 32-bit number holds and is refused, not wrapped to a
// negative interval. The twenty nines exceed even 64 bits, so the check must hold for any length.
// A leading space or a sign fails too, because only digits count.
INSTANTIATE_TEST_SUITE_P(Engine, IntervalsFromTheMessage,
                         ::testing::Values(IntervalCase{"Thirty", "30", true, 30},
                                           IntervalCase{"ZeroNeverPops", "0", true, INFINITE},
                                           IntervalCase{"LargestSigned32Bit", "2147483646", true, 2147483646},
                                           IntervalCase{"Negative", "-5", false, 0},
                                           IntervalCase{"Decimal", "3.5", false, 0},
                                           IntervalCase{"LeadingSpace", " 30", false, 0},
                                           IntervalCase{"BeyondSigned32Bit", "2147483648", false, 0},
                                           IntervalCase{"ManyDigits", "99999999999999999999", false, 0}),
                         [](const ::testing::TestParamInfo<IntervalCase> &info) { return std::string(info.param.name); });

// A message the TimerCreate node cannot make a timer of: what is logged, and the message goes
// to "failure" with no timer left behind.
struct CreateFailure {
  const char *name;
  // The attributes of the create node. A value that begins with Root is a path into the message,
  // and most rows make that path fail.
  Attributes attributes;
  MessageId msgId, correlId;
  std::string body;
  int messageNumber;
  std::string traceText;
  // The number of inserts depends on the failure: the broker's name alone when there are no
  // identifiers, with the path added for missing message data, and with the attribute's name as
  // well for a name or an interval.
  std::vector<std::string> inserts;
};

class CreateFailures : public TimerNodes, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFailures, AreLoggedAndRoutedToFailure) {
  const CreateFailure &c = GetParam();
  broker::Node &creator = createNode(c.attributes);
  EXPECT_EQ(deliver(creator, message(c.msgId, c.correlId, c.body)), "failure");
  expectLogged({"create", c.messageNumber, c.traceText, c.inserts});
  // The failure must leave nothing in the store, whichever step of the create it came from.
  EXPECT_EQ(liveTimers(), 0u);
}

// The pieces make a full trace text when joined as NOT_FOUND + attribute + IN_MESSAGE + path +
// "'". The closing quote is not in the pieces, so each use has to add it.
const std::string NOT_FOUND = "Failed to locate syntax element specified for the '";
const std::string NO_DATA = "Failed to locate any data in syntax element specified for the '";
const std::string IN_MESSAGE = "' attribute in message.  The element path is '";

// Message 12 means that the path led to no element, and 21 that the element is there but empty, as
// <Name/> is. Missing message data also gives 12, but with a shorter text of its own, so it cannot
// be built from the pieces above.
INSTANTIATE_TEST_SUITE_P(
    Engine, CreateFailures,
    ::testing::Values(
        CreateFailure{"NamePathNotFound", {{"TimerName", "Root.XML.Request.Name"}}, id('A'), id('B'), "<Request/>",
                      12, NOT_FOUND + "TimerName" + IN_MESSAGE + "Root.XML.Request.Name'",
                      {"BROKER", "TimerName", "Root.XML.Request.Name"}},
        CreateFailure{"NamePathWithoutData", {{"TimerName", "Root.XML.Request.Name"}}, id('A'), id('B'),
                      "<Request><Name/></Request>", 21, NO_DATA + "TimerName" + IN_MESSAGE + "Root.XML.Request.Name'",
                      {"BROKER", "TimerName", "Root.XML.Request.Name"}},
        CreateFailure{"NoIdentifiers", {}, NULL_ID, NULL_ID, "<Request/>", 25,
                      "Attempt to create a timer with no identifiers has failed.  Timer has no name, MsgId or CorrelId "
                      "values",
                      {"BROKER"}},
        CreateFailure{"IntervalPathNotFound", {{"IntervalSeconds", "Root.XML.Request.Wait"}}, id('A'), id('B'),
                      "<Request/>", 12, NOT_FOUND + "IntervalSeconds" + IN_MESSAGE + "Root.XML.Request.Wait'",
                      {"BROKER", "IntervalSeconds", "Root.XML.Request.Wait"}},
        CreateFailure{"IntervalPathWithoutData", {{"IntervalSeconds", "Root.XML.Request.Wait"}}, id('A'), id('B'),
                      "<Request><Wait/></Request>", 21,
                      NO_DATA + "IntervalSeconds" + IN_MESSAGE + "Root.XML.Request.Wait'",
                      {"BROKER", "IntervalSeconds", "Root.XML.Request.Wait"}},
        CreateFailure{"MessageDataNotFound", {{"MessageData", "Root.XML.Request.Data"}}, id('A'), id('B'),
                      "<Request/>", 12, "Failed to locate specified syntax element 'Root.XML.Request.Data' in message",
                      {"BROKER", "Root.XML.Request.Data"}}),
    [](const ::testing::TestParamInfo<CreateFailure> &info) { return std::string(info.param.name); });

// The counterpart of the NoIdentifiers case: one id that is not null is enough, even when the
// timer has no name.
TEST_F(TimerNodes, ANonZeroCorrelIdAloneIdentifiesATimer) {
  broker::Node &creator = createNode();
  EXPECT_EQ(deliver(creator, message(NULL_ID, id('B'))), "out");
  EXPECT_EQ(liveTimers(), 1u);
}

TEST_F(TimerNodes, ElementValuesThatAreNotTextFailWithTheirOwnMessage) {
  broker::Node &creator = createNode({{"TimerName", "Root.Props.Name"}});
  // The first row gives the text an explicit length of 3, without which the string would end at
  // its null character and the case would test plain "a". The second row's type is neither a
  // folder nor a value, so the text in it cannot be extracted.
  struct {
    int elementType;
    std::u16string value;
    int messageNumber;
    std::string traceText;
  } cases[] = {
      {CCI_ELEMENT_TYPE_NAME_VALUE, std::u16string(u"a\0b", 3), 22,
       "Failed to extract any data from syntax element specified for the 'TimerName' attribute in message because "
       "the data contains one or more null characters.  The element path is 'Root.Props.Name'"},
      {CCI_ELEMENT_TYPE_NAME | 0x20, u"x", 23,  // a folder kind of some parser: neither folder nor value
       "Error occurred when trying to extract data from syntax element specified for the 'TimerName' attribute in "
       "message.  The element path is 'Root.Props.Name'"},
  };
  for (const auto &c : cases) {
    broker::Message m = withPropsElement(message(id('A'), id('B')), u"Name", c.elementType, textValue(c.value));
    EXPECT_EQ(deliver(creator, m), "failure");
    // This also empties the log, which the next row needs, since it expects exactly one entry.
    expectLogged({"create", c.messageNumber, c.traceText, {"BROKER", "TimerName", "Root.Props.Name"}});
  }
  EXPECT_EQ(liveTimers(), 0u);
}

TEST_F(TimerNodes, MessageDataThatCannotBeSerialisedFailsWithItsOwnMessage) {
  broker::Node &creator = createNode({{"MessageData", "Root.Props"}});
  // Leaves the element without a value although its type says that it has one, which is reported
  // as missing data (21).
  auto noValue = [](CciElement *) {};
  auto integerValue = [](CciElement *element) {
    int rc = 0;
    cniSetElementIntegerValue(&rc, element, 42);
  };
  broker::Message valueless = withPropsElement(message(id('A'), id('B')), u"V", CCI_ELEMENT_TYPE_NAME_VALUE, noValue);
  broker::Message oddType = withPropsElement(message(id('A'), id('B')), u"V", CCI_ELEMENT_TYPE_NAME | 0x20, integerValue);
  const struct {
    broker::Message *message;
    int messageNumber;
    std::string traceText;
  } cases[] = {
      {&valueless, 21, NO_DATA + "MessageData" + IN_MESSAGE + "Root.Props'"},
      {&oddType, 23,
       "Error occurred when trying to extract data from syntax element specified for the 'MessageData' attribute in "
       "message.  The element path is 'Root.Props'"},
  };
  // The fault lies in the child V, but the log names the path the attribute gave, Root.Props.
  for (const auto &c : cases) {
    EXPECT_EQ(deliver(creator, *c.message), "failure");
    expectLogged({"create", c.messageNumber, c.traceText, {"BROKER", "MessageData", "Root.Props"}});
  }
  EXPECT_EQ(liveTimers(), 0u);
}

TEST_F(TimerNodes, MessageDataIsStoredLiterallyOrSerialised) {
  // Text that is no path from Root is taken literally and stored as its three bytes, with no
  // terminator counted in the length.
  broker::Node &literal = createNode({{"MessageData", "abc"}});
  broker::Node &folder = createNode({{"MessageData", "Root.XML.Request"}});
  ASSERT_EQ(deliver(literal, message(id('A'), id('B'))), "out");
  ASSERT_EQ(deliver(folder, message(id('C'), id('D'), "<Request><Item>1</Item></Request>")), "out");
  const timerInstance_t *literalTimer = newestTimerOf(literal);
  ASSERT_NE(literalTimer, nullptr);
  ASSERT_EQ(literalTimer->savedDataLength, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(savedDataOf(literalTimer)), 3), "abc");
  const timerInstance_t *folderTimer = newestTimerOf(folder);
  ASSERT_NE(folderTimer, nullptr);
  std::string saved(reinterpret_cast<const char *>(savedDataOf(folderTimer)),
                    static_cast<size_t>(folderTimer->savedDataLength));
  // The zero after each letter is the high byte of a 16-bit character, so the pattern fits a
  // machine that stores the low byte first.
  const char itemName[] = {'I', 0, 't', 0, 'e', 0, 'm', 0};  // names are stored as CciChar
  // Searches the whole saved block and so does not depend on where the serialised form puts the
  // name.
  EXPECT_NE(saved.find(std::string(itemName, sizeof itemName)), std::string::npos);
}

TEST_F(TimerNodes, AMessageWithoutItsIdsIsNeitherLoggedNorPropagated) {
  broker::Node &creator = createNode();
  broker::Node &canceller = cancelNode();
  MessageDraft noMqmd = message(id('A'), id('B'));
  noMqmd.withMqmd = false;
  for (broker::Node *n : {&creator, &canceller}) {
    // An empty result means that no terminal got the message, not even "failure". reached() still
    // checks that the delivery itself ended without an exception.
    EXPECT_EQ(deliver(*n, noMqmd), "");
    broker::Message noCorrelId = withoutMqmdField(message(id('A'), id('B')), u"CorrelId");
    EXPECT_EQ(deliver(*n, noCorrelId), "");
    broker::Message noMsgId = withoutMqmdField(message(id('A'), id('B')), u"MsgId");
    EXPECT_EQ(deliver(*n, noMsgId), "");
  }
  EXPECT_TRUE(broker::logEntries().empty());
  EXPECT_EQ(liveTimers(), 0u);
}

// The message with one id field of its MQMD folder set to fewer bytes than an id holds.
broker::Message withShortId(const MessageDraft &draft, const CciChar *field, std::string bytes) {
  broker::Message m = broker::Message::build(draft);
  int rc = 0;
  CciElement *mqmd = cniSearchFirstChild(&rc, m.root(), CCI_COMPARE_MODE_NAME, 0, u"MQMD");
  CciElement *element = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME, 0, field);
  const CciByteArray value{reinterpret_cast<CciByte *>(bytes.data()), static_cast<CciSize>(bytes.size())};
  cniSetElementByteArrayValue(&rc, element, &value);
  return m;
}

// An id element of fewer than 24 bytes reads as that id padded with zeros, whatever the reader's
// buffer held before, so a cancel with the short id finds the timer made with it.
TEST_F(TimerNodes, AShortIdIsPaddedWithZerosForTheCreateAndTheCancel) {
  broker::Node &creator = createNode();
  broker::Node &canceller = cancelNode();  // CorrelId=OldMsgId
  broker::Message request = withShortId(message(id('A'), id('B')), u"MsgId", "abc");
  broker::Message reply = withShortId(message(id('X'), id('Y')), u"CorrelId", "abc");

  // readMessageIds fills two buffers of 24 bytes, first the MsgId and then the CorrelId. The short
  // id is in the reply's CorrelId, so only the second buffer is of interest.
  unsigned char msgId[TIMER_ID_LENGTH], read[TIMER_ID_LENGTH];
  // A buffer that happened to hold zeros would hide missing padding. With 0xAA in it, any of the
  // last 21 bytes left unwritten shows up in the comparison.
  std::memset(read, 0xAA, sizeof read);
  ASSERT_EQ(readMessageIds(reply.get(), msgId, read), TT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(read), sizeof read), "abc" + std::string(21, '\0'));

  ASSERT_EQ(deliver(creator, request), "out");
  // The timer stores the padded form as well: 3 bytes of text and 21 zeros make up the 24.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(newestTimerOf(creator)->msgId), TIMER_ID_LENGTH),
            "abc" + std::string(21, '\0'));
  EXPECT_EQ(deliver(canceller, reply), "out");
  EXPECT_EQ(liveTimers(), 0u);
}

TEST_F(TimerNodes, ACancelNamePathThatFailsIsLoggedAndLeavesTheNodeUsable) {
  broker::Node &creator = createNode({{"TimerName", "order-7"}});
  broker::Node &canceller = cancelNode({{"TimerName", "Root.XML.Reply.Name"}});
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");
  // The message's CorrelId A equals the timer's MsgId, but the node has a name to look for. When
  // the name cannot be read, the evaluation fails and does not fall back to the ids.
  EXPECT_EQ(deliver(canceller, message(id('X'), id('A'), "<Reply/>")), "failure");
  const std::vector<std::string> inserts{"BROKER", "TimerName", "Root.XML.Reply.Name"};
  expectLogged({"cancel", 12, NOT_FOUND + "TimerName" + IN_MESSAGE + "Root.XML.Reply.Name'", inserts});
  EXPECT_EQ(deliver(canceller, message(id('X'), id('A'), "<Reply><Name/></Reply>")), "failure");
  expectLogged({"cancel", 21, NO_DATA + "TimerName" + IN_MESSAGE + "Root.XML.Reply.Name'", inserts});
  // The timer is still there to be cancelled, so neither failure removed it, and the node works on
  // as before.
  EXPECT_EQ(deliver(canceller, message(id('X'), id('A'), "<Reply><Name>order-7</Name></Reply>")), "out");
}

TEST_F(TimerNodes, AMatchValueOutOfRangeMatchesNothing) {
  broker::Node &creator = createNode();
  broker::Node &canceller = cancelNode();
  ASSERT_EQ(deliver(creator, message(id('A'), id('B'))), "out");
  // The value is written straight into the node's data, because no attribute text leads to it:
  // unknown text selects the comparison of both ids.
  static_cast<deployedTimerCancel_t *>(static_cast<nodeContext_t *>(canceller.context())->deployedP)->matchValue = 9;
  // With the default pairing this message would cancel the timer, since its CorrelId is the
  // timer's MsgId. The miss is therefore due to the value 9 alone.
  EXPECT_EQ(deliver(canceller, message(id('X'), id('A'))), "noMatch");
  EXPECT_EQ(liveTimers(), 1u);
}

}  // namespace

namespace {

// In a fresh process, where no node has yet taken the broker's names: names of its own pick a
// Broker segment of its own, which goes with the process's last node.
// Ends a fresh process with status 1, saying what failed, unless ok.
void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  // _Exit runs no destructors or exit handlers, so the child ends at the failed step. Status 1
  // then fails the EXPECT_EXIT of the parent, which wants 0.
  std::_Exit(1);
}

// Sets a fresh process up with a data folder and broker names of its own and the plug-in loaded,
// and makes a creator and a canceller of Broker scope in `flow`. Returns the data folder.
std::string brokerScopeNodes(const std::string &tag, broker::Flow &flow, broker::Node *&creator,
                             broker::Node *&canceller) {
  // The process id goes into the folder and into the broker's name below, so that runs at the same
  // time share neither files nor a segment.
  std::string dataDir = (std::filesystem::temp_directory_path() / (tag + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dataDir);
  setenv("QMGR_DATA_DIR", dataDir.c_str(), 1);
  // The names have to be set before the first node is created, since they decide which segment the
  // nodes attach to.
  broker::setBrokerNames({"ENGINE_" + tag + std::to_string(getpid()), "default", "QM1"});
  check(timerPlugin() != nullptr, "entry point");
  creator = &flow.create("TimerCreateNode");
  canceller = &flow.create("TimerCancelNode");
  check(creator->setAttribute("TimerScope", "Broker") == 0 && canceller->setAttribute("TimerScope", "Broker") == 0,
        "Broker scope set");
  return dataDir;
}

[[noreturn]] void createAndCancelInTheBrokerSegment() {
  std::string dataDir;
  {
    // The flow lives in a block of its own, so its nodes are deleted before the check after the
    // block that the segment has been left.
    broker::Flow flow("brokerFlow");
    broker::Node *creatorP, *cancellerP;
    dataDir = brokerScopeNodes("broker_", flow, creatorP, cancellerP);
    broker::Node &creator = *creatorP, &canceller = *cancellerP;
    broker::Capture &created = flow.capture("created");
    broker::Capture &cancelled = flow.capture("cancelled");
    broker::Capture &unmatched = flow.capture("unmatched");
    flow.connect(creator, "out", created);
    flow.connect(canceller, "out", cancelled);
    flow.connect(canceller, "noMatch", unmatched);
    // Setting the scope to Broker is what attaches the segment, so this holds before any message
    // has been delivered.
    check(sharedMemoryAttached_Broker == 1, "segment attached");
    const auto *cb = static_cast<const segmentControlBlock_t *>(sharedMemoryCBP_Broker);

    flow.deliver(creator, message(id('A'), id('B')));
    check(created.count() == 1, "create reached out");
    check(localIndexLength(INDEX_BOTH) == 1, "timer in the local index");
    // A Broker-scope timer is entered in this process's index and in the segment's. The table
    // starts at slot 0, so an index is found at its number minus one.
    check(cb->indexes.table[INDEX_BOTH - 1].length == 1, "timer in the segment's index");
    flow.deliver(canceller, message(id('X'), id('A')));
    check(cancelled.count() == 1, "cancel reached out");
    // The cancel has to clear both places. An entry left in either one would point to a timer that
    // no longer exists.
    check(cb->indexes.table[INDEX_BOTH - 1].length == 0 && liveTimers() == 0, "timer gone everywhere");
    flow.deliver(canceller, message(id('X'), id('A')));
    check(unmatched.count() == 1, "second cancel reached noMatch");
  }
  check(shmGetCBAddress(1) == nullptr && sharedMemoryAttached_Broker == 0, "segment left with the last node");
  std::filesystem::remove_all(dataDir);
  std::_Exit(0);
}

TEST(BrokerScope, ATimerInTheBrokerSegmentIsCreatedAndCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts the test program afresh
  // The function does not return: it ends with status 0 once all its checks have held, and with 1
  // at the first that fails. The empty pattern accepts any output.
  EXPECT_EXIT(createAndCancelInTheBrokerSegment(), ::testing::ExitedWithCode(0), "");
}

// In a fresh process: another process stops while it holds the Broker segment's lock. A cancel
// and a create that need the segment fail to "failure" with the lock's log entry once the bound
// has passed, and change nothing; once the holder goes on, both succeed.
[[noreturn]] void evaluateWhileAStoppedProcessHoldsTheLock() {
  std::string dataDir;
  {
    broker::Flow flow("lockFlow");
    broker::Node *creatorP, *cancellerP;
    dataDir = brokerScopeNodes("lock_", flow, creatorP, cancellerP);
    broker::Node &creator = *creatorP, &canceller = *cancellerP;
    std::map<std::string, broker::Capture *> reached;
    // Each terminal gets its own capture under "node.terminal", so the result of a delivery tells
    // which node produced it as well as which terminal.
    for (auto [node, terminal] : {std::pair{&creator, "out"}, {&creator, "failure"}, {&canceller, "out"},
                                  {&canceller, "failure"}, {&canceller, "noMatch"}}) {
      const std::string name = node->name() + "." + terminal;
      reached[name] = &flow.capture(name);
      flow.connect(*node, terminal, *reached[name]);
    }
    // The CorrelId is A in every message. As a cancel, any of them therefore matches a timer made
    // with MsgId A under the default pairing, and the MsgId only tells the created timers apart.
    auto deliver = [&](broker::Node &node, char msgId) {
      flow.deliver(node, message(id(msgId), id('A')));
      std::string which;
      for (auto &[name, capture] : reached) {
        if (capture->count() > 0) which += name;
        capture->clear();
      }
      return which;
    };
    check(deliver(creator, 'A') == creator.name() + ".out", "first create");

    // The child inherits the attached segment and can take its lock at once. It has a single
    // thread, so its process id is also the thread id that the log entry must name.
    const pid_t holder = fork();
    if (holder == 0) {
      shmLock(1);
      // Stops the child between lock and unlock, so the lock stays held by a process that is alive
      // but makes no progress until it is told to continue.
      raise(SIGSTOP);
      shmUnlock(1);
      std::_Exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops and not only when it ends. From here on
    // the lock is certain to be held, with no need to sleep.
    check(waitpid(holder, &status, WUNTRACED) == holder && WIFSTOPPED(status), "holder stopped");
    // Shortens the wait for the lock to a tenth of a second, so that the two failing deliveries
    // end quickly. The assignment comes after the fork and so affects the parent only.
    shmLockWaitMilliseconds = 100;
    broker::clearLog();
    check(deliver(canceller, 'X') == canceller.name() + ".failure", "cancel fails");
    check(deliver(creator, 'B') == creator.name() + ".failure", "create fails");
    const std::vector<broker::Report> log = broker::logEntries();
    check(log.size() == 2, "one entry each");
    for (const broker::Report &entry : log)
      check(entry.messageNumber == SEGMENT_LOCK_FAILED_MESSAGE && entry.inserts.size() == 2 &&
                entry.inserts[1].find("held by thread " + std::to_string(holder)) != std::string::npos,
            "the lock's entry names its holder");
    // Only the timer (A, A) from the first create is left: the cancel did not take it, and the
    // create of (B, A) left no half-made timer behind.
    check(liveTimers() == 1, "nothing cancelled or created");

    kill(holder, SIGCONT);
    // Waiting for the child to exit ensures that its unlock has run before the next delivery needs
    // the segment.
    check(waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0, "holder let go");
    check(deliver(creator, 'B') == creator.name() + ".out", "create succeeds again");
    // Two timers are live here, (A, A) and (B, A). The cancel's CorrelId A matches only the MsgId
    // of the first, so the second one remains and the count below is 1.
    check(deliver(canceller, 'X') == canceller.name() + ".out", "cancel succeeds again");
    check(liveTimers() == 1, "the cancel took the first timer");
  }
  std::filesystem::remove_all(dataDir);
  std::_Exit(0);
}

TEST(BrokerScope, AStoppedLockHolderFailsCreatesAndCancelsWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(evaluateWhileAStoppedProcessHoldsTheLock(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
