// The alarm thread on the manual clock (and a few cases on the real one): pops, pop counts,
// re-arming and freeing, the order within a second, waking and stopping, zero and negative
// intervals, expired timers, the start (a failed connection and a late one), and timers in a
// shared segment.
#include <algorithm>
#include <initializer_list>

#include "alarm_fixture.h"

namespace alarmtest {
namespace {

struct timerSpec_t {
  int32_t interval;
  int32_t popCount;
  unsigned char msgIdByte;
};

constexpr unsigned char kSettleId = 0xEE;
// The commits of the pass that pops the settling timer.
constexpr int kSettleCommits = 1;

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

  // Starts the thread and lets one timer pop at once, so that it then waits with nothing armed.
  // With that wait's lock in hand the timers are armed, with one signal, as the TimerCreate
  // evaluation does; the manual clock stands at kStartSecond throughout. Timers made beforehand
  // (in `built`) are armed along with them.
  std::vector<timerInstance_t *> startAndArm(std::initializer_list<timerSpec_t> timers,
                                             std::vector<timerInstance_t *> built = {}) {
    startAlarmThread();
    armTimer(0, 1, "", kSettleId);
    expectEvent(kSettleId);
    waitForCommits(kSettleCommits);
    MutexGuard chains(timerChainMutex);
    for (const timerSpec_t &timer : timers)
      built.push_back(makeTimerLocked(timer.interval, timer.popCount, "", timer.msgIdByte));
    for (timerInstance_t *timerP : built) setTimerTimeoutAlarm(timerP);
    threadCondSignal(alarmThreadWorkCondVar);
    return built;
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
    qmtest::Message message = nextEvent();
    ASSERT_EQ(message.codes, qmtest::kOk);
    EXPECT_EQ(bytesOf(message.md.CorrelId, 24), idOf(msgIdByte));
  }
};

TEST_F(AlarmThreadTest, PopsEveryIntervalForThePopCountThenFrees) {
  timerInstance_t *timerP = startAndArm({{5, 3, 0x01}})[0];
  for (int pop = 1; pop <= 3; pop++) {
    clockAdvance(4000);
    {
      MutexGuard pass = afterPass();
      EXPECT_EQ(depth(), 0) << "early at pop " << pop;
    }
    clockAdvance(1000);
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
  timerInstance_t *timerP = startAndArm({{2, INFINITE, 0x02}})[0];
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
  MutexGuard pass = afterPass();
  EXPECT_EQ(depth(), 0);
}

TEST_F(AlarmThreadTest, TimerArmedDuringAnInfiniteWaitPopsOnTime) {
  // startAndArm arms while the thread waits with nothing armed, that is without a time limit.
  startAndArm({{3, 1, 0x03}});
  clockAdvance(2000);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(depth(), 0);
  }
  clockAdvance(1000);
  expectEvent(0x03);
}

// The thread waits until the due millisecond, not the next whole second, and a re-arm counts
// the interval from the pop.
TEST_F(AlarmThreadTest, ATimerArmedPartWayThroughASecondPopsAtItsIntervalNotBefore) {
  startAndArm({});
  clockAdvance(400);
  armTimer(3, 2, "", 0x04);
  for (int pop = 1; pop <= 2; pop++) {
    clockAdvance(2999);  // a millisecond short of the interval
    {
      MutexGuard pass = afterPass();
      EXPECT_EQ(depth(), 0) << "early at pop " << pop;
    }
    clockAdvance(1);
    expectEvent(0x04);
  }
}

// Due at kStartSecond + 1.6 (two of them), + 2.1 and + 2.6: the two armed later but due
// sooner pop first, in the order they were armed, and each pops at its own millisecond.
TEST_F(AlarmThreadTest, TimersPopInDueMillisecondOrderThenArmingOrder) {
  startAndArm({});
  clockAdvance(100);
  armTimer(2, 1, "", 0x21);
  clockAdvance(500);
  armTimer(1, 1, "", 0x22);
  armTimer(2, 1, "", 0x24);
  armTimer(1, 1, "", 0x23);
  const struct {
    int advance;  // milliseconds, from the last arming at + 0.6
    std::vector<unsigned char> pops;
  } steps[] = {{999, {}}, {1, {0x22, 0x23}}, {499, {}}, {1, {0x21}}, {499, {}}, {1, {0x24}}};
  for (const auto &step : steps) {
    clockAdvance(step.advance);
    for (unsigned char id : step.pops) expectEvent(id);
    MutexGuard pass = afterPass();
    EXPECT_EQ(depth(), 0);
  }
}

// The thread waits for a timer due at + 2.9; one created meanwhile, due at + 2.3 in the same
// whole second, wakes it (as a TimerCreate does) and pops first.
TEST_F(AlarmThreadTest, ATimerDueEarlierInTheSecondTheThreadWaitsForWakesIt) {
  startAndArm({});
  clockAdvance(900);
  armTimer(2, 1, "", 0x31);
  clockAdvance(300);
  const int64_t waitingFor = (kStartSecond + 2) * 1000 + 900;
  for (bool armed = false; !armed; std::this_thread::yield()) {
    MutexGuard chains(timerChainMutex);
    if (alarmThreadWaitDeadline() != waitingFor) continue;
    timerInstance_t *timerP = makeTimerLocked(1, 1, "", 0x30);
    setTimerTimeoutAlarm(timerP);
    wakeAlarmThreadFor(timerP->timeoutTime);
    armed = true;
  }
  clockAdvance(1100);
  expectEvent(0x30);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(depth(), 0);
  }
  clockAdvance(600);
  expectEvent(0x31);
}

