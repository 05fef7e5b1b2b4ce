// Broker and Platform scope end to end: execution groups are forked processes that load the real
// libtimernodes.so into the broker runtime; each test child also looks into the segment as an
// observer of its own (the test's copy of the shared-storage code) to see what the plug-in left.
#include "pluginprocess.h"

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
  std::string broker_ = privateBrokerName("E2E");
  dataDirectory data_;
};

// Two execution groups share Broker-scope timers: a cancel in one moves the other's timer to the
// dead chain, and its owner's collector frees it when an allocation finds the segment full.
TEST_F(Scopes, CancelElsewhereThenTheOwnersCollectorFreesTheTimer) {
  signalPipe created, cancelled;
  const pid_t owner = startChild([&] {
    loadPluginAs(broker_, "EG1");
    createFlow timers("Broker");
    ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('A')).delivered());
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

}  // namespace
