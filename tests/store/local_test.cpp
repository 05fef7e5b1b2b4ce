// Tests of the timer instance store on its own, without a broker: alarm order, equal keys,
// removal from the middle of a list, the instance chain, and the record layouts' sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/store.h"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "runtime/clock.h"

namespace {

constexpr int64_t START = 1'000'000;

// A timer as a plain sorted list of them would hold it, for comparing with the alarm chain.
struct armedTimer_t {
  int64_t due;
  int sequence;  // arming order
  timerInstance_t *timer;
};
void sortInAlarmOrder(std::vector<armedTimer_t> &model) {
  std::sort(model.begin(), model.end(), [](const armedTimer_t &a, const armedTimer_t &b) {
    return std::tie(a.due, a.sequence) < std::tie(b.due, b.sequence);
  });
}

// One node's timers, all freed at the end of the test; the clock stands still unless a test moves it.
class InstanceStore : public ::testing::Test {
 protected:
  void SetUp() override { clockUseManual(START, 0); }

  void TearDown() override {
    for (timerInstance_t *p = instanceChainNext(&deployed.localInstanceAnchor); p != nullptr;) {
      timerInstance_t *next = instanceChainNext(p);
      freeTimer(p);
      p = next;
    }
    releaseInstanceAnchor(&deployed.localInstanceAnchor);
    clockUseReal();
    EXPECT_EQ(alarmChainLength(), 0u);
    for (int index : {INDEX_MSGID, INDEX_CORRELID, INDEX_BOTH, INDEX_NAME}) EXPECT_EQ(localIndexLength(index), 0u);
  }

  // A timer of this node created from ids filled with the given bytes, named when `name` is given.
  timerInstance_t *create(unsigned char msgId, unsigned char correlId, const char *name = nullptr,
                          int32_t interval = 10) {
    timerInstance_t *p = allocateLocalTimer();
    std::memset(p->msgId, msgId, TIMER_ID_LENGTH);
    std::memset(p->correlId, correlId, TIMER_ID_LENGTH);
    p->scope = SCOPE_EXECUTION_GROUP;
    p->intervalSeconds = interval;
    if (name != nullptr) {
      EXPECT_EQ(adoptLocalTimerName(p, strdup(name)), TT_SUCCESS);
    }
    EXPECT_EQ(chainNewInstance(p, &deployed.localInstanceAnchor, &deployed), TT_SUCCESS);
    if (interval != INFINITE) setTimerTimeoutAlarm(p);
    indexNewInstance(p);
    return p;
  }

  static int cancel(const void *key, int indexType) {
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(key, indexType, SCOPE_EXECUTION_GROUP, &count), TT_SUCCESS);
    return count;
  }

  // The timers due by the start of `second`, in the order they pop.
  static std::vector<timerInstance_t *> takeAllDue(int64_t second) { return takeAllDueAt(second * 1000); }
  static std::vector<timerInstance_t *> takeAllDueAt(int64_t millisecond) {
    std::vector<timerInstance_t *> due;
    while (timerInstance_t *p = takeDueTimer(millisecond)) due.push_back(p);
    return due;
  }

  std::vector<timerInstance_t *> chain() {
    std::vector<timerInstance_t *> all;
    for (timerInstance_t *p = instanceChainNext(&deployed.localInstanceAnchor); p != nullptr; p = instanceChainNext(p))
      all.push_back(p);
    return all;
  }

  deployedTimer_t deployed{};
};

TEST_F(InstanceStore, TimersPopByDueSecondThenArmingOrder) {
  timerInstance_t *a5 = create(1, 1, nullptr, 5);
  timerInstance_t *b3 = create(2, 2, nullptr, 3);
  timerInstance_t *c5 = create(3, 3, nullptr, 5);
  timerInstance_t *d3 = create(4, 4, nullptr, 3);
  clockUseManual(START + 1, 0);
  timerInstance_t *e2 = create(5, 5, nullptr, 2);  // due at START + 3, armed after b3 and d3

  int64_t earliest = 0;
  ASSERT_TRUE(earliestTimeout(&earliest));
  EXPECT_EQ(earliest, START + 3);
  EXPECT_TRUE(takeAllDue(START + 2).empty());
  EXPECT_EQ(takeAllDue(START + 3), (std::vector<timerInstance_t *>{b3, d3, e2}));
  EXPECT_EQ(takeAllDue(START + 100), (std::vector<timerInstance_t *>{a5, c5}));
  EXPECT_FALSE(earliestTimeout(&earliest));
  EXPECT_EQ(alarmChainLength(), 0u);
}

