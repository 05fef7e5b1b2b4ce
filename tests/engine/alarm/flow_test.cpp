// Timers popping end to end: the real libtimernodes.so loaded into the broker stand-in, a flow
// with a TimerCreate node, a message delivered to it, and the timer event messages read back from
// the queue manager, on the real clock. Each case runs in a fresh process, which the plug-in needs.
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

class TimerFlowTest : public ::testing::Test {
 protected:
  // In a fresh process with a queue manager of its own: loads the plug-in, deploys one
  // TimerCreate node with the settings and delivers an XML message with MsgId 0x5A.., then reads
  // `pops` event messages and checks that no further one follows. Ending the flow deletes the
  // node, which stops the alarm thread.
  void popsOf(const std::vector<std::pair<std::string, std::string>> &settings, const std::string &body, int pops,
              const std::string &expectedEvent) {
    inFreshProcess([&] {
      qmgr::QueueDefinition queueDefinition;
      queueDefinition.name = kQueue;
      ASSERT_EQ(qmgr::defineQueue(qmtest::kQmgr, queueDefinition), MQRC_NONE);
      broker::setLogToStderr(false);
      broker::BrokerNames names;
      names.queueManager = qmtest::kQmgr;
      broker::setBrokerNames(names);
      broker::loadPlugin(TIMERNODES_SO);
      qmtest::Client reader;
      ASSERT_EQ(reader.connect(qmtest::kQmgr), qmtest::kOk);
      MQHOBJ queue = MQHO_NONE;
      ASSERT_EQ(reader.open(kQueue, MQOO_INPUT_SHARED, queue), qmtest::kOk);
      {
        broker::Flow flow("TimerFlow");
        broker::Node &create = flow.create("TimerCreateNode");
        ASSERT_EQ(create.setAttribute("TimerQueue", kQueue), 0);
        for (const auto &[name, value] : settings) ASSERT_EQ(create.setAttribute(name, value), 0) << name;
        broker::MessageSpec spec;
        spec.mqmd.msgId = idOf(0x5A);
        spec.body = body;
        ASSERT_TRUE(flow.deliver(create, spec).delivered());
        for (int pop = 1; pop <= pops; pop++) {
          qmtest::Message event = reader.get(queue, MQGMO_WAIT, 5000, 65536);
          ASSERT_EQ(event.codes, qmtest::kOk) << "pop " << pop;
          EXPECT_EQ(event.body, expectedEvent);
          EXPECT_EQ(std::string(reinterpret_cast<const char *>(event.md.CorrelId), 24), std::string(24, 0x5A));
          EXPECT_EQ(std::string(event.md.PutApplName, 28), "TimerNodeTimerThread        ");
        }
        EXPECT_EQ(reader.get(queue, MQGMO_WAIT, 1500).codes, qmtest::failedWith(MQRC_NO_MSG_AVAILABLE));
      }
      for (const broker::Report &entry : broker::logEntries()) EXPECT_NE(entry.messageNumber, 6) << entry.traceText;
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

}  // namespace
