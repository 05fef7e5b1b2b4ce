// Propagation to a node's output terminals: a delivered message, a terminal the node lacks, one
// not attached, an exception raised downstream and a broker error, with the log entries written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "message/utilities.h"
#include "plugin/plugin.h"
#include "plugin/timer.h"
#include "trees.h"

namespace {

// The terminal the test node propagates to, whether it passes no message (which the broker
// refuses), and what propagateMessage returned.
std::u16string requestedTerminal;
// The node callbacks have fixed signatures, so these globals carry data between them and the
// tests: propagateTo sets the terminal, a test sets this flag, and evaluatePropagate reads both
// and stores the result.
bool propagateNoMessage = false;
// The value -1 means that propagateMessage has not returned since SetUp; one test relies on it
// staying that way.
int32_t propagateResult = -1;

// Serves both node classes. The terminal named missing is left out of the list on purpose, so that
// asking for it gives the case of a terminal the node lacks.
CciContext *createContext(CciFactory *, const CciChar *, CciNode *nodeObject) {
  auto *contextP = new nodeContext_t{};
  contextP->nodeObject = nodeObject;
  int rc = CCI_SUCCESS;
  cniCreateInputTerminal(&rc, nodeObject, u"in");
  for (const CciChar *name : {u"out", u"failure", u"noMatch", u"downstream"}) insertOutputTerminalListEntry(contextP, name);
  return contextP;
}

void deleteContext(CciContext *context) {
  auto *contextP = static_cast<nodeContext_t *>(context);
  // The list entries are reached through the context, so they must go before the context itself is
  // deleted.
  deleteAllTerminalListEntries(contextP);
  delete contextP;
}

// Propagates the message and, like the timer nodes, re-raises an exception raised downstream.
void evaluatePropagate(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList,
                       CciMessage *message) {
  // The result is stored before anything is thrown again, so a test can still read it when this
  // function leaves by an exception.
  propagateResult = propagateMessage(static_cast<nodeContext_t *>(context), requestedTerminal.c_str(),
                                     propagateNoMessage ? nullptr : message, destinationList, exceptionList, 0);
  // Without the rethrow this function would return normally and the flow would not report the
  // failure. Other codes are only recorded, which is why those flows still count as delivered.
  if (propagateResult == TT_PROPAGATION_EXCEPTION) {
    int rc = CCI_SUCCESS;
    cciRethrowLastException(&rc);
  }
}

void evaluateThrow(CciContext *, CciMessage *, CciMessage *, CciMessage *) {
  // The number 99 and the text are what the downstream test expects to find in the outcome. The
  // final null ends the variable list of inserts, and the cast gives it the pointer type such a
  // list is read with.
  cciThrowException(CCI_LOG_ERROR, "downstream", 1, "evaluateThrow", u"TEST", 99, "raised downstream",
                    static_cast<const char *>(nullptr));
}

// The table starts zeroed, so functions not assigned here stay null. The eyecatcher is copied as
// four bytes without a terminator, and the attribute functions answer unknown because these nodes
// have no attributes.
CniNodeFunctionTable tableFor(CniEvaluateFn evaluate) {
  CniNodeFunctionTable table{};
  std::memcpy(table.eyecatcher, CNI_VFT_EYECATCHER, 4);
  table.version = CNI_VFT_VERSION;
  table.createNodeContext = createContext;
  table.deleteNodeContext = deleteContext;
  table.getAttributeName = [](CciContext *, int, CciChar *, int) -> int { return CCI_ATTRIBUTE_UNKNOWN; };
  table.setAttribute = [](CciContext *, const CciChar *, const CciChar *) -> int { return CCI_ATTRIBUTE_UNKNOWN; };
  table.getAttribute = [](CciContext *, const CciChar *, CciChar *, int) -> int { return CCI_ATTRIBUTE_UNKNOWN; };
  table.evaluate = evaluate;
  return table;
}

class PropagateMessage : public testing::Test {
 protected:
  // GoogleTest runs this once for each suite using the fixture, including the parameterised one
  // derived from it. The tables are static so that the pointers given to the broker stay valid
  // after this function returns.
  static void SetUpTestSuite() {
    static CniNodeFunctionTable propagateTable = tableFor(evaluatePropagate);
    static CniNodeFunctionTable throwTable = tableFor(evaluateThrow);
    int rc = CCI_SUCCESS;
    CciFactory *factory = cniCreateNodeFactory(&rc, u"PropagateTestFactory");
    cniDefineNodeClass(&rc, factory, u"PropagateTestNode", &propagateTable);
    cniDefineNodeClass(&rc, factory, u"ThrowTestNode", &throwTable);
    // This name is the first insert expected in each log entry checked below.
    std::strcpy(brokerName, "BROKER1");
  }

  void SetUp() override {
    broker::setLogToStderr(false);
    broker::clearLog();
    propagateResult = -1;
    propagateNoMessage = false;
    // Only out and downstream are connected. The terminals failure and noMatch exist on the node
    // but lead nowhere, which the tests for unattached terminals depend on.
    flow.connect(node, "out", capture);
    flow.connect(node, "downstream", thrower);
  }

