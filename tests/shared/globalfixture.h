// What the tests of the segment control block, the registry and the collector share: a process
// set up as the plug-in's entry point would (names, pid, mutexes), forked children standing for
// execution-group processes, timer records built in a segment, and clean-up of segments by key.
#ifndef TESTS_SHARED_GLOBALFIXTURE_H
#define TESTS_SHARED_GLOBALFIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker/host.hpp"
#include "engine/create.h"
#include "store/segment.h"
#include "store/store.h"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "shared/control.h"
#include "shared/heap.h"
#include "shared/heapcheck.h"
#include "shared/shmem.h"

namespace globaltest {

// Sets up the calling process as the entry point does: its id, the broker's names and the
// process-wide mutexes and condition variables (made once per process).
inline void processSetUp(const std::string &broker, const std::string &executionGroup) {
  currentPID = static_cast<int32_t>(getpid());
  std::snprintf(brokerName, sizeof brokerName, "%s", broker.c_str());
  std::snprintf(executionGroupName, sizeof executionGroupName, "%s", executionGroup.c_str());
  broker::setLogToStderr(false);
  if (timerChainMutex != nullptr) return;
  for (mutexHandle_t *m : {&timerChainMutex, &alarmThreadSyncMutex, &shmemInitTermMutex, &shmemThreadWorkMutex,
                           &shmemThreadSyncMutex})
    threadCreateMutex(0, m);
  threadCreateCondVar(timerChainMutex, &alarmThreadWorkCondVar);
  threadCreateCondVar(alarmThreadSyncMutex, &alarmThreadSyncCondVar);
  threadCreateCondVar(shmemThreadWorkMutex, &shmemThreadWorkCondVar);
  threadCreateCondVar(shmemThreadSyncMutex, &shmemThreadSyncCondVar);
}

// A broker name whose Broker key is private to this test process and tag: the key mixes the name
// so weakly that decimal pids collide (tests running at once would share a segment), so the pid
// goes in one bit per character, which gives every pid below 2^22 its own key for a tag (checked
// for the one-letter tags of these tests), never the Platform key.
inline std::string privateBrokerName(const std::string &tag) {
  std::string name = "T" + tag;
  const auto pid = static_cast<uint32_t>(getpid());
  for (int bit = 21; bit >= 0; --bit) name += static_cast<char>('@' + ((pid >> bit) & 1));
  return name;
}

inline key_t keyOf(const std::string &broker, int scopeIsBroker) {
  return static_cast<key_t>(sharedSegmentKey(broker.c_str(), scopeIsBroker));
}
inline bool segmentExists(key_t key) { return shmget(key, 0, 0) >= 0; }
inline void removeSegment(key_t key) {
  const int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// A forked child standing for one process; its body's failures make its exit status 1.
inline pid_t startChild(const std::function<void()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}
inline int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
inline int runChild(const std::function<void()> &body) { return exitStatus(startChild(body)); }

// Polls (real time, at most 10 seconds) until the condition holds.
inline bool eventuallyTrue(const std::function<bool()> &condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// A one-byte pipe by which a child says it has got somewhere.
struct signalPipe {
  int fds[2];
  signalPipe() { EXPECT_EQ(pipe(fds), 0); }
  ~signalPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void post() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool wait() const {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

inline segmentControlBlock_t *controlBlock(int scopeIsBroker) {
  return reinterpret_cast<segmentControlBlock_t *>(segmentBase(scopeIsBroker));
}
inline heapControlBlock_t *heapOf(int scopeIsBroker) { return scopeIsBroker ? heapP_Broker : heapP_Platform; }

// A global record owned by `owner`, in no chain yet: ids filled with the given bytes, and a name
// when one is given.
inline timerInstance_t *globalRecord(int scopeIsBroker, int32_t owner, unsigned char msgId, const char *name = nullptr) {
  const long nameLength = name ? static_cast<long>(std::strlen(name)) : -1L;
  const int32_t size = globalTimerSize(2, 1, 0, nameLength);
  int rc = TT_FAILED;
  auto *g = static_cast<globalTimerInstance_t *>(shmMalloc(static_cast<unsigned>(size), 0, scopeIsBroker, &rc));
  EXPECT_EQ(rc, TT_SUCCESS);
  std::memset(g, 0, static_cast<size_t>(size));
  char *base = segmentBase(scopeIsBroker);
  char *area = reinterpret_cast<char *>(g) + sizeof *g;
  std::memcpy(area, "EG", 3);
  g->executionGroupNameH = static_cast<shmHandle_t>(area - base);
  std::memcpy(area + 3, u"F", 4);
  g->messageFlowNameH = static_cast<shmHandle_t>(area + 3 - base);
  g->timerQueueH = static_cast<shmHandle_t>(area + 7 - base);
  g->instance.timerName = NULL_HANDLE;
  if (name != nullptr) {
    char *nameP = area + 7 + TIMER_QUEUE_SLOT_SIZE;
    std::strcpy(nameP, name);
    g->instance.timerName = static_cast<shmHandle_t>(nameP - base);
  }
  std::memset(g->instance.msgId, msgId, TIMER_ID_LENGTH);
  std::memset(g->instance.correlId, 'c', TIMER_ID_LENGTH);
  g->instance.savedDataP = NULL_HANDLE;
  g->instance.scope = scopeIsBroker ? SCOPE_BROKER : SCOPE_PLATFORM;
  g->instance.isGlobal = 1;
  g->instance.intervalSeconds = INFINITE;
  g->instance.popCount = 1;
  g->ownerPID = owner;
  g->globalSize = size;
  return &g->instance;
}

// A record of another (possibly ended) process: only in the segment's indexes.
inline timerInstance_t *foreignTimer(int scopeIsBroker, int32_t owner, unsigned char msgId, const char *name = nullptr) {
  timerInstance_t *timerP = globalRecord(scopeIsBroker, owner, msgId, name);
  indexInSegment(timerP);
  return timerP;
}

// This process's timer: on the node's instance chain and in the local and global indexes.
inline timerInstance_t *ownTimer(int scopeIsBroker, deployedTimer_t &deployed, unsigned char msgId) {
  timerInstance_t *timerP = globalRecord(scopeIsBroker, currentPID, msgId);
  MutexGuard chainLock(timerChainMutex);
  EXPECT_EQ(chainNewInstance(timerP, &deployed.localInstanceAnchor, &deployed), TT_SUCCESS);
  updateAllIndexes(timerP, timerP->scope, 0);
  return timerP;
}

// Cancels by MsgId across the segments as another process's cancel node would: every match goes
// to its segment's dead chain.
inline int cancelElsewhere(unsigned char msgId, int scope) {
  unsigned char key[TIMER_ID_LENGTH];
  std::memset(key, msgId, sizeof key);
  MutexGuard chainLock(timerChainMutex);
  return cancelInSegments(key, INDEX_MSGID, scope);
}

// The owner ids of the records on one chain, walked from its anchor under the segment lock.
inline std::vector<int32_t> chainOwners(int scopeIsBroker, shmHandle_t anchorH, size_t nextOffset) {
  std::vector<int32_t> owners;
  char *base = segmentBase(scopeIsBroker);
  SegmentLockGuard lock(scopeIsBroker);
  for (shmHandle_t h = *reinterpret_cast<shmHandle_t *>(base + anchorH + nextOffset); h != NULL_HANDLE;
       h = *reinterpret_cast<shmHandle_t *>(base + h + nextOffset))
    owners.push_back(reinterpret_cast<globalTimerInstance_t *>(base + h)->ownerPID);
  return owners;
}
// The owner ids of the unnamed (MsgId index) or named timers in the segment's indexes.
inline std::vector<int32_t> indexOwners(int scopeIsBroker, bool named) {
  std::vector<int32_t> owners;
  forEachSegmentTimer(scopeIsBroker, [&](const timerInstance_t *timerP) {
    if ((timerP->timerName != NULL_HANDLE) == named)
      owners.push_back(reinterpret_cast<const globalTimerInstance_t *>(timerP)->ownerPID);
  });
  return owners;
}
inline std::vector<int32_t> msgIdIndexOwners(int scopeIsBroker) { return indexOwners(scopeIsBroker, false); }
inline std::vector<int32_t> nameIndexOwners(int scopeIsBroker) { return indexOwners(scopeIsBroker, true); }
inline std::vector<int32_t> deadChainOwners(int scopeIsBroker) {
  return chainOwners(scopeIsBroker, DEAD_CHAIN_ANCHOR_H, offsetof(timerInstance_t, nextDeadH));
}

// The ids in the segment's PID list, empty slots left out.
inline std::vector<int32_t> listedPids(int scopeIsBroker) {
  shmemControlBlock_t *cbP = scopeIsBroker ? shmemCBP_Broker : shmemCBP_Platform;
  SegmentLockGuard lock(scopeIsBroker);
  const auto *listP = reinterpret_cast<const pidList_t *>(segmentBase(scopeIsBroker) + cbP->pidListH);
  std::vector<int32_t> pids;
  for (uint32_t i = 0; i < listP->count && listP->slots[i] != 0; ++i) pids.push_back(static_cast<int32_t>(listP->slots[i]));
  return pids;
}

// The registry's entries as (name, pid), newest first.
inline std::vector<std::pair<std::string, int32_t>> registry(int scopeIsBroker) {
  std::vector<std::pair<std::string, int32_t>> entries;
  char *base = segmentBase(scopeIsBroker);
  SegmentLockGuard lock(scopeIsBroker);
  for (shmHandle_t h = controlBlock(scopeIsBroker)->executionGroupListAnchor.nextEntryH; h != NULL_HANDLE;) {
    const auto *entryP = reinterpret_cast<const executionGroupEntry_t *>(base + h);
    entries.emplace_back(base + entryP->nameH, entryP->pid);
    h = entryP->nextEntryH;
  }
  return entries;
}

inline void expectHeapSound(int scopeIsBroker) {
  SegmentLockGuard lock(scopeIsBroker);
  const heapCheckResult_t check = heapCheck(heapOf(scopeIsBroker));
  EXPECT_TRUE(check) << "heap check: " << check.problem;
}

// Requests the collector's stop under the mutex it reads the request under, wakes it and joins it.
inline void stopCollector() {
  {
    MutexGuard workLock(shmemThreadWorkMutex);
    shutdownShmemRequested = 1;
    threadCondSignal(shmemThreadWorkCondVar);
  }
  EXPECT_EQ(threadJoin(shmemThreadHandle), 0);
}

// What the deletion of the last node does: stop the collector, remove the registration, detach.
inline void leaveAsTheLastNodeDoes() {
  if (shmemThreadInitialised) {
    shmemThreadShuttingDown = 1;
    stopCollector();
    shutdownShmemRequested = shmemThreadCreated = shmemThreadInitialised = shmemThreadShuttingDown = 0;
  }
  MutexGuard initTermLock(shmemInitTermMutex);
  for (int scopeIsBroker : {1, 0}) {
    int32_t &attached = scopeIsBroker ? sharedMemoryAttached_Broker : sharedMemoryAttached_Platform;
    if (!attached) continue;
    shmLock(scopeIsBroker);
    removeExecutionGroupFromGlobalStorage(scopeIsBroker);
    shmUnlock(scopeIsBroker);
    shmDetach(currentPID, scopeIsBroker);
    attached = 0;
    (scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform) = nullptr;
  }
}

}  // namespace globaltest

#endif  // TESTS_SHARED_GLOBALFIXTURE_H