TEST_F(AlarmThreadTest, TimersDueInTheSameSecondPopInArmingOrder) {
  // The manual clock stands still while they are armed: one second for all four.
  startAndArm({{2, 1, 0x11}, {2, 1, 0x12}, {1, 1, 0x10}, {2, 1, 0x13}});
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
  EXPECT_EQ(alarmThreadCreated, 0);
}

TEST_F(AlarmThreadTest, StopEmptiesTheQueueHandleTable) {
  startAndArm({});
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
  timerInstance_t *timerP = startAndArm({{GetParam(), INFINITE, 0x06}})[0];
  for (int pop = 1; pop <= 3; pop++) {
    expectEvent(0x06);
    MutexGuard pass = afterPass();
    EXPECT_EQ(timerP->timeoutTime, kStartSecond + pop);
    EXPECT_EQ(timerP->intervalSeconds, GetParam());
    EXPECT_EQ(depth(), 0);
    clockAdvance(1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, AlarmIntervalTest, ::testing::Values(0, -5),
                         [](const auto &info) { return std::string(info.param == 0 ? "Zero" : "Negative"); });

TEST_F(AlarmThreadTest, NegativePopCountPopsOnceAndFrees) {
  startAndArm({{1, -3, 0x08}});
  clockAdvance(1000);
  expectEvent(0x08);
  MutexGuard pass = afterPass();
  EXPECT_EQ(nodeTimerCount(), 0u);
  EXPECT_EQ(alarmChainLength(), 0u);
}

TEST_F(AlarmThreadTest, ExpiredTimerIsPassedOverAndLeftToItsOwner) {
  std::vector<timerInstance_t *> timers = startAndArm({{1, INFINITE, 0x09}, {3, 1, 0x0A}});
  {
    // As a cancel by another process leaves a shared timer, before it is due.
    MutexGuard chains(timerChainMutex);
    timers[0]->expired = 1;
  }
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
  clockUseReal();
  std::snprintf(queueManagerName, sizeof queueManagerName, "%s", "NO.SUCH.QM");
  qmtest::Client probe;
  const qmtest::Codes refused = probe.connect("NO.SUCH.QM");
  ASSERT_EQ(refused.cc, MQCC_FAILED);
  const std::string expectedReason =
      "MQCONN for queue manager 'NO.SUCH.QM' failed with reason code " + std::to_string(refused.rc);

  EXPECT_EQ(createAlarmThread(nullptr), 0);
  EXPECT_EQ(alarmThreadCreated, 0);
  EXPECT_EQ(alarmThreadInitialised, 0);
  const std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  const broker::Report &entry = log[0];
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(entry.messageSource, "KELPIE_timer");
  EXPECT_EQ(entry.messageNumber, 6);
  EXPECT_EQ(entry.file, "alarm");
  EXPECT_EQ(entry.function, "createAlarmThread()");
  EXPECT_EQ(entry.traceText, "Alarm thread failed to initialise.  Reason='" + expectedReason + "'");
  ASSERT_EQ(entry.inserts.size(), 2u);
  EXPECT_EQ(entry.inserts[0], kBroker);
  EXPECT_EQ(entry.inserts[1], entry.traceText);
  EXPECT_STREQ(alarmThreadErrorMessage, expectedReason.c_str());

  // A timer armed meanwhile pops once a later node context has started the thread.
  armTimer(1, 1, "", 0x0C);
  std::snprintf(queueManagerName, sizeof queueManagerName, "%s", qmtest::kQmgr);
  startAlarmThread();
  EXPECT_EQ(broker::logEntries().size(), 1u);
  expectEvent(0x0C);
}

TEST_F(AlarmThreadTest, LateConnectionIsAdoptedByTheNextStartNotDuplicated) {
  holdConnects();
  int firstResult = -1;
  std::thread firstStart([&] { firstResult = createAlarmThread(nullptr); });
  waitForHeldConnect();
  {
    // The start holds this lock until it waits for the handshake, its deadline set.
    MutexGuard sync(alarmThreadSyncMutex);
  }
  clockAdvance(ALARM_THREAD_START_WAIT_MILLISECONDS);
  firstStart.join();
  EXPECT_EQ(firstResult, 0);
  EXPECT_EQ(alarmThreadCreated, 0);
  const std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  // Not message 6: the thread goes on connecting, and its timers pop once it has.
  EXPECT_EQ(log[0].type, CCI_LOG_WARNING);
  EXPECT_EQ(log[0].messageNumber, 31);
  EXPECT_EQ(log[0].traceText,
            "Alarm thread has not connected to queue manager 'TESTQM' within 10000 milliseconds; it goes on trying, "
            "and timers pop once it has connected");

  clockUseReal();
  releaseConnects();
  startAlarmThread();
  EXPECT_EQ(seen().connects, 1);
  EXPECT_EQ(broker::logEntries().size(), 1u);

  armTimer(1, 1, "", 0x0D);
  expectEvent(0x0D);
  stopAlarmThread();
  EXPECT_EQ(seen().connects, 1);
}

// ---- Batches: a pass commits its messages ALARM_BATCH_SIZE at a time and lets others in ----

// A distinct MsgId for the n-th timer of a long pass.
std::string numberedId(uint32_t n) {
  std::string id(24, '\x5A');
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

class AlarmBatchTest : public AlarmThreadTest {
 protected:
  // Starts the thread and arms `count` timers due at kStartSecond + 1, in the order of their
  // numbers, with the chain lock held as startAndArm does. Commits made so far are not counted.
  std::vector<timerInstance_t *> armNumbered(uint32_t count) {
    startAndArm({});
    std::vector<timerInstance_t *> timers;
    MutexGuard chains(timerChainMutex);
    for (uint32_t n = 0; n < count; n++) timers.push_back(makeTimerWithId(1, 1, "", numberedId(n)));
    for (timerInstance_t *timerP : timers) setTimerTimeoutAlarm(timerP);
    threadCondSignal(alarmThreadWorkCondVar);
    return timers;
  }

  // The event messages on the queue, by the number of their timer, in queue order.
  std::vector<uint32_t> eventNumbers() {
    std::vector<uint32_t> numbers;
    for (qmtest::Message message = nextEvent(kQueue, 0); message.codes == qmtest::kOk;
         message = nextEvent(kQueue, 0)) {
      uint32_t n = 0;
      std::memcpy(&n, message.md.CorrelId, sizeof n);
      numbers.push_back(n);
    }
    return numbers;
  }

  static std::vector<uint32_t> numbersExcept(uint32_t count, std::initializer_list<uint32_t> left) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n < count; n++)
      if (std::find(left.begin(), left.end(), n) == left.end()) numbers.push_back(n);
    return numbers;
  }

  static constexpr int commitsBefore = kSettleCommits;
};

TEST_F(AlarmBatchTest, APassCommitsEveryBatchAndItsRest) {
  const uint32_t count = 2 * ALARM_BATCH_SIZE + 1;
  armNumbered(count);
  clockAdvance(1000);
  waitForCommits(commitsBefore + 3);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(alarmChainLength(), 0u);
  }
  EXPECT_EQ(commitCount(), commitsBefore + 3);
  EXPECT_EQ(eventNumbers(), numbersExcept(count, {}));
}

