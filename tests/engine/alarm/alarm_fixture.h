// Fixture for the alarm thread and the timer event message: the queue manager's test fixture with
// a timer queue, the process set up as the entry point would, one TimerCreate node's
// deployed record with helpers that build and arm timers on it, a reader for the event messages,
// the broker log and the manual clock. The seams over MQ calls are seams.cpp's.
#ifndef TESTS_ENGINE_ALARM_FIXTURE_H
#define TESTS_ENGINE_ALARM_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../qmgr/qm_fixture.hpp"
#include "../../shared/globalfixture.h"
#include "broker/host.hpp"
#include "engine/alarm.h"
#include "engine/event.h"
#include "store/store.h"
#include "plugin/timer.h"
#include "qmgr/mqi.h"
#include "runtime/clock.h"
#include "runtime/retcodes.h"
#include "runtime/threads.h"

namespace alarmtest {

inline constexpr const char *kQueue = "TIMER.EVENTS";
inline constexpr const char *kBroker = "TESTBROKER";
// 2026-02-05 07:08:09 GMT.
inline constexpr int64_t kStartSecond = 1770275289;

// ---- What the seams saw (seams.cpp) ----
struct seenCalls_t {
  std::mutex lock;
  std::condition_variable changed;
  int connects = 0;
  int outputOpens = 0;
  std::vector<MQLONG> openOptions;
  std::vector<MQMD> putDescriptors;
  std::vector<MQLONG> putOptions;
  bool holdConnects = false;  // MQCONN waits until released
  int heldConnects = 0;
  int commits = 0;
  int backouts = 0;
  int commitsToFail = 0;        // so many next MQCMITs fail without committing
  bool failBackouts = false;    // every MQBACK fails without backing out
  std::function<void()> onCommit;  // run once, by the next MQCMIT before it commits
};
seenCalls_t &seen();
void resetSeen();
// Returns once MQCMIT has been called `count` times in all.
void waitForCommits(int count);
int commitCount();
// While held, MQCONN blocks; waitForHeldConnect returns once a caller is blocked in it.
void holdConnects();
void waitForHeldConnect();
void releaseConnects();

inline void setQueueName(CciChar (&field)[TIMER_QUEUE_UNITS], const std::string &name) {
  std::memset(field, 0, sizeof field);
  for (size_t i = 0; i < name.size() && i + 1 < TIMER_QUEUE_UNITS; i++) field[i] = static_cast<CciChar>(name[i]);
}

// The queue manager's own fixture (a private data directory, queue manager qmtest::kQmgr, a
// connection in `client`), plus the queue kQueue, one TimerCreate node and a manual clock at
// kStartSecond.
class TimerQueueTest : public qmtest::QueueManagerTest {
 protected:
  void SetUp() override {
    qmtest::QueueManagerTest::SetUp();
    define(kQueue);
    globaltest::processSetUp(kBroker, "default");
    std::snprintf(queueManagerName, sizeof queueManagerName, "%s", qmtest::kQmgr);
    broker::setLogToStderr(false);
    broker::clearLog();
    clockUseManual(kStartSecond, 0);
    setQueueName(deployed.timerQueue, kQueue);
    deployed.scope = SCOPE_EXECUTION_GROUP;
    resetSeen();
  }

  void TearDown() override {
    freeNodeTimers();
    clockUseReal();
    qmtest::QueueManagerTest::TearDown();
  }

  // A timer of the node, chained and indexed but not armed. Its MsgId is 24 bytes of msgIdByte.
  timerInstance_t *makeTimer(int32_t interval, int32_t popCount, const std::string &data, unsigned char msgIdByte,
                             int32_t messageExpiry = INFINITE) {
    MutexGuard chains(timerChainMutex);
    return makeTimerLocked(interval, popCount, data, msgIdByte, messageExpiry);
  }

