// Tests of the shared segments on real System V segments: attach and detach, storage, the PID
// list, and with forked processes the join, the robust lock and the bounded wait for a creator.
// Every test uses its own key derived from the test process's id and removes its segment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "runtime/retcodes.h"
#include "shared/heap.h"
#include "shared/heapcheck.h"
#include "shared/shmem.h"
#include "tests/shared/otheruser.h"

namespace {

constexpr unsigned SEGMENT_SIZE = 256 * 1024;
constexpr unsigned CB_LENGTH = 436;

// A private key per fixture, the segment name holding it, and clean-up of both scopes and of any
// segment left under the key.
class Segment : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    key_ = static_cast<key_t>(0x7E000000 | (getpid() & 0xFFFF) << 8 | (++counter & 0xFF));
    std::memcpy(name_, &key_, sizeof key_);
    for (unsigned i = 0; i < CB_LENGTH; ++i) image_[i] = static_cast<unsigned char>(i * 7);
    shmJoinWaitSeconds = SHM_JOIN_WAIT_SECONDS_DEFAULT;
  }
  void TearDown() override {
    if (sharedMemorySegment_Broker != nullptr) shmDetach(getpid(), 1);
    removeLeftover();
  }
  void removeLeftover() {
    const int id = shmget(key_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  int attach() { return shmAttach(name_, SEGMENT_SIZE, image_, CB_LENGTH, getpid(), "Timer_Test", 1); }
  bool segmentExists() { return shmget(key_, 0, 0) >= 0; }
  std::vector<uint32_t> pids() {
    auto *listP = reinterpret_cast<pidList_t *>(static_cast<unsigned char *>(sharedMemorySegment_Broker) +
                                                shmemCBP_Broker->pidListH);
    return std::vector<uint32_t>(listP->slots, listP->slots + listP->count);
  }
  // Runs `body` in a forked child whose exit status is its result.
  static pid_t fork(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int exitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  key_t key_;
  char name_[4];
  unsigned char image_[CB_LENGTH];
};

#define EXPECT_HEAP_SOUND()                                                   \
  do {                                                                        \
    heapCheckResult_t check_ = heapCheck(heapP_Broker);                       \
    EXPECT_TRUE(check_) << "heap check: " << check_.problem;                  \
  } while (0)

TEST_F(Segment, CreatorLaysOutTheSegmentAndTheLastDetachRemovesIt) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  EXPECT_EQ(std::memcmp(shmGetCBAddress(1), image_, CB_LENGTH), 0) << "control block image copied in";
  auto *start = static_cast<unsigned char *>(sharedMemorySegment_Broker);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(shmemCBP_Broker), start + 440);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(heapP_Broker), start + 496);
  EXPECT_EQ(shmemCBP_Broker->initialised, 1);
  shmid_ds info{};
  ASSERT_EQ(shmctl(sharedMemoryId_Broker, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600u) << "private to its user";
  EXPECT_EQ(info.shm_perm.cuid, geteuid());
  EXPECT_EQ(heapReturnHeapSize(heapP_Broker), (SEGMENT_SIZE - 496) - 64);
  EXPECT_HEAP_SOUND();
  EXPECT_EQ(pids()[0], static_cast<uint32_t>(getpid()));
  EXPECT_EQ(pids().size(), 10u);
  EXPECT_TRUE(shmIsOnlyPidInList(getpid(), 0, 1));
  EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), 0) << "the creator released the lock";
  pthread_mutex_unlock(shmemLock_Broker);

  // Leave something behind, then detach as the only process: the segment goes.
  int rc;
  std::memset(shmMalloc(100, 0, 1, &rc), 0xEE, 100);
  EXPECT_EQ(shmDetach(getpid(), 1), TT_SUCCESS);
  EXPECT_EQ(sharedMemorySegment_Broker, nullptr);
  EXPECT_EQ(heapP_Broker, nullptr);
  EXPECT_EQ(shmGetCBAddress(1), nullptr);
  EXPECT_FALSE(segmentExists());

  // A later attach creates a fresh segment.
  ASSERT_EQ(shmAttach(name_, SEGMENT_SIZE, nullptr, CB_LENGTH, getpid(), "Timer_Test", 1), TT_SUCCESS);
  EXPECT_EQ(heapReturnFreeSize(heapP_Broker), heapReturnHeapSize(heapP_Broker) - 60) << "only the PID list is used";
  const auto *first = static_cast<unsigned char *>(shmGetCBAddress(1));
  EXPECT_TRUE(std::all_of(first, first + CB_LENGTH, [](unsigned char b) { return b == 0; }));
}

