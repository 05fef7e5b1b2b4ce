// The thread layer: threads, process-private mutexes, robust process-shared locks, condition
// variables with timed waits, once blocks and thread-specific storage, on POSIX threads.
// It keeps no policy of its own; the time base of timed waits is runtime/clock.h.
#ifndef RUNTIME_THREADS_H
#define RUNTIME_THREADS_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Result convention: 0 success, 1 the operating system reported an error. threadCondTimedWait
// also returns 2 when its deadline passed; processLockLock also returns 3 (see below).

// A thread handle is the kernel's thread id, which doubles as the printable identity.
typedef uint32_t threadHandle_t;
// A mutex handle points at a process-private mutex; allocated by threadCreateMutex, never freed.
typedef pthread_mutex_t *mutexHandle_t;
// A process lock points at a mutex in storage the caller supplies (a shared-memory segment).
typedef pthread_mutex_t *processLock_t;
// A condition variable bound to one mutex; every wait on it uses that mutex, which callers hold,
// and every signal is given with it held. signalCount counts the signals and broadcasts, so that
// a timed wait tells a signal from its own time-out (see clockTimedWait).
struct condVarPair_t {
  mutexHandle_t mutexP;
  pthread_cond_t *condVarP;
  uint64_t signalCount;
};
typedef condVarPair_t *condVarHandle_t;
// Once block: done flag then its mutex. Static blocks start as THREAD_ONCE_BLOCK_INIT.
struct onceBlock_t {
  int done;
  pthread_mutex_t mutex;
};
#define THREAD_ONCE_BLOCK_INIT {0, PTHREAD_MUTEX_INITIALIZER}
typedef pthread_key_t slotKey_t;

// Bytes of storage a process lock needs (the slot in a shared control block); align to 8.
constexpr std::size_t PROCESS_LOCK_SIZE = sizeof(pthread_mutex_t);

// processLockLock result when the previous holder died while holding the lock: the caller now
// holds it, must repair what the lock guards, call processLockMakeConsistent and then unlock as
// usual. Unlocking without making it consistent leaves the lock unusable (later locks return 1).
constexpr int PROCESS_LOCK_OWNER_DIED = 3;
// threadCondTimedWait result when the deadline passed.
constexpr int THREAD_WAIT_TIMED_OUT = 2;

int threadCreateMutex(int initiallyLocked, mutexHandle_t *mutexP);
int threadMutexLock(mutexHandle_t mutex);
int threadMutexUnlock(mutexHandle_t mutex);

// Initialises a robust, process-shared mutex in `storage` (PROCESS_LOCK_SIZE bytes, 8-aligned,
// mapped by every process that uses it) and locks it when asked.
int processCreateLock(int initiallyLocked, void *storage, processLock_t *lockP);
int processDestroyLock(processLock_t lock);
// 0 locked, 1 error, PROCESS_LOCK_OWNER_DIED locked after its holder died.
int processLockLock(processLock_t lock);
// The same, waiting at most `milliseconds` of real time (not the clock seam's time):
// THREAD_WAIT_TIMED_OUT when the lock was not had by then, for example because a stopped process
// holds it.
int processLockTimedLock(processLock_t lock, int milliseconds);
// The kernel thread id of the lock's holder, 0 when it is free (read without the lock, for
// messages only).
int processLockHolder(processLock_t lock);
int processLockMakeConsistent(processLock_t lock);
int processLockUnlock(processLock_t lock);

int threadCreateCondVar(mutexHandle_t mutex, condVarHandle_t *condVarP);
int threadCondWait(condVarHandle_t condVar);
// Waits at most `milliseconds` from the current whole second of the runtime clock (so up to one
// second early); a manual test clock ends the wait when it is advanced past the deadline.
// 0 signalled, 2 deadline passed, 1 other error. The wait ends early only for a signal or a
// broadcast given on the condition variable after it began.
int threadCondTimedWait(condVarHandle_t condVar, int milliseconds);
int threadCondSignal(condVarHandle_t condVar);
int threadCondBroadcast(condVarHandle_t condVar);

// Starts a joinable thread running startRoutine(argument).
int threadCreateThread(void *(*startRoutine)(void *), void *argument, threadHandle_t *threadP);
// Joins a thread made by threadCreateThread, ignoring its exit value.
int threadJoin(threadHandle_t thread);
// Runs routine once per block, whoever calls first; later callers wait until it has finished.
int threadOnceBlock(onceBlock_t *block, void (*routine)(void));

int threadGetSlotKey(slotKey_t *keyP);
int threadGetSpecificStorage(slotKey_t key, void **valueP);
int threadSetSpecificStorage(slotKey_t key, void *value);

threadHandle_t threadGetCurrentThreadId(void);
threadHandle_t threadGetThreadId(threadHandle_t thread);
int threadYield(void);

// Forks and runs `program` with the further argument strings (ended by a null pointer; at most
// 100 entries with the program and the null). The parent stores the child's id and gets 0, or 1
// when the fork failed or there are too many arguments; a child whose exec fails exits with 127.
int processCreateProcess(pid_t *processIdP, const char *program, ...);

// Scoped lock over a thread-layer mutex, for C++ callers. Release it before raising a broker
// exception (see unlock()).
class MutexGuard {
 public:
  explicit MutexGuard(mutexHandle_t mutex) : mutex_(mutex) { threadMutexLock(mutex_); }
  ~MutexGuard() { unlock(); }
  void unlock() {
    if (mutex_) threadMutexUnlock(mutex_);
    mutex_ = nullptr;
  }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  mutexHandle_t mutex_;
};

#endif  // RUNTIME_THREADS_H
