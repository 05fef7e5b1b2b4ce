// Tests of the segment control block and the execution-group registry on real Broker-scope
// segments: keys, sizes, the control block image, registration, the take-over of an ended
// process's timers and the mending of the chains after a lock holder died. Processes are forked
// children; every key comes from a broker name private to the test process, and is removed.
#include <cstdlib>

#include "globalfixture.h"
#include "otheruser.h"

namespace {

using namespace globaltest;

constexpr int BROKER = 1;

TEST(SegmentKey, FromTheBrokerNameOrFixedForThePlatform) {
  const struct {
    const char *broker;
    int scopeIsBroker;
    uint32_t key;
  } cases[] = {
      {"A", 1, 0xA09E252A}, {"AB", 1, 0x413CCED8}, {"", 1, 0x504F5354},
      {"A", 0, 0x504F5354}, {"ANY_BROKER", 0, 0x504F5354},
  };
  for (const auto &c : cases) EXPECT_EQ(sharedSegmentKey(c.broker, c.scopeIsBroker), c.key) << c.broker << " " << c.scopeIsBroker;
  // Bytes above 0x7f count as negative numbers: the key differs from the one of their low 7 bits.
  EXPECT_NE(sharedSegmentKey("\xC1", 1), sharedSegmentKey("A", 1));
}

TEST(SegmentSize, FromTheEnvironmentWithTheDefaultAsMinimum) {
  constexpr unsigned DEFAULT_BYTES = 67108864;
  const struct {
    const char *value;  // null: unset
    unsigned bytes;
  } cases[] = {
      {nullptr, DEFAULT_BYTES},       {"", DEFAULT_BYTES},           {"abc", DEFAULT_BYTES},
      {"65535", DEFAULT_BYTES},       {"-5", DEFAULT_BYTES},         {"65536", DEFAULT_BYTES},
      {"100000", 102400000},          {"100000K", 102400000},        {"2097151", 2147482624u},
      {"2097152", DEFAULT_BYTES},     {"99999999999999999999999", DEFAULT_BYTES},
  };
  for (const auto &c : cases) {
    if (c.value == nullptr) unsetenv("TEST_SEGMENT_KSIZE");
    else setenv("TEST_SEGMENT_KSIZE", c.value, 1);
    EXPECT_EQ(getSharedSegmentSize("TEST_SEGMENT_KSIZE", 65536), c.bytes) << (c.value ? c.value : "unset");
  }
  unsetenv("TEST_SEGMENT_KSIZE");
}

TEST(ControlBlock, ImageHasThisLayoutNoIndexTablesAndAnEmptyDeadChain) {
  const segmentControlBlock_t &image = segmentControlBlockImage();
  EXPECT_EQ(image.CBLength, 436);
  EXPECT_EQ(image.indexes.layoutVersion, SEGMENT_LAYOUT_VERSION);
  for (const segmentIndexTable_t &table : image.indexes.table) {
    EXPECT_EQ(table.tableH, -1);
    EXPECT_EQ(table.slots, 0u);
    EXPECT_EQ(table.length, 0u);
  }
  const globalTimerInstance_t &anchor = image.deadChainAnchor;
  EXPECT_EQ(anchor.instance.timerName, -1);
  EXPECT_EQ(anchor.instance.scope, 1);
  EXPECT_EQ(anchor.instance.savedDataP, -1);
  for (const shmHandle_t *h = &anchor.instance.nextDeadH; h <= &anchor.prevGlobalBothH; ++h) EXPECT_EQ(*h, -1);
  EXPECT_EQ(anchor.executionGroupNameH, -1);
  EXPECT_EQ(anchor.messageFlowNameH, -1);
  EXPECT_EQ(anchor.timerQueueH, -1);
  EXPECT_EQ(anchor.ownerPID, 0);
  EXPECT_EQ(anchor.instance.popCount, 0);
  const executionGroupEntry_t &list = image.executionGroupListAnchor;
  EXPECT_EQ(list.nameH, 0);
  EXPECT_EQ(list.pid, -1);
  EXPECT_EQ(list.nextEntryH, -1);
  EXPECT_EQ(list.prevEntryH, -1);
}

// A Broker-scope segment of a private broker name, removed after each test.
class Registry : public testing::Test {
 protected:
  void SetUp() override { key_ = keyOf(broker_, BROKER); }
  void TearDown() override {
    EXPECT_TRUE(!segmentExists(key_) || leftOnPurpose_) << "segment left behind";
    removeSegment(key_);
  }
  void setUpAs(const char *executionGroup) { processSetUp(broker_, executionGroup); }
  int attach() { return attachSharedMemoryIfRequired(nullptr, SCOPE_BROKER); }