TEST_F(Segment, RefusesSizesThatCannotHoldAHeap) {
  EXPECT_EQ(shmAttach(name_, 496 + 87, nullptr, CB_LENGTH, getpid(), "Timer_Test", 1), TT_FAILED);
  EXPECT_EQ(shmAttach(name_, SEGMENT_SIZE, nullptr, 0xFFFFFFF0u, getpid(), "Timer_Test", 1), TT_FAILED);
  EXPECT_FALSE(segmentExists());
  EXPECT_EQ(sharedMemorySegment_Broker, nullptr);
}

TEST_F(Segment, StorageOperations) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  int rc = -1;
  auto *a = static_cast<unsigned char *>(shmMalloc(40, 0, 1, &rc));
  ASSERT_EQ(rc, TT_SUCCESS);
  std::memset(a, 0x5A, 40);

  // Growing keeps the contents; the old block goes back to the heap.
  auto *grown = static_cast<unsigned char *>(shmRealloc(a, 400, 0, 1, &rc));
  ASSERT_EQ(rc, TT_SUCCESS);
  EXPECT_NE(grown, a);
  EXPECT_TRUE(std::all_of(grown, grown + 40, [](unsigned char b) { return b == 0x5A; }));
  EXPECT_HEAP_SOUND();

  // A request the heap cannot meet keeps the old block as it was.
  EXPECT_EQ(shmRealloc(grown, SEGMENT_SIZE, 0, 1, &rc), grown);
  EXPECT_EQ(rc, TT_INSUFFICIENT_GLOBAL_STORAGE);
  EXPECT_TRUE(std::all_of(grown, grown + 40, [](unsigned char b) { return b == 0x5A; }));
  EXPECT_EQ(shmMalloc(SEGMENT_SIZE, 0, 1, &rc), nullptr);
  EXPECT_EQ(rc, TT_INSUFFICIENT_GLOBAL_STORAGE);

  // Reallocating something that is not a block of the heap is refused, not copied from.
  unsigned char outside[64] = {};
  EXPECT_EQ(shmRealloc(outside + 8, 100, 0, 1, &rc), outside + 8);
  EXPECT_EQ(rc, TT_INVALID_EYECATCHER_ON_START);

  EXPECT_EQ(shmFree(grown, 0, 1), TT_SUCCESS);
  EXPECT_EQ(shmFree(grown, 0, 1), TT_INVALID_EYECATCHER_ON_START);
  EXPECT_EQ(pthread_mutex_trylock(shmemLock_Broker), 0) << "a failed free leaves the lock free";
  pthread_mutex_unlock(shmemLock_Broker);

  // Under a lock the caller holds.
  ASSERT_EQ(shmLock(1), TT_SUCCESS);
  void *b = shmMalloc(10, 1, 1, &rc);
  EXPECT_EQ(shmFree(b, 1, 1), TT_SUCCESS);
  EXPECT_EQ(shmUnlock(1), TT_SUCCESS);
  EXPECT_HEAP_SOUND();

  // The must-complete record left by another process blocks frees until reset for that process.
  b = shmMalloc(10, 0, 1, &rc);
  heapP_Broker->mustCompletePid = 77;
  EXPECT_EQ(shmFree(b, 0, 1), TT_MUST_COMPLETE_STILL_SET);
  shmResetWIP(78, 0, 1);
  EXPECT_EQ(shmFree(b, 0, 1), TT_MUST_COMPLETE_STILL_SET);
  shmResetWIP(77, 0, 1);
  EXPECT_EQ(shmFree(b, 0, 1), TT_SUCCESS);
}

