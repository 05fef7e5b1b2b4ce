// Tests of timer records in a shared segment: the sorted global indexes, cancels that reach
// other processes' timers and hand them to the dead chain, and the owner freeing them. Each test
// attaches a private Broker-scope segment whose key is made from the process id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine/create.h"
#include "engine/globalpaths.h"
#include "engine/instances.h"
#include "engine/pending.h"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "shared/shmem.h"

namespace {

// The two anchors and the four-integer list anchor must fit in this length: the list anchor is
// written at offset 420 and takes 16 bytes, so it ends exactly at 436.
constexpr int SEGMENT_CB_LENGTH = 436;
constexpr unsigned SEGMENT_SIZE = 1 << 20;
constexpr int BROKER = 1;

// The segment control block a new segment starts with: its length, then the global index anchor
// and the dead chain anchor with every handle -1, then the execution-group list anchor.
std::vector<unsigned char> controlBlockImage() {
  // Starting from zeros leaves a defined value in every byte that the copies below do not cover.
  std::vector<unsigned char> image(SEGMENT_CB_LENGTH, 0);
  int32_t length = SEGMENT_CB_LENGTH;
  std::memcpy(image.data(), &length, sizeof length);
  for (shmHandle_t anchor : {GLOBAL_INDEX_ANCHOR_H, DEAD_CHAIN_ANCHOR_H}) {
    globalTimerInstance_t record{};
    record.instance.timerName = record.instance.savedDataP = NULL_HANDLE;
    record.instance.scope = SCOPE_EXECUTION_GROUP;
    // Steps through the handle members as if they were an array, which relies on everything from
    // nextDeadH to prevGlobalBothH being adjacent handles. A member of another type put between
    // them would be overwritten here.
    for (shmHandle_t *h = &record.instance.nextDeadH; h <= &record.prevGlobalBothH; ++h) *h = NULL_HANDLE;
    record.executionGroupNameH = record.messageFlowNameH = record.timerQueueH = NULL_HANDLE;
    std::memcpy(image.data() + anchor, &record, sizeof record);
  }
  int32_t listAnchor[4] = {0, -1, -1, -1};
  std::memcpy(image.data() + 420, listAnchor, sizeof listAnchor);
  return image;
}

class SharedSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The segment name takes the two low bytes of this pid, so test processes running at the same
    // time get different segments unless those bytes agree. For pid 0x1234 they are 0x34 and 0x12.
    currentPID = getpid();
    char segmentName[5] = {'E', 'N', static_cast<char>(currentPID & 0xff), static_cast<char>((currentPID >> 8) & 0xff)};
    std::vector<unsigned char> image = controlBlockImage();
    ASSERT_EQ(shmAttach(segmentName, SEGMENT_SIZE, image.data(), SEGMENT_CB_LENGTH, currentPID, "Timer_test", BROKER),
              TT_SUCCESS);
    // Handles are byte offsets from this address, so it must be set before any record is made. The
    // free percentage is also read now, while the segment holds no records, as the baseline for
    // the leak check in TearDown.
    base_ = static_cast<char *>(shmGetCBAddress(BROKER));
    freeAtStart_ = shmGetPercentFree(0, BROKER);
  }

  // Own timers go first, then the foreign ones, and only then is the free space compared. The
  // comparison has to come before the detach, while the segment can still be read.
  void TearDown() override {
    for (timerInstance_t *p = instanceChainNext(&deployed_.localInstanceAnchor); p != nullptr;) {
      // The successor is read before the free, because p must not be touched afterwards.
      timerInstance_t *next = instanceChainNext(p);
      freeOwnGlobalTimer(p);
      p = next;
    }
    releaseInstanceAnchor(&deployed_.localInstanceAnchor);
    shmLock(BROKER);
    for (timerInstance_t *p : foreign_) freeTimer(p);
    shmUnlock(BROKER);
    EXPECT_EQ(shmGetPercentFree(0, BROKER), freeAtStart_) << "records left in the segment";
    // Detaches under the pid that attached, even if a test changed currentPID to act as another
    // owner.
    currentPID = getpid();
    shmDetach(currentPID, BROKER);
  }

  // A Broker-scope record owned by `owner`, created from ids filled with the given bytes.
  timerInstance_t *record(int32_t owner, unsigned char msgId, const char *name = nullptr, unsigned char correlId = 'c') {
    const char eg[] = "EG";
    const CciChar flow[] = u"F";
    // The name length is -1 for a timer without a name, which keeps it distinct from an empty name
    // of length 0. The lengths 2 and 1 are those of "EG" and "F" without their terminators.
    int32_t size = globalTimerSize(2, 1, 0, name ? static_cast<long>(std::strlen(name)) : -1L);
    int rc = TT_FAILED;
    auto *g = static_cast<globalTimerInstance_t *>(shmMalloc(static_cast<unsigned>(size), 0, BROKER, &rc));
    EXPECT_EQ(rc, TT_SUCCESS);
    std::memset(g, 0, static_cast<size_t>(size));
    char *area = reinterpret_cast<char *>(g) + sizeof *g;
    // The strings lie directly behind the structure: 3 bytes of "EG", 4 bytes of u"F", the timer
    // queue slot, then the optional name. The record refers to them by handle, not by pointer,
    // because a segment may be mapped at another address in each process.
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
    g->instance.scope = SCOPE_BROKER;
    g->instance.isGlobal = 1;
    g->instance.intervalSeconds = 10;
    g->ownerPID = owner;
    g->globalSize = size;
    return &g->instance;
  }

  // This process's timer: chained, armed and indexed as a create does it.
  timerInstance_t *ownTimer(unsigned char msgId, const char *name = nullptr, unsigned char correlId = 'c') {
    // The local chain is what TearDown walks to free own timers, so a timer missing from it would
    // stay in the segment and fail the leak check.
    timerInstance_t *p = record(currentPID, msgId, name, correlId);
    EXPECT_EQ(chainNewInstance(p, &deployed_), TT_SUCCESS);
    setTimerTimeoutAlarm(p);
    // Indexing comes last and may displace an earlier timer with the same name or the same pair of
    // ids. Tests that want two timers with one MsgId therefore vary the CorrelId.
    updateAllIndexes(p, SCOPE_BROKER, 1);
    return p;
  }

  // Another process's timer: only in the segment's indexes.
  timerInstance_t *foreignTimer(unsigned char msgId, const char *name = nullptr) {
    // No process with this pid has to exist; the record only needs an owner other than currentPID.
    // It gets no alarm and no place in the local chain.
    timerInstance_t *p = record(currentPID + 1, msgId, name);
    indexInSegment(p);
    foreign_.push_back(p);
    return p;
  }

  // The inverse of at(). Both work on the start of a record, so a handle read as a timerInstance_t
  // is right only while the instance is the first member of globalTimerInstance_t.
  shmHandle_t handle(const void *p) const { return static_cast<shmHandle_t>(static_cast<const char *>(p) - base_); }
  timerInstance_t *at(shmHandle_t h) const { return reinterpret_cast<timerInstance_t *>(base_ + h); }

  // The records of the global MsgId index, from its anchor on.
  std::vector<timerInstance_t *> globalMsgIdIndex() const {
    std::vector<timerInstance_t *> all;
    for (shmHandle_t h = at(GLOBAL_INDEX_ANCHOR_H)->nextGlobalMsgIdH; h != NULL_HANDLE; h = at(h)->nextGlobalMsgIdH)
      all.push_back(at(h));
    return all;
  }

  std::vector<timerInstance_t *> deadChain() const {
    std::vector<timerInstance_t *> all;
    for (shmHandle_t h = at(DEAD_CHAIN_ANCHOR_H)->nextDeadH; h != NULL_HANDLE; h = at(h)->nextDeadH) all.push_back(at(h));
    return all;
  }

  // Repeats one byte over the whole key, just as record() fills its ids, so cancel(7, ...) matches
  // records made with 7. The count starts at -1, so a search that never sets it cannot pass for
  // zero cancels.
  static int cancel(unsigned char msgId, int scope) {
    unsigned char key[TIMER_ID_LENGTH];
    std::memset(key, msgId, sizeof key);
    int count = -1;
    EXPECT_EQ(searchIndexAndCancel(key, INDEX_MSGID, scope, &count), TT_SUCCESS);
    return count;
  }

  char *base_ = nullptr;
  int freeAtStart_ = 0;
  deployedTimer_t deployed_{};
  std::vector<timerInstance_t *> foreign_;  // freed at the end unless a test frees one itself
};