  std::string broker_ = privateBrokerName("R");
  key_t key_ = 0;
  bool leftOnPurpose_ = false;  // the test ends with processes that never detached
};

TEST_F(Registry, TwoAttachesOfOneProcessRegisterOnceAndTheLastNodeRemovesTheEntry) {
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              ASSERT_EQ(attach(), TT_SUCCESS);
              void *segment = sharedMemoryCBP_Broker;
              const uint32_t usedBlocks = heapCheck(heapP_Broker).usedBlocks;
              ASSERT_EQ(attach(), TT_SUCCESS);
              EXPECT_EQ(sharedMemoryCBP_Broker, segment) << "attached once";
              EXPECT_EQ(sharedMemoryAttached_Broker, 1);
              EXPECT_EQ(heapCheck(heapP_Broker).usedBlocks, usedBlocks) << "the second call changes nothing";
              using entries = std::vector<std::pair<std::string, int32_t>>;
              EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG1", currentPID}}));
              EXPECT_EQ(listedPids(BROKER), std::vector<int32_t>{currentPID});
              EXPECT_EQ(shmemThreadCreated, 1) << "the first attach starts the collector";
              const threadHandle_t collector = shmemThreadHandle;
              EXPECT_EQ(createSharedMemoryGarbageCollectionThread(nullptr), TT_SUCCESS);
              EXPECT_EQ(shmemThreadHandle, collector) << "a second start creates no thread";

              shmLock(BROKER);
              removeExecutionGroupFromGlobalStorage(BROKER);
              EXPECT_EQ(heapCheck(heapP_Broker).usedBlocks, 1u) << "entry and name freed: only the PID list is left";
              removeExecutionGroupFromGlobalStorage(BROKER);
              shmUnlock(BROKER);
              EXPECT_TRUE(registry(BROKER).empty());
              expectHeapSound(BROKER);
              leaveAsTheLastNodeDoes();
              EXPECT_FALSE(segmentExists(key_));
            }),
            0);
}

TEST_F(Registry, NewProcessOfAnExecutionGroupTakesOverFromOneKilled) {
  signalPipe ready;
  // The first process of EG1: an unnamed timer, a named one and one that EG2 will cancel.
  const pid_t first = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    foreignTimer(BROKER, currentPID, 'a');
    foreignTimer(BROKER, currentPID, 'n', "kept");
    foreignTimer(BROKER, currentPID, 'd');
    ready.post();
    pause();
  });
  ASSERT_TRUE(ready.wait());
  kill(first, SIGKILL);
  EXPECT_EQ(exitStatus(first), 128 + SIGKILL);

  // EG2 keeps a timer of its own and cancels one of the killed process's timers.
  int32_t other = 0;
  signalPipe otherReady;
  const pid_t second = startChild([&] {
    setUpAs("EG2");
    ASSERT_EQ(attach(), TT_SUCCESS);
    foreignTimer(BROKER, currentPID, 'x');
    EXPECT_EQ(cancelElsewhere('d', SCOPE_BROKER), 1);
    otherReady.post();
    pause();
  });
  ASSERT_TRUE(otherReady.wait());
  other = second;

  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              ASSERT_EQ(attach(), TT_SUCCESS);
              EXPECT_EQ(msgIdIndexOwners(BROKER), std::vector<int32_t>{other}) << "the killed process's unnamed timer freed";
              EXPECT_EQ(nameIndexOwners(BROKER), std::vector<int32_t>{first}) << "its named timer stays";
              EXPECT_TRUE(deadChainOwners(BROKER).empty()) << "its cancelled timer freed";
              EXPECT_EQ(listedPids(BROKER), (std::vector<int32_t>{other, currentPID}));
              using entries = std::vector<std::pair<std::string, int32_t>>;
              EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG2", other}, {broker_ + "_EG1", currentPID}}));
              expectHeapSound(BROKER);
              leaveAsTheLastNodeDoes();
            }),
            0);
  kill(second, SIGKILL);
  exitStatus(second);
  leftOnPurpose_ = true;
}

