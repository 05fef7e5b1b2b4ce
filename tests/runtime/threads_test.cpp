// The thread layer: mutexes, condition variables and their timed waits, threads, once blocks,
// thread slots, robust process-shared locks recovered after their holder died, child processes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/clock.h"
#include "runtime/threads.h"

namespace {

struct CondVarFixture : ::testing::Test {
  mutexHandle_t mutex = nullptr;
  condVarHandle_t condVar = nullptr;
  void SetUp() override {
    ASSERT_EQ(threadCreateMutex(0, &mutex), 0);
    ASSERT_EQ(threadCreateCondVar(mutex, &condVar), 0);
  }
  void TearDown() override { clockUseReal(); }
};

TEST(ThreadMutex, InitiallyLockedMutexIsHeldByItsCreator) {
  mutexHandle_t mutex;
  ASSERT_EQ(threadCreateMutex(1, &mutex), 0);
  EXPECT_EQ(pthread_mutex_trylock(mutex), EBUSY);
  EXPECT_EQ(threadMutexUnlock(mutex), 0);
  EXPECT_EQ(threadMutexLock(mutex), 0);
  EXPECT_EQ(threadMutexUnlock(mutex), 0);
}

TEST_F(CondVarFixture, TimedWaitWithoutSignalReturnsTwo) {
  threadMutexLock(mutex);
  EXPECT_EQ(threadCondTimedWait(condVar, 20), THREAD_WAIT_TIMED_OUT);
  threadMutexUnlock(mutex);
}

void *signalUnderMutex(void *p) {
  auto *f = static_cast<std::pair<condVarHandle_t, bool *> *>(p);
  threadMutexLock(f->first->mutexP);
  *f->second = true;
  threadCondSignal(f->first);
  threadMutexUnlock(f->first->mutexP);
  return nullptr;
}

TEST_F(CondVarFixture, TimedWaitReturnsZeroWhenSignalled) {
  bool signalled = false;
  std::pair<condVarHandle_t, bool *> arg{condVar, &signalled};
  threadMutexLock(mutex);
  threadHandle_t signaller;
  // The signaller needs the mutex, which the wait releases: the signal cannot come too early.
  ASSERT_EQ(threadCreateThread(signalUnderMutex, &arg, &signaller), 0);
  int rc = 0;
  while (!signalled && rc == 0) rc = threadCondTimedWait(condVar, 600000);
  threadMutexUnlock(mutex);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(threadJoin(signaller), 0);
}

struct ManualWait {
  condVarHandle_t condVar;
  int milliseconds;
  bool waiting = false;
  int rc = -1;
  int64_t endedAt = 0;
};

void *waitOnManualClock(void *p) {
  auto *w = static_cast<ManualWait *>(p);
  threadMutexLock(w->condVar->mutexP);
  w->waiting = true;
  w->rc = threadCondTimedWait(w->condVar, w->milliseconds);
  w->endedAt = clockMilliseconds();
  threadMutexUnlock(w->condVar->mutexP);
  return nullptr;
}

// Moves to the manual clock at the given reading and starts a thread that makes w's wait. Returns
// its handle once it is inside the wait (this thread has the mutex and the waiter has said it is
// waiting), with the wait's mutex held.
threadHandle_t startWaitOnManualClock(ManualWait &w, int64_t seconds, int32_t milliseconds) {
  clockUseManual(seconds, milliseconds);
  threadHandle_t waiter = 0;
  const bool started = threadCreateThread(waitOnManualClock, &w, &waiter) == 0;
  EXPECT_TRUE(started);
  for (;;) {
    threadMutexLock(w.condVar->mutexP);
    if (w.waiting || !started) return waiter;
    threadMutexUnlock(w.condVar->mutexP);
    threadYield();
  }
}

TEST_F(CondVarFixture, TimedWaitEndsWhenTheManualClockPassesItsDeadline) {
  ManualWait w{condVar, 10000};
  const threadHandle_t waiter = startWaitOnManualClock(w, 1000, 500);
  clockAdvance(9499);  // 1 ms short of 1000 s + 10 000 ms, counted from the whole second
  threadMutexUnlock(mutex);
  clockAdvance(1);
  ASSERT_EQ(threadJoin(waiter), 0);
  EXPECT_EQ(w.rc, THREAD_WAIT_TIMED_OUT);
  EXPECT_GE(w.endedAt, 1000 * 1000 + 10000);
}

// The wait under the manual clock looks at the clock every few milliseconds, each look a real
// time-out of pthread_cond_timedwait. Holding the mutex far longer than that period makes the
// signal come while the waiter has timed out and is taking the mutex back, where it is not
// waiting on the condition variable; the signal must end the wait all the same.
TEST_F(CondVarFixture, SignalGivenWhileAManualWaitLooksAtTheClockEndsIt) {
  ManualWait w{condVar, 600000};
  const threadHandle_t waiter = startWaitOnManualClock(w, 1000, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  threadCondSignal(condVar);
  threadMutexUnlock(mutex);
  // A lost signal leaves the waiter waiting for its deadline, which the clock then reaches.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MutexGuard lock(mutex);
    ended = w.rc != -1;
  }
  if (!ended) clockAdvance(600000);
  ASSERT_EQ(threadJoin(waiter), 0);
  EXPECT_EQ(w.rc, 0) << "the signal was lost";
  EXPECT_EQ(w.endedAt, 1000 * 1000) << "the wait ended without the clock moving";
}

// Many looks at the clock go by without a signal: none of them ends the wait as if signalled.
TEST_F(CondVarFixture, ManualWaitIsNotEndedByItsLooksAtTheClock) {
  ManualWait w{condVar, 5000};
  const threadHandle_t waiter = startWaitOnManualClock(w, 1000, 0);
  threadMutexUnlock(mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    MutexGuard lock(mutex);
    EXPECT_EQ(w.rc, -1) << "the wait ended with the clock standing still";
  }
  clockAdvance(5000);
  ASSERT_EQ(threadJoin(waiter), 0);
  EXPECT_EQ(w.rc, THREAD_WAIT_TIMED_OUT);
}

void *recordOwnId(void *p) {
  *static_cast<threadHandle_t *>(p) = threadGetCurrentThreadId();
  return nullptr;
}

TEST(ThreadCreate, HandleIsTheThreadsOwnIdAndJoinsOnce) {
  threadHandle_t seen = 0, handle = 0;
  ASSERT_EQ(threadCreateThread(recordOwnId, &seen, &handle), 0);
  EXPECT_EQ(threadJoin(handle), 0);
  EXPECT_EQ(seen, handle);
  EXPECT_EQ(threadGetThreadId(handle), handle);
  EXPECT_NE(handle, threadGetCurrentThreadId());
  EXPECT_EQ(threadJoin(handle), 1);
}

std::atomic<int> onceRuns{0};
onceBlock_t onceBlock = THREAD_ONCE_BLOCK_INIT;
std::barrier<> *onceStart;

void countOnceRun() {
  threadYield();
  ++onceRuns;
}

void *callOnce(void *p) {
  onceStart->arrive_and_wait();
  threadOnceBlock(&onceBlock, countOnceRun);
  // Whoever lost the race returns only after the routine has finished.
  *static_cast<int *>(p) = onceRuns.load();
  return nullptr;
}

TEST(ThreadOnceBlock, TwoThreadsAtOnceRunTheRoutineExactlyOnce) {
  std::barrier<> start(2);
  onceStart = &start;
  int seen[2] = {0, 0};
  threadHandle_t a, b;
  ASSERT_EQ(threadCreateThread(callOnce, &seen[0], &a), 0);
  ASSERT_EQ(threadCreateThread(callOnce, &seen[1], &b), 0);
  threadJoin(a);
  threadJoin(b);
  EXPECT_EQ(onceRuns.load(), 1);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 1);
  EXPECT_EQ(threadOnceBlock(&onceBlock, countOnceRun), 0);
  EXPECT_EQ(onceRuns.load(), 1);
}

