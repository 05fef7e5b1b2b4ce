// Shared segments: attach and detach, the segment lock with its recovery after a holder died,
// heap storage and the PID list. The heap's algorithms are in heap.cpp; the segment control block
// copied to the start of a segment is the caller's.
#include "shared/shmem.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/heap.h"
#include "shared/heapcheck.h"

void *sharedMemorySegment_Broker = nullptr;
void *sharedMemorySegment_Platform = nullptr;
int sharedMemoryId_Broker = -1;
int sharedMemoryId_Platform = -1;
shmemControlBlock_t *shmemCBP_Broker = nullptr;
shmemControlBlock_t *shmemCBP_Platform = nullptr;
heapControlBlock_t *heapP_Broker = nullptr;
heapControlBlock_t *heapP_Platform = nullptr;
processLock_t shmemLock_Broker = nullptr;
processLock_t shmemLock_Platform = nullptr;
int shmJoinWaitSeconds = SHM_JOIN_WAIT_SECONDS_DEFAULT;
int shmLockWaitMilliseconds = SHM_LOCK_WAIT_MILLISECONDS_DEFAULT;
shmHolderDiedHook_t shmHolderDiedHook = nullptr;
shmJoinCheckHook_t shmJoinCheckHook = nullptr;
shmSegmentCheckHook_t shmSegmentCheckHook = nullptr;

namespace {

constexpr int32_t NO_HANDLE = -1;
// Attempts of an attach that keeps meeting a segment being removed by its last process.
constexpr int ATTACH_ATTEMPTS = 5;

// The per-process state of one scope.
struct scopeState {
  void *&segment;
  int &id;
  shmemControlBlock_t *&cb;
  heapControlBlock_t *&heap;
  processLock_t &lock;
};

scopeState scopeOf(int scopeIsBroker) {
  if (scopeIsBroker)
    return {sharedMemorySegment_Broker, sharedMemoryId_Broker, shmemCBP_Broker, heapP_Broker, shmemLock_Broker};
  return {sharedMemorySegment_Platform, sharedMemoryId_Platform, shmemCBP_Platform, heapP_Platform,
          shmemLock_Platform};
}

const char *yesNo(int flag) { return flag ? "TRUE" : "FALSE"; }

// What the last attach of each scope did with an existing segment it could not join as it was
// (Platform 0, Broker 1): why it refused it, or why it removed it and made a new one.
struct attachNote_t {
  std::string refusal;
  std::string remade;
};
attachNote_t attachNote[2];

// How deep this thread holds each scope's lock (Platform 0, Broker 1). A forked child holds
// nothing, whatever the forking thread held.
thread_local int lockDepth[2] = {0, 0};
const int forgetLocksInChild = pthread_atfork(nullptr, nullptr, [] { lockDepth[0] = lockDepth[1] = 0; });

// Who owns an existing segment and its permission bits, from IPC_STAT, or from the kernel's
// table of segments when this user may not read the segment itself.
struct segmentOwner_t {
  bool known = false;
  uid_t uid = 0;
  uid_t cuid = 0;
  unsigned mode = 0;
};

segmentOwner_t ownerOf(int id) {
  segmentOwner_t owner;
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) == 0) {
    owner = {true, info.shm_perm.uid, info.shm_perm.cuid, info.shm_perm.mode & 0777u};
    return owner;
  }
  std::FILE *table = std::fopen("/proc/sysvipc/shm", "r");
  if (table == nullptr) return owner;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    int key = 0, shmid = -1;
    unsigned perms = 0, uid = 0, cuid = 0;
    if (std::sscanf(line, "%d %d %o %*s %*s %*s %*s %u %*s %u", &key, &shmid, &perms, &uid, &cuid) == 5 &&
        shmid == id) {
      owner = {true, uid, cuid, perms & 0777u};
      break;
    }
  }
  std::fclose(table);
  return owner;
}

std::string userName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  std::string text = std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

// A segment is joined only when this process's effective user created and owns it and nobody
// else may read or write it: another user's segment under the same key would let that user read,
// cancel or damage this user's timers. Empty when it may be joined, else what was found.
std::string refusalOf(int id) {
  const segmentOwner_t owner = ownerOf(id);
  const uid_t self = geteuid();
  if (owner.known && owner.uid == self && owner.cuid == self && owner.mode == 0600) return "";
  char text[400];
  if (!owner.known)
    std::snprintf(text, sizeof text, "Shared memory segment %d has an owner and mode that cannot be read (error %d)",
                  id, errno);
  else
    std::snprintf(text, sizeof text,
                  "Shared memory segment %d is owned by user %s, created by user %s, with mode %03o; a segment is "
                  "joined only when user %s created it with mode 600",
                  id, userName(owner.uid).c_str(), userName(owner.cuid).c_str(), owner.mode, userName(self).c_str());
  return text;
}

