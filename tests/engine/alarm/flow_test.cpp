// Timers popping end to end: the real libtimernodes.so loaded into the broker stand-in, a flow
// with a TimerCreate node (in the execution group or in a Broker-scope segment), a message
// delivered to it, and the timer event messages read back from the queue manager, on the real
// clock; and the start of the alarm thread retried by a later node. Each case runs in a fresh
// process, which the plug-in needs.
#include <gmock/gmock.h>

#include <string>

#include "../../plugin/fresh_process.h"
#include "../../qmgr/qm_fixture.hpp"
#include "broker/host.hpp"

namespace {

constexpr const char *kQueue = "TIMER.EVENTS";

broker::MessageId idOf(unsigned char byte) {
  broker::MessageId id;
  id.fill(byte);
  return id;
}

// Loads the plug-in into a broker whose name is this process's own (which keeps its Broker-scope
// segment apart from others') and whose queue manager is the test's.
void loadTimerPlugin() {
  broker::setLogToStderr(false);
  broker::BrokerNames names;
  names.broker = "ALARMFLOW" + std::to_string(getpid());
  names.queueManager = qmtest::kQmgr;
  broker::setBrokerNames(names);
  broker::loadPlugin(TIMERNODES_SO);
}

// Defines the timer queue, and so the queue manager's store.
void defineTimerQueue() {
  qmgr::QueueDefinition queueDefinition;
  queueDefinition.name = kQueue;
  ASSERT_EQ(qmgr::defineQueue(qmtest::kQmgr, queueDefinition), MQRC_NONE);
}

// A new TimerCreate node of the flow with the settings, given an XML message with MsgId 0x5A...
void deliverToNewTimerNode(broker::Flow &flow, const std::vector<std::pair<std::string, std::string>> &settings,
                           const std::string &body) {
  broker::Node &create = flow.create("TimerCreateNode");
  ASSERT_EQ(create.setAttribute("TimerQueue", kQueue), 0);
  for (const auto &[name, value] : settings) ASSERT_EQ(create.setAttribute(name, value), 0) << name;
  broker::MessageDraft draft;
  draft.mqmd.msgId = idOf(0x5A);
  draft.body = body;
  ASSERT_TRUE(flow.deliver(create, draft).delivered());
}

// Reads `pops` event messages for that message and checks that no further one follows.
void expectEvents(int pops, const std::string &expectedEvent) {
  qmtest::Client reader;
  ASSERT_EQ(reader.connect(qmtest::kQmgr), qmtest::kOk);
  MQHOBJ queue = MQHO_NONE;
  ASSERT_EQ(reader.open(kQueue, MQOO_INPUT_SHARED, queue), qmtest::kOk);
  for (int pop = 1; pop <= pops; pop++) {
    qmtest::Message event = reader.get(queue, MQGMO_WAIT, 5000, 65536);
    ASSERT_EQ(event.codes, qmtest::kOk) << "pop " << pop;
    EXPECT_EQ(event.body, expectedEvent);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(event.md.CorrelId), 24), std::string(24, 0x5A));
    EXPECT_EQ(std::string(event.md.PutApplName, 28), "TimerNodeTimerThread        ");
  }
  EXPECT_EQ(reader.get(queue, MQGMO_WAIT, 1500).codes, qmtest::failedWith(MQRC_NO_MSG_AVAILABLE));
}

std::vector<broker::Report> startFailures() {
  std::vector<broker::Report> found;
  for (const broker::Report &entry : broker::logEntries())
    if (entry.messageNumber == 6) found.push_back(entry);
  return found;
}

class TimerFlowTest : public ::testing::Test {
 protected:
  // In a fresh process with a queue manager of its own: one TimerCreate node with the settings
  // is given the body, and `pops` event messages follow. Ending the flow deletes the node, which
  // stops the alarm thread.
  void popsOf(const std::vector<std::pair<std::string, std::string>> &settings, const std::string &body, int pops,
              const std::string &expectedEvent) {
    inFreshProcess([&] {
      defineTimerQueue();
      loadTimerPlugin();
      {
        broker::Flow flow("TimerFlow");
        deliverToNewTimerNode(flow, settings, body);
        expectEvents(pops, expectedEvent);
      }
      EXPECT_TRUE(startFailures().empty());
    });
  }
};

TEST_F(TimerFlowTest, LiteralDataPopsForThePopCount) {
  popsOf({{"IntervalSeconds", "1"}, {"TimerPopCount", "2"}, {"MessageData", "a<b&c"}}, "<Order><Id>7</Id></Order>", 2,
         "<TimerEventData>a<b&c</TimerEventData>");
}

TEST_F(TimerFlowTest, MessageTreeIsRenderedWithItsValuesEscaped) {
  popsOf({{"IntervalSeconds", "1"}, {"MessageData", "Root.XML.Order"}},
         "<Order><Id>7</Id><Note>a&lt;b&amp;c</Note></Order>", 1,
         "<TimerEventData><Order><Id>7</Id><Note>a&lt;b&amp;c</Note></Order></TimerEventData>");
}

TEST_F(TimerFlowTest, BrokerScopeTimerPopsFromTheSharedSegment) {
  popsOf({{"TimerScope", "Broker"}, {"IntervalSeconds", "1"}, {"TimerPopCount", "2"},
          {"MessageData", "Root.XML.Order"}},
         "<Order><Id>7</Id><Note>a&amp;b</Note></Order>", 2,
         "<TimerEventData><Order><Id>7</Id><Note>a&amp;b</Note></Order></TimerEventData>");
}

// The alarm thread waits for the hour timer; a create due before that wakes it, so the second
// timer pops after its second, not after the hour.
TEST_F(TimerFlowTest, ATimerDueBeforeTheThreadsWaitEndsWakesIt) {
  inFreshProcess([] {
    defineTimerQueue();
    loadTimerPlugin();
    {
      broker::Flow flow("TimerFlow");
      deliverToNewTimerNode(flow, {{"IntervalSeconds", "3600"}, {"TimerName", "hour"}}, "<Order/>");
      deliverToNewTimerNode(flow, {{"IntervalSeconds", "1"}}, "<Order/>");
      expectEvents(1, "<TimerEventData/>");
    }
    EXPECT_TRUE(startFailures().empty());
  });
}

TEST_F(TimerFlowTest, ALaterNodeContextRetriesAFailedConnection) {
  inFreshProcess([] {
    loadTimerPlugin();
    broker::Flow flow("TimerFlow");
    // No store for the queue manager yet: the first context's start fails and is logged.
    flow.create("TimerCancelNode");
    std::vector<broker::Report> failures = startFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0].traceText,
                ::testing::StartsWith("Alarm thread failed to initialise.  Reason='MQCONN for queue manager 'TESTQM' "
                                      "failed with reason code "));

    defineTimerQueue();
    deliverToNewTimerNode(flow, {{"IntervalSeconds", "1"}}, "<Order/>");
    expectEvents(1, "<TimerEventData/>");
    EXPECT_EQ(startFailures().size(), 1u);
  });
}

}  // namespace