TEST_F(Segment, PercentFreeRoundsHalfUp) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  const unsigned heapSize = heapReturnHeapSize(heapP_Broker);
  const unsigned saved = heapP_Broker->freeTotal;
  struct {
    double fraction;
    int percent;
  } cases[] = {{1.0, 100}, {0.125, 13}, {0.124, 12}, {0.5, 50}, {0.0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fraction);
    heapP_Broker->freeTotal = static_cast<unsigned>(heapSize * c.fraction);
    EXPECT_EQ(shmGetPercentFree(0, 1), c.percent);
  }
  heapP_Broker->freeTotal = saved;
  EXPECT_EQ(shmGetPercentFree(0, 0), 0) << "the unattached Platform scope has nothing free";
}

TEST_F(Segment, PidList) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (uint32_t pid = 1001; pid <= 1009; ++pid) ASSERT_EQ(addPidToList(pid, 0, 1), TT_SUCCESS);
  EXPECT_FALSE(shmIsOnlyPidInList(self, 0, 1));

  // Removing from a full list of 10 keeps the used slots at the front.
  int last = -1;
  shmRemovePidFromList(1004, 0, 1, &last);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(pids(), (std::vector<uint32_t>{self, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 0}));
  shmRemovePidFromList(4242, 0, 1, &last);  // absent: nothing changes
  EXPECT_EQ(pids()[9], 0u);
  ASSERT_EQ(addPidToList(1004, 0, 1), TT_SUCCESS);

  // The eleventh id grows the list to 20 slots (an 84-byte block) and lands in slot 11.
  ASSERT_EQ(addPidToList(1010, 0, 1), TT_SUCCESS);
  const std::vector<uint32_t> grown = pids();
  ASSERT_EQ(grown.size(), 20u);
  EXPECT_EQ(grown[10], 1010u);
  EXPECT_EQ(grown[9], 1004u);
  EXPECT_EQ(grown[0], self);
  EXPECT_TRUE(std::all_of(grown.begin() + 11, grown.end(), [](uint32_t p) { return p == 0; }));
  void *listP = static_cast<unsigned char *>(sharedMemorySegment_Broker) + shmemCBP_Broker->pidListH;
  EXPECT_GE(heapReturnBlockSize(listP) - 16, 84u);
  EXPECT_HEAP_SOUND();

  ASSERT_EQ(addPidToList(1010, 0, 1), TT_SUCCESS);  // a second add fills a second slot
  EXPECT_EQ(pids()[11], 1010u);

  shmRemoveAllPidsFromList(0, 1);
  shmRemovePidFromList(4242, 0, 1, &last);
  EXPECT_EQ(last, 1) << "an empty list reports the last process";
  ASSERT_EQ(addPidToList(self, 0, 1), TT_SUCCESS);
  EXPECT_TRUE(shmIsOnlyPidInList(self, 0, 1));
  shmFreePidList(0, 1);
  EXPECT_EQ(shmemCBP_Broker->pidListH, -1);
  EXPECT_HEAP_SOUND();
  ASSERT_EQ(addPidToList(self, 0, 1), TT_SUCCESS) << "a freed list is allocated again";
}