TEST_F(SharedSegment, GlobalIndexIsInKeyOrderWithEqualKeysInArrivalOrder) {
  // Arrival order is 3, 1, 2, 1 and the index must read 1, 1, 2, 3, with the later 1 behind the
  // earlier one although they have different owners.
  timerInstance_t *three = foreignTimer(3);
  timerInstance_t *one = foreignTimer(1);
  timerInstance_t *two = foreignTimer(2);
  timerInstance_t *oneAgain = ownTimer(1, nullptr, 'd');  // another CorrelId: no replacement
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{one, oneAgain, two, three}));
  EXPECT_EQ(localIndexLength(INDEX_MSGID), 1u);  // only this process's own timer
}

TEST_F(SharedSegment, BrokerScopeCancelSendsOtherProcessesTimersToTheDeadChain) {
  ownTimer(7);
  timerInstance_t *theirs = foreignTimer(7);
  timerInstance_t *unrelated = foreignTimer(8);
  // Both matches count, the own timer that is freed and the foreign one that is only marked and
  // moved. The foreign record stays allocated, so its flags can be read below and TearDown still
  // frees it.
  EXPECT_EQ(cancel(7, SCOPE_BROKER), 2);
  EXPECT_EQ(instanceChainNext(&deployed_.localInstanceAnchor), nullptr);  // ours was freed at once
  EXPECT_EQ(alarmChainLength(), 0u);
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{unrelated}));
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_TRUE(theirs->expired);
  EXPECT_TRUE(theirs->onDeadChain);
}

