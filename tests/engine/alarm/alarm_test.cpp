// The alarm thread on the manual clock (and a few cases on the real one): pops, pop counts,
// re-arming and freeing, the order within a second, waking and stopping, zero and negative
// intervals, expired timers, and the start: a failed connection and a late one.
#include "alarm_fixture.h"

namespace alarmtest {
namespace {

class AlarmThreadTest : public TimerQueueTest {
 protected:
  void TearDown() override {
    releaseConnects();
    stopAlarmThread();
    TimerQueueTest::TearDown();
  }

  void startAlarmThread() {
    ASSERT_EQ(createAlarmThread(nullptr), 0);
    ASSERT_EQ(alarmThreadCreated, 1);
  }

  // The stop the deletion of the last node context makes.
  void stopAlarmThread() {
    threadMutexLock(timerChainMutex);
    if (alarmThreadInitialised && !alarmThreadShuttingDown) {
      alarmThreadShuttingDown = 1;
      shutdownAlarmRequested = 1;
      threadCondSignal(alarmThreadWorkCondVar);
      threadMutexUnlock(timerChainMutex);
      ASSERT_EQ(threadJoin(alarmThreadHandle), 0);
      threadMutexLock(timerChainMutex);
      shutdownAlarmRequested = 0;
      alarmThreadCreated = 0;
      alarmThreadInitialised = 0;
      alarmThreadShuttingDown = 0;
      alarmThreadHandle = 0;
    }
    threadMutexUnlock(timerChainMutex);
  }

  // Takes the chain lock, which the thread holds for each whole pass: once it is ours, the pass
  // that put the last message read is over.
  MutexGuard afterPass() { return MutexGuard(timerChainMutex); }

  void expectEvent(unsigned char msgIdByte) {
    eventMessage_t message = nextEvent();
    ASSERT_EQ(message.completionCode, MQCC_OK) << "reason " << message.reason;
    EXPECT_EQ(bytesOf(message.descriptor.CorrelId, 24), idOf(msgIdByte));
  }
};

TEST_F(AlarmThreadTest, PopsEveryIntervalForThePopCountThenFrees) {
  startAlarmThread();
  timerInstance_t *timerP = armTimer(5, 3, "abc", 0x01);
  for (int pop = 1; pop <= 3; pop++) {
    clockAdvance(5000);
    expectEvent(0x01);
    MutexGuard pass = afterPass();
    EXPECT_EQ(depth(), 0) << "pop " << pop;
    if (pop < 3) {
      EXPECT_EQ(timerP->popCount, 3 - pop);
      EXPECT_EQ(timerP->timeoutTime, kStartSecond + 5 * (pop + 1));
    }
  }
  MutexGuard pass = afterPass();
  EXPECT_EQ(alarmChainLength(), 0u);
  EXPECT_EQ(nodeTimerCount(), 0u);
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 0u);
}

TEST_F(AlarmThreadTest, InfinitePopCountPopsUntilCancelled) {
  startAlarmThread();
  timerInstance_t *timerP = armTimer(2, INFINITE, "", 0x02);
  for (int pop = 1; pop <= 4; pop++) {
    clockAdvance(2000);
    expectEvent(0x02);
  }
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(timerP->popCount, INFINITE);
    freeTimer(timerP);
    EXPECT_EQ(alarmChainLength(), 0u);
  }
  clockAdvance(2000);
  EXPECT_EQ(nextEvent(kQueue, 0).completionCode, MQCC_FAILED);
}

TEST_F(AlarmThreadTest, TimerArmedDuringAnInfiniteWaitPopsOnTime) {
  startAlarmThread();
  armTimer(1, 1, "", 0x03);
  clockAdvance(1000);
  expectEvent(0x03);
  {
    // The chain is empty again: the thread now waits without a time limit.
    MutexGuard pass = afterPass();
    EXPECT_EQ(alarmChainLength(), 0u);
  }
  armTimer(3, 1, "", 0x04);
  clockAdvance(2000);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(depth(), 0);
  }
  clockAdvance(1000);
  expectEvent(0x04);
}

TEST_F(AlarmThreadTest, TimersDueInTheSameSecondPopInArmingOrder) {
  startAlarmThread();
  // The manual clock stands still while they are armed: one second for all four.
  armTimer(2, 1, "", 0x11);
  armTimer(2, 1, "", 0x12);
  armTimer(1, 1, "", 0x10);
  armTimer(2, 1, "", 0x13);
  clockAdvance(2000);
  for (unsigned char id : {0x10, 0x11, 0x12, 0x13}) expectEvent(id);
}

TEST_F(AlarmThreadTest, StopDuringAnInfiniteWaitEndsTheThread) {
  clockUseReal();
  startAlarmThread();
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(alarmChainLength(), 0u);
  }
  stopAlarmThread();
  EXPECT_EQ(alarmThreadInitialised, 0);
  EXPECT_EQ(numQueueHandleSlots, 0);
}

TEST_F(AlarmThreadTest, StopEmptiesTheQueueHandleTable) {
  startAlarmThread();
  armTimer(1, 1, "", 0x05);
  clockAdvance(1000);
  expectEvent(0x05);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(numQueueHandleEntries, 1);
  }
  stopAlarmThread();
  EXPECT_EQ(numQueueHandleEntries, 0);
  EXPECT_EQ(numQueueHandleSlots, 0);
  EXPECT_EQ(queueHandleTable, nullptr);
}