void forgetSegment(scopeState &s) {
  s.segment = nullptr;
  s.id = -1;
  s.cb = nullptr;
  s.heap = nullptr;
  s.lock = nullptr;
}

int32_t handleOf(const scopeState &s, const void *p) {
  return static_cast<int32_t>(static_cast<const unsigned char *>(p) - static_cast<unsigned char *>(s.segment));
}
void *addressOf(const scopeState &s, int32_t handle) { return static_cast<unsigned char *>(s.segment) + handle; }

// The flags are written by one process and polled by others without the lock.
int32_t readFlag(int32_t &flag) { return std::atomic_ref<int32_t>(flag).load(std::memory_order_acquire); }
void writeFlag(int32_t &flag, int32_t value) {
  std::atomic_ref<int32_t>(flag).store(value, std::memory_order_release);
}

// The previous holder died with the lock: its change to the heap may be half done. A heap that
// checks clean is left alone; otherwise the free tree is rebuilt from the blocks, and when even
// the blocks are broken the heap stays marked damaged so that every later operation reports it.
void recoverAfterHolderDied(const scopeState &s) {
  TRACE_FUNCTION("recoverAfterHolderDied");
  TRACE_ENTER("heapP=%p", static_cast<void *>(s.heap));
  const heapCheckResult_t check = heapCheck(s.heap);
  if (check) {
    TRACE_MID_INFO("Previous holder of the global lock ended - heap is intact");
    TRACE_EXIT_VOID(1);
    return;
  }
  TRACE_MID_ERROR("Previous holder of the global lock ended - heap needs repair: %s", check.problem.c_str());
  const std::string damage = heapRepair(s.heap);
  if (damage.empty()) {
    TRACE_MID_INFO("Heap repaired");
    TRACE_EXIT_VOID(2);
    return;
  }
  TRACE_MID_ERROR("Heap damaged beyond repair: %s", damage.c_str());
  std::fprintf(stderr, "Shared heap damaged by a process that ended holding the global lock: %s\n", damage.c_str());
  TRACE_EXIT_VOID(3);
}

// Holds the segment lock for one operation unless the caller holds it already.
class segmentLockGuard {
 public:
  segmentLockGuard(int scopeIsBroker, int lockAlreadyTaken)
      : scopeIsBroker_(scopeIsBroker), taken_(!lockAlreadyTaken && lockGlobalStorage(scopeIsBroker) == 0),
        failed_(!lockAlreadyTaken && !taken_) {}
  ~segmentLockGuard() { release(); }
  bool failed() const { return failed_; }
  void release() {
    if (taken_) unlockGlobalStorage(scopeIsBroker_);
    taken_ = false;
  }
  segmentLockGuard(const segmentLockGuard &) = delete;
  segmentLockGuard &operator=(const segmentLockGuard &) = delete;

 private:
  int scopeIsBroker_;
  bool taken_;
  bool failed_;
};

// The PID list, or null when there is none or its handle does not lead to a sound heap block
// large enough for its slots.
pidList_t *pidListOf(const scopeState &s) {
  if (s.cb == nullptr || s.cb->pidListH == NO_HANDLE) return nullptr;
  auto *listP = static_cast<pidList_t *>(addressOf(s, s.cb->pidListH));
  if (heapCheckUsedBlock(s.heap, listP) != HEAP_SUCCESS || listP->count < PID_LIST_GROWTH ||
      listP->count > (heapReturnBlockSize(listP) - HEAP_BLOCK_OVERHEAD - 4) / 4)
    return nullptr;
  return listP;
}

int mapFreeResult(int heapResult) {
  switch (heapResult) {
    case HEAP_SUCCESS: return TT_SUCCESS;
    case HEAP_BAD_START: return TT_INVALID_EYECATCHER_ON_START;
    case HEAP_BAD_END: return TT_INVALID_EYECATCHER_ON_END;
    case HEAP_MUST_COMPLETE_SET: return TT_MUST_COMPLETE_STILL_SET;
    default: return TT_ERROR_FREEING_GLOBAL_STORAGE;
  }
}

void setCode(int *returnCodeP, int code) {
  if (returnCodeP != nullptr) *returnCodeP = code;
}

