// Durable timers and the alarm thread's stop: a journal change handed to the alarm thread (made
// on a thread without a unit of work of its own) is written before the thread ends, even when
// the stop comes before the thread's next pass. The process journals its timers
// (TIMER_DURABLE_TIMERS=1, set by the test's environment).
#include <thread>

#include "alarm_fixture.h"
#include "engine/journal.h"

namespace alarmtest {
namespace {

class JournalStopTest : public TimerQueueTest {
 protected:
  void SetUp() override {
    TimerQueueTest::SetUp();
    ASSERT_TRUE(journalEnabled());
    node.nodeType = NODE_TYPE_TIMER_CREATE;
    node.nodeLabel = label;
    node.messageFlowName = u"flow";
    node.deployedP = &deployed;
    journalNodeLabelled(&node);
  }

  void TearDown() override {
    journalNodeDeleted(&deployed);
    TimerQueueTest::TearDown();
  }

  // Starts the thread and returns once it waits with nothing to do.
  void startIdleAlarmThread() {
    ASSERT_EQ(createAlarmThread(nullptr), 0);
    for (;;) {
      {
        MutexGuard chains(timerChainMutex);
        if (alarmThreadWaitDeadline() != 0) return;
      }
      std::this_thread::yield();
    }
  }

  // The journal's committed records, as a later process would read them.
  int committedRecords() {
    MQCHAR name[MQ_Q_NAME_LENGTH];
    qmtest::fill(name, sizeof name, "TIMERS");
    std::string after;
    std::vector<char> buffer(65536);
    int count = 0;
    for (;;) {
      MQLONG length = 0;
      qmtest::Codes c;
      MQJGET(client.hconn, name, static_cast<MQLONG>(after.size()), after.data(), static_cast<MQLONG>(buffer.size()),
             buffer.data(), &length, &c.cc, &c.rc);
      if (c.rc == MQRC_NO_MSG_AVAILABLE) return count;
      EXPECT_EQ(c, qmtest::kOk);
      if (c != qmtest::kOk) return count;
      MQLONG keyLength = 0;
      std::memcpy(&keyLength, buffer.data(), sizeof keyLength);
      after.assign(buffer.data() + 3 * sizeof(MQLONG), static_cast<size_t>(keyLength));
      count++;
    }
  }

  CciChar label[6] = u"Start";
  nodeContext_t node{};
};

// The removal is handed to the alarm thread, and the stop is requested under the same hold of
// the chain lock, as a prompt stop right after the change would: the thread makes no pass in
// between, so the stop itself must write the removal.
TEST_F(JournalStopTest, AStopRightAfterAQueuedRemovalWritesIt) {
  // Inserted as a create does, so that the store journals it.
  timerInstance_t *timerP = allocateLocalTimer();
  ASSERT_NE(timerP, nullptr);
  std::memset(timerP->msgId, 0x01, sizeof timerP->msgId);
  timerP->scope = SCOPE_EXECUTION_GROUP;
  timerP->intervalSeconds = 3600;
  timerP->popCount = 1;
  timerP->messageExpiry = INFINITE;
  {
    MutexGuard chains(timerChainMutex);
    ASSERT_EQ(insertTimer(timerP, &deployed.localInstanceAnchor, &deployed, 0), TT_SUCCESS);
  }
  ASSERT_EQ(client.commit(), qmtest::kOk);  // the create, in this thread's unit of work
  ASSERT_EQ(committedRecords(), 1);

  startIdleAlarmThread();
  std::thread withoutConnection([&] {
    MutexGuard chains(timerChainMutex);
    removeTimer(timerP);
    alarmThreadShuttingDown = 1;
    shutdownAlarmRequested = 1;
    threadCondSignal(alarmThreadWorkCondVar);
  });
  withoutConnection.join();
  ASSERT_EQ(threadJoin(alarmThreadHandle), 0);
  {
    MutexGuard chains(timerChainMutex);
    shutdownAlarmRequested = alarmThreadCreated = alarmThreadInitialised = alarmThreadShuttingDown = 0;
    alarmThreadHandle = 0;
  }
  EXPECT_EQ(committedRecords(), 0) << "the cancelled timer would come back at the next start";
}

}  // namespace
}  // namespace alarmtest