  // The same, with timerChainMutex held by the caller.
  timerInstance_t *makeTimerLocked(int32_t interval, int32_t popCount, const std::string &data,
                                   unsigned char msgIdByte, int32_t messageExpiry = INFINITE) {
    return makeTimerWithId(interval, popCount, data, std::string(24, static_cast<char>(msgIdByte)), messageExpiry);
  }

  // The same with any 24-byte MsgId, timerChainMutex held by the caller.
  timerInstance_t *makeTimerWithId(int32_t interval, int32_t popCount, const std::string &data,
                                   const std::string &msgId, int32_t messageExpiry = INFINITE) {
    timerInstance_t *timerP = allocateLocalTimer();
    EXPECT_NE(timerP, nullptr);
    EXPECT_EQ(msgId.size(), sizeof timerP->msgId);
    std::memcpy(timerP->msgId, msgId.data(), sizeof timerP->msgId);
    std::memset(timerP->correlId, 0xCC, sizeof timerP->correlId);
    timerP->scope = SCOPE_EXECUTION_GROUP;
    timerP->intervalSeconds = interval;
    timerP->popCount = popCount;
    timerP->messageExpiry = messageExpiry;
    if (!data.empty()) {
      void *copyP = std::malloc(data.size());
      std::memcpy(copyP, data.data(), data.size());
      EXPECT_EQ(adoptLocalSavedData(timerP, copyP, static_cast<int32_t>(data.size())), 0);
    }
    EXPECT_EQ(chainNewInstance(timerP, &deployed.localInstanceAnchor, &deployed), 0);
    indexNewInstance(timerP);
    return timerP;
  }

  // As the TimerCreate evaluation does: arm, then wake the alarm thread.
  timerInstance_t *armTimer(int32_t interval, int32_t popCount, const std::string &data, unsigned char msgIdByte) {
    timerInstance_t *timerP = makeTimer(interval, popCount, data, msgIdByte);
    MutexGuard chains(timerChainMutex);
    setTimerTimeoutAlarm(timerP);
    threadCondSignal(alarmThreadWorkCondVar);
    return timerP;
  }

  void freeNodeTimers() {
    MutexGuard chains(timerChainMutex);
    timerInstance_t *anchorP = &deployed.localInstanceAnchor;
    for (timerInstance_t *timerP = instanceChainNext(anchorP); timerP != nullptr;) {
      timerInstance_t *nextP = instanceChainNext(timerP);
      if (timerP->isGlobal)
        freeOwnGlobalTimer(timerP);
      else
        freeTimer(timerP);
      timerP = nextP;
    }
    releaseInstanceAnchor(anchorP);
  }

  size_t nodeTimerCount() {
    size_t count = 0;
    for (timerInstance_t *timerP = instanceChainNext(&deployed.localInstanceAnchor); timerP != nullptr;
         timerP = instanceChainNext(timerP))
      count++;
    return count;
  }

  // The next message on the queue, waiting up to waitMs of real time for it.
  qmtest::Message nextEvent(const std::string &queue = kQueue, MQLONG waitMs = 5000) {
    return client.get(inputHandle(queue), waitMs > 0 ? MQGMO_WAIT : MQGMO_NO_WAIT, waitMs, 65536);
  }

  using qmtest::QueueManagerTest::depth;
  long depth() { return depth(kQueue); }

  deployedTimer_t deployed{};

 private:
  MQHOBJ inputHandle(const std::string &queue) {
    for (auto &[name, handle] : inputHandles)
      if (name == queue) return handle;
    MQHOBJ handle = MQHO_NONE;
    EXPECT_EQ(client.open(queue, MQOO_INPUT_SHARED, handle), qmtest::kOk) << queue;
    inputHandles.emplace_back(queue, handle);
    return handle;
  }

  std::vector<std::pair<std::string, MQHOBJ>> inputHandles;
};

inline std::string idOf(unsigned char msgIdByte) { return std::string(24, static_cast<char>(msgIdByte)); }
inline std::string bytesOf(const MQBYTE *bytes, size_t length) {
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

}  // namespace alarmtest

#endif
