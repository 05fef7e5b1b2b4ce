// Tests of the garbage-collection thread on a private Broker-scope segment and the manual clock:
// the sleep paced by free space, own cancelled timers freed and others' left, the wake-up by a
// failed allocation, and damage on the dead chain (message 26, once; the process goes on).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "globalfixture.h"
#include "runtime/clock.h"

namespace {

using namespace globaltest;

constexpr int BROKER = 1;
constexpr int64_t START_SECONDS = 1700000000;

TEST(CollectorSleep, PacedByTheFullerHeap) {
  const struct {
    int percentFree;
    int seconds;
  } cases[] = {{100, 20}, {98, 20}, {97, 19}, {50, 10}, {7, 1}, {2, 1}, {0, 1}};
  for (const auto &c : cases) EXPECT_EQ(garbageCollectionSleepSeconds(c.percentFree), c.seconds) << c.percentFree;
}

// Each test body runs in a child that has attached the segment on the manual clock, with the
// collector asleep after a pass.
class Collector : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(segmentExists(keyOf(broker_, BROKER))) << "segment left behind";
    removeSegment(keyOf(broker_, BROKER));
  }
  int inAttachedChild(const std::function<void()> &body) {
    return runChild([&] {
      clockUseManual(START_SECONDS, 0);
      processSetUp(broker_, "EG1");
      deployed_ = static_cast<deployedTimer_t *>(std::calloc(1, sizeof(deployedTimer_t)));
      ASSERT_EQ(attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER), TT_SUCCESS);
      settle();
      body();
      releaseInstanceAnchor(&deployed_->localInstanceAnchor);
      leaveAsTheLastNodeDoes();
    });
  }
  // One pass, then the collector is back in its wait (it holds the work mutex otherwise).
  static void settle() {
    waitForGarbageCollection();
    MutexGuard workLock(shmemThreadWorkMutex);
  }
  // Another process of the broker cancels by MsgId: a fork that shares the segment.
  static void cancelFromAnotherProcess(unsigned char msgId, int expected) {
    const pid_t pid = fork();
    if (pid == 0) {
      currentPID = static_cast<int32_t>(getpid());
      _exit(cancelElsewhere(msgId, SCOPE_BROKER) == expected ? 0 : 1);
    }
    EXPECT_EQ(exitStatus(pid), 0);
  }
  bool ownTimersCollected() const {
    return deadChainOwners(BROKER) == std::vector<int32_t>{static_cast<int32_t>(getppid())} &&
           instanceChainNext(&deployed_->localInstanceAnchor) == nullptr;
  }

  std::string broker_ = privateBrokerName("G");
  deployedTimer_t *deployed_ = nullptr;
};

TEST_F(Collector, FreesOwnCancelledTimersAfterItsSleepAndLeavesOthers) {
  EXPECT_EQ(inAttachedChild([&] {
              ownTimer(BROKER, *deployed_, 'a');
              foreignTimer(BROKER, getppid(), 'a');
              cancelFromAnotherProcess('a', 2);
              EXPECT_EQ(deadChainOwners(BROKER).size(), 2u);
              EXPECT_NE(instanceChainNext(&deployed_->localInstanceAnchor), nullptr) << "still on the owner's chain";
              clockAdvance(20000);  // an almost empty heap: 20 seconds
              EXPECT_TRUE(eventuallyTrue([&] { return ownTimersCollected(); }));
              EXPECT_EQ(localIndexLength(INDEX_MSGID), 0u);
              expectHeapSound(BROKER);
            }),
            0);
}

TEST_F(Collector, SleepsLessWhenTheHeapIsFuller) {
  EXPECT_EQ(inAttachedChild([&] {
              int rc = TT_FAILED;
              ASSERT_NE(shmMalloc(heapReturnHeapSize(heapP_Broker) / 2, 0, BROKER, &rc), nullptr);
              settle();  // the pass after the allocation sets a 10 second sleep
              ownTimer(BROKER, *deployed_, 'a');
              foreignTimer(BROKER, getppid(), 'a');
              cancelFromAnotherProcess('a', 2);
              clockAdvance(10000);
              EXPECT_TRUE(eventuallyTrue([&] { return ownTimersCollected(); }));
            }),
            0);
}

