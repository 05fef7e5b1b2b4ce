// Tests of timer records in a shared segment: the hashed global indexes, cancels that reach
// other processes' timers and hand them to the dead chain, and the owner freeing them. Each test
// attaches a private Broker-scope segment whose key is made from the process id.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "engine/create.h"
#include "store/segment.h"
#include "store/store.h"
#include "broker/host.hpp"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "tests/engine/plugin_once.h"

namespace {

constexpr unsigned SEGMENT_SIZE = 1 << 20;
constexpr int BROKER = 1;

// Attaches a segment of this process's own for the scope (its key is made from the process id).
int attachPrivateSegment(int scopeIsBroker = BROKER) {
  currentPID = getpid();
  char segmentName[5] = {'E', scopeIsBroker ? 'N' : 'P', static_cast<char>(currentPID & 0xff),
                         static_cast<char>((currentPID >> 8) & 0xff)};
  return shmAttach(segmentName, SEGMENT_SIZE, &segmentControlBlockImage(), SEGMENT_CB_LENGTH, currentPID,
                   "Timer_test", scopeIsBroker);
}

class SharedSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(attachPrivateSegment(isBroker()), TT_SUCCESS);
    base_ = static_cast<char *>(shmGetCBAddress(isBroker()));
    freeAtStart_ = shmGetPercentFree(0, isBroker());
  }

  void TearDown() override {
    for (timerInstance_t *p = instanceChainNext(&deployed_.localInstanceAnchor); p != nullptr;) {
      timerInstance_t *next = instanceChainNext(p);
      freeOwnGlobalTimer(p);
      p = next;
    }
    releaseInstanceAnchor(&deployed_.localInstanceAnchor);
    shmLock(isBroker());
    for (timerInstance_t *p : foreign_) freeTimer(p);
    shmUnlock(isBroker());
    EXPECT_EQ(shmGetPercentFree(0, isBroker()), freeAtStart_) << "records left in the segment";
    currentPID = getpid();
    shmDetach(currentPID, isBroker());
  }

  // A Broker-scope record owned by `owner`, created from ids filled with the given bytes.
  timerInstance_t *record(int32_t owner, unsigned char msgId, const char *name = nullptr, unsigned char correlId = 'c') {
    const char eg[] = "EG";
    const CciChar flow[] = u"F";
    int32_t size = globalTimerSize(2, 1, 0, name ? static_cast<long>(std::strlen(name)) : -1L);
    int rc = TT_FAILED;
    auto *g = static_cast<globalTimerInstance_t *>(shmMalloc(static_cast<unsigned>(size), 0, isBroker(), &rc));
    EXPECT_EQ(rc, TT_SUCCESS);
    std::memset(g, 0, static_cast<size_t>(size));
    char *area = reinterpret_cast<char *>(g) + sizeof *g;
    g->executionGroupNameH = handle(area);
    std::memcpy(area, eg, sizeof eg);
    g->messageFlowNameH = handle(area + sizeof eg);
    std::memcpy(area + sizeof eg, flow, sizeof flow);
    g->timerQueueH = handle(area + sizeof eg + sizeof flow);
    g->instance.timerName = NULL_HANDLE;
    if (name != nullptr) {
      char *nameP = area + sizeof eg + sizeof flow + TIMER_QUEUE_SLOT_SIZE;
      std::strcpy(nameP, name);
      g->instance.timerName = handle(nameP);
    }
    std::memset(g->instance.msgId, msgId, TIMER_ID_LENGTH);
    std::memset(g->instance.correlId, correlId, TIMER_ID_LENGTH);
    g->instance.savedDataP = NULL_HANDLE;
    g->instance.scope = scope_;
    g->instance.isGlobal = 1;
    g->instance.intervalSeconds = 10;
    g->ownerPID = owner;
    g->globalSize = size;
    return &g->instance;
  }

  // This process's timer: chained, armed and indexed as a create does it.
  timerInstance_t *ownTimer(unsigned char msgId, const char *name = nullptr, unsigned char correlId = 'c') {
    timerInstance_t *p = record(currentPID, msgId, name, correlId);
    EXPECT_EQ(chainNewInstance(p, &deployed_.localInstanceAnchor, &deployed_), TT_SUCCESS);
    setTimerTimeoutAlarm(p);
    updateAllIndexes(p, scope_, 1);
    return p;
  }

  // Another process's timer: only in the segment's indexes.
  timerInstance_t *foreignTimer(unsigned char msgId, const char *name = nullptr) {
    timerInstance_t *p = record(currentPID + 1, msgId, name);
    indexInSegment(p);
    foreign_.push_back(p);
    return p;
  }

  shmHandle_t handle(const void *p) const { return static_cast<shmHandle_t>(static_cast<const char *>(p) - base_); }
  timerInstance_t *at(shmHandle_t h) const { return reinterpret_cast<timerInstance_t *>(base_ + h); }

  // The unnamed records in the segment's indexes, in no particular order.
  std::vector<timerInstance_t *> globalMsgIdIndex() const {
    std::vector<timerInstance_t *> all;
    forEachSegmentTimer(isBroker(), [&](const timerInstance_t *p) {
      if (p->timerName == NULL_HANDLE) all.push_back(const_cast<timerInstance_t *>(p));
    });
    return all;
  }

  // The chain of one MsgId in the segment's index, from its table slot on.
  std::vector<timerInstance_t *> globalMsgIdChain(unsigned char msgId) const {
    unsigned char key[TIMER_ID_LENGTH];
    std::memset(key, msgId, sizeof key);
    std::vector<timerInstance_t *> all;
    for (shmHandle_t h = segmentIndexFirst(base_, key, INDEX_MSGID); h != NULL_HANDLE; h = at(h)->nextGlobalMsgIdH)
      all.push_back(at(h));
    return all;
  }

  std::vector<timerInstance_t *> deadChain() const {
    std::vector<timerInstance_t *> all;
    for (shmHandle_t h = at(DEAD_CHAIN_ANCHOR_H)->nextDeadH; h != NULL_HANDLE; h = at(h)->nextDeadH) all.push_back(at(h));
    return all;
  }

  static int cancel(unsigned char msgId, int scope) {
    unsigned char key[TIMER_ID_LENGTH];
    std::memset(key, msgId, sizeof key);
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(key, INDEX_MSGID, scope, &count), TT_SUCCESS);
    return count;
  }

  int isBroker() const { return scope_ == SCOPE_BROKER; }

  int scope_ = SCOPE_BROKER;  // of the segment and of every record made here
  char *base_ = nullptr;
  int freeAtStart_ = 0;
  deployedTimer_t deployed_{};
  std::vector<timerInstance_t *> foreign_;  // freed at the end unless a test frees one itself
};