slotKey_t slotKey;

void *readSlot(void *p) {
  void *value = &slotKey;
  threadGetSpecificStorage(slotKey, &value);
  *static_cast<void **>(p) = value;
  return nullptr;
}

TEST(ThreadSlot, ValueIsPerThread) {
  ASSERT_EQ(threadGetSlotKey(&slotKey), 0);
  int mine = 7;
  ASSERT_EQ(threadSetSpecificStorage(slotKey, &mine), 0);
  void *value = nullptr;
  ASSERT_EQ(threadGetSpecificStorage(slotKey, &value), 0);
  EXPECT_EQ(value, &mine);
  void *other = &mine;
  threadHandle_t t;
  ASSERT_EQ(threadCreateThread(readSlot, &other, &t), 0);
  threadJoin(t);
  EXPECT_EQ(other, nullptr);
}

// A process lock in anonymous shared memory, seen by this process and its forked children.
struct SharedLockFixture : ::testing::Test {
  void *storage = MAP_FAILED;
  processLock_t lock = nullptr;
  void SetUp() override {
    storage = mmap(nullptr, PROCESS_LOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(storage, MAP_FAILED);
  }
  void TearDown() override {
    if (lock) processDestroyLock(lock);
    if (storage != MAP_FAILED) munmap(storage, PROCESS_LOCK_SIZE);
  }
  // Runs body in a forked child and returns its exit status.
  template <typename Body>
  int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(SharedLockFixture, LockHeldByADeadProcessIsRecoveredByTheNextLocker) {
  ASSERT_EQ(processCreateLock(0, storage, &lock), 0);
  // The child takes the lock and ends without releasing it.
  ASSERT_EQ(inChild([&] { return processLockLock(lock); }), 0);
  ASSERT_EQ(processLockLock(lock), PROCESS_LOCK_OWNER_DIED);
  EXPECT_EQ(processLockMakeConsistent(lock), 0);
  EXPECT_EQ(processLockUnlock(lock), 0);
  EXPECT_EQ(processLockLock(lock), 0);
  EXPECT_EQ(processLockUnlock(lock), 0);
}

TEST_F(SharedLockFixture, InitiallyLockedLockExcludesOtherProcessesUntilReleased) {
  ASSERT_EQ(processCreateLock(1, storage, &lock), 0);
  EXPECT_EQ(inChild([&] { return pthread_mutex_trylock(lock) == EBUSY ? 0 : 1; }), 0);
  EXPECT_EQ(processLockUnlock(lock), 0);
  EXPECT_EQ(inChild([&] { return processLockLock(lock) == 0 && processLockUnlock(lock) == 0 ? 0 : 1; }), 0);
}

TEST(ProcessCreate, RunsTheProgramWithItsArguments) {
  pid_t pid = 0;
  ASSERT_EQ(processCreateProcess(&pid, "sh", "-c", "exit 3", nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessCreate, ChildWhoseProgramCannotRunExitsInsteadOfReturning) {
  pid_t pid = 0;
  ASSERT_EQ(processCreateProcess(&pid, "/nonexistent/program", nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProcessCreate, MoreThanOneHundredEntriesAreRefused) {
  pid_t pid = 0;
  const char *a = "x";
  // The program, 99 arguments and the null make 101 entries.
#define TEN a, a, a, a, a, a, a, a, a, a
  EXPECT_EQ(processCreateProcess(&pid, "true", TEN, TEN, TEN, TEN, TEN, TEN, TEN, TEN, TEN, a, a, a, a, a, a, a, a,
                                 a, nullptr),
            1);
#undef TEN
}

}  // namespace