TEST_F(InstanceStore, RearmingQueuesBehindTimersAlreadyWaiting) {
  timerInstance_t *a = create(1, 1, nullptr, 2);
  clockUseManual(START + 2, 0);
  timerInstance_t *b = create(2, 2, nullptr, 2);
  ASSERT_EQ(takeDueTimer((START + 2) * 1000), a);
  setTimerTimeoutAlarm(a);  // due at START + 4, like b, but armed after it
  EXPECT_EQ(a->timeoutTime, START + 4);
  EXPECT_EQ(takeAllDue(START + 4), (std::vector<timerInstance_t *>{b, a}));
}

// A timer is due its interval after the millisecond it is armed at, and is not taken a
// millisecond before; its record keeps the whole second at or after that. A re-arm after a pop
// counts from the pop's millisecond, a re-arm in whole seconds from the start of the second.
TEST_F(InstanceStore, ATimerIsDueItsIntervalAfterTheMillisecondItIsArmedAt) {
  const struct {
    int32_t milliseconds;  // into the second START
    int64_t timeoutTime;   // of a 3-second timer
  } cases[] = {{0, START + 3}, {1, START + 4}, {400, START + 4}, {999, START + 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.milliseconds);
    clockUseManual(START, c.milliseconds);
    timerInstance_t *p = create(1, 1, nullptr, 3);
    const int64_t due = (START + 3) * 1000 + c.milliseconds;
    EXPECT_EQ(p->timeoutTime, uint64_t(c.timeoutTime));
    int64_t earliest = 0;
    ASSERT_TRUE(earliestDueMillisecond(&earliest));
    EXPECT_EQ(earliest, due);
    EXPECT_TRUE(takeAllDueAt(due - 1).empty());
    EXPECT_EQ(takeAllDueAt(due), (std::vector<timerInstance_t *>{p}));
    freeTimer(p);
  }
  clockUseManual(START + 4, 400);  // a pop 400 ms into a second
  timerInstance_t *p = create(1, 1, nullptr, 3);
  setTimerTimeoutAlarmAfter(p, 3000);
  EXPECT_EQ(p->timeoutTime, uint64_t(START + 8));
  int64_t earliest = 0;
  ASSERT_TRUE(earliestDueMillisecond(&earliest));
  EXPECT_EQ(earliest, (START + 7) * 1000 + 400);
  setTimerTimeoutAlarmIn(p, 3);
  EXPECT_EQ(p->timeoutTime, uint64_t(START + 7));
  ASSERT_TRUE(earliestDueMillisecond(&earliest));
  EXPECT_EQ(earliest, (START + 7) * 1000);
}