// Two processes serving one execution group at once: the newer one registers without touching
// the older one's timers, and the older one leaving does not take the newer one's entry along.
TEST_F(Registry, AnExecutionGroupProcessStillRunningIsNotTakenOver) {
  signalPipe olderReady, olderGo, newerReady, newerGo;
  const pid_t older = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    foreignTimer(BROKER, currentPID, 'a');
    olderReady.post();
    olderGo.wait();
    leaveAsTheLastNodeDoes();
  });
  ASSERT_TRUE(olderReady.wait());
  const pid_t newer = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    EXPECT_EQ(msgIdIndexOwners(BROKER), std::vector<int32_t>{older}) << "its timers are still in use";
    EXPECT_EQ(listedPids(BROKER), (std::vector<int32_t>{older, currentPID}));
    newerReady.post();
    newerGo.wait();
    using entries = std::vector<std::pair<std::string, int32_t>>;
    EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG1", currentPID}})) << "the older one left it in place";
    leaveAsTheLastNodeDoes();
  });
  ASSERT_TRUE(newerReady.wait());
  olderGo.post();
  EXPECT_EQ(exitStatus(older), 0);
  newerGo.post();
  EXPECT_EQ(exitStatus(newer), 0);
}

// Records left by an ended process whose id the system has given to a new process of the same
// execution group: the newcomer does not take them for its own but takes them over.
TEST_F(Registry, RecordsOfAnEndedHolderOfTheSamePidAreTakenOverNotAdopted) {
  signalPipe go;
  const pid_t newcomer = startChild([&] {
    ASSERT_TRUE(go.wait());
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    EXPECT_TRUE(msgIdIndexOwners(BROKER).empty()) << "the earlier holder's unnamed timer freed";
    EXPECT_TRUE(deadChainOwners(BROKER).empty()) << "its cancelled timer freed";
    EXPECT_EQ(nameIndexOwners(BROKER), std::vector<int32_t>{0}) << "its named timer stays, owned by nobody";
    using entries = std::vector<std::pair<std::string, int32_t>>;
    EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG1", currentPID}}));
    leaveAsTheLastNodeDoes();
  });
  // What the ended process with the newcomer's id left: its entry and three timers.
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              ASSERT_EQ(attach(), TT_SUCCESS);
              {
                SegmentLockGuard lock(BROKER);
                findExecutionGroupEntry(BROKER)->pid = newcomer;
              }
              foreignTimer(BROKER, newcomer, 'a');
              foreignTimer(BROKER, newcomer, 'n', "named");
              foreignTimer(BROKER, newcomer, 'd');
              EXPECT_EQ(cancelElsewhere('d', SCOPE_BROKER), 1);
              // Ends without detaching, as a killed process would; its entry now names the newcomer.
              shmemThreadShuttingDown = 1;
              stopCollector();
            }),
            0);
  go.post();
  EXPECT_EQ(exitStatus(newcomer), 0);
  leftOnPurpose_ = true;  // the first process never detached
}