TEST_F(Segment, TwoProcessesAttachingAtOnceShareOneSegment) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork([&] {
    char c;
    if (read(toChild[0], &c, 1) != 1 || attach() != TT_SUCCESS) return 1;
    int rc;
    auto *p = static_cast<uint32_t *>(shmMalloc(4, 0, 1, &rc));
    *p = 0xC0FFEE;
    const int32_t handle = static_cast<int32_t>(reinterpret_cast<unsigned char *>(p) -
                                                static_cast<unsigned char *>(sharedMemorySegment_Broker));
    if (write(toParent[1], &handle, sizeof handle) != sizeof handle) return 2;
    if (read(toChild[0], &c, 1) != 1) return 3;  // stay attached until the parent has looked
    return shmDetach(getpid(), 1) == TT_SUCCESS ? 0 : 4;
  });
  ASSERT_EQ(write(toChild[1], "g", 1), 1);  // both attach now
  ASSERT_EQ(attach(), TT_SUCCESS);
  int32_t handle = 0;
  ASSERT_EQ(read(toParent[0], &handle, sizeof handle), static_cast<ssize_t>(sizeof handle));

  // Whichever created it, both ids are listed and the child's storage is visible here.
  std::vector<uint32_t> listed = pids();
  EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<uint32_t>(child)), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<uint32_t>(getpid())), listed.end());
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(sharedMemorySegment_Broker) + handle), 0xC0FFEEu);

  ASSERT_EQ(write(toChild[1], "d", 1), 1);
  EXPECT_EQ(exitStatus(child), 0);
  EXPECT_TRUE(segmentExists()) << "the child was not the last";
  EXPECT_TRUE(shmIsOnlyPidInList(getpid(), 0, 1));
  EXPECT_HEAP_SOUND();
  shmDetach(getpid(), 1);
  EXPECT_FALSE(segmentExists());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A child killed while it holds the lock, part-way through a change of the free tree: the next
// holder is not blocked, finds the record, rebuilds the tree and goes on allocating.
TEST_F(Segment, HolderKilledInsideTheLockDoesNotHangTheOthers) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  int rc;
  std::vector<void *> blocks;
  for (unsigned size : {200u, 8u, 100u, 8u, 300u, 8u}) blocks.push_back(shmMalloc(size, 0, 1, &rc));
  for (int i : {0, 2, 4}) shmFree(blocks[i], 0, 1);

  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork([&] {
    shmLock(1);
    heapP_Broker->mustCompletePid = static_cast<uint32_t>(getpid());
    const uint32_t root = heapP_Broker->freeTree;
    heapP_Broker->freeTree = reinterpret_cast<heapFreeBlock_t *>(reinterpret_cast<unsigned char *>(heapP_Broker) + root)->left;
    if (write(toParent[1], "h", 1) != 1) return 1;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  kill(child, SIGKILL);
  EXPECT_EQ(exitStatus(child), 128 + SIGKILL);

  ASSERT_EQ(shmLock(1), TT_SUCCESS);
  EXPECT_HEAP_SOUND();
  EXPECT_EQ(heapP_Broker->mustCompletePid, 0u);
  void *p = shmMalloc(250, 1, 1, &rc);
  EXPECT_EQ(rc, TT_SUCCESS);
  EXPECT_EQ(shmFree(p, 1, 1), TT_SUCCESS);
  EXPECT_EQ(shmUnlock(1), TT_SUCCESS);

  // A holder killed between changes leaves nothing to mend; the lock is simply usable again.
  const pid_t second = fork([&] {
    shmLock(1);
    if (write(toParent[1], "h", 1) != 1) return 1;
    pause();
    return 0;
  });
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  kill(second, SIGKILL);
  exitStatus(second);
  EXPECT_EQ(shmLock(1), TT_SUCCESS);
  EXPECT_EQ(shmUnlock(1), TT_SUCCESS);
  EXPECT_EQ(shmFree(blocks[1], 0, 1), TT_SUCCESS);
  EXPECT_HEAP_SOUND();
  close(toParent[0]);
  close(toParent[1]);
}

// Children that allocate and free under the lock are killed at arbitrary moments. Wherever the
// kill lands, the next holder finds a sound heap, repaired when the child died mid-change.
TEST_F(Segment, HeapSurvivesHoldersKilledAtAnyPoint) {
  ASSERT_EQ(shmAttach(name_, 4 * 1024 * 1024, image_, CB_LENGTH, getpid(), "Timer_Test", 1), TT_SUCCESS);
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  std::mt19937 random(7);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const unsigned seed = random();
    const pid_t child = fork([&] {
      std::mt19937 childRandom(seed);
      std::vector<void *> live;
      if (write(toParent[1], "r", 1) != 1) return 1;
      for (;;) {
        shmLock(1);
        for (int op = 0; op < 50; ++op) {
          int rc;
          if (live.size() < 64 && (live.empty() || childRandom() % 2 == 0)) {
            if (void *p = shmMalloc(childRandom() % 300, 1, 1, &rc)) live.push_back(p);
          } else {
            const size_t index = childRandom() % live.size();
            shmFree(live[index], 1, 1);
            live[index] = live.back();
            live.pop_back();
          }
        }
        shmUnlock(1);
      }
    });
    char c;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    usleep(random() % 3000);
    kill(child, SIGKILL);
    ASSERT_EQ(exitStatus(child), 128 + SIGKILL);
    ASSERT_EQ(shmLock(1), TT_SUCCESS);
    const heapCheckResult_t check = heapCheck(heapP_Broker);
    shmUnlock(1);
    ASSERT_TRUE(check) << check.problem;
  }
  close(toParent[0]);
  close(toParent[1]);
}

