// The thread layer on POSIX threads: every wrapper maps one primitive and turns its result into
// 0 success / 1 error (2 timed out, 3 owner died). Thread handles are kernel thread ids; the
// pthread_t behind each created thread is kept here until it is joined.
#include "runtime/threads.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "runtime/clock.h"

namespace {

// Created threads not yet joined, by handle.
std::mutex createdThreadsMutex;
std::unordered_map<threadHandle_t, pthread_t> createdThreads;

// Hand-over between threadCreateThread and the new thread: the creator waits until the thread
// has reported its kernel id, which becomes the handle.
struct threadStart_t {
  void *(*startRoutine)(void *);
  void *argument;
  std::mutex mutex;
  std::condition_variable reported;
  threadHandle_t id = 0;
  bool ready = false;
};

void *threadTrampoline(void *p) {
  auto *start = static_cast<threadStart_t *>(p);
  void *(*routine)(void *) = start->startRoutine;
  void *argument = start->argument;
  {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->id = threadGetCurrentThreadId();
    start->ready = true;
    start->reported.notify_one();
  }
  return routine(argument);
}

int result(int rc) { return rc == 0 ? 0 : 1; }

}  // namespace

int threadCreateMutex(int initiallyLocked, mutexHandle_t *mutexP) {
  auto *mutex = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
  if (!mutex) return 1;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    std::free(mutex);
    return 1;
  }
  *mutexP = mutex;
  return initiallyLocked ? threadMutexLock(mutex) : 0;
}

int threadMutexLock(mutexHandle_t mutex) { return result(pthread_mutex_lock(mutex)); }

int threadMutexUnlock(mutexHandle_t mutex) { return result(pthread_mutex_unlock(mutex)); }

int processCreateLock(int initiallyLocked, void *storage, processLock_t *lockP) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 1;
  int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  auto *mutex = static_cast<pthread_mutex_t *>(storage);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return 1;
  *lockP = mutex;
  return initiallyLocked ? result(pthread_mutex_lock(mutex)) : 0;
}

int processDestroyLock(processLock_t lock) { return result(pthread_mutex_destroy(lock)); }

int processLockLock(processLock_t lock) {
  int rc = pthread_mutex_lock(lock);
  if (rc == EOWNERDEAD) return PROCESS_LOCK_OWNER_DIED;
  return result(rc);
}

int processLockTimedLock(processLock_t lock, int milliseconds) {
  // A free lock, or one whose holder died, is taken by trylock without a wait. A held one is
  // waited for by pthread_mutex_timedlock on the wall clock, not clocklock on the monotonic one:
  // the thread sanitizer of this toolchain follows trylock (owner-died result included) and
  // timedlock, but not clocklock, and would report the unlock of a lock it did not see taken.
  // A jump of the wall clock only lengthens or shortens this one bounded wait.
  int rc = pthread_mutex_trylock(lock);
  if (rc == EBUSY) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(lock, &deadline);
  }
  if (rc == EOWNERDEAD) return PROCESS_LOCK_OWNER_DIED;
  if (rc == ETIMEDOUT) return THREAD_WAIT_TIMED_OUT;
  return result(rc);
}

int processLockHolder(processLock_t lock) {
  // glibc keeps the holder's thread id (with the robust list's flag bits above it) in __owner.
  return __atomic_load_n(&lock->__data.__owner, __ATOMIC_RELAXED) & 0x3FFFFFFF;
}

int processLockMakeConsistent(processLock_t lock) { return result(pthread_mutex_consistent(lock)); }

int processLockUnlock(processLock_t lock) { return result(pthread_mutex_unlock(lock)); }