// Each key has its own chain in the segment's index, equal keys in the order they came, whoever
// made them; the first record's back link names the last.
TEST_F(SharedSegment, EqualKeysShareOneChainInArrivalOrder) {
  timerInstance_t *three = foreignTimer(3);
  timerInstance_t *one = foreignTimer(1);
  timerInstance_t *two = foreignTimer(2);
  timerInstance_t *oneAgain = ownTimer(1, nullptr, 'd');  // another CorrelId: no replacement
  timerInstance_t *oneLater = foreignTimer(1);
  EXPECT_EQ(globalMsgIdChain(1), (std::vector<timerInstance_t *>{one, oneAgain, oneLater}));
  EXPECT_EQ(globalMsgIdChain(2), (std::vector<timerInstance_t *>{two}));
  EXPECT_EQ(globalMsgIdChain(3), (std::vector<timerInstance_t *>{three}));
  EXPECT_EQ(one->prevGlobalMsgIdH, handle(oneLater));
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 1u);  // only this process's own timer
  std::vector<const timerInstance_t *> found;
  EXPECT_EQ(findTimers(one->msgId, INDEX_MSGID, SCOPE_BROKER, [&](const timerInstance_t *p) { found.push_back(p); }), 3);
  EXPECT_EQ(found, (std::vector<const timerInstance_t *>{oneAgain, one, oneLater}));  // this process's first
}