// Ways a segment left by ended processes can be found: each makes the next attach fail its
// join, so the segment is removed and made again, since nobody else has it attached.
struct Damage {
  const char *what;
  const char *said;  // in the note of the attach that made it again
  std::function<void(unsigned char *segment, shmemControlBlock_t *cb, heapControlBlock_t *heap)> damage;
};

const Damage DAMAGES[] = {
    {"creator ended before it was initialised", "still not initialised",
     [](unsigned char *, shmemControlBlock_t *cb, heapControlBlock_t *) { cb->initialised = 0; }},
    {"lock overwritten", "its lock was not had",
     [](unsigned char *, shmemControlBlock_t *cb, heapControlBlock_t *) { std::memset(cb->lock, 0x5A, sizeof cb->lock); }},
    {"PID list handle into the middle of the heap", "list of attached processes is damaged",
     [](unsigned char *, shmemControlBlock_t *cb, heapControlBlock_t *) { cb->pidListH += 100; }},
    {"heap control block overwritten", "its heap is damaged",
     [](unsigned char *, shmemControlBlock_t *, heapControlBlock_t *heap) { heap->eyecatcher = 0; }},
    {"must-complete record left set", "its heap is damaged",
     [](unsigned char *, shmemControlBlock_t *, heapControlBlock_t *heap) { heap->mustCompletePid = 77; }},
};

class DamagedSegment : public Segment {
 protected:
  // Attaches, damages the segment and leaves it as a killed process would: detached by the
  // kernel, listed still, nothing else changed. Returns the segment's id.
  int attachDamageAndLeave(const Damage &d) {
    EXPECT_EQ(attach(), TT_SUCCESS);
    const int id = sharedMemoryId_Broker;
    d.damage(static_cast<unsigned char *>(sharedMemorySegment_Broker), shmemCBP_Broker, heapP_Broker);
    shmdt(sharedMemorySegment_Broker);
    sharedMemorySegment_Broker = nullptr;
    shmemCBP_Broker = nullptr;
    heapP_Broker = nullptr;
    shmemLock_Broker = nullptr;
    sharedMemoryId_Broker = -1;
    return id;
  }
  static bool exists(int id) {
    shmid_ds info{};
    return shmctl(id, IPC_STAT, &info) == 0 && (info.shm_perm.mode & SHM_DEST) == 0;
  }
};