// Timers armed at random milliseconds, some while their second is the earliest (open) and some
// for a second before it (the clock went back), others disarmed on the way: every pass at a
// random millisecond takes exactly the timers due by then, by due millisecond and then arming
// order, as a plain sorted list of them would.
TEST_F(InstanceStore, TimersPopByDueMillisecondThenArmingOrder) {
  std::vector<armedTimer_t> model;
  std::mt19937 random(7);
  int64_t now = START * 1000;
  int64_t passAt = now;
  std::vector<timerInstance_t *> expected;
  for (int sequence = 0; sequence < 4000; ++sequence) {
    const int step = static_cast<int>(random() % 40);
    now += step == 0 ? -1500 : step == 1 ? 0 : static_cast<int>(random() % 7);  // mostly forward
    clockUseManual(now / 1000, static_cast<int32_t>(now % 1000));
    const int32_t interval = static_cast<int32_t>(random() % 4);
    timerInstance_t *p = create(static_cast<unsigned char>(sequence), 0, nullptr, interval);
    model.push_back({now + interval * 1000, sequence, p});
    if (sequence % 9 == 4) {
      const size_t victim = random() % model.size();
      freeTimer(model[victim].timer);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    if (sequence % 5 == 0) {  // a pass: earliest first, then what is due
      passAt = std::max(passAt, now - 2000) + static_cast<int64_t>(random() % 300);
      sortInAlarmOrder(model);
      if (!model.empty()) {
        int64_t earliest = 0;
        ASSERT_TRUE(earliestDueMillisecond(&earliest));
        ASSERT_EQ(earliest, std::max<int64_t>(model.front().due, 0));
      }
      auto due = std::find_if(model.begin(), model.end(), [&](const armedTimer_t &a) { return a.due > passAt; });
      expected.clear();
      for (auto it = model.begin(); it != due; ++it) expected.push_back(it->timer);
      model.erase(model.begin(), due);
      ASSERT_EQ(takeAllDueAt(passAt), expected) << "pass at " << passAt << ", armed " << sequence;
      for (timerInstance_t *done : expected) freeTimer(done);
    }
  }
}

TEST_F(InstanceStore, InfiniteTimersAreNeverOnTheAlarmChain) {
  timerInstance_t *forever = create(1, 1, nullptr, INFINITE);
  create(2, 2, nullptr, 1);
  EXPECT_EQ(alarmChainLength(), 1u);
  freeTimer(forever);
  EXPECT_EQ(alarmChainLength(), 1u);
}

// The due second is kept as unsigned seconds in its 4 bytes at offset 52: values up to January
// 2038 keep the bytes a signed field had, later ones go on counting until February 2106.
TEST_F(InstanceStore, DueSecondsHoldPast2038Until2106) {
  constexpr int64_t WRAP_2038 = INT32_MAX;  // 2038-01-19 03:14:07
  constexpr int64_t END_2106 = UINT32_MAX;  // 2106-02-07 06:28:15
  const struct {
    const char *name;
    int64_t now;
    int32_t interval;
    int64_t due;
  } cases[] = {
      {"long before", START, 10, START + 10},
      {"2026", 1'798'000'000, 3600, 1'798'003'600},
      {"the last signed second", WRAP_2038 - 10, 10, WRAP_2038},
      {"across the wrap", WRAP_2038 - 2, 5, WRAP_2038 + 3},
      {"2100", 4'102'444'800, 60, 4'102'444'860},
      {"beyond 2106 stays at its last second", END_2106 - 5, 10, END_2106},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clockUseManual(c.now, 0);
    timerInstance_t *p = create(1, 1, nullptr, c.interval);
    uint32_t stored = 0;
    std::memcpy(&stored, reinterpret_cast<const unsigned char *>(p) + 52, sizeof stored);
    EXPECT_EQ(stored, uint64_t(c.due));
    if (c.due <= WRAP_2038) {
      int32_t asSigned = 0;
      std::memcpy(&asSigned, &stored, sizeof asSigned);
      EXPECT_EQ(asSigned, c.due);
    }
    int64_t earliest = 0;
    ASSERT_TRUE(earliestTimeout(&earliest));
    EXPECT_EQ(earliest, c.due);
    EXPECT_TRUE(takeAllDue(c.due - 1).empty());
    EXPECT_EQ(takeAllDue(c.due), (std::vector<timerInstance_t *>{p}));
    freeTimer(p);
  }
}

TEST_F(InstanceStore, TimersArmedAcrossThe2038WrapPopInDueOrderNotAllAtOnce) {
  const int64_t before = int64_t(INT32_MAX) - 2;
  clockUseManual(before, 0);
  timerInstance_t *late = create(1, 1, nullptr, 30);
  timerInstance_t *first = create(2, 2, nullptr, 1);
  timerInstance_t *justAfter = create(3, 3, nullptr, 3);
  EXPECT_EQ(takeAllDue(before + 1), (std::vector<timerInstance_t *>{first}));
  EXPECT_TRUE(takeAllDue(before + 2).empty());
  EXPECT_EQ(takeAllDue(before + 3), (std::vector<timerInstance_t *>{justAfter}));
  EXPECT_TRUE(takeAllDue(before + 29).empty());
  clockUseManual(before + 29, 0);
  setTimerTimeoutAlarm(first);  // re-armed after the wrap: behind `late`, which is due first
  EXPECT_EQ(takeAllDue(before + 30), (std::vector<timerInstance_t *>{late, first}));
}

// Due seconds near and far (the far ones beyond an hour and more ahead), the clock moving on and
// going back between armings, timers disarmed on the way: every pass takes exactly the timers
// due by then, by due second and then arming order, as a plain sorted list of them would.
TEST_F(InstanceStore, AlarmOrderHoldsForNearFarAndPastSecondsAsTheClockMoves) {
  std::vector<armedTimer_t> model;
  std::mt19937 random(11);
  const int32_t intervals[] = {1, 2, 59, 3600, 4095, 4096, 4097, 9000, 86'400, 400'000};
  const int64_t clockSteps[] = {0, 0, 1, 7, 4000, -6000, 90'000, -200};
  int64_t now = START;
  for (int sequence = 0; sequence < 3000; ++sequence) {
    if (sequence % 250 == 0) {
      now += clockSteps[(sequence / 250) % std::size(clockSteps)];
      clockUseManual(now, 0);
    }
    const int32_t interval = intervals[random() % std::size(intervals)];
    timerInstance_t *p = create(static_cast<unsigned char>(sequence), 0, nullptr, interval);
    model.push_back({now + interval, sequence, p});
    if (sequence % 7 == 3) {  // disarm one armed earlier
      const size_t victim = random() % model.size();
      freeTimer(model[victim].timer);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
  sortInAlarmOrder(model);
  size_t next = 0;
  for (int64_t passAt = START - 10'000; next < model.size(); passAt += 1'500) {
    int64_t earliest = 0;
    ASSERT_TRUE(earliestTimeout(&earliest));
    ASSERT_EQ(earliest, model[next].due);
    std::vector<timerInstance_t *> expected;
    for (; next < model.size() && model[next].due <= passAt; ++next) expected.push_back(model[next].timer);
    ASSERT_EQ(takeAllDue(passAt), expected) << "pass at " << passAt;
  }
  int64_t earliest = 0;
  EXPECT_FALSE(earliestTimeout(&earliest));
  EXPECT_EQ(alarmChainLength(), 0u);
}

TEST_F(InstanceStore, AFreedRecordsReferenceResolvesToNothingAndItsBlockComesBackZeroed) {
  timerInstance_t *p = create(1, 1, "gone");
  const localRef_t ref = chain().size() == 1 ? deployed.localInstanceAnchor.nextInstanceP : 0;
  ASSERT_EQ(resolveLocalRef(ref), p);
  freeTimer(p);
  EXPECT_EQ(resolveLocalRef(ref), nullptr);
  timerInstance_t *again = allocateLocalTimer();
  ASSERT_NE(again, nullptr);
  const timerInstance_t zero{};
  EXPECT_EQ(std::memcmp(again, &zero, sizeof zero), 0);
  freeTimer(again);
}

TEST_F(InstanceStore, ExpiredTimersAreLeftOutOfAPass) {
  timerInstance_t *a = create(1, 1, nullptr, 1);
  timerInstance_t *b = create(2, 2, nullptr, 1);
  a->expired = 1;
  EXPECT_EQ(takeAllDue(START + 1), (std::vector<timerInstance_t *>{b}));
  EXPECT_EQ(chain().size(), 2u);  // still the node's until freed
}

TEST_F(InstanceStore, RemovalFromTheMiddleKeepsTheRestInOrder) {
  timerInstance_t *a = create(7, 1, nullptr, 1);
  timerInstance_t *b = create(7, 2, nullptr, 1);
  timerInstance_t *c = create(7, 3, nullptr, 1);
  freeTimer(b);
  EXPECT_EQ(chain(), (std::vector<timerInstance_t *>{c, a}));
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 2u);
  EXPECT_EQ(takeAllDue(START + 1), (std::vector<timerInstance_t *>{a, c}));
  unsigned char key[TIMER_ID_LENGTH];
  std::memset(key, 7, sizeof key);
  EXPECT_EQ(cancel(key, INDEX_MSGID), 2);
  EXPECT_TRUE(chain().empty());
}

// Timers of one key lose their first, a middle or the last one and gain one more: the key's
// list still runs in indexing order, and one cancel takes them all.
TEST_F(InstanceStore, EqualKeysKeepIndexingOrderWhicheverOneLeaves) {
  unsigned char key[TIMER_ID_LENGTH];
  std::memset(key, 7, sizeof key);
  for (size_t leaving = 0; leaving < 3; ++leaving) {
    SCOPED_TRACE(leaving);
    std::vector<timerInstance_t *> timers;
    for (int i = 0; i < 3; ++i) timers.push_back(create(7, static_cast<unsigned char>(i)));
    freeTimer(timers[leaving]);
    timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(leaving));
    timers.push_back(create(7, 9));
    for (size_t k = 0; k + 1 < timers.size(); ++k) EXPECT_EQ(resolveLocalRef(timers[k]->nextMsgIdP), timers[k + 1]);
    EXPECT_EQ(timers.back()->nextMsgIdP, 0);
    EXPECT_EQ(cancel(key, INDEX_MSGID), 3);
    EXPECT_EQ(localIndexLength(INDEX_MSGID), 0u);
  }
}

TEST_F(InstanceStore, InstanceChainIsNewestFirst) {
  timerInstance_t *a = create(1, 1);
  timerInstance_t *b = create(2, 2, "x");
  timerInstance_t *c = create(3, 3);
  EXPECT_EQ(chain(), (std::vector<timerInstance_t *>{c, b, a}));
  EXPECT_EQ(deployedTimerOf(b), &deployed);
}

TEST_F(InstanceStore, SearchCancelsEveryEqualKeyAndOnlyThose) {
  create(1, 9);
  create(1, 8);
  create(1, 9);
  create(2, 1);
  create(5, 5, "alpha");
  create(1, 9, "beta");  // named: in the name index only

  unsigned char msgId1[TIMER_ID_LENGTH], both19[TIMER_BOTH_IDS_LENGTH], correl1[TIMER_ID_LENGTH];
  std::memset(msgId1, 1, sizeof msgId1);
  std::memset(both19, 1, TIMER_ID_LENGTH);
  std::memset(both19 + TIMER_ID_LENGTH, 9, TIMER_ID_LENGTH);
  std::memset(correl1, 1, sizeof correl1);

  EXPECT_EQ(cancel(both19, INDEX_BOTH), 2);
  EXPECT_EQ(cancel(both19, INDEX_BOTH), 0);
  EXPECT_EQ(cancel("alph", INDEX_NAME), 0);
  EXPECT_EQ(cancel(correl1, INDEX_CORRELID), 1);  // the timer of MsgId 2, CorrelId 1
  EXPECT_EQ(cancel(msgId1, INDEX_MSGID), 1);
  EXPECT_EQ(cancel("alpha", INDEX_NAME), 1);
  EXPECT_EQ(chain().size(), 1u);
  EXPECT_STREQ(timerNameOf(chain()[0]), "beta");
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 0u);
  EXPECT_EQ(localIndexLength(INDEX_NAME), 1u);
}

TEST_F(InstanceStore, EqualNamesAreAllCancelledAndEmptyIndexesGiveZero) {
  EXPECT_EQ(cancel("n", INDEX_NAME), 0);
  unsigned char zero[TIMER_BOTH_IDS_LENGTH] = {};
  EXPECT_EQ(cancel(zero, INDEX_BOTH), 0);
  for (int i = 0; i < 3; i++) create(static_cast<unsigned char>(i), 0, "n");
  EXPECT_EQ(cancel("n", INDEX_NAME), 3);
  EXPECT_EQ(cancel("n", INDEX_NAME), 0);
}

TEST_F(InstanceStore, UnchainingTwiceLeavesTheChainsAlone) {
  timerInstance_t *a = create(1, 1, nullptr, 1);
  timerInstance_t *b = create(1, 2, nullptr, 1);
  timerInstance_t *c = create(1, 3, nullptr, 1);
  ASSERT_EQ(takeDueTimer((START + 1) * 1000), a);
  unchainTimer(a);
  unchainTimer(a);
  EXPECT_EQ(chain(), (std::vector<timerInstance_t *>{c, b}));
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 2u);
  EXPECT_EQ(takeAllDue(START + 1), (std::vector<timerInstance_t *>{b, c}));
  freeTimer(a);
}

TEST(InstanceRecords, GlobalSizeCountsEveryPartOfTheVariableArea) {
  EXPECT_EQ(globalTimerSize(3, 1, 0, -1), 314);  // 208 + 4 + 4 + 0 + 98
  EXPECT_EQ(globalTimerSize(3, 1, 3, 5), 314 + 3 + 6);
  EXPECT_EQ(globalTimerSize(0, 0, 0, 0), 208 + 1 + 2 + 98 + 1);
}

TEST(InstanceRecords, ReferencesResolveUntilReleased) {
  int object = 0;
  localRef_t ref = acquireLocalRef(&object);
  ASSERT_NE(ref, 0);
  EXPECT_EQ(resolveLocalRef(ref), &object);
  releaseLocalRef(ref);
  EXPECT_EQ(resolveLocalRef(ref), nullptr);
  EXPECT_EQ(resolveLocalRef(0), nullptr);
  EXPECT_EQ(resolveLocalRef(-5), nullptr);
  releaseLocalRef(ref);  // a second release is harmless
}

}  // namespace