// A process killed inside the segment lock half-way through linking a record: the next holder
// mends the back links and the dead chain marks, and nobody hangs.
TEST_F(Registry, LockHolderKilledMidChangeLeavesChainsTheNextHolderMends) {
  signalPipe ready;
  const pid_t holder = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    timerInstance_t *a = foreignTimer(BROKER, currentPID, 'a');
    timerInstance_t *b = foreignTimer(BROKER, currentPID, 'b');
    shmLock(BROKER);
    // As a cancel cut short: b linked at the head of the dead chain without its mark and still
    // in the indexes, and a's back link (the first of its chain names the last: itself) left
    // pointing at b.
    segmentControlBlock_t *cbP = controlBlock(BROKER);
    const auto handleB = static_cast<shmHandle_t>(reinterpret_cast<char *>(b) - segmentBase(BROKER));
    b->nextDeadH = NULL_HANDLE;
    b->prevDeadH = DEAD_CHAIN_ANCHOR_H;
    // The collector reads the chain's head without the lock: store it as the product does.
    __atomic_store_n(&cbP->deadChainAnchor.instance.nextDeadH, handleB, __ATOMIC_RELEASE);
    a->prevGlobalMsgIdH = handleB;
    ready.post();
    pause();
  });
  ASSERT_TRUE(ready.wait());
  kill(holder, SIGKILL);
  exitStatus(holder);
  EXPECT_EQ(runChild([&] {
              setUpAs("EG2");
              ASSERT_EQ(attach(), TT_SUCCESS) << "the lock of the killed holder is taken over";
              char *base = segmentBase(BROKER);
              segmentControlBlock_t *cbP = controlBlock(BROKER);
              SegmentLockGuard lock(BROKER);
              unsigned char correlId[TIMER_ID_LENGTH];
              std::memset(correlId, 'c', sizeof correlId);
              const shmHandle_t headA = segmentIndexFirst(base, correlId, INDEX_CORRELID);
              ASSERT_NE(headA, NULL_HANDLE);
              auto *a = reinterpret_cast<timerInstance_t *>(base + headA);
              EXPECT_EQ(a->msgId[0], 'a');
              EXPECT_EQ(a->prevGlobalMsgIdH, headA) << "back link rebuilt from the forward links";
              auto *b = reinterpret_cast<timerInstance_t *>(base + cbP->deadChainAnchor.instance.nextDeadH);
              EXPECT_EQ(b->onDeadChain, 1);
              EXPECT_EQ(b->expired, 1);
              EXPECT_EQ(a->nextGlobalCorrelIdH, NULL_HANDLE) << "the cancelled one left the indexes";
              EXPECT_EQ(b->prevGlobalMsgIdH, NULL_HANDLE);
              EXPECT_EQ(cbP->indexes.table[INDEX_MSGID - 1].length, 1u);
              lock.unlock();
              leaveAsTheLastNodeDoes();
            }),
            0);
  leftOnPurpose_ = true;  // the killed holder never detached
}

TEST_F(Registry, ChainLeadingToNoSoundRecordIsCutAndReported) {
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              ASSERT_EQ(attach(), TT_SUCCESS);
              // Both have the CorrelId "cc...": one chain of that index, a then b.
              timerInstance_t *a = foreignTimer(BROKER, currentPID, 'a');
              foreignTimer(BROKER, currentPID, 'b');
              {
                SegmentLockGuard lock(BROKER);
                a->nextGlobalCorrelIdH = 0x7000;  // inside the heap, but no block starts there
                EXPECT_EQ(repairGlobalChains(BROKER), 1);
                EXPECT_EQ(a->nextGlobalCorrelIdH, NULL_HANDLE) << "cut after the last sound record";
                EXPECT_EQ(controlBlock(BROKER)->indexes.table[INDEX_CORRELID - 1].length, 1u);
                EXPECT_EQ(repairGlobalChains(BROKER), 0) << "nothing left to mend";
              }
              EXPECT_EQ(msgIdIndexOwners(BROKER), (std::vector<int32_t>{currentPID, currentPID})) << "the other indexes are whole";
              leaveAsTheLastNodeDoes();
            }),
            0);
}