TEST_F(DamagedSegment, OneThatNobodyHasAttachedIsRemovedAndMadeAgain) {
  shmJoinWaitSeconds = 1;
  for (const Damage &d : DAMAGES) {
    SCOPED_TRACE(d.what);
    const int old = attachDamageAndLeave(d);
    ASSERT_EQ(attach(), TT_SUCCESS);
    EXPECT_NE(std::string(shmAttachRemade(1)).find(d.said), std::string::npos) << shmAttachRemade(1);
    EXPECT_STREQ(shmAttachRefusal(1), "");
    EXPECT_NE(sharedMemoryId_Broker, old);
    EXPECT_FALSE(exists(old)) << "the damaged segment is gone";
    EXPECT_EQ(shmemCBP_Broker->initialised, 1);
    EXPECT_HEAP_SOUND();
    EXPECT_EQ(pids()[0], static_cast<uint32_t>(getpid()));
    EXPECT_EQ(pids()[1], 0u);
    shmDetach(getpid(), 1);
    EXPECT_FALSE(segmentExists());
  }
}

// Another process still has the damaged segment attached: it is refused, left as it is, and
// the refusal names that process.
TEST_F(DamagedSegment, OneThatAnotherProcessHasAttachedIsRefusedAndLeftAlone) {
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  for (const Damage *d : {&DAMAGES[3], &DAMAGES[4]}) {
    SCOPED_TRACE(d->what);
    ASSERT_EQ(attach(), TT_SUCCESS);
    const int id = sharedMemoryId_Broker;
    const pid_t user = fork([&] {
      if (attach() != TT_SUCCESS) return 1;
      char c;
      return read(toChild[0], &c, 1) == 1 ? 0 : 2;  // stays attached; ends without detaching
    });
    auto listed = [&] {
      shmLock(1);
      const std::vector<uint32_t> all = pids();
      shmUnlock(1);
      return std::count(all.begin(), all.end(), static_cast<uint32_t>(user)) != 0;
    };
    for (int i = 0; i < 5000 && !listed(); ++i) usleep(1000);
    ASSERT_TRUE(listed());
    shmDetach(getpid(), 1);
    ASSERT_TRUE(segmentExists());
    // Damaged through a mapping of its own, as by a process that then ended.
    auto *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    d->damage(p, reinterpret_cast<shmemControlBlock_t *>(p + 440), reinterpret_cast<heapControlBlock_t *>(p + 496));
    std::vector<unsigned char> before(p, p + SEGMENT_SIZE);
    shmdt(p);

    EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    const std::string refusal = shmAttachRefusal(1);
    EXPECT_NE(refusal.find(d->said), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("listed processes running: " + std::to_string(user) + ";"), std::string::npos) << refusal;
    EXPECT_EQ(sharedMemorySegment_Broker, nullptr);
    p = static_cast<unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), p)) << "nothing written";
    shmdt(p);

    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    EXPECT_EQ(exitStatus(user), 0);
    removeLeftover();
  }
  close(toChild[0]);
  close(toChild[1]);
}