// The first commit of the pass runs a step on a thread of its own, as an evaluation in another
// thread: it must get the chain lock while the pass is half done, and what it cancels there does
// not pop; the rest pops once, in order.
TEST_F(AlarmBatchTest, AnEvaluationBetweenTwoBatchesCancelsTimersOfThePass) {
  const uint32_t count = 2 * ALARM_BATCH_SIZE;
  std::vector<timerInstance_t *> timers = armNumbered(count);
  const uint32_t firstOfNext = ALARM_BATCH_SIZE, later = ALARM_BATCH_SIZE + 7;
  size_t chainAtCommit = 0;
  long depthAtCommit = -1;
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().onCommit = [&] {
      std::thread evaluation([&] {
        MutexGuard chains(timerChainMutex);
        chainAtCommit = alarmChainLength();
        depthAtCommit = depth();
        freeTimer(timers[firstOfNext]);
        freeTimer(timers[later]);
      });
      evaluation.join();
    };
  }
  clockAdvance(1000);
  waitForCommits(commitsBefore + 2);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(alarmChainLength(), 0u);
  }
  EXPECT_EQ(chainAtCommit, static_cast<size_t>(count - ALARM_BATCH_SIZE));
  EXPECT_EQ(depthAtCommit, 0) << "the first batch is committed only after the evaluation";
  EXPECT_EQ(commitCount(), commitsBefore + 2);
  EXPECT_EQ(eventNumbers(), numbersExcept(count, {firstOfNext, later}));
}