TEST_F(Registry, RegistrationOutOfStorageRaisesMessage17WithTheLocksReleased) {
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              ASSERT_EQ(attach(), TT_SUCCESS);
              shmLock(BROKER);
              removeExecutionGroupFromGlobalStorage(BROKER);
              shmUnlock(BROKER);
              // Fill the heap so that no entry fits.
              int rc = TT_SUCCESS;
              for (unsigned size = 1u << 26; size >= 8; size /= 2)
                while (shmMalloc(size, 0, BROKER, &rc) != nullptr) {
                }
              try {
                attach();
                ADD_FAILURE() << "no exception";
              } catch (const broker::Exception &raised) {
                EXPECT_EQ(raised.report().messageNumber, 17);
                EXPECT_EQ(raised.report().traceText, "No available global storage");
                EXPECT_EQ(raised.report().inserts, std::vector<std::string>{broker_});
              }
              EXPECT_EQ(sharedMemoryExceptionThrown, 0) << "a full segment does not end the process later";
              EXPECT_EQ(pthread_mutex_trylock(shmemInitTermMutex), 0) << "shmemInitTermMutex released";
              pthread_mutex_unlock(shmemInitTermMutex);
              EXPECT_EQ(shmLock(BROKER), TT_SUCCESS) << "segment lock released";
              shmUnlock(BROKER);
              leaveAsTheLastNodeDoes();
            }),
            0);
}

TEST_F(Registry, AJoinedSegmentWithoutATimerControlBlockIsRefused) {
  signalPipe ready;
  const pid_t otherProgram = startChild([&] {
    setUpAs("OTHER");
    char segmentName[5] = {};
    const uint32_t key = static_cast<uint32_t>(key_);
    std::memcpy(segmentName, &key, sizeof key);
    ASSERT_EQ(shmAttach(segmentName, getSharedSegmentSize("UNSET_VARIABLE", 65536), nullptr, 436, currentPID, "other", 1),
              TT_SUCCESS);
    ready.post();
    pause();
  });
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
              EXPECT_EQ(sharedMemoryAttached_Broker, 0);
              EXPECT_EQ(shmGetCBAddress(BROKER), nullptr) << "detached again";
            }),
            0);
  kill(otherProgram, SIGKILL);
  exitStatus(otherProgram);
  leftOnPurpose_ = true;
}

// Another user who made an empty segment open to all under the broker's key: the attach refuses
// it at once (no wait for a creator that never finishes) with a log entry saying whose it is.
TEST_F(Registry, AnotherUsersSegmentUnderTheKeyIsRefusedAtOnceWithALogEntry) {
  OtherUser user;
  if (!user.available()) GTEST_SKIP() << "no second user: " << user.why();
  ASSERT_EQ(user.run([&] { return shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; }), 0);
  EXPECT_EQ(runChild([&] {
              setUpAs("EG1");
              broker::clearLog();
              const auto start = std::chrono::steady_clock::now();
              EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
              EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SHM_JOIN_WAIT_SECONDS_DEFAULT));
              EXPECT_EQ(sharedMemoryAttached_Broker, 0);
              const std::vector<broker::Report> log = broker::logEntries();
              ASSERT_EQ(log.size(), 1u);
              EXPECT_EQ(log[0].messageNumber, SEGMENT_REFUSED_MESSAGE);
              ASSERT_EQ(log[0].inserts.size(), 2u);
              EXPECT_EQ(log[0].inserts[0], broker_);
              const std::string &text = log[0].inserts[1];
              EXPECT_NE(text.find("owned by user " + user.name()), std::string::npos) << text;
              EXPECT_NE(text.find("with mode 666"), std::string::npos) << text;
            }),
            0);
  shmid_ds info{};
  ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_atime, 0) << "never attached";
  leftOnPurpose_ = true;  // the other user's segment; removed by the fixture
}