// Many keys: the name index's table grows as keys come and shrinks as they go, and every key
// keeps its own chain, in the order its timers came, through growing and shrinking.
TEST_F(SharedSegment, IndexTablesGrowAndShrinkAndEveryKeyKeepsItsChain) {
  constexpr int KEYS = 400, EACH = 3;
  const segmentIndexTable_t &table = reinterpret_cast<segmentControlBlock_t *>(base_)->indexes.table[INDEX_NAME - 1];
  std::vector<std::vector<timerInstance_t *>> byKey(KEYS);
  for (int round = 0; round < EACH; ++round)
    for (int k = 0; k < KEYS; ++k) byKey[k].push_back(foreignTimer(1, ("n" + std::to_string(k)).c_str()));
  EXPECT_GT(table.slots, uint32_t(KEYS));
  EXPECT_EQ(table.used, uint32_t(KEYS));
  EXPECT_EQ(table.length, uint32_t(KEYS * EACH));
  for (int k = 0; k < KEYS; ++k) {
    std::vector<timerInstance_t *> chain;
    const std::string name = "n" + std::to_string(k);
    for (shmHandle_t h = segmentIndexFirst(base_, name.c_str(), INDEX_NAME); h != NULL_HANDLE; h = at(h)->nextGlobalNameH)
      chain.push_back(at(h));
    ASSERT_EQ(chain, byKey[k]) << name;
  }
  for (int k = 0; k < KEYS; ++k) {
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(("n" + std::to_string(k)).c_str(), INDEX_NAME, SCOPE_BROKER, &count), TT_SUCCESS);
    ASSERT_EQ(count, EACH) << k;
  }
  EXPECT_EQ(table.used, 0u);
  EXPECT_EQ(table.length, 0u);
  EXPECT_EQ(table.slots, 64u) << "shrunk back to the smallest table";
  EXPECT_EQ(deadChain().size(), size_t(KEYS * EACH));
}

TEST_F(SharedSegment, BrokerScopeCancelSendsOtherProcessesTimersToTheDeadChain) {
  ownTimer(7);
  timerInstance_t *theirs = foreignTimer(7);
  timerInstance_t *unrelated = foreignTimer(8);
  EXPECT_EQ(cancel(7, SCOPE_BROKER), 2);
  EXPECT_EQ(instanceChainNext(&deployed_.localInstanceAnchor), nullptr);  // ours was freed at once
  EXPECT_EQ(alarmChainLength(), 0u);
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{unrelated}));
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_TRUE(theirs->expired);
  EXPECT_TRUE(theirs->onDeadChain);
}