// A commit that fails is backed out: its messages never reach the queue, the next pass pops on.
// When the back-out fails as well, the thread connects anew and opens its queue again.
struct failedCommitCase_t {
  const char *name;
  bool backoutFails;
  int expectedConnects;
  int expectedOutputOpens;
};

class FailedCommitTest : public AlarmThreadTest, public ::testing::WithParamInterface<failedCommitCase_t> {};

TEST_P(FailedCommitTest, IsBackedOutAndTheNextPassPops) {
  startAndArm({{1, 1, 0x31}});
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().commitsToFail = 1;
    seen().failBackouts = GetParam().backoutFails;
  }
  clockAdvance(1000);
  waitForCommits(kSettleCommits + 1);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(nodeTimerCount(), 0u) << "the pop counts although its message is lost";
  }
  armTimer(1, 1, "", 0x32);
  clockAdvance(1000);
  expectEvent(0x32);
  EXPECT_EQ(nextEvent(kQueue, 0).codes, qmtest::failedWith(MQRC_NO_MSG_AVAILABLE));
  std::lock_guard<std::mutex> guard(seen().lock);
  EXPECT_EQ(seen().backouts, 1);
  EXPECT_EQ(seen().connects, GetParam().expectedConnects);
  EXPECT_EQ(seen().outputOpens, GetParam().expectedOutputOpens);
}