// Sets up a segment this process has just created; the lock is held from its creation to the end.
int initialiseSegment(scopeState &s, unsigned int segmentSize, const void *CBInitialisationData,
                      unsigned int CBLength, int currentPID, int scopeIsBroker) {
  TRACE_FUNCTION("initialiseSegment");
  TRACE_ENTER("segmentSize=%u, CBLength=%u, currentPID=%d", segmentSize, CBLength, currentPID);
  std::memset(s.segment, 0, segmentSize);
  if (processCreateLock(1, s.cb->lock, &s.lock) != 0) {
    TRACE_MID_ERROR("Global lock initialisation failed");
    TRACE_EXIT_INT(1, TT_FAILED);
    return TT_FAILED;
  }
  lockDepth[scopeIsBroker ? 1 : 0] = 1;
  TRACE_MID_INFO("Taking global lock");
  if (heapInitialiseHeap(s.heap, segmentSize - shmemHeapOffset(CBLength)) != HEAP_SUCCESS) {
    TRACE_MID_ERROR("heapInitialiseHeap failed");
    unlockGlobalStorage(scopeIsBroker);
    TRACE_EXIT_INT(2, TT_FAILED);
    return TT_FAILED;
  }
  if (CBInitialisationData != nullptr) {
    std::memcpy(s.segment, CBInitialisationData, CBLength);
    TRACE_MID_INFO("Segment CB successfully initialised");
  }
  s.cb->pidListH = NO_HANDLE;
  if (addPidToList(currentPID, 1, scopeIsBroker) != TT_SUCCESS) {
    TRACE_MID_ERROR("Failed to add pid to list");
    unlockGlobalStorage(scopeIsBroker);
    TRACE_EXIT_INT(3, TT_FAILED);
    return TT_FAILED;
  }
  writeFlag(s.cb->initialised, 1);
  TRACE_EXIT_INT(4, TT_SUCCESS);
  return TT_SUCCESS;
}

// Outcome of joining an existing segment.
enum class joinOutcome { joined, failed, damaged, removed, refused };

// What the checks of a joined segment found wrong, with the lock held: the heap, the PID list,
// and what the caller keeps in the segment (shmSegmentCheckHook). Empty when sound; *timersP is
// then, or when the heap is sound, the caller's count of the timers in it, else -1.
std::string damageOf(const scopeState &s, int scopeIsBroker, long *timersP) {
  *timersP = -1;
  if (const heapCheckResult_t check = heapCheck(s.heap); !check) return "its heap is damaged: " + check.problem;
  std::string damage;
  if (shmSegmentCheckHook != nullptr) damage = shmSegmentCheckHook(scopeIsBroker, timersP);
  if (!damage.empty()) return damage;
  if (s.cb->pidListH != NO_HANDLE && pidListOf(s) == nullptr) return "its list of attached processes is damaged";
  return "";
}