// The walk over the heap that a reader without the lock makes: it finds every record with what
// it says, marks the cancelled ones, and stops short, reading nothing outside its mapping, where
// a block does not lead on soundly; a mapping shorter than the heap or of another layout is not
// read at all.
TEST_F(SharedSegment, AHeapScanFindsEveryRecordAndStopsShortWhereTheSegmentIsNotSound) {
  timerInstance_t *own = ownTimer(1);
  timerInstance_t *named = foreignTimer(2, "order-17");
  timerInstance_t *cancelled = foreignTimer(3);
  moveToDeadChain(cancelled);
  const size_t length = SEGMENT_SIZE;
  auto scan = [](const std::vector<char> &image, size_t bytes, std::vector<segmentTimer_t> *found) {
    found->clear();
    return scanSegmentTimers(image.data(), bytes, [&](const segmentTimer_t &t) { found->push_back(t); });
  };
  std::vector<char> image(base_, base_ + length);
  std::vector<segmentTimer_t> found;
  ASSERT_TRUE(scan(image, length, &found));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].handle, handle(own));
  EXPECT_EQ(found[0].ownerPID, currentPID);
  EXPECT_EQ(found[0].executionGroup, "EG");
  EXPECT_EQ(found[0].messageFlow, u"F");
  EXPECT_FALSE(found[0].named);
  EXPECT_TRUE(found[1].named);
  EXPECT_EQ(found[1].name, "order-17");
  EXPECT_EQ(found[1].ownerPID, currentPID + 1);
  EXPECT_FALSE(found[1].dead);
  EXPECT_TRUE(found[2].dead);
  segmentTimer_t one;
  EXPECT_TRUE(readSegmentTimerAt(image.data(), length, handle(named), &one));
  EXPECT_EQ(one.name, "order-17");
  EXPECT_FALSE(readSegmentTimerAt(image.data(), length, handle(named) + 4, &one));

  std::vector<char> damaged = image;  // the second record's block claims to run past the heap
  reinterpret_cast<heapBlockHeader_t *>(damaged.data() + handle(named) - sizeof(heapBlockHeader_t))->size = 0x7ffffff0;
  EXPECT_FALSE(scan(damaged, length, &found));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_FALSE(scan(image, size_t(handle(named)) + 16, &found));  // a mapping shorter than its heap
  EXPECT_TRUE(found.empty());
  std::vector<char> otherLayout = image;
  reinterpret_cast<segmentControlBlock_t *>(otherLayout.data())->indexes.layoutVersion = SEGMENT_LAYOUT_VERSION + 1;
  EXPECT_FALSE(scan(otherLayout, length, &found));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(segmentLayoutVersion(otherLayout.data(), length), SEGMENT_LAYOUT_VERSION + 1);
}

// A damaged link in a key's chain, or at the head of the dead chain: the cancel that meets it
// logs the damage and fails with nothing cancelled in the segment; other keys cancel as before.
TEST_F(SharedSegment, ACancelMeetingADamagedChainFailsWithNothingCancelled) {
  timerInstance_t *first = foreignTimer(7);
  foreignTimer(7);
  timerInstance_t *unrelated = foreignTimer(8);
  const struct {
    const char *what;
    shmHandle_t *link;
  } cases[] = {{"a key's chain", &first->nextGlobalMsgIdH},
               {"the dead chain's head", &at(DEAD_CHAIN_ANCHOR_H)->nextDeadH}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const shmHandle_t saved = *c.link;
    *c.link = handle(first) + 40;  // into the middle of a record
    broker::clearLog();
    unsigned char key[TIMER_ID_LENGTH];
    std::memset(key, 7, sizeof key);
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(key, INDEX_MSGID, SCOPE_BROKER, &count), TT_FAILED);
    EXPECT_EQ(count, 0);
    const std::vector<broker::Report> log = broker::logEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].messageNumber, SEGMENT_DAMAGED_MESSAGE);
    *c.link = saved;
    EXPECT_TRUE(deadChain().empty()) << "nothing cancelled";
  }
  EXPECT_EQ(cancel(8, SCOPE_BROKER), 1);
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{unrelated}));
}