INSTANTIATE_TEST_SUITE_P(Commits, FailedCommitTest,
                         ::testing::Values(failedCommitCase_t{"BackoutWorks", false, 1, 1},
                                           failedCommitCase_t{"BackoutFailsToo", true, 2, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Timers in a Broker-scope segment of this test process's own, with the collector running.
class GlobalAlarmTest : public AlarmThreadTest {
 protected:
  static constexpr int BROKER = 1;

  void SetUp() override {
    AlarmThreadTest::SetUp();
    segmentBroker = globaltest::privateBrokerName("ALARMG");
    globaltest::processSetUp(segmentBroker, "EG1");
    ASSERT_EQ(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER), TT_SUCCESS);
  }

  void TearDown() override {
    AlarmThreadTest::TearDown();
    globaltest::leaveAsTheLastNodeDoes();
    EXPECT_FALSE(globaltest::segmentExists(globaltest::keyOf(segmentBroker, BROKER))) << "segment left behind";
    globaltest::removeSegment(globaltest::keyOf(segmentBroker, BROKER));
  }

  // This process's timer in the segment, chained and indexed, its queue the node's; not armed.
  timerInstance_t *globalTimer(unsigned char msgIdByte, int32_t interval, int32_t popCount) {
    timerInstance_t *timerP = globaltest::ownTimer(BROKER, deployed, msgIdByte);
    CciChar queue[TIMER_QUEUE_UNITS];
    setQueueName(queue, kQueue);
    std::memcpy(segmentBase(BROKER) + reinterpret_cast<globalTimerInstance_t *>(timerP)->timerQueueH,
                queue, sizeof queue);
    timerP->intervalSeconds = interval;
    timerP->popCount = popCount;
    timerP->messageExpiry = INFINITE;
    return timerP;
  }

  std::string segmentBroker;
};

TEST_F(GlobalAlarmTest, SharedTimerPopsForItsCountThenLeavesTheSegment) {
  timerInstance_t *timerP = globalTimer(0x21, 2, 2);
  startAndArm({}, {timerP});
  clockAdvance(2000);
  expectEvent(0x21);
  {
    MutexGuard pass = afterPass();
    EXPECT_EQ(timerP->popCount, 1);
  }
  clockAdvance(2000);
  expectEvent(0x21);
  MutexGuard pass = afterPass();
  EXPECT_EQ(nodeTimerCount(), 0u);
  EXPECT_EQ(alarmChainLength(), 0u);
  EXPECT_TRUE(globaltest::msgIdIndexOwners(BROKER).empty());
  globaltest::expectHeapSound(BROKER);
}

// While the batch's commit runs, the shared records are as they were before their pops, as
// another process would find them had this one died inside the commit; the commit done, the
// last pop frees its record and the other counts down and is armed again.
TEST_F(GlobalAlarmTest, ASharedRecordChangesOnlyOnceItsEventIsCommitted) {
  timerInstance_t *lastP = globalTimer(0x24, 2, 1);
  timerInstance_t *repeatingP = globalTimer(0x25, 2, 3);
  startAndArm({}, {lastP, repeatingP});
  struct {
    int32_t lastCount = 0, repeatingCount = 0, lastExpired = -1;
    size_t indexed = 0;
  } duringCommit;
  {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().onCommit = [&] {
      duringCommit = {lastP->popCount, repeatingP->popCount, lastP->expired, globaltest::msgIdIndexOwners(BROKER).size()};
    };
  }
  clockAdvance(2000);
  expectEvent(0x24);
  expectEvent(0x25);
  MutexGuard pass = afterPass();
  EXPECT_EQ(duringCommit.lastCount, 1);
  EXPECT_EQ(duringCommit.repeatingCount, 3);
  EXPECT_EQ(duringCommit.lastExpired, 0);
  EXPECT_EQ(duringCommit.indexed, 2u);
  EXPECT_EQ(repeatingP->popCount, 2);
  EXPECT_EQ(globaltest::msgIdIndexOwners(BROKER).size(), 1u);
  EXPECT_EQ(nodeTimerCount(), 1u);
  EXPECT_EQ(alarmChainLength(), 1u);
}

TEST_F(GlobalAlarmTest, SharedTimerCancelledByAnotherProcessNeverPops) {
  timerInstance_t *cancelledP = globalTimer(0x22, 1, INFINITE);
  startAndArm({}, {cancelledP, globalTimer(0x23, 3, 1)});
  {
    // With the chain lock in hand the thread is waiting. A fork stands for another process of
    // the broker that cancels by MsgId; it needs only the segment lock.
    MutexGuard chains(timerChainMutex);
    const pid_t pid = fork([] {
      currentPID = static_cast<int32_t>(getpid());
      unsigned char key[TIMER_ID_LENGTH];
      std::memset(key, 0x22, sizeof key);
      return cancelInSegments(key, INDEX_MSGID, SCOPE_BROKER) == 1 ? 0 : 1;
    });
    ASSERT_EQ(waitChild(pid), 0);
  }
  clockAdvance(3000);
  expectEvent(0x23);
  MutexGuard pass = afterPass();
  EXPECT_EQ(depth(), 0);
  EXPECT_TRUE(cancelledP->expired);
  EXPECT_EQ(alarmChainLength(), 0u);
  // Left on the dead chain, and on this process's chains, for the collector.
  EXPECT_EQ(globaltest::deadChainOwners(BROKER), std::vector<int32_t>{currentPID});
  EXPECT_EQ(nodeTimerCount(), 1u);
}

}  // namespace
}  // namespace alarmtest