// Waits (bounded) until the creator has finished, takes the lock (bounded), checks the segment
// and lists currentPID. Returns with the lock held when joined; *damageP says what was wrong
// when the segment could not be joined for its state rather than for want of storage.
joinOutcome joinSegment(scopeState &s, int currentPID, int scopeIsBroker, std::string *damageP, long *timersP) {
  TRACE_FUNCTION("joinSegment");
  TRACE_ENTER("currentPID=%d, scopeIsBroker=%s", currentPID, yesNo(scopeIsBroker));
  TRACE_MID_INFO("Segment already (being) created by another process");
  *timersP = -1;
  s.lock = reinterpret_cast<processLock_t>(s.cb->lock);
  for (int waited = 0; readFlag(s.cb->initialised) != 1; ++waited) {
    if (waited >= shmJoinWaitSeconds) {
      TRACE_MID_ERROR("Segment still not initialised after %d seconds - its creator may have ended", waited);
      *damageP = "it was still not initialised after " + std::to_string(waited) + " seconds";
      TRACE_EXIT_INT(1, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return joinOutcome::damaged;
    }
    usleep(1000000);
  }
  // Checked before anything is written, the lock's repair included. A segment of another
  // layout is refused as it is, never made again: its processes may be running.
  if (const char *refusal = shmJoinCheckHook != nullptr ? shmJoinCheckHook(s.segment) : nullptr) {
    TRACE_MID_ERROR("Segment refused: %s", refusal);
    attachNote[scopeIsBroker ? 1 : 0].refusal = refusal;
    TRACE_EXIT_INT(7, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    return joinOutcome::refused;
  }
  TRACE_MID_INFO("Taking global lock");
  if (lockGlobalStorage(scopeIsBroker) != 0) {
    TRACE_MID_ERROR("Failed to take the global lock");
    *damageP = "its lock was not had within " + std::to_string(shmLockWaitMilliseconds) + " milliseconds";
    TRACE_EXIT_INT(2, TT_FAILED);
    return joinOutcome::damaged;
  }
  if (readFlag(s.cb->removed)) {
    TRACE_MID_INFO("Segment was removed by its last process - attaching afresh");
    unlockGlobalStorage(scopeIsBroker);
    TRACE_EXIT_INT(3, TT_SUCCESS);
    return joinOutcome::removed;
  }
  if (std::string damage = damageOf(s, scopeIsBroker, timersP); !damage.empty()) {
    TRACE_MID_ERROR("Segment is damaged: %s", damage.c_str());
    unlockGlobalStorage(scopeIsBroker);
    *damageP = std::move(damage);
    TRACE_EXIT_INT(4, TT_FAILED);
    return joinOutcome::damaged;
  }
  if (addPidToList(currentPID, 1, scopeIsBroker) != TT_SUCCESS) {
    TRACE_MID_ERROR("Failed to add pid to list");
    unlockGlobalStorage(scopeIsBroker);
    TRACE_EXIT_INT(5, TT_FAILED);
    return joinOutcome::failed;
  }
  TRACE_EXIT_INT(6, TT_SUCCESS);
  return joinOutcome::joined;
}

// How many times the segment is attached (the kernel's count, so ended processes do not count),
// and the listed processes that are alive; read without writing anything.
int attachedProcesses(const scopeState &s) {
  shmid_ds info{};
  return shmctl(s.id, IPC_STAT, &info) == 0 ? static_cast<int>(info.shm_nattch) : -1;
}

std::string liveListedProcesses(const scopeState &s, int currentPID) {
  std::string pids;
  if (const pidList_t *listP = pidListOf(s))
    for (uint32_t i = 0; i < listP->count && listP->slots[i] != 0; ++i) {
      const auto pid = static_cast<pid_t>(listP->slots[i]);
      if (pid != currentPID && (kill(pid, 0) == 0 || errno == EPERM)) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    }
  return pids;
}
}  // namespace

int shmAttach(const char *segmentName, unsigned int segmentSize, const void *CBInitialisationData,
              unsigned int CBLength, int currentPID, const char *segmentOwnerKey, int scopeIsBroker) {
  TRACE_FUNCTION("shmAttach");
  TRACE_ENTER("segmentName=%.4s, segmentSize=%d, CBInitialisationData=%.8x, CBLength=%d, currentPID=%d, "
              "segmentOwnerKey=%s, scopeIsBroker=%s",
              segmentName ? segmentName : "", static_cast<int>(segmentSize),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(CBInitialisationData)), static_cast<int>(CBLength),
              currentPID, segmentOwnerKey ? segmentOwnerKey : "", yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  // The segment must hold the caller's block, the shmem control block and a heap.
  const uint64_t heapOffset = ((uint64_t{CBLength} + 7) & ~uint64_t{7}) + sizeof(shmemControlBlock_t);
  if (segmentName == nullptr || heapOffset + HEAP_MIN_REGION > segmentSize) {
    TRACE_MID_ERROR("Segment size %u cannot hold a control block of %u bytes and a heap", segmentSize, CBLength);
    TRACE_EXIT_INT(1, TT_FAILED);
    return TT_FAILED;
  }
  attachNote[scopeIsBroker ? 1 : 0] = {};
  key_t key;
  std::memcpy(&key, segmentName, sizeof key);
  TRACE_MID_INFO("segmentKey value is %.8x", static_cast<unsigned>(key));

  for (int attempt = 0; attempt < ATTACH_ATTEMPTS; ++attempt) {
    int id = shmget(key, segmentSize, IPC_CREAT | IPC_EXCL | 0600);
    const bool created = id >= 0;
    if (!created) {
      if (errno != EEXIST) {
        TRACE_MID_ERROR("shmget with IPC_CREAT failed with error %d", errno);
        TRACE_EXIT_INT(2, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
      }
      TRACE_MID_INFO("Shared memory segment already exists, attempting to get its identifier");
      // Join without IPC_CREAT: a segment removed in the meantime must not be recreated here
      // without permissions; the next attempt creates it properly.
      // Whose it is is checked first, whatever its size, and before attaching: a segment that
      // is not ours is never mapped, so never written.
      id = shmget(key, 0, 0);
      if (id >= 0) {
        if (std::string refusal = refusalOf(id); !refusal.empty()) {
          TRACE_MID_ERROR("%s", refusal.c_str());
          attachNote[scopeIsBroker ? 1 : 0].refusal = std::move(refusal);
          TRACE_EXIT_INT(9, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
          return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
        }
        id = shmget(key, segmentSize, 0);
      }
      if (id < 0) {
        if (errno == ENOENT) continue;
        TRACE_MID_ERROR("shmget with IPC_ACCESS failed with error %d", errno);
        TRACE_EXIT_INT(3, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
      }
    }
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
      const int error = errno;
      if (created) shmctl(id, IPC_RMID, nullptr);
      else if (error == EIDRM || error == EINVAL) continue;  // removed between shmget and shmat
      TRACE_MID_ERROR("shmat failed with error %d", error);
      TRACE_EXIT_INT(4, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    s.segment = address;
    s.id = id;
    s.cb = reinterpret_cast<shmemControlBlock_t *>(static_cast<unsigned char *>(address) + shmemControlBlockOffset(CBLength));
    s.heap = reinterpret_cast<heapControlBlock_t *>(static_cast<unsigned char *>(address) + shmemHeapOffset(CBLength));

    if (created) {
      const int rc = initialiseSegment(s, segmentSize, CBInitialisationData, CBLength, currentPID, scopeIsBroker);
      if (rc != TT_SUCCESS) {
        TRACE_EXIT_INT(5, rc);
        return rc;
      }
    } else {
      std::string damage;
      long timers = -1;
      const joinOutcome outcome = joinSegment(s, currentPID, scopeIsBroker, &damage, &timers);
      if (outcome == joinOutcome::damaged) {
        // Nothing is written to a damaged segment. Attached nowhere else, nobody can be using
        // it: it is removed and made again. Otherwise it is left to those using it.
        const int others = attachedProcesses(s) - 1;
        const std::string listed = others > 0 ? liveListedProcesses(s, currentPID) : "";
        if (others == 0) shmctl(id, IPC_RMID, nullptr);
        shmdt(address);
        forgetSegment(s);
        char text[600];
        if (others == 0) {
          std::snprintf(text, sizeof text,
                        "Shared memory segment %d could not be joined (%s) and was attached nowhere else: it was "
                        "removed and made again, and %s timers in it were lost",
                        id, damage.c_str(), timers < 0 ? "an unknown number of" : std::to_string(timers).c_str());
          TRACE_MID_ERROR("%s", text);
          attachNote[scopeIsBroker ? 1 : 0].remade = text;
          continue;
        }
        std::snprintf(text, sizeof text, "Shared memory segment %d could not be joined (%s) and is in use: attached %d "
                      "more times, listed processes running: %s; it is left to them",
                      id, damage.c_str(), others, listed.empty() ? "none" : listed.c_str());
        TRACE_MID_ERROR("%s", text);
        attachNote[scopeIsBroker ? 1 : 0].refusal = text;
        TRACE_EXIT_INT(6, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
        return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
      }
      if (outcome != joinOutcome::joined) {
        shmdt(address);
        forgetSegment(s);
        if (outcome == joinOutcome::removed) continue;
        const int rc = outcome == joinOutcome::refused ? TT_FAILED_TO_ATTACH_GLOBAL_STORAGE : TT_FAILED;
        TRACE_EXIT_INT(6, rc);
        return rc;
      }
    }
    TRACE_MID_INFO("Size of shared memory heap is %d", static_cast<int>(heapReturnHeapSize(s.heap)));
    TRACE_MID_INFO("Releasing global lock");
    unlockGlobalStorage(scopeIsBroker);
    TRACE_EXIT_INT(7, TT_SUCCESS);
    return TT_SUCCESS;
  }
  TRACE_MID_ERROR("Segment kept being removed while attaching");
  TRACE_EXIT_INT(8, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
  return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
}

int shmDetach(int currentPID, int scopeIsBroker) {
  TRACE_FUNCTION("shmDetach");
  TRACE_ENTER("currentPID=%d, scopeIsBroker=%s", currentPID, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.segment == nullptr) {
    TRACE_MID_INFO("Segment not attached");
    TRACE_EXIT_INT(1, TT_SUCCESS);
    return TT_SUCCESS;
  }
  // The last-process decision and the removal happen under the lock, so a process that joins
  // meanwhile finds the segment marked removed when it gets the lock and attaches afresh. The
  // mutex is not destroyed: such a process may be waiting on it, and it goes with the segment.
  TRACE_MID_INFO("Taking global lock");
  const bool locked = lockGlobalStorage(scopeIsBroker) == 0;
  int last = 0;
  // Without the lock the list is left alone: the id stays listed, as a process that ended would.
  if (locked) shmRemovePidFromList(currentPID, 1, scopeIsBroker, &last);
  else TRACE_MID_ERROR("Global lock not had - process id left in the list");
  // A damaged or missing list cannot say who is left: the kernel's count of attached processes
  // decides instead, so that the segment is never removed under a process still using it.
  if (locked && pidListOf(s) == nullptr) last = attachedProcesses(s) == 1;
  if (last) {
    writeFlag(s.cb->removed, 1);
    shmctl(s.id, IPC_RMID, nullptr);
    TRACE_MID_INFO("Last process - segment removed");
  }
  if (locked) {
    TRACE_MID_INFO("Releasing global lock");
    unlockGlobalStorage(scopeIsBroker);
  }
  shmdt(s.segment);
  forgetSegment(s);
  TRACE_EXIT_INT(2, TT_SUCCESS);
  return TT_SUCCESS;
}

void *shmMalloc(unsigned int memSize, int lockAlreadyTaken, int scopeIsBroker, int *returnCodeP) {
  TRACE_FUNCTION("shmMalloc");
  TRACE_ENTER("memSize=%u, lockAlreadyTaken=%d, scopeIsBroker=%s", memSize, lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  void *dataP = nullptr;
  if (s.heap == nullptr) {
    TRACE_MID_ERROR("Segment not attached");
    setCode(returnCodeP, TT_FAILED);
    TRACE_EXIT_TYPE(1, "void *", &dataP);
    return nullptr;
  }
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (guard.failed()) {
    setCode(returnCodeP, TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
    TRACE_EXIT_TYPE(2, "void *", &dataP);
    return nullptr;
  }
  if (const int heapResult = heapAllocateMemBlockFromHeap(s.heap, memSize, &dataP); heapResult != HEAP_SUCCESS) {
    TRACE_MID_ERROR(heapResult == HEAP_NO_SPACE ? "No Memory" : "Heap is damaged");
    setCode(returnCodeP, heapResult == HEAP_NO_SPACE ? TT_INSUFFICIENT_GLOBAL_STORAGE : mapFreeResult(heapResult));
    TRACE_EXIT_TYPE(3, "void *", &dataP);
    return nullptr;
  }
  setCode(returnCodeP, TT_SUCCESS);
  TRACE_EXIT_TYPE(4, "void *", &dataP);
  return dataP;
}

void *shmRealloc(void *oldAddressP, unsigned int memSize, int lockAlreadyTaken, int scopeIsBroker,
                 int *returnCodeP) {
  TRACE_FUNCTION("shmRealloc");
  TRACE_ENTER("oldAddressP=%p, memSize=%u, lockAlreadyTaken=%d, scopeIsBroker=%s", oldAddressP, memSize,
              lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.heap == nullptr) {
    TRACE_MID_ERROR("Segment not attached");
    setCode(returnCodeP, TT_FAILED);
    TRACE_EXIT_TYPE(1, "void *", &oldAddressP);
    return oldAddressP;
  }
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (guard.failed()) {
    setCode(returnCodeP, TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
    TRACE_EXIT_TYPE(2, "void *", &oldAddressP);
    return oldAddressP;
  }
  // The old block's size decides how much is copied, so it must be a sound block of this heap.
  if (const int check = heapCheckUsedBlock(s.heap, oldAddressP); check != HEAP_SUCCESS) {
    TRACE_MID_ERROR("Old block is not a used block of this heap");
    setCode(returnCodeP, mapFreeResult(check));
    TRACE_EXIT_TYPE(3, "void *", &oldAddressP);
    return oldAddressP;
  }
  void *newP = nullptr;
  if (heapAllocateMemBlockFromHeap(s.heap, memSize, &newP) != HEAP_SUCCESS) {
    TRACE_MID_ERROR("No Memory");
    setCode(returnCodeP, TT_INSUFFICIENT_GLOBAL_STORAGE);
    TRACE_EXIT_TYPE(4, "void *", &oldAddressP);
    return oldAddressP;
  }
  std::memcpy(newP, oldAddressP, std::min(heapReturnBlockSize(oldAddressP) - HEAP_BLOCK_OVERHEAD, memSize));
  heapFreeMemBlock(s.heap, oldAddressP);
  setCode(returnCodeP, TT_SUCCESS);
  TRACE_EXIT_TYPE(5, "void *", &newP);
  return newP;
}

int shmFree(void *oldAddressP, int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmFree");
  TRACE_ENTER("oldAddressP=%p, lockAlreadyTaken=%d, scopeIsBroker=%s", oldAddressP, lockAlreadyTaken,
              yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.heap == nullptr) {
    TRACE_MID_ERROR("Segment not attached");
    TRACE_EXIT_INT(1, TT_ERROR_FREEING_GLOBAL_STORAGE);
    return TT_ERROR_FREEING_GLOBAL_STORAGE;
  }
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (guard.failed()) {
    TRACE_EXIT_INT(2, TT_FAILED_TO_LOCK_GLOBAL_STORAGE);
    return TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
  }
  const int rc = mapFreeResult(heapFreeMemBlock(s.heap, oldAddressP));
  guard.release();
  if (rc != TT_SUCCESS) TRACE_MID_ERROR("heapFreeMemBlock failed: %s", RetCodeToString(rc));
  TRACE_EXIT_INT(3, rc);
  return rc;
}

int lockGlobalStorage(int scopeIsBroker) {
  scopeState s = scopeOf(scopeIsBroker);
  if (s.lock == nullptr) return 1;
  int &depth = lockDepth[scopeIsBroker ? 1 : 0];
  if (depth > 0) {
    ++depth;
    return 0;
  }
  const int rc = processLockTimedLock(s.lock, shmLockWaitMilliseconds);
  if (rc == THREAD_WAIT_TIMED_OUT) {
    TRACE_FUNCTION("lockGlobalStorage");
    TRACE_MID_ERROR("Global lock not had within %d milliseconds - held by thread %d", shmLockWaitMilliseconds,
                    processLockHolder(s.lock));
    return 1;
  }
  if (rc == PROCESS_LOCK_OWNER_DIED) {
    depth = 1;
    recoverAfterHolderDied(s);
    if (shmHolderDiedHook != nullptr) shmHolderDiedHook(scopeIsBroker);
    if (processLockMakeConsistent(s.lock) == 0) return 0;
    depth = 0;
    return 1;
  }
  if (rc != 0) return 1;
  depth = 1;
  return 0;
}

int unlockGlobalStorage(int scopeIsBroker) {
  scopeState s = scopeOf(scopeIsBroker);
  int &depth = lockDepth[scopeIsBroker ? 1 : 0];
  if (s.lock == nullptr || depth == 0) return 1;
  if (--depth > 0) return 0;
  return processLockUnlock(s.lock) == 0 ? 0 : 1;
}

int shmLockHolder(int scopeIsBroker) {
  scopeState s = scopeOf(scopeIsBroker);
  return s.lock == nullptr ? 0 : processLockHolder(s.lock);
}

const char *shmAttachRefusal(int scopeIsBroker) { return attachNote[scopeIsBroker ? 1 : 0].refusal.c_str(); }
const char *shmAttachRemade(int scopeIsBroker) { return attachNote[scopeIsBroker ? 1 : 0].remade.c_str(); }

int shmLock(int scopeIsBroker) {
  TRACE_FUNCTION("shmLock");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  TRACE_MID_INFO("Taking global lock");
  const int rc = lockGlobalStorage(scopeIsBroker) == 0 ? TT_SUCCESS : TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
  TRACE_EXIT_INT(1, rc);
  return rc;
}

int shmUnlock(int scopeIsBroker) {
  TRACE_FUNCTION("shmUnlock");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  TRACE_MID_INFO("Releasing global lock");
  const int rc = unlockGlobalStorage(scopeIsBroker) == 0 ? TT_SUCCESS : TT_FAILED_TO_UNLOCK_GLOBAL_STORAGE;
  TRACE_EXIT_INT(1, rc);
  return rc;
}

void *shmGetCBAddress(int scopeIsBroker) { return scopeOf(scopeIsBroker).segment; }

int shmGetPercentFree(int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmGetPercentFree");
  TRACE_ENTER("lockAlreadyTaken=%d, scopeIsBroker=%s", lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.heap == nullptr) {
    TRACE_EXIT_INT(1, 0);
    return 0;
  }
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  const unsigned heapSize = heapReturnHeapSize(s.heap), freeSize = heapReturnFreeSize(s.heap);
  guard.release();
  const double percent = static_cast<double>(freeSize) / heapSize * 100;
  int result = static_cast<int>(percent);
  if (percent - result >= 0.5) ++result;
  TRACE_MID_INFO("Heap=%d, Free=%d, PercentageFree=%d", static_cast<int>(heapSize), static_cast<int>(freeSize), result);
  TRACE_EXIT_INT(2, result);
  return result;
}

int shmResetWIP(int pid, int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmResetWIP");
  TRACE_ENTER("pid=%d, lockAlreadyTaken=%d, scopeIsBroker=%s", pid, lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.heap != nullptr) {
    segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
    if (!guard.failed()) heapResetMustComplete(s.heap, static_cast<unsigned>(pid));
  }
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}

void shmDumpHeap(const char *headerTextString, int scopeIsBroker) {
  TRACE_FUNCTION("shmDumpHeap");
  TRACE_ENTER("headerTextString=%s, scopeIsBroker=%s", headerTextString ? headerTextString : "", yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.heap != nullptr) heapDumpTheHeap(s.heap, headerTextString ? headerTextString : "");
  TRACE_EXIT_VOID(1);
}

int addPidToList(int pid, int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("addPidToList");
  TRACE_ENTER("pid=%d, lockAlreadyTaken=%d, scopeIsBroker=%s", pid, lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  if (s.cb == nullptr) {
    TRACE_EXIT_INT(1, TT_FAILED);
    return TT_FAILED;
  }
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (guard.failed()) {
    TRACE_EXIT_INT(2, TT_FAILED);
    return TT_FAILED;
  }
  int rc = TT_SUCCESS;
  if (s.cb->pidListH == NO_HANDLE) {
    TRACE_MID_INFO("Allocating initial list");
    auto *listP = static_cast<pidList_t *>(shmMalloc(pidListBytes(PID_LIST_GROWTH), 1, scopeIsBroker, &rc));
    if (listP == nullptr) {
      TRACE_MID_ERROR("PID list allocation failed");
      TRACE_EXIT_INT(3, TT_FAILED);
      return TT_FAILED;
    }
    std::memset(listP, 0, pidListBytes(PID_LIST_GROWTH));
    listP->count = PID_LIST_GROWTH;
    s.cb->pidListH = handleOf(s, listP);
  }
  pidList_t *listP = pidListOf(s);
  if (listP == nullptr) {
    TRACE_MID_ERROR("PID list is damaged");
    TRACE_EXIT_INT(4, TT_FAILED);
    return TT_FAILED;
  }
  uint32_t *slotsP = listP->slots;
  const auto emptySlot = std::find(slotsP, slotsP + listP->count, 0u);
  if (emptySlot != slotsP + listP->count) {
    *emptySlot = static_cast<uint32_t>(pid);
    TRACE_MID_INFO("Process id %d added to slot %d", pid, static_cast<int>(emptySlot - slotsP));
    TRACE_EXIT_INT(5, TT_SUCCESS);
    return TT_SUCCESS;
  }
  TRACE_MID_INFO("No more spare slots in pid list, list will be increased by %d slots", static_cast<int>(PID_LIST_GROWTH));
  // Grown by hand rather than by shmRealloc: the new list's handle is stored before the old block
  // is freed, so a process ending part-way never leaves the handle on a freed block.
  const uint32_t count = listP->count;
  auto *grownP = static_cast<pidList_t *>(shmMalloc(pidListBytes(count + PID_LIST_GROWTH), 1, scopeIsBroker, &rc));
  if (grownP == nullptr) {
    TRACE_MID_ERROR("PID list reallocation failed");
    TRACE_EXIT_INT(6, TT_FAILED);
    return TT_FAILED;
  }
  std::memcpy(grownP, listP, pidListBytes(count));
  std::memset(grownP->slots + count, 0, 4 * PID_LIST_GROWTH);
  grownP->count = count + PID_LIST_GROWTH;
  grownP->slots[count] = static_cast<uint32_t>(pid);
  s.cb->pidListH = handleOf(s, grownP);
  shmFree(listP, 1, scopeIsBroker);
  TRACE_MID_INFO("Process id %d added to slot %d", pid, static_cast<int>(count));
  TRACE_EXIT_INT(7, TT_SUCCESS);
  return TT_SUCCESS;
}

int shmRemovePidFromList(int pid, int lockAlreadyTaken, int scopeIsBroker, int *lastPidInList) {
  TRACE_FUNCTION("shmRemovePidFromList");
  TRACE_ENTER("pid=%d, lockAlreadyTaken=%d, scopeIsBroker=%s", pid, lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  pidList_t *listP = guard.failed() ? nullptr : pidListOf(s);
  if (listP != nullptr) {
    uint32_t *slotsP = listP->slots;
    uint32_t *endP = slotsP + listP->count;
    uint32_t *foundP = std::find(slotsP, endP, static_cast<uint32_t>(pid));
    if (foundP != endP) {
      TRACE_MID_INFO("Process id %d removed from slot %d", pid, static_cast<int>(foundP - slotsP));
      std::copy(foundP + 1, endP, foundP);
      endP[-1] = 0;
    }
  }
  if (lastPidInList != nullptr) {
    // A missing list holds no process: whoever asks is the last. Without the lock nobody is.
    *lastPidInList = !guard.failed() && (listP == nullptr || listP->slots[0] == 0);
    if (*lastPidInList) TRACE_MID_INFO("This is the last PID in list");
  }
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}

int shmRemoveAllPidsFromList(int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmRemoveAllPidsFromList");
  TRACE_ENTER("lockAlreadyTaken=%d, scopeIsBroker=%s", lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (pidList_t *listP = guard.failed() ? nullptr : pidListOf(s)) std::fill(listP->slots, listP->slots + listP->count, 0u);
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}

int shmIsOnlyPidInList(int pid, int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmIsOnlyPidInList");
  TRACE_ENTER("pid=%d, lockAlreadyTaken=%d, scopeIsBroker=%s", pid, lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  const pidList_t *listP = guard.failed() ? nullptr : pidListOf(s);
  const int only = listP != nullptr && listP->slots[0] == static_cast<uint32_t>(pid) && listP->slots[1] == 0;
  TRACE_MID_INFO("%s", only ? "This is the only PID in list" : "This is not the only PID in list");
  TRACE_EXIT_TYPE(1, "bool_t", &only);
  return only;
}

int shmFreePidList(int lockAlreadyTaken, int scopeIsBroker) {
  TRACE_FUNCTION("shmFreePidList");
  TRACE_ENTER("lockAlreadyTaken=%d, scopeIsBroker=%s", lockAlreadyTaken, yesNo(scopeIsBroker));
  scopeState s = scopeOf(scopeIsBroker);
  segmentLockGuard guard(scopeIsBroker, lockAlreadyTaken);
  if (!guard.failed() && s.cb != nullptr && s.cb->pidListH != NO_HANDLE) {
    shmFree(addressOf(s, s.cb->pidListH), 1, scopeIsBroker);
    s.cb->pidListH = NO_HANDLE;
  }
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}