// A zero or negative interval makes the timer due at once; after each pop it is re-armed a
// second ahead instead of being due again in the same pass.
class AlarmIntervalTest : public AlarmThreadTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AlarmIntervalTest, ReArmsOneSecondAhead) {
  startAlarmThread();
  timerInstance_t *timerP = armTimer(GetParam(), INFINITE, "", 0x06);
  for (int pop = 1; pop <= 3; pop++) {
    expectEvent(0x06);
    MutexGuard pass = afterPass();
    EXPECT_EQ(timerP->timeoutTime, kStartSecond + pop);
    EXPECT_EQ(timerP->intervalSeconds, GetParam());
    EXPECT_EQ(depth(), 0);
    clockAdvance(1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, AlarmIntervalTest, ::testing::Values(0, -5));

TEST_F(AlarmThreadTest, NegativePopCountPopsOnceAndFrees) {
  startAlarmThread();
  armTimer(1, -3, "", 0x08);
  clockAdvance(1000);
  expectEvent(0x08);
  MutexGuard pass = afterPass();
  EXPECT_EQ(nodeTimerCount(), 0u);
  EXPECT_EQ(alarmChainLength(), 0u);
}

TEST_F(AlarmThreadTest, ExpiredTimerIsPassedOverAndLeftToItsOwner) {
  startAlarmThread();
  timerInstance_t *expiredP = makeTimer(1, INFINITE, "", 0x09);
  {
    MutexGuard chains(timerChainMutex);
    setTimerTimeoutAlarm(expiredP);
    expiredP->expired = 1;
    threadCondSignal(alarmThreadWorkCondVar);
  }
  armTimer(3, 1, "", 0x0A);
  clockAdvance(3000);
  expectEvent(0x0A);
  MutexGuard pass = afterPass();
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(alarmChainLength(), 0u);
  EXPECT_EQ(nodeTimerCount(), 1u);
}

TEST_F(AlarmThreadTest, RealClockPopsForThePopCountThenFrees) {
  clockUseReal();
  startAlarmThread();
  armTimer(1, 2, "abc", 0x0B);
  expectEvent(0x0B);
  expectEvent(0x0B);
  MutexGuard pass = afterPass();
  EXPECT_EQ(nodeTimerCount(), 0u);
}

TEST_F(AlarmThreadTest, FailedConnectionLogsMessage6AndALaterStartRetries) {
  std::snprintf(queueManagerName, sizeof queueManagerName, "%s", "NO.SUCH.QM");
  MQCHAR48 name;
  fillField(name, sizeof name, "NO.SUCH.QM");
  MQHCONN connection = MQHC_UNUSABLE_HCONN;
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQCONN(name, &connection, &completionCode, &reason);
  ASSERT_EQ(completionCode, MQCC_FAILED);
  const std::string expectedReason =
      "MQCONN for queue manager 'NO.SUCH.QM' failed with reason code " + std::to_string(reason);

  EXPECT_EQ(createAlarmThread(nullptr), 0);
  EXPECT_EQ(alarmThreadCreated, 0);
  EXPECT_EQ(alarmThreadInitialised, 0);
  ASSERT_EQ(seen().logs.size(), 1u);
  const logEntry_t &entry = seen().logs[0];
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(entry.number, 6);
  EXPECT_EQ(entry.traceText, "Alarm thread failed to initialise.  Reason='" + expectedReason + "'");
  ASSERT_EQ(entry.inserts.size(), 2u);
  EXPECT_EQ(entry.inserts[0], kBroker);
  EXPECT_EQ(entry.inserts[1], entry.traceText);
  EXPECT_STREQ(alarmThreadErrorMessage, expectedReason.c_str());

  // Timers armed meanwhile pop once a later node context has started the thread.
  armTimer(1, 1, "", 0x0C);
  std::snprintf(queueManagerName, sizeof queueManagerName, "%s", kQmgr);
  startAlarmThread();
  EXPECT_EQ(seen().logs.size(), 1u);
  clockAdvance(1000);
  expectEvent(0x0C);
}

TEST_F(AlarmThreadTest, LateConnectionIsAdoptedByTheNextStartNotDuplicated) {
  holdConnects();
  int firstResult = -1;
  std::thread firstStart([&] { firstResult = createAlarmThread(nullptr); });
  waitForHeldConnect();
  {
    // The start holds this lock until it waits for the handshake.
    MutexGuard sync(alarmThreadSyncMutex);
  }
  clockAdvance(ALARM_THREAD_START_WAIT_MILLISECONDS);
  firstStart.join();
  EXPECT_EQ(firstResult, 0);
  EXPECT_EQ(alarmThreadCreated, 0);
  ASSERT_EQ(seen().logs.size(), 1u);
  EXPECT_EQ(seen().logs[0].number, 6);
  EXPECT_NE(seen().logs[0].traceText.find("did not connect to queue manager 'ALARMQM' within 10000 milliseconds"),
            std::string::npos)
      << seen().logs[0].traceText;

  releaseConnects();
  startAlarmThread();
  EXPECT_EQ(seen().connects, 1);
  EXPECT_EQ(seen().logs.size(), 1u);

  armTimer(1, 1, "", 0x0D);
  clockAdvance(1000);
  expectEvent(0x0D);
  stopAlarmThread();
  EXPECT_EQ(seen().connects, 1);
}

}  // namespace
}  // namespace alarmtest
