// The segment control block and the execution-group registry: segment sizes and keys, attaching a
// scope with the registration of this process, the take-over of an ended predecessor's timers,
// removal of the registration, and the mending of the global chains after a lock holder died.
// Segments, heap and lock are shmem.cpp's; the chains' own operations are engine/'s.
#include "shared/control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/globalpaths.h"
#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/garbage.h"
#include "shared/heap.h"
#include "shared/shmem.h"

int32_t sharedMemoryAttached_Broker = 0;
int32_t sharedMemoryAttached_Platform = 0;
void *sharedMemoryCBP_Broker = nullptr;
void *sharedMemoryCBP_Platform = nullptr;
const char *const sharedSegmentEnvironmentVariableName = "TIMER_SHARED_MEMORY_KSIZE";
int32_t sharedMemoryExceptionThrown = 0;
int32_t platformIsUnix = 1;

namespace {

constexpr const char *SOURCE_FILE = "utilities";
constexpr uint32_t PLATFORM_KEY = 0x504F5354;  // "POST"
constexpr int64_t LARGEST_SEGMENT_BYTES = INT32_MAX;

const char *yesNo(int flag) { return flag ? "TRUE" : "FALSE"; }

// Link fields of one chain inside the segment, as byte offsets into its records.
struct chainLinks_t {
  const char *name;
  shmHandle_t anchorH;
  size_t next;
  size_t prev;
  size_t recordSize;  // the smallest a member can be
};
constexpr chainLinks_t MSGID_CHAIN{"global MsgId", GLOBAL_INDEX_ANCHOR_H, offsetof(timerInstance_t, nextGlobalMsgIdH),
                                   offsetof(timerInstance_t, prevGlobalMsgIdH), sizeof(globalTimerInstance_t)};
constexpr chainLinks_t CORRELID_CHAIN{"global CorrelId", GLOBAL_INDEX_ANCHOR_H,
                                      offsetof(timerInstance_t, nextGlobalCorrelIdH),
                                      offsetof(timerInstance_t, prevGlobalCorrelIdH), sizeof(globalTimerInstance_t)};
constexpr chainLinks_t BOTH_CHAIN{"global Both", GLOBAL_INDEX_ANCHOR_H, offsetof(globalTimerInstance_t, nextGlobalBothH),
                                  offsetof(globalTimerInstance_t, prevGlobalBothH), sizeof(globalTimerInstance_t)};
constexpr chainLinks_t NAME_CHAIN{"global name", GLOBAL_INDEX_ANCHOR_H, offsetof(timerInstance_t, nextGlobalNameH),
                                  offsetof(timerInstance_t, prevGlobalNameH), sizeof(globalTimerInstance_t)};
constexpr chainLinks_t DEAD_CHAIN{"global dead timer", DEAD_CHAIN_ANCHOR_H, offsetof(timerInstance_t, nextDeadH),
                                  offsetof(timerInstance_t, prevDeadH), sizeof(globalTimerInstance_t)};
constexpr chainLinks_t ENTRY_CHAIN{"execution group", EXECUTION_GROUP_LIST_ANCHOR_H,
                                   offsetof(executionGroupEntry_t, nextEntryH),
                                   offsetof(executionGroupEntry_t, prevEntryH), sizeof(executionGroupEntry_t)};

char *segmentBase(int scopeIsBroker) { return static_cast<char *>(shmGetCBAddress(scopeIsBroker)); }
shmHandle_t &linkAt(char *base, shmHandle_t handle, size_t offset) {
  return *reinterpret_cast<shmHandle_t *>(base + handle + offset);
}
shmHandle_t handleOf(const char *base, const void *recordP) {
  return static_cast<shmHandle_t>(static_cast<const char *>(recordP) - base);
}

// Walks a chain from its anchor, taking each member's successor before visiting it; the visit
// says whether the member is still on the chain. A handle that leads to no sound record (or a
// chain longer than the heap could hold: a loop) ends the walk; the result is then false and
// *lastGoodH is the member whose next link is bad.
template <typename Visit>
bool walkChain(int scopeIsBroker, const chainLinks_t &links, Visit visit, shmHandle_t *lastGoodH = nullptr) {
  char *base = segmentBase(scopeIsBroker);
  const heapControlBlock_t *heapP = scopeIsBroker ? heapP_Broker : heapP_Platform;
  if (base == nullptr || heapP == nullptr) return true;  // not attached: no members
  const uint32_t maxMembers = heapReturnHeapSize(heapP) / HEAP_MIN_BLOCK;
  shmHandle_t previous = links.anchorH;
  shmHandle_t handle = linkAt(base, previous, links.next);
  for (uint32_t members = 0; handle != NULL_HANDLE; ++members) {
    void *recordP = segmentRecordAt(scopeIsBroker, handle, links.recordSize);
    if (recordP == nullptr || members > maxMembers) {
      if (lastGoodH != nullptr) *lastGoodH = previous;
      return false;
    }
    const shmHandle_t next = linkAt(base, handle, links.next);
    if (visit(handle, recordP, previous)) previous = handle;
    handle = next;
  }
  return true;
}

// A damaged chain seen during an ordinary walk: stop there and say so.
void reportBrokenChain(const chainLinks_t &links, int scopeIsBroker) {
  TRACE_MID_ERROR("The %s chain of the %s segment leads to a record that is not sound - walk stopped", links.name,
                  scopeIsBroker ? "Broker" : "Platform");
}

// Unlinks a member of a chain (its predecessor always exists: at worst the anchor).
void unlinkMember(char *base, const chainLinks_t &links, shmHandle_t handle) {
  const shmHandle_t previous = linkAt(base, handle, links.prev);
  const shmHandle_t next = linkAt(base, handle, links.next);
  linkAt(base, previous, links.next) = next;
  if (next != NULL_HANDLE) linkAt(base, next, links.prev) = previous;
}

// "broker_executiongroup", the registry's name for this process's execution group.
std::string fullyQualifiedName() { return std::string(brokerName) + "_" + executionGroupName; }

// The process is still running (or exists and belongs to someone else); 0 names nobody.
bool processIsAlive(int32_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

// The check after each allocation of a new entry: a failure raises message 17 or 18 (the
// caller's guards release the locks as it passes); one raised before ends the process.
void checkEntryAllocation(int rc) {
  TRACE_FUNCTION("checkEntryAllocation");
  if (sharedMemoryExceptionThrown)
    endProcessAfterSharedMemoryFailure(SOURCE_FILE, __LINE__, "createNewExecutionGroupEntry", 18);
  if (rc == TT_SUCCESS) return;
  const char *insert = platformIsUnix ? brokerName : nullptr;
  sharedMemoryExceptionThrown = 1;
  if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE) {
    TRACE_MID_ERROR("Insufficient global storage available - throwing exception");
    cciThrowException(CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "createNewExecutionGroupEntry",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, 17, "No available global storage", insert,
                      static_cast<const char *>(nullptr));
  }
  TRACE_MID_ERROR("Error detected in shared memory");
  cciThrowException(CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "createNewExecutionGroupEntry", PLUGIN_MESSAGE_CATALOGUE_VAL,
                    18, "Fatal error in shared memory function", insert, static_cast<const char *>(nullptr));
}

// Frees one record of the ended process, in the segment its scope names.
void freeDeadRecord(char *base, timerInstance_t *timerP) {
  TRACE_FUNCTION("freeDeadRecord");
  TRACE_MID_INFO("Freeing dead timer at %.8x (handle=%.8x)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(timerP)), static_cast<unsigned>(handleOf(base, timerP)));
  shmFree(timerP, 1, timerP->scope == SCOPE_BROKER);
}

// At a fresh attach this process owns nothing in the segment yet, so records and entries that
// carry its id were left by an ended process whose id the system has given to this one. They
// are marked as nobody's (0), so that this process never takes them for its own and the
// execution group's next process takes them over as usual.
void disownRecordsOfAnEarlierHolderOfThisPid(int scopeIsBroker) {
  TRACE_FUNCTION("disownRecordsOfAnEarlierHolderOfThisPid");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  int disowned = 0;
  auto disownTimer = [&disowned](shmHandle_t, void *recordP, shmHandle_t) {
    auto *globalP = static_cast<globalTimerInstance_t *>(recordP);
    if (globalP->ownerPID == currentPID) {
      globalP->ownerPID = 0;
      ++disowned;
    }
    return true;
  };
  for (const chainLinks_t *links : {&MSGID_CHAIN, &NAME_CHAIN, &DEAD_CHAIN}) walkChain(scopeIsBroker, *links, disownTimer);
  walkChain(scopeIsBroker, ENTRY_CHAIN, [&disowned](shmHandle_t, void *recordP, shmHandle_t) {
    auto *entryP = static_cast<executionGroupEntry_t *>(recordP);
    if (entryP->pid == currentPID) {
      entryP->pid = 0;
      ++disowned;
    }
    return true;
  });
  if (disowned != 0) TRACE_MID_INFO("%d records of an ended process with this process's id disowned", disowned);
  TRACE_EXIT_VOID(1);
}

// Step 3 of the attach: this process becomes its execution group's registered server. False
// when the segment lock cannot be taken.
bool registerExecutionGroup(int scopeIsBroker, bool attachedJustNow) {
  SegmentLockGuard segmentLock(scopeIsBroker);
  if (!segmentLock.locked()) return false;
  if (attachedJustNow) disownRecordsOfAnEarlierHolderOfThisPid(scopeIsBroker);
  executionGroupEntry_t *entryP = findExecutionGroupEntry(scopeIsBroker);
  if (entryP != nullptr && entryP->pid != currentPID) {
    if (processIsAlive(entryP->pid)) {
      // Two processes serve one execution group: the other one's timers are still in use.
      TRACE_MID_INFO("Execution group is also served by running process %d - its timers are left alone", entryP->pid);
    } else {
      removeEGTimersFromGlobalStorage(entryP, scopeIsBroker);
      shmRemovePidFromList(entryP->pid, 1, scopeIsBroker, nullptr);
    }
  } else if (entryP == nullptr) {
    entryP = createNewExecutionGroupEntry(scopeIsBroker);
  }
  entryP->pid = currentPID;
  return true;
}

// A joined segment must carry this system's control block.
bool controlBlockIsOurs(int scopeIsBroker) {
  const auto *cbP = static_cast<const segmentControlBlock_t *>(shmGetCBAddress(scopeIsBroker));
  return cbP != nullptr && cbP->CBLength == static_cast<int32_t>(SEGMENT_CB_LENGTH);
}

void publishControlBlock(void *&cbP, void *value) { __atomic_store_n(&cbP, value, __ATOMIC_RELEASE); }

}  // namespace

const segmentControlBlock_t &segmentControlBlockImage() {
  static const segmentControlBlock_t image = [] {
    segmentControlBlock_t cb{};
    cb.CBLength = SEGMENT_CB_LENGTH;
    for (globalTimerInstance_t *anchorP : {&cb.globalIndexAnchor, &cb.deadChainAnchor}) {
      timerInstance_t &common = anchorP->instance;
      common.timerName = NULL_HANDLE;
      common.scope = SCOPE_EXECUTION_GROUP;
      common.savedDataP = NULL_HANDLE;
      common.nextDeadH = common.prevDeadH = NULL_HANDLE;
      common.nextGlobalMsgIdH = common.prevGlobalMsgIdH = NULL_HANDLE;
      common.nextGlobalCorrelIdH = common.prevGlobalCorrelIdH = NULL_HANDLE;
      common.nextGlobalNameH = common.prevGlobalNameH = NULL_HANDLE;
      anchorP->nextGlobalBothH = anchorP->prevGlobalBothH = NULL_HANDLE;
      anchorP->executionGroupNameH = anchorP->messageFlowNameH = anchorP->timerQueueH = NULL_HANDLE;
    }
    cb.executionGroupListAnchor = {0, -1, NULL_HANDLE, NULL_HANDLE};
    return cb;
  }();
  return image;
}

unsigned int getSharedSegmentSize(const char *environmentVariableName, int defaultSizeK) {
  TRACE_FUNCTION("getSharedSegmentSize");
  TRACE_ENTER("environmentVariableName=%s, defaultSizeK=%d", environmentVariableName, defaultSizeK);
  const unsigned int defaultBytes = static_cast<unsigned int>(defaultSizeK) * 1024u;
  const char *value = std::getenv(environmentVariableName);
  if (value == nullptr) {
    TRACE_MID_INFO("Environment variable %s not specified - default value of %dK will be used",
                   environmentVariableName, defaultSizeK);
    TRACE_EXIT_INT(1, static_cast<int>(defaultBytes));
    return defaultBytes;
  }
  // Leading digits, as the C library converts them; text without digits gives 0.
  errno = 0;
  const long long requestedK = std::strtoll(value, nullptr, 10);
  const bool tooLarge = errno == ERANGE || requestedK > LARGEST_SEGMENT_BYTES / 1024;
  TRACE_MID_INFO("Requested size is %lldK", requestedK);
  if (tooLarge) {
    TRACE_MID_ERROR("Requested size %sK does not fit in a 32-bit byte count - default value of %dK will be used", value,
                    defaultSizeK);
    std::fprintf(stderr, "%s=%s does not fit in a 32-bit byte count (at most %lldK) - using the default of %dK\n",
                 environmentVariableName, value, static_cast<long long>(LARGEST_SEGMENT_BYTES / 1024), defaultSizeK);
    TRACE_EXIT_INT(2, static_cast<int>(defaultBytes));
    return defaultBytes;
  }
  if (requestedK < defaultSizeK) {
    TRACE_MID_INFO("Requested size %lldK is less than minimum size %dK - resetting to minimum size", requestedK,
                   defaultSizeK);
    TRACE_EXIT_INT(3, static_cast<int>(defaultBytes));
    return defaultBytes;
  }
  const auto bytes = static_cast<unsigned int>(requestedK * 1024);
  TRACE_EXIT_INT(4, static_cast<int>(bytes));
  return bytes;
}

uint32_t sharedSegmentKey(const char *brokerNameP, int scopeIsBroker) {
  TRACE_FUNCTION("sharedSegmentKey");
  TRACE_ENTER("brokerName=%s, scopeIsBroker=%s", brokerNameP, yesNo(scopeIsBroker));
  uint32_t key = PLATFORM_KEY;
  if (scopeIsBroker) {
    for (const char *p = brokerNameP; *p != '\0'; ++p) {
      // Each byte as a signed 8-bit value widened to 32 bits.
      const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
      TRACE_MID_INFO("*numericKeyP value is %.8x", key);
      key ^= c << 8;
      TRACE_MID_INFO("*numericKeyP value is %.8x", key);
      key += c;
      TRACE_MID_INFO("*numericKeyP value is %.8x", key);
      key <<= 1;
      TRACE_MID_INFO("*numericKeyP value is %.8x", key);
    }
  }
  TRACE_EXIT_INT(1, static_cast<int>(key));
  return key;
}

int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope) {
  TRACE_FUNCTION("attachSharedMemoryIfRequired");
  TRACE_ENTER("contextP=%p, scope=%d", static_cast<void *>(contextP), scope);
  const int scopeIsBroker = scope == SCOPE_BROKER;
  int32_t &attached = scopeIsBroker ? sharedMemoryAttached_Broker : sharedMemoryAttached_Platform;
  void *&cbP = scopeIsBroker ? sharedMemoryCBP_Broker : sharedMemoryCBP_Platform;
  MutexGuard initTermLock(shmemInitTermMutex);
  const bool attachedJustNow = !attached;
  if (!attached) {
    shmHolderDiedHook = repairGlobalChains;
    const unsigned int size = getSharedSegmentSize(sharedSegmentEnvironmentVariableName, SHARED_SEGMENT_DEFAULT_K);
    const uint32_t key = sharedSegmentKey(brokerName, scopeIsBroker);
    char segmentName[5] = {};
    std::memcpy(segmentName, &key, sizeof key);
    const std::string ownerKey = scopeIsBroker ? std::string("Timer_") + brokerName : std::string("Timer_Platform");
    TRACE_MID_INFO("Owner key is: %s", ownerKey.c_str());
    TRACE_MID_INFO("About to attempt to request/attach shared memory segment '%s' of %d bytes", ownerKey.c_str(),
                   static_cast<int>(size));
    if (shmAttach(segmentName, size, &segmentControlBlockImage(), SEGMENT_CB_LENGTH, currentPID, ownerKey.c_str(),
                  scopeIsBroker) != TT_SUCCESS) {
      TRACE_MID_ERROR("Failed to attach shared memory");
      TRACE_EXIT_INT(1, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    if (!controlBlockIsOurs(scopeIsBroker)) {
      // Another program's segment under the same key: leave it as it is.
      TRACE_MID_ERROR("Shared memory segment with key %.8x does not hold a timer control block", key);
      std::fprintf(stderr, "Shared memory segment with key %.8x does not hold a timer control block\n", key);
      shmDetach(currentPID, scopeIsBroker);
      TRACE_EXIT_INT(2, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
      return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
    }
    attached = 1;
  }
  if (!registerExecutionGroup(scopeIsBroker, attachedJustNow)) {
    TRACE_MID_ERROR("Failed to take the global lock to register the execution group");
    TRACE_EXIT_INT(3, TT_FAILED_TO_ATTACH_GLOBAL_STORAGE);
    return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE;
  }
  // Published once registered, so that the collector never meets a predecessor's records as
  // this process's own.
  publishControlBlock(cbP, shmGetCBAddress(scopeIsBroker));
  if (!shmemThreadCreated && createSharedMemoryGarbageCollectionThread(contextP) != TT_SUCCESS) {
    TRACE_EXIT_INT(4, TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR);
    return TT_FAILED_TO_CREATE_GLOBAL_STORAGE_GARBAGE_COLLECTOR;
  }
  TRACE_EXIT_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}

executionGroupEntry_t *findExecutionGroupEntry(int scopeIsBroker) {
  TRACE_FUNCTION("findExecutionGroupEntry");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  const std::string name = fullyQualifiedName();
  TRACE_MID_INFO("Looking for execution group entry with fully qualified name '%s'", name.c_str());
  executionGroupEntry_t *foundP = nullptr;
  const bool sound = walkChain(scopeIsBroker, ENTRY_CHAIN, [&](shmHandle_t handle, void *recordP, shmHandle_t) {
    if (foundP != nullptr) return true;
    auto *entryP = static_cast<executionGroupEntry_t *>(recordP);
    TRACE_MID_INFO("Processing entry at %.8x (handle=%.8x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(entryP)),
                   static_cast<unsigned>(handle));
    // The name must lie in a sound block and end inside it.
    const auto *nameP = static_cast<const char *>(segmentRecordAt(scopeIsBroker, entryP->nameH, name.size() + 1));
    if (nameP != nullptr && std::memcmp(nameP, name.c_str(), name.size() + 1) == 0) foundP = entryP;
    return true;
  });
  if (!sound) reportBrokenChain(ENTRY_CHAIN, scopeIsBroker);
  if (foundP != nullptr) TRACE_MID_INFO("Found a match containing pid %d", foundP->pid);
  TRACE_EXIT_TYPE(1, "executionGroupEntry_t *", &foundP);
  return foundP;
}

executionGroupEntry_t *createNewExecutionGroupEntry(int scopeIsBroker) {
  TRACE_FUNCTION("createNewExecutionGroupEntry");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  const std::string name = fullyQualifiedName();
  TRACE_MID_INFO("Fully qualified name is '%s'", name.c_str());
  char *base = segmentBase(scopeIsBroker);
  int rc = TT_SUCCESS;
  auto *entryP = static_cast<executionGroupEntry_t *>(shmMalloc(sizeof(executionGroupEntry_t), 1, scopeIsBroker, &rc));
  checkEntryAllocation(rc);
  *entryP = {NULL_HANDLE, 0, NULL_HANDLE, NULL_HANDLE};
  auto *nameP = static_cast<char *>(shmMalloc(static_cast<unsigned>(name.size() + 1), 1, scopeIsBroker, &rc));
  if (rc != TT_SUCCESS) shmFree(entryP, 1, scopeIsBroker);  // not linked yet: nothing refers to it
  checkEntryAllocation(rc);
  std::memcpy(nameP, name.c_str(), name.size() + 1);
  entryP->nameH = handleOf(base, nameP);
  TRACE_MID_INFO("Name handle %.8x stored in execution group entry", static_cast<unsigned>(entryP->nameH));
  auto &anchor = reinterpret_cast<segmentControlBlock_t *>(base)->executionGroupListAnchor;
  const shmHandle_t entryH = handleOf(base, entryP);
  entryP->nextEntryH = anchor.nextEntryH;
  entryP->prevEntryH = EXECUTION_GROUP_LIST_ANCHOR_H;
  if (anchor.nextEntryH != NULL_HANDLE) linkAt(base, anchor.nextEntryH, ENTRY_CHAIN.prev) = entryH;
  anchor.nextEntryH = entryH;
  TRACE_MID_INFO("New execution group entry added to global list");
  TRACE_EXIT_TYPE(1, "executionGroupEntry_t *", &entryP);
  return entryP;
}

void removeEGTimersFromGlobalStorage(executionGroupEntry_t *currentEGP, int scopeIsBroker) {
  TRACE_FUNCTION("removeEGTimersFromGlobalStorage");
  TRACE_ENTER("currentEGP=%p, scopeIsBroker=%s", static_cast<void *>(currentEGP), yesNo(scopeIsBroker));
  char *base = segmentBase(scopeIsBroker);
  const int32_t deadPid = currentEGP->pid;
  auto isDead = [&](shmHandle_t handle, void *recordP) {
    TRACE_MID_INFO("Checking for dead global entry at %.8x (handle=%.8x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(recordP)),
                   static_cast<unsigned>(handle));
    const auto *globalP = static_cast<globalTimerInstance_t *>(recordP);
    // A record of this segment names its scope; one that does not is not touched.
    return globalP->ownerPID == deadPid && (globalP->instance.scope == SCOPE_BROKER) == (scopeIsBroker != 0);
  };
  // The ended process's local chains are gone with it: only the segment's links are undone.
  auto freeFromIndexes = [&](shmHandle_t handle, void *recordP, shmHandle_t) {
    if (!isDead(handle, recordP)) return true;
    auto *timerP = static_cast<timerInstance_t *>(recordP);
    unlinkFromGlobalIndexes(timerP);
    freeDeadRecord(base, timerP);
    return false;
  };
  constexpr struct {
    const chainLinks_t *links;
    const char *trace;
  } indexes[] = {{&MSGID_CHAIN, "Checking global MsgId chain"},
                 {&CORRELID_CHAIN, "Checking global CorrelId chain"},
                 {&BOTH_CHAIN, "Checking global Both chain"}};
  for (const auto &index : indexes) {
    TRACE_MID_INFO("%s", index.trace);
    if (!walkChain(scopeIsBroker, *index.links, freeFromIndexes)) reportBrokenChain(*index.links, scopeIsBroker);
  }
  TRACE_MID_INFO("Checking global dead timer chain");
  const bool sound = walkChain(scopeIsBroker, DEAD_CHAIN, [&](shmHandle_t handle, void *recordP, shmHandle_t) {
    if (!isDead(handle, recordP)) return true;
    unlinkMember(base, DEAD_CHAIN, handle);
    freeDeadRecord(base, static_cast<timerInstance_t *>(recordP));
    return false;
  });
  if (!sound) reportBrokenChain(DEAD_CHAIN, scopeIsBroker);
  TRACE_EXIT_VOID(1);
}

void removeExecutionGroupFromGlobalStorage(int scopeIsBroker) {
  TRACE_FUNCTION("removeExecutionGroupFromGlobalStorage");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  executionGroupEntry_t *entryP = findExecutionGroupEntry(scopeIsBroker);
  if (entryP == nullptr) {
    TRACE_MID_INFO("No execution group found");
    TRACE_EXIT_VOID(1);
    return;
  }
  if (entryP->pid != currentPID) {
    // A newer process of the group registered itself meanwhile: the entry is its own now.
    TRACE_MID_INFO("Execution group entry belongs to process %d - left in place", entryP->pid);
    TRACE_EXIT_VOID(2);
    return;
  }
  char *base = segmentBase(scopeIsBroker);
  unlinkMember(base, ENTRY_CHAIN, handleOf(base, entryP));
  TRACE_MID_INFO("Execution group entry removed from global chains");
  if (entryP->nameH != NULL_HANDLE) {
    shmFree(base + entryP->nameH, 1, scopeIsBroker);
    TRACE_MID_INFO("Execution group name buffer freed");
  }
  shmFree(entryP, 1, scopeIsBroker);
  TRACE_MID_INFO("Execution group entry control block freed");
  TRACE_EXIT_VOID(3);
}

int repairGlobalChains(int scopeIsBroker) {
  TRACE_FUNCTION("repairGlobalChains");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  char *base = segmentBase(scopeIsBroker);
  int cut = 0;
  if (base == nullptr || !controlBlockIsOurs(scopeIsBroker)) {
    TRACE_EXIT_INT(1, 0);
    return 0;
  }
  // The dead chain first: what is on it counts as cancelled, and so leaves the indexes below.
  for (const chainLinks_t *links : {&DEAD_CHAIN, &MSGID_CHAIN, &CORRELID_CHAIN, &BOTH_CHAIN, &NAME_CHAIN, &ENTRY_CHAIN}) {
    const bool isDeadChain = links == &DEAD_CHAIN, isIndex = links != &DEAD_CHAIN && links != &ENTRY_CHAIN;
    shmHandle_t lastGoodH = NULL_HANDLE;
    const bool sound = walkChain(
        scopeIsBroker, *links,
        [&](shmHandle_t handle, void *recordP, shmHandle_t previous) {
          auto *timerP = static_cast<timerInstance_t *>(recordP);
          // A change cut short may have left a back link behind; the forward links decide.
          linkAt(base, handle, links->prev) = previous;
          if (isDeadChain) {
            timerP->expired = 1;
            timerP->onDeadChain = 1;
          } else if (isIndex && timerP->onDeadChain) {
            unlinkMember(base, *links, handle);
            linkAt(base, handle, links->next) = linkAt(base, handle, links->prev) = NULL_HANDLE;
            return false;
          }
          return true;
        },
        &lastGoodH);
    if (!sound) {
      linkAt(base, lastGoodH, links->next) = NULL_HANDLE;
      ++cut;
      TRACE_MID_ERROR("The %s chain was cut after handle %.8x: its next record is not sound", links->name,
                      static_cast<unsigned>(lastGoodH));
      std::fprintf(stderr, "Shared segment damaged by a process that ended holding the global lock: the %s chain was "
                           "cut after handle %.8x\n",
                   links->name, static_cast<unsigned>(lastGoodH));
    }
  }
  TRACE_EXIT_INT(2, cut);
  return cut;
}

int segmentRecordCheck(int scopeIsBroker, shmHandle_t handle, size_t minimumSize) {
  const char *base = segmentBase(scopeIsBroker);
  const heapControlBlock_t *heapP = scopeIsBroker ? heapP_Broker : heapP_Platform;
  if (base == nullptr || heapP == nullptr || handle <= 0) return TT_INVALID_EYECATCHER_ON_START;
  const void *recordP = base + handle;
  switch (heapCheckUsedBlock(heapP, recordP)) {
    case HEAP_SUCCESS:
      break;
    case HEAP_BAD_END:
      return TT_INVALID_EYECATCHER_ON_END;
    default:
      return TT_INVALID_EYECATCHER_ON_START;
  }
  return heapReturnBlockSize(recordP) - HEAP_BLOCK_OVERHEAD < minimumSize ? TT_INVALID_EYECATCHER_ON_END : TT_SUCCESS;
}

void *segmentRecordAt(int scopeIsBroker, shmHandle_t handle, size_t minimumSize) {
  if (segmentRecordCheck(scopeIsBroker, handle, minimumSize) != TT_SUCCESS) return nullptr;
  return segmentBase(scopeIsBroker) + handle;
}

void endProcessAfterSharedMemoryFailure(const char *file, int line, const char *function, int messageNumber) {
  TRACE_FUNCTION("endProcessAfterSharedMemoryFailure");
  constexpr const char *text = "Shared memory exception already thrown - this thread will now exit";
  TRACE_MID_ERROR("%s", text);
  cciLog(nullptr, CCI_LOG_ERROR, file, line, function, PLUGIN_MESSAGE_CATALOGUE_VAL, messageNumber, text, brokerName,
         static_cast<const char *>(nullptr));
  // Any thread may end the process here: the trace is closed and the streams flushed by hand,
  // without running the other threads' objects down under them.
  CloseTrace();
  std::fflush(nullptr);
  _exit(EXIT_FAILURE);
}

SegmentLockGuard::SegmentLockGuard(int scopeIsBroker)
    : scopeIsBroker_(scopeIsBroker), locked_(shmLock(scopeIsBroker) == TT_SUCCESS) {}

void SegmentLockGuard::unlock() {
  if (locked_) shmUnlock(scopeIsBroker_);
  locked_ = false;
}