// A damaged index table: a slot's head, the table's block, its size, or the name of the record a
// slot heads leading outside what the heap holds. Every operation whose way meets the damage
// (cancel, find, index, unindex) logs it as the chain walks do and fails with nothing written;
// once mended, every timer is still there.
TEST_F(SharedSegment, OperationsMeetingADamagedIndexTableFailWithNothingWritten) {
  timerInstance_t *first = foreignTimer(7);
  timerInstance_t *second = foreignTimer(7);
  timerInstance_t *firstNamed = foreignTimer(1, "shared-name");
  timerInstance_t *secondNamed = foreignTimer(2, "shared-name");
  unsigned char id7[TIMER_ID_LENGTH];
  std::memset(id7, 7, sizeof id7);
  segmentIndexTable_t *tables = reinterpret_cast<segmentControlBlock_t *>(base_)->indexes.table;
  segmentIndexTable_t &msgIds = tables[INDEX_MSGID - 1];
  auto *msgIdSlots = reinterpret_cast<segmentIndexSlot_t *>(base_ + msgIds.tableH);
  segmentIndexSlot_t *slotOf7 = std::find_if(msgIdSlots, msgIdSlots + msgIds.slots,
                                             [&](const segmentIndexSlot_t &slot) { return slot.head == handle(first); });
  ASSERT_NE(slotOf7, msgIdSlots + msgIds.slots);
  const shmHandle_t intoARecord = handle(first) + 40;
  const shmHandle_t nameH = firstNamed->timerName;

  // The bytes an operation could write: the tables, their slots as they were, and the records.
  const std::vector<segmentIndexTable_t> tablesBefore(tables, tables + 4);
  auto written = [&] {
    std::string bytes(reinterpret_cast<const char *>(tables), 4 * sizeof(segmentIndexTable_t));
    for (const segmentIndexTable_t &t : tablesBefore)
      if (t.tableH != NULL_HANDLE) bytes.append(base_ + t.tableH, t.slots * sizeof(segmentIndexSlot_t));
    for (const timerInstance_t *p : {first, second, firstNamed, secondNamed})
      bytes.append(reinterpret_cast<const char *>(p), sizeof(globalTimerInstance_t));
    return bytes;
  };
  const std::string sound = written();

  struct Case {
    const char *what;
    std::function<void()> damage;
    int indexType;
    const void *key;
    timerInstance_t *indexed;  // the second record of the key, which an unindex takes out
  };
  const Case cases[] = {
      {"a slot's head", [&] { slotOf7->head = intoARecord; }, INDEX_MSGID, id7, second},
      {"the table's block", [&] { msgIds.tableH = intoARecord; }, INDEX_MSGID, id7, second},
      {"the table's size", [&] { msgIds.slots *= 4; }, INDEX_MSGID, id7, second},
      {"a name outside its record", [&] { firstNamed->timerName = handle(firstNamed) - 16; }, INDEX_NAME,
       "shared-name", secondNamed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    timerInstance_t *newcomer = c.indexType == INDEX_NAME ? record(currentPID + 1, 3, "shared-name") : record(currentPID + 1, 7);
    foreign_.push_back(newcomer);
    c.damage();
    const std::string damaged = written();
    auto expectOneDamageEntry = [](const char *operation) {
      const std::vector<broker::Report> log = broker::logEntries();
      ASSERT_EQ(log.size(), 1u) << operation;
      EXPECT_EQ(log[0].messageNumber, SEGMENT_DAMAGED_MESSAGE) << operation;
      broker::clearLog();
    };
    broker::clearLog();
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(c.key, c.indexType, SCOPE_BROKER, &count), TT_FAILED);
    EXPECT_EQ(count, 0);
    expectOneDamageEntry("cancel");
    EXPECT_EQ(findTimers(c.key, c.indexType, SCOPE_BROKER, [](const timerInstance_t *) {}), 0);
    expectOneDamageEntry("find");
    EXPECT_EQ(indexInSegment(newcomer), TT_FAILED);
    expectOneDamageEntry("index");
    shmLock(isBroker());
    unlinkFromGlobalIndexes(c.indexed);
    shmUnlock(isBroker());
    expectOneDamageEntry("unindex");
    EXPECT_EQ(written(), damaged) << "nothing written";
    EXPECT_TRUE(deadChain().empty()) << "nothing cancelled";

    // Mended as the damage was made.
    std::memcpy(tables, tablesBefore.data(), 4 * sizeof(segmentIndexTable_t));
    slotOf7->head = handle(first);
    firstNamed->timerName = nameH;
    ASSERT_EQ(written(), sound);
  }
  EXPECT_EQ(cancel(7, SCOPE_BROKER), 2);
  int named = -1;
  EXPECT_EQ(searchIndexAndCancel("shared-name", INDEX_NAME, SCOPE_BROKER, &named), TT_SUCCESS);
  EXPECT_EQ(named, 2);
}

TEST_F(SharedSegment, ExecutionGroupScopeCancelReachesOnlyThisProcesssTimers) {
  ownTimer(7);
  timerInstance_t *theirs = foreignTimer(7);
  EXPECT_EQ(cancel(7, SCOPE_EXECUTION_GROUP), 1);
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_TRUE(deadChain().empty());
}