  broker::Outcome propagateTo(const std::u16string &terminal) {
    // Must be set before deliver, because evaluatePropagate reads it during the delivery.
    requestedTerminal = terminal;
    broker::Message message = xmlMessage("<A>1</A>");
    return flow.deliver(node, message);
  }

  // Members are initialised in order of declaration, so the flow must come before the references
  // it hands out.
  broker::Flow flow;
  broker::Node &node = flow.create("PropagateTestNode", "propagator");
  broker::Node &thrower = flow.create("ThrowTestNode", "thrower");
  broker::Capture &capture = flow.capture("capture");
};

TEST_F(PropagateMessage, AnAttachedTerminalGetsTheMessage) {
  EXPECT_TRUE(propagateTo(u"out").delivered());
  EXPECT_EQ(propagateResult, TT_SUCCESS);
  ASSERT_EQ(capture.count(), 1u);
  // The delivered message was local to propagateTo, so the captured copy is compared with a
  // freshly built equal one.
  EXPECT_EQ(capture.at(0).message.render(), xmlMessage("<A>1</A>").render());
  EXPECT_TRUE(broker::logEntries().empty());
}

struct failureCase {
  const char16_t *terminal;
  int32_t result;
  int messageNumber;
  const char *traceText;
};

// Lets GoogleTest name a failing case by its terminal instead of printing the raw bytes of the
// struct.
void PrintTo(const failureCase &c, std::ostream *os) { *os << broker::narrow(c.terminal); }

class PropagateFailures : public PropagateMessage, public testing::WithParamInterface<failureCase> {};

TEST_P(PropagateFailures, AreLoggedAndReturned) {
  // The flow itself succeeds: the failure reaches the node as a return code, and evaluatePropagate
  // does not turn it into an exception.
  EXPECT_TRUE(propagateTo(GetParam().terminal).delivered());
  EXPECT_EQ(propagateResult, GetParam().result);
  EXPECT_EQ(capture.count(), 0u);
  const std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, CCI_LOG_ERROR);
  EXPECT_EQ(log[0].file, "utilities");
  EXPECT_EQ(log[0].function, "propagateMessage");
  EXPECT_EQ(log[0].messageSource, "KELPIE_timer");
  EXPECT_EQ(log[0].messageNumber, GetParam().messageNumber);
  EXPECT_EQ(log[0].traceText, GetParam().traceText);
  EXPECT_EQ(log[0].inserts, (std::vector<std::string>{"BROKER1", broker::narrow(GetParam().terminal)}));
}

// Message 7 stands for a terminal not in the node's list, message 8 for one that is listed but has
// no connection.
INSTANTIATE_TEST_SUITE_P(Cases, PropagateFailures,
                         testing::Values(failureCase{u"missing", TT_TERMINAL_DOES_NOT_EXIST, 7,
                                                     "Requested terminal missing does not exist in message flow"},
                                         failureCase{u"noMatch", TT_TERMINAL_NOT_ATTACHED, 8,
                                                     "Requested terminal noMatch is not attached in message flow"}));

// A failure that no node handles must not pass for success: the flow fails with message 8, which
// is also logged, and its input backs the message out.
TEST_F(PropagateMessage, AnUnattachedFailureTerminalFailsTheFlow) {
  const broker::Outcome outcome = propagateTo(u"failure");
  ASSERT_FALSE(outcome.delivered());
  EXPECT_EQ(outcome.exception->messageNumber, 8);
  EXPECT_EQ(outcome.exception->traceText, "Requested terminal failure is not attached in message flow");
  // propagateMessage left by an exception, so the assignment never happened and the value from
  // SetUp remains.
  EXPECT_EQ(propagateResult, -1);
  const std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].messageNumber, 8);
}

TEST_F(PropagateMessage, AnExceptionDownstreamStaysPendingForTheCaller) {
  const broker::Outcome outcome = propagateTo(u"downstream");
  EXPECT_EQ(propagateResult, TT_PROPAGATION_EXCEPTION);
  ASSERT_FALSE(outcome.delivered());
  EXPECT_EQ(outcome.exception->messageNumber, 99);
  EXPECT_EQ(outcome.exception->traceText, "raised downstream");
  // The downstream failure travels as an exception and adds no log entry of its own here.
  EXPECT_TRUE(broker::logEntries().empty());
}

TEST_F(PropagateMessage, ABrokerErrorIsLoggedAsMessage9AndReported) {
  // The terminal out is connected, so the refusal can come only from the null message and not from
  // the terminal checks.
  propagateNoMessage = true;
  EXPECT_TRUE(propagateTo(u"out").delivered());
  EXPECT_EQ(propagateResult, TT_PROPAGATION_ERROR);
  EXPECT_EQ(capture.count(), 0u);
  const std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].messageNumber, 9);
  // For this message the second insert is the broker's return code as text, where messages 7 and 8
  // carry the terminal name.
  const std::string code = std::to_string(CCI_INVALID_ARGUMENT);
  EXPECT_EQ(log[0].traceText, "Failed to propagate message (rc=" + code + ")");
  EXPECT_EQ(log[0].inserts, (std::vector<std::string>{"BROKER1", code}));
}

}  // namespace