int threadCreateCondVar(mutexHandle_t mutex, condVarHandle_t *condVarP) {
  auto *cond = static_cast<pthread_cond_t *>(std::calloc(1, sizeof(pthread_cond_t)));
  if (!cond) return 1;
  if (pthread_cond_init(cond, nullptr) != 0) {
    std::free(cond);
    return 1;
  }
  auto *pair = static_cast<condVarPair_t *>(std::malloc(sizeof(condVarPair_t)));
  if (!pair) {
    pthread_cond_destroy(cond);
    std::free(cond);
    return 1;
  }
  pair->mutexP = mutex;
  pair->condVarP = cond;
  pair->signalCount = 0;
  *condVarP = pair;
  return 0;
}

int threadCondWait(condVarHandle_t condVar) {
  return result(pthread_cond_wait(condVar->condVarP, condVar->mutexP));
}

int threadCondTimedWait(condVarHandle_t condVar, int milliseconds) {
  // The deadline counts from the current whole second, as the callers' waits always have.
  int64_t deadline = clockSeconds() * 1000 + milliseconds;
  return clockTimedWait(condVar, deadline);
}

// The count moves before the wake-up, so that a waiter that finds it moved was signalled.
int threadCondSignal(condVarHandle_t condVar) {
  __atomic_fetch_add(&condVar->signalCount, 1, __ATOMIC_RELEASE);
  return result(pthread_cond_signal(condVar->condVarP));
}

int threadCondBroadcast(condVarHandle_t condVar) {
  __atomic_fetch_add(&condVar->signalCount, 1, __ATOMIC_RELEASE);
  return result(pthread_cond_broadcast(condVar->condVarP));
}

int threadCreateThread(void *(*startRoutine)(void *), void *argument, threadHandle_t *threadP) {
  threadStart_t start;
  start.startRoutine = startRoutine;
  start.argument = argument;
  std::unique_lock<std::mutex> lock(start.mutex);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, threadTrampoline, &start) != 0) return 1;
  start.reported.wait(lock, [&] { return start.ready; });
  {
    std::lock_guard<std::mutex> registry(createdThreadsMutex);
    createdThreads[start.id] = thread;
  }
  *threadP = start.id;
  return 0;
}

int threadJoin(threadHandle_t thread) {
  pthread_t joinable;
  {
    std::lock_guard<std::mutex> registry(createdThreadsMutex);
    auto it = createdThreads.find(thread);
    if (it == createdThreads.end()) return 1;
    joinable = it->second;
    createdThreads.erase(it);
  }
  return result(pthread_join(joinable, nullptr));
}

int threadOnceBlock(onceBlock_t *block, void (*routine)(void)) {
  pthread_mutex_lock(&block->mutex);
  if (block->done == 0) {
    block->done = 1;
    routine();
  }
  pthread_mutex_unlock(&block->mutex);
  return 0;
}

int threadGetSlotKey(slotKey_t *keyP) { return result(pthread_key_create(keyP, nullptr)); }

int threadGetSpecificStorage(slotKey_t key, void **valueP) {
  *valueP = pthread_getspecific(key);
  return 0;
}

int threadSetSpecificStorage(slotKey_t key, void *value) { return result(pthread_setspecific(key, value)); }

threadHandle_t threadGetCurrentThreadId(void) {
  return threadGetThreadId(threadHandle_t(gettid()));
}

threadHandle_t threadGetThreadId(threadHandle_t thread) { return thread; }

int threadYield(void) {
  sched_yield();
  return 0;
}

int processCreateProcess(pid_t *processIdP, const char *program, ...) {
  constexpr int MAX_ENTRIES = 100;
  // The argument vector is built before the fork: the child of a threaded process should do no
  // more than exec.
  char *argv[MAX_ENTRIES];
  int count = 0;
  argv[count++] = const_cast<char *>(program);
  va_list args;
  va_start(args, program);
  for (const char *arg = va_arg(args, const char *); arg; arg = va_arg(args, const char *)) {
    if (count == MAX_ENTRIES - 1) {
      va_end(args);
      return 1;
    }
    argv[count++] = const_cast<char *>(arg);
  }
  va_end(args);
  argv[count] = nullptr;

  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(program, argv);
    _exit(127);
  }
  *processIdP = pid;
  return 0;
}