// A missing or damaged PID list cannot tell the detaching process that it is the last: the
// kernel's count of attached processes does, so the segment stays while another uses it.
TEST_F(DamagedSegment, ADetachWithoutASoundPidListRemovesTheSegmentOnlyWhenNobodyElseHasIt) {
  const struct {
    const char *what;
    int32_t handle;  // -1: none; else an offset past the list's start
  } cases[] = {{"missing", -1}, {"pointing into the heap", 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(attach(), TT_SUCCESS);
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t other = fork([&] {
      if (attach() != TT_SUCCESS) return 1;
      char c;
      if (write(toParent[1], "a", 1) != 1 || read(toChild[0], &c, 1) != 1) return 2;
      shmemCBP_Broker->pidListH = c == 'm' ? -1 : shmemCBP_Broker->pidListH + 100;
      shmDetach(getpid(), 1);
      return 0;
    });
    char a;
    ASSERT_EQ(read(toParent[0], &a, 1), 1);
    ASSERT_EQ(write(toChild[1], c.handle < 0 ? "m" : "d", 1), 1);
    EXPECT_EQ(exitStatus(other), 0);
    EXPECT_TRUE(segmentExists()) << "this process still has it attached";
    shmDetach(getpid(), 1);
    EXPECT_FALSE(segmentExists()) << "the last one removed it";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  }
}

// A process joins while the only other one detaches: whichever gets the lock first, the joiner
// ends on a live segment of its own, listed, with a usable heap.
TEST_F(Segment, JoiningWhileTheLastProcessDetachesEndsOnALiveSegment) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  const int id = sharedMemoryId_Broker;
  ASSERT_EQ(shmLock(1), TT_SUCCESS);  // the joiner will wait for it inside its attach
  const pid_t child = fork([&] {
    if (attach() != TT_SUCCESS) return 1;
    int rc;
    void *p = shmMalloc(64, 0, 1, &rc);
    if (p == nullptr || !heapCheck(heapP_Broker)) return 2;
    const std::vector<uint32_t> listed = pids();
    if (std::find(listed.begin(), listed.end(), static_cast<uint32_t>(getpid())) == listed.end()) return 3;
    shmFree(p, 0, 1);
    return shmDetach(getpid(), 1) == TT_SUCCESS ? 0 : 4;
  });
  // Wait until the child has attached the segment a second time (it inherited one attachment),
  // then detach while it waits for the lock.
  shmid_ds info{};
  for (int i = 0; i < 5000 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch < 3; ++i) usleep(1000);
  EXPECT_EQ(info.shm_nattch, 3u);
  ASSERT_EQ(shmUnlock(1), TT_SUCCESS);
  EXPECT_EQ(shmDetach(getpid(), 1), TT_SUCCESS);
  EXPECT_EQ(exitStatus(child), 0);
  EXPECT_FALSE(segmentExists());
}

// A segment under the key that this process may not join: the attach refuses it at once,
// before mapping it, so that it is neither waited for nor written, and says whose it is.
struct ForeignSegment {
  const char *what;
  unsigned mode;
  bool otherUser;   // made by the second user rather than by this one
  const char *said;  // in the refusal, besides the owner
};

class ForeignSegments : public Segment {
 protected:
  static std::string ownUser() {
    const passwd *entry = getpwuid(geteuid());
    const std::string uid = std::to_string(geteuid());
    return entry != nullptr ? std::string(entry->pw_name) + " (" + uid + ")" : uid;
  }

  // Makes the segment (filled with a pattern when it is readable to check afterwards) and attaches.
  void expectRefused(const ForeignSegment &c, const OtherUser *user) {
    SCOPED_TRACE(c.what);
    auto make = [&] {
      const int id = shmget(key_, SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | static_cast<int>(c.mode));
      if (id < 0) return 1;
      void *p = shmat(id, nullptr, 0);
      if (p == reinterpret_cast<void *>(-1)) return 2;
      std::memset(p, 0x5C, SEGMENT_SIZE);
      shmdt(p);
      return 0;
    };
    ASSERT_EQ(c.otherUser ? user->run(make) : make(), 0);
    const int id = shmget(key_, 0, 0);
    shmid_ds before{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &before), 0);

    // Filled with 0x5C, the initialised flag is not 1: a join would wait for it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(attach(), TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SHM_JOIN_WAIT_SECONDS_DEFAULT));
    EXPECT_EQ(sharedMemorySegment_Broker, nullptr);
    const std::string refusal = shmAttachRefusal(1);
    const std::string owner = c.otherUser ? user->name() + " (" + std::to_string(user->uid()) + ")" : ownUser();
    EXPECT_NE(refusal.find("owned by user " + owner), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.said), std::string::npos) << refusal;

    shmid_ds after{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &after), 0);
    EXPECT_EQ(after.shm_atime, before.shm_atime) << "never attached";
    EXPECT_EQ(after.shm_lpid, before.shm_lpid);
    const auto *p = static_cast<const unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(p, reinterpret_cast<const void *>(-1));
    EXPECT_TRUE(std::all_of(p, p + SEGMENT_SIZE, [](unsigned char b) { return b == 0x5C; })) << "never written";
    shmdt(p);
    removeLeftover();
  }
};