// A pass over empty dead chains takes neither timerChainMutex nor a segment lock: it completes
// while both are held elsewhere. Once something is on the dead chain, the pass waits for them.
TEST_F(Collector, PassesWithoutLocksWhileNothingIsDead) {
  EXPECT_EQ(inAttachedChild([&] {
              {
                SegmentLockGuard segmentLock(BROKER);
                waitForGarbageCollection();
                EXPECT_EQ(sharedMemoryGarbageCollectorHasRun, 1);
              }
              ownTimer(BROKER, *deployed_, 'a');
              foreignTimer(BROKER, getppid(), 'a');
              cancelFromAnotherProcess('a', 2);
              {
                SegmentLockGuard segmentLock(BROKER);
                {
                  MutexGuard workLock(shmemThreadWorkMutex);
                  sharedMemoryGarbageCollectorHasRun = 0;
                  threadCondSignal(shmemThreadWorkCondVar);
                }
                usleep(100000);
                EXPECT_EQ(__atomic_load_n(&sharedMemoryGarbageCollectorHasRun, __ATOMIC_ACQUIRE), 0);
              }
              EXPECT_TRUE(eventuallyTrue([&] { return ownTimersCollected(); }));
            }),
            0);
}

TEST_F(Collector, WakerSeesOnePassWithoutWaitingForTheSleep) {
  EXPECT_EQ(inAttachedChild([&] {
              ownTimer(BROKER, *deployed_, 'a');
              foreignTimer(BROKER, getppid(), 'a');
              cancelFromAnotherProcess('a', 2);
              waitForGarbageCollection();
              EXPECT_TRUE(ownTimersCollected());
              EXPECT_EQ(sharedMemoryGarbageCollectorHasRun, 1);
            }),
            0);
}

// Damage the collector meets on the dead chain: a cancelled timer whose block was overwritten,
// or a link that leads into the middle of a block. The first pass logs message 26; later passes
// log nothing more, and the process goes on: its timers are still made, cancelled and freed.
TEST_F(Collector, DamageOnTheDeadChainIsLoggedOnceAndTheProcessGoesOn) {
  const struct {
    const char *what;
    const char *text;
    std::function<void(timerInstance_t *)> damage;
  } cases[] = {
      {"block trailer overwritten", "Eyecatcher at end of heap is corrupt",
       [](timerInstance_t *timerP) {
         auto *headerP = reinterpret_cast<heapBlockHeader_t *>(reinterpret_cast<char *>(timerP) - 8);
         reinterpret_cast<heapBlockTrailer_t *>(reinterpret_cast<char *>(headerP) + headerP->size - 8)->eyecatcher = 0;
       }},
      {"link into the middle of a block", "Eyecatcher at start of heap is corrupt",
       [](timerInstance_t *timerP) { timerP->nextDeadH = controlBlock(BROKER)->deadChainAnchor.instance.nextDeadH + 40; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inAttachedChild([&] {
                timerInstance_t *timerP = ownTimer(BROKER, *deployed_, 'a');
                cancelFromAnotherProcess('a', 1);
                c.damage(timerP);
                broker::clearLog();
                waitForGarbageCollection();
                waitForGarbageCollection();
                std::vector<broker::Report> reports;
                for (const broker::Report &r : broker::logEntries())
                  if (r.messageNumber == 26) reports.push_back(r);
                ASSERT_EQ(reports.size(), 1u) << "logged once";
                EXPECT_EQ(reports[0].file, "garbage");
                EXPECT_EQ(reports[0].function, "sharedMemoryGarbageCollection");
                EXPECT_EQ(reports[0].traceText, c.text);
                EXPECT_EQ(reports[0].inserts, (std::vector<std::string>{broker_, c.text}));

                // The process goes on: a new timer of its own is made, and the passes that meet
                // the damage again log nothing.
                EXPECT_NE(ownTimer(BROKER, *deployed_, 'b'), nullptr);
                broker::clearLog();
                waitForGarbageCollection();
                EXPECT_TRUE(broker::logEntries().empty());
                shmLock(BROKER);
                controlBlock(BROKER)->deadChainAnchor.instance.nextDeadH = NULL_HANDLE;  // leave the damage behind
                shmUnlock(BROKER);
              }),
              0);
  }
}

}  // namespace