TEST_F(SharedSegment, ReplacingANamedTimerReachesOtherProcessesToo) {
  timerInstance_t *theirs = foreignTimer(1, "shared-name");
  ownTimer(2, "shared-name");
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_EQ(segmentIndexFirst(base_, "shared-name", INDEX_NAME), handle(instanceChainNext(&deployed_.localInstanceAnchor)));
}

TEST_F(SharedSegment, UnchainingAnotherProcesssTimerLeavesItsLocalLinksAlone) {
  timerInstance_t *theirs = foreignTimer(5);
  theirs->nextInstanceP = 77;
  theirs->nextAlarmP = 78;
  theirs->nextMsgIdP = 79;
  shmLock(BROKER);
  unchainTimer(theirs);
  shmUnlock(BROKER);
  EXPECT_TRUE(globalMsgIdIndex().empty());
  EXPECT_EQ(theirs->nextInstanceP, 77);
  EXPECT_EQ(theirs->nextAlarmP, 78);
  EXPECT_EQ(theirs->nextMsgIdP, 79);
}

TEST_F(SharedSegment, TheOwnerFreeingADeadTimerTakesItOffTheDeadChain) {
  timerInstance_t *theirs = foreignTimer(7);
  timerInstance_t *other = foreignTimer(7);
  ASSERT_EQ(cancel(7, SCOPE_BROKER), 2);
  ASSERT_EQ(deadChain(), (std::vector<timerInstance_t *>{other, theirs}));  // newest first
  currentPID = currentPID + 1;  // now as their owner
  shmLock(BROKER);
  freeTimer(theirs);
  shmUnlock(BROKER);
  currentPID = getpid();
  foreign_ = {other};
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{other}));
}

// A process that has attached the Platform segment only.
class PlatformSegment : public SharedSegment {
 protected:
  PlatformSegment() { scope_ = SCOPE_PLATFORM; }
};

TEST_F(PlatformSegment, APlatformCancelWithoutTheBrokerSegmentSearchesThePlatformOne) {
  ASSERT_EQ(shmGetCBAddress(BROKER), nullptr);
  ownTimer(7);
  timerInstance_t *theirs = foreignTimer(7);
  EXPECT_EQ(cancel(7, SCOPE_PLATFORM), 2);
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_TRUE(globalMsgIdIndex().empty());
}

// A TimerCreate evaluation of Broker scope on a node context of the test's own; the fixture has
// attached the segment that the frame would attach when the scope is set.
class GlobalCreate : public SharedSegment {
 protected:
  void SetUp() override {
    ASSERT_NE(timerPlugin(), nullptr);
    SharedSegment::SetUp();
    std::memcpy(savedExecutionGroupName_, executionGroupName, sizeof executionGroupName);
    std::strcpy(executionGroupName, "abc");
    deployed_.scope = SCOPE_BROKER;
    deployed_.intervalSeconds = 15;
    deployed_.timerPopCount = 1;
    deployed_.messageExpiry = INFINITE;
    std::memcpy(deployed_.timerQueue, u"Q1", sizeof u"Q1");
    context_.deployedP = &deployed_;
    context_.messageFlowName = u"F";
  }

  // The node has no terminals: the message goes nowhere after the timer is made.
  void evaluate(unsigned char msgId) {
    broker::MessageDraft draft;
    draft.mqmd.msgId.fill(msgId);
    draft.mqmd.correlId.fill('c');
    draft.body = "<Request/>";
    broker::Message m = broker::Message::build(draft);
    evaluateTimerCreate(&context_, nullptr, nullptr, m.get());
  }

  globalTimerInstance_t *newest() {
    return reinterpret_cast<globalTimerInstance_t *>(instanceChainNext(&deployed_.localInstanceAnchor));
  }

  template <class T>
  const T *inSegment(shmHandle_t h) const {
    return reinterpret_cast<const T *>(base_ + h);
  }

  void TearDown() override {
    SharedSegment::TearDown();
    std::memcpy(executionGroupName, savedExecutionGroupName_, sizeof executionGroupName);
  }