TEST_F(SharedSegment, ExecutionGroupScopeCancelReachesOnlyThisProcesssTimers) {
  ownTimer(7);
  timerInstance_t *theirs = foreignTimer(7);
  EXPECT_EQ(cancel(7, SCOPE_EXECUTION_GROUP), 1);
  EXPECT_EQ(globalMsgIdIndex(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_TRUE(deadChain().empty());
}

TEST_F(SharedSegment, ReplacingANamedTimerReachesOtherProcessesToo) {
  // The MsgIds differ, 1 and 2, so the shared name is the only reason for the second timer to
  // replace the first.
  timerInstance_t *theirs = foreignTimer(1, "shared-name");
  ownTimer(2, "shared-name");
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{theirs}));
  EXPECT_EQ(at(GLOBAL_INDEX_ANCHOR_H)->nextGlobalNameH, handle(instanceChainNext(&deployed_.localInstanceAnchor)));
}

TEST_F(SharedSegment, UnchainingAnotherProcesssTimerLeavesItsLocalLinksAlone) {
  timerInstance_t *theirs = foreignTimer(5);
  // Marker values for links that have meaning only in the owner's process. They are not valid
  // pointers, so unchaining must neither follow nor change them.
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
  // Equal keys are met in arrival order, theirs and then other, and each is put at the head of the
  // chain, which leaves other in front.
  ASSERT_EQ(deadChain(), (std::vector<timerInstance_t *>{other, theirs}));  // newest first
  // foreignTimer gave the records the owner currentPID + 1, so this step makes the process pass
  // for that owner while it frees one.
  currentPID = currentPID + 1;  // now as their owner
  shmLock(BROKER);
  freeTimer(theirs);
  shmUnlock(BROKER);
  currentPID = getpid();
  // theirs is already freed; leaving it in the list would make TearDown free it a second time.
  foreign_ = {other};
  EXPECT_EQ(deadChain(), (std::vector<timerInstance_t *>{other}));
}

}  // namespace