// A segment of another layout version (0: made before the layout had a version field) is not
// joined: the attach fails with a log entry naming both versions, and not a byte of the segment
// changes (no PID listed, no lock repaired, no index touched).
TEST_F(Registry, ASegmentOfAnotherLayoutVersionIsRefusedAndNeverWritten) {
  const struct {
    uint32_t stored;
    const char *named;
  } cases[] = {{0, "version 1"}, {1, "version 1"}, {3, "version 3"}};
  signalPipe next, ready, done;
  const pid_t creator = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    foreignTimer(BROKER, currentPID, 'a');
    for (const auto &c : cases) {
      ASSERT_TRUE(next.wait());
      controlBlock(BROKER)->indexes.layoutVersion = c.stored;
      ready.post();
    }
    ASSERT_TRUE(done.wait());
    controlBlock(BROKER)->indexes.layoutVersion = SEGMENT_LAYOUT_VERSION;
    leaveAsTheLastNodeDoes();
  });
  void *view = nullptr;
  int id = -1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    next.post();
    ASSERT_TRUE(ready.wait());
    if (view == nullptr) view = shmat(id = shmget(key_, 0, 0), nullptr, SHM_RDONLY);
    ASSERT_NE(view, reinterpret_cast<void *>(-1));
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    const std::vector<char> before(static_cast<const char *>(view), static_cast<const char *>(view) + info.shm_segsz);
    EXPECT_EQ(runChild([&] {
                setUpAs("EG2");
                broker::clearLog();
                EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
                EXPECT_EQ(sharedMemoryAttached_Broker, 0);
                const std::vector<broker::Report> log = broker::logEntries();
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].messageNumber, SEGMENT_REFUSED_MESSAGE);
                ASSERT_EQ(log[0].inserts.size(), 2u);
                const std::string &text = log[0].inserts[1];
                EXPECT_NE(text.find(std::string("layout is ") + c.named), std::string::npos) << text;
                EXPECT_NE(text.find("uses layout version " + std::to_string(SEGMENT_LAYOUT_VERSION)), std::string::npos)
                    << text;
              }),
              0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<const char *>(view))) << "the segment was written";
  }
  shmdt(view);
  done.post();
  EXPECT_EQ(exitStatus(creator), 0);
}

// The log entries of one plug-in message number, taken from the log.
std::vector<broker::Report> logged(int messageNumber) {
  std::vector<broker::Report> entries;
  for (const broker::Report &r : broker::logEntries())
    if (r.messageNumber == messageNumber) entries.push_back(r);
  return entries;
}

// A bad handle at the head of the execution-group list. The process that has the segment and
// registers again fails that attach with the damage logged; a new process is refused while the
// first still has the segment, naming it; once it has ended, the segment is made again and the
// log counts the timers lost.
TEST_F(Registry, ABadHeadOfTheRegistryFailsTheAttachAndTheSegmentIsMadeAgainOnceUnused) {
  signalPipe damaged, done;
  const pid_t first = startChild([&] {
    setUpAs("EG1");
    ASSERT_EQ(attach(), TT_SUCCESS);
    foreignTimer(BROKER, currentPID, 'a');
    foreignTimer(BROKER, currentPID, 'n', "named");
    controlBlock(BROKER)->executionGroupListAnchor.nextEntryH += 24;  // into the middle of the entry
    broker::clearLog();
    EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE) << "the registration of a second node";
    EXPECT_FALSE(logged(SEGMENT_DAMAGED_MESSAGE).empty()) << "the damage is logged";
    damaged.post();
    done.wait();
  });
  ASSERT_TRUE(damaged.wait());
  EXPECT_EQ(runChild([&] {
              setUpAs("EG2");
              broker::clearLog();
              EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
              const std::vector<broker::Report> refused = logged(SEGMENT_REFUSED_MESSAGE);
              ASSERT_EQ(refused.size(), 1u);
              EXPECT_NE(refused[0].traceText.find("execution group list"), std::string::npos) << refused[0].traceText;
              EXPECT_NE(refused[0].traceText.find("listed processes running: " + std::to_string(first)), std::string::npos)
                  << refused[0].traceText;
            }),
            0);
  done.post();
  EXPECT_EQ(exitStatus(first), 0);  // ends without detaching, as a killed process would
  EXPECT_EQ(runChild([&] {
              setUpAs("EG2");
              broker::clearLog();
              ASSERT_EQ(attach(), TT_SUCCESS);
              const std::vector<broker::Report> remade = logged(SEGMENT_REMADE_MESSAGE);
              ASSERT_EQ(remade.size(), 1u);
              EXPECT_NE(remade[0].traceText.find("2 timers in it were lost"), std::string::npos) << remade[0].traceText;
              using entries = std::vector<std::pair<std::string, int32_t>>;
              EXPECT_EQ(registry(BROKER), (entries{{broker_ + "_EG2", currentPID}}));
              EXPECT_TRUE(msgIdIndexOwners(BROKER).empty());
              expectHeapSound(BROKER);
              leaveAsTheLastNodeDoes();
            }),
            0);
}

}  // namespace