  nodeContext_t context_{};
  char savedExecutionGroupName_[EXECUTION_GROUP_NAME_SIZE];
};

TEST_F(GlobalCreate, AnUnnamedRecordWithoutDataHoldsItsNamesAndQueueInItsOwnArea) {
  evaluate('A');
  globalTimerInstance_t *g = newest();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->globalSize, 314);  // 208 + 4 + 4 + 0 + 98
  EXPECT_EQ(g->instance.isGlobal, 1);
  EXPECT_EQ(g->ownerPID, currentPID);
  EXPECT_EQ(g->instance.timerName, NULL_HANDLE);
  EXPECT_EQ(g->instance.savedDataP, 0);
  EXPECT_EQ(g->executionGroupNameH, handle(g) + 208);
  EXPECT_STREQ(inSegment<char>(g->executionGroupNameH), "abc");
  EXPECT_EQ(std::u16string(inSegment<CciChar>(g->messageFlowNameH)), u"F");
  EXPECT_EQ(std::u16string(inSegment<CciChar>(g->timerQueueH)), u"Q1");
  EXPECT_EQ(g->timerQueueH + TIMER_QUEUE_SLOT_SIZE, handle(g) + g->globalSize);
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{&g->instance}));
  EXPECT_EQ(alarmChainLength(), 1u);
}

TEST_F(GlobalCreate, ANamedRecordWithDataEndsWithTheName) {
  CciChar name[] = u"T1", data[] = u"abc";
  deployed_.timerName = name;
  deployed_.messageData = data;
  evaluate('A');
  deployed_.timerName = deployed_.messageData = nullptr;
  globalTimerInstance_t *g = newest();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->globalSize, 314 + 3 + 3);
  EXPECT_EQ(std::string(inSegment<char>(g->instance.savedDataP), 3), "abc");
  EXPECT_EQ(g->instance.savedDataLength, 3);
  EXPECT_EQ(g->savedDataIsTree, 0);
  EXPECT_STREQ(inSegment<char>(g->instance.timerName), "T1");
  EXPECT_EQ(g->instance.timerName + 3, handle(g) + g->globalSize);
  EXPECT_EQ(segmentIndexFirst(base_, "T1", INDEX_NAME), handle(g));
}

// Fills the scope's heap until not even a small block is left.
std::vector<void *> fillHeap() {
  std::vector<void *> blocks;
  for (unsigned size = 65536; size >= 16; size /= 2)
    while (void *p = shmMalloc(size, 0, BROKER, nullptr)) blocks.push_back(p);
  return blocks;
}

// The log entries an evaluation wrote besides the one for the terminal the message goes to,
// which the node here lacks; taken from the log.
std::vector<broker::Report> takeLogEntries() {
  std::vector<broker::Report> entries;
  for (const broker::Report &r : broker::logEntries())
    if (r.traceText.find("terminal") == std::string::npos) entries.push_back(r);
  broker::clearLog();
  return entries;
}

// A full segment fails that create with message 17 and nothing left behind; the process goes
// on, and a create that fits once room is made succeeds.
TEST_F(GlobalCreate, AFullSegmentFailsTheCreateAndTheNextOneThatFitsSucceeds) {
  std::strcpy(brokerName, "B");
  broker::clearLog();
  std::vector<void *> filler = fillHeap();
  evaluate('A');
  EXPECT_EQ(newest(), nullptr) << "no timer made";
  const std::vector<broker::Report> entries = takeLogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].messageNumber, 17);
  EXPECT_EQ(entries[0].traceText, "No available global storage");
  EXPECT_EQ(entries[0].inserts, std::vector<std::string>{"B"});
  EXPECT_EQ(sharedMemoryExceptionThrown, 0) << "a full segment is not a damaged one";

  for (void *p : filler) shmFree(p, 0, BROKER);
  evaluate('A');
  ASSERT_NE(newest(), nullptr);
  EXPECT_EQ(globalMsgIdIndex().size(), 1u);
  EXPECT_TRUE(takeLogEntries().empty());
}

}  // namespace