TEST_F(ForeignSegments, OwnSegmentsWithAWiderModeAreRefused) {
  const ForeignSegment cases[] = {
      {"readable and writable by all", 0666, false, "with mode 666"},
      {"readable by the group", 0640, false, "with mode 640"},
      {"without write permission", 0400, false, "with mode 400"},
  };
  for (const auto &c : cases) expectRefused(c, nullptr);
  EXPECT_EQ(attach(), TT_SUCCESS) << "once it is gone, the key is ours to create";
  EXPECT_STREQ(shmAttachRefusal(1), "");
}

TEST_F(ForeignSegments, AnotherUsersSegmentIsRefused) {
  OtherUser user;
  if (!user.available()) GTEST_SKIP() << "no second user: " << user.why();
  const ForeignSegment cases[] = {
      {"another user's private segment", 0600, true, "with mode 600"},
      {"another user's segment open to all", 0666, true, "with mode 666"},
  };
  for (const auto &c : cases) expectRefused(c, &user);
}

// A process stopped while it holds the lock: the others' operations fail once the bound has
// passed instead of waiting for as long as it is stopped, and succeed again once it lets go.
TEST_F(Segment, ALockHeldByAStoppedProcessFailsTheOperationWithinTheBound) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  int rc;
  void *block = shmMalloc(64, 0, 1, &rc);
  const pid_t holder = fork([&] {
    if (shmLock(1) != TT_SUCCESS) return 1;
    raise(SIGSTOP);
    return shmUnlock(1) == TT_SUCCESS ? 0 : 2;
  });
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  shmLockWaitMilliseconds = 100;

  EXPECT_EQ(shmLock(1), TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
  EXPECT_EQ(shmLockHolder(1), holder);
  EXPECT_EQ(shmMalloc(64, 0, 1, &rc), nullptr);
  EXPECT_EQ(rc, TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
  EXPECT_EQ(shmFree(block, 0, 1), TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
  EXPECT_EQ(addPidToList(4242, 0, 1), TT_FAILED);

  kill(holder, SIGCONT);
  EXPECT_EQ(exitStatus(holder), 0);
  shmLockWaitMilliseconds = SHM_LOCK_WAIT_MILLISECONDS_DEFAULT;
  EXPECT_EQ(shmFree(block, 0, 1), TT_SUCCESS);
  const std::vector<uint32_t> listed = pids();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 4242u), 0) << "the failed add wrote nothing";
  EXPECT_HEAP_SOUND();
}

// A thread that holds the lock takes it again at once; only its outermost release lets it go.
TEST_F(Segment, TheLockIsTakenAgainByItsHolderAndGoesWithTheOutermostRelease) {
  ASSERT_EQ(attach(), TT_SUCCESS);
  auto otherProcessGetsIt = [&] {
    return exitStatus(fork([] {
             if (pthread_mutex_trylock(shmemLock_Broker) != 0) return 1;
             pthread_mutex_unlock(shmemLock_Broker);
             return 0;
           })) == 0;
  };
  ASSERT_EQ(shmLock(1), TT_SUCCESS);
  ASSERT_EQ(shmLock(1), TT_SUCCESS);
  int rc;
  EXPECT_EQ(shmFree(shmMalloc(16, 0, 1, &rc), 0, 1), TT_SUCCESS);
  EXPECT_EQ(shmUnlock(1), TT_SUCCESS);
  EXPECT_FALSE(otherProcessGetsIt()) << "still held after the inner release";
  EXPECT_EQ(shmUnlock(1), TT_SUCCESS);
  EXPECT_TRUE(otherProcessGetsIt());
  EXPECT_EQ(shmUnlock(1), TT_FAILED_TO_UNLOCK_GLOBAL_STORAGE) << "not held";
}

}  // namespace
