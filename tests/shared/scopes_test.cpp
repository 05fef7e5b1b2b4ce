// Broker and Platform scope end to end: execution groups are forked processes that load the real
// libtimernodes.so into the broker runtime; each test child also looks into the segment as an
// observer of its own (the test's copy of the shared-storage code) to see what the plug-in left.
#include <fstream>
#include <iterator>

#include "pluginprocess.h"
#include "tests/qmgr/qm_fixture.hpp"

namespace {

using namespace globaltest;

constexpr int BROKER = 1;

// A private broker name; the last node context must leave no segment behind.
class Scopes : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(segmentExists(keyOf(broker_, BROKER))) << "the last node context left the segment behind";
    removeSegment(keyOf(broker_, BROKER));
  }
  std::string broker_ = privateBrokerName("E");
  dataDirectory data_;
};

// Two execution groups share Broker-scope timers: a cancel in one moves the other's timer to the
// dead chain, and its owner's collector frees it when an allocation finds the segment full.
TEST_F(Scopes, CancelElsewhereThenTheOwnersCollectorFreesTheTimer) {
  signalPipe created, cancelled;
  // The collector makes a first pass as soon as its thread runs; on a busy machine that can come
  // after the other group's cancel and free the timer early. The owner waits for its trace line.
  const std::string trace = data_.path + "/collector.trace";
  const pid_t owner = startChild([&] {
    setenv("TIMER_PLUGIN_TRACE", ("-l TRACE_ALL -f " + trace).c_str(), 1);
    loadPluginAs(broker_, "EG1");
    createFlow timers("Broker");
    ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('A')).delivered());
    ASSERT_TRUE(eventuallyTrue([&] {
      std::ifstream in(trace);
      return std::string(std::istreambuf_iterator<char>(in), {}).find("Time to wait set to") != std::string::npos;
    }))
        << "the collector's first pass";
    created.post();
    ASSERT_TRUE(cancelled.wait());
    {
      observer view(broker_, BROKER);
      EXPECT_EQ(deadChainOwners(BROKER), std::vector<int32_t>{getpid()});
      // Fill the segment: only the dead timer's block, once freed, has room for a new one.
      std::vector<void *> filler;
      for (unsigned size = 1u << 26; size >= 8; size /= 2)
        while (void *p = shmMalloc(size, 0, BROKER, nullptr)) filler.push_back(p);
      ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('B')).delivered());
      EXPECT_EQ(timers.out.count(), 2u) << "created after one collection";
      EXPECT_TRUE(deadChainOwners(BROKER).empty()) << "the owner's collector freed the cancelled timer";
      EXPECT_EQ(msgIdIndexOwners(BROKER), std::vector<int32_t>{getpid()});
      for (void *p : filler) shmFree(p, 0, BROKER);
      expectHeapSound(BROKER);
    }
    timers.flow.remove(timers.node);
  });
  ASSERT_TRUE(created.wait());
  EXPECT_EQ(runChild([&] {
              loadPluginAs(broker_, "EG2");
              broker::Flow flow("F2");
              broker::Node &cancel = flow.create("TimerCancelNode");
              ASSERT_EQ(cancel.setAttribute("MatchOn", "MsgId=OldMsgId"), CCI_SUCCESS);
              ASSERT_EQ(cancel.setAttribute("TimerScope", "Broker"), CCI_SUCCESS);
              broker::Capture &out = flow.capture("out");
              flow.connect(cancel, "out", out);
              ASSERT_TRUE(flow.deliver(cancel, messageWithMsgId('A')).delivered());
              EXPECT_EQ(out.count(), 1u) << "the other group's timer matched";
              flow.remove(cancel);
            }),
            0);
  cancelled.post();
  EXPECT_EQ(exitStatus(owner), 0);
}

// A new process of an execution group killed with Broker timers pending takes them over.
TEST_F(Scopes, KilledExecutionGroupIsTakenOverByItsNextProcess) {
  signalPipe created;
  const pid_t killed = startChild([&] {
    loadPluginAs(broker_, "EG1");
    createFlow timers("Broker");
    ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('A')).delivered());
    ASSERT_EQ(timers.node.setAttribute("TimerName", "named"), CCI_SUCCESS);
    ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('B')).delivered());
    created.post();
    pause();
  });
  ASSERT_TRUE(created.wait());
  kill(killed, SIGKILL);
  exitStatus(killed);
  EXPECT_EQ(runChild([&] {
              loadPluginAs(broker_, "EG1");
              broker::Flow flow("F1");
              broker::Node &cancel = flow.create("TimerCancelNode");
              ASSERT_EQ(cancel.setAttribute("TimerScope", "Broker"), CCI_SUCCESS);
              {
                observer view(broker_, BROKER);
                EXPECT_TRUE(msgIdIndexOwners(BROKER).empty()) << "the unnamed timer freed";
                EXPECT_EQ(nameIndexOwners(BROKER), std::vector<int32_t>{killed}) << "the named timer stays";
                EXPECT_EQ(listedPids(BROKER), (std::vector<int32_t>{getpid(), getpid()})) << "plug-in and observer";
                using entries = std::vector<std::pair<std::string, int32_t>>;
                EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG1", getpid()}}));
              }
              flow.remove(cancel);
            }),
            0);
}

// A Broker-scope timer pops through the real alarm thread, which reads the event's queue and
// ids from the shared record, and frees the record from the segment after its last pop.
TEST_F(Scopes, SharedTimerPopsAndItsLastPopFreesTheRecord) {
  EXPECT_EQ(runChild([&] {
              qmgr::QueueDefinition queue;
              queue.name = "TIMER.EVENTS";
              ASSERT_EQ(qmgr::defineQueue(qmtest::kQmgr, queue), MQRC_NONE);
              broker::setLogToStderr(false);
              broker::setBrokerNames({broker_, "EG1", qmtest::kQmgr});
              broker::loadPlugin(TIMERNODES_SO);
              qmtest::Client reader;
              ASSERT_EQ(reader.connect(qmtest::kQmgr), qmtest::kOk);
              MQHOBJ events = MQHO_NONE;
              ASSERT_EQ(reader.open("TIMER.EVENTS", MQOO_INPUT_SHARED, events), qmtest::kOk);
              broker::Flow flow("F1");
              broker::Node &create = flow.create("TimerCreateNode");
              ASSERT_EQ(create.setAttribute("TimerQueue", "TIMER.EVENTS"), CCI_SUCCESS);
              ASSERT_EQ(create.setAttribute("IntervalSeconds", "1"), CCI_SUCCESS);
              ASSERT_EQ(create.setAttribute("TimerScope", "Broker"), CCI_SUCCESS);
              ASSERT_TRUE(flow.deliver(create, messageWithMsgId('P')).delivered());
              const qmtest::Message event = reader.get(events, MQGMO_WAIT, 5000, 65536);
              ASSERT_EQ(event.codes, qmtest::kOk);
              EXPECT_EQ(std::string(reinterpret_cast<const char *>(event.md.CorrelId), 24), std::string(24, 'P'));
              {
                observer view(broker_, BROKER);
                EXPECT_TRUE(eventuallyTrue([] { return msgIdIndexOwners(BROKER).empty(); }))
                    << "the record leaves the segment after its last pop";
                expectHeapSound(BROKER);
              }
              flow.remove(create);
            }),
            0);
}

}  // namespace
