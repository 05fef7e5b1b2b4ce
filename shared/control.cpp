// A process's view of its shared segments: sizes and keys, the image of a new segment's control
// block, the execution-group registry's entries, checked lookups by handle and the end of the
// process after a second shared-storage failure. Segments, heap and lock are shmem.cpp's; the
// timers in a segment, attaching a scope and the mending after ended processes are store/'s.
#include "shared/control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "shared/chain.h"
#include "shared/heap.h"
#include "shared/shmem.h"

// Keeps the process-wide state of the shared segments and maintains this process's entry in a
// segment's execution-group list. References inside a segment are handles, byte offsets from its
// base, and segmentRecordAt turns one into an address only after the heap has confirmed a used
// block of sufficient size. Damage found on the list is logged and the walk stops there, while a
// failed allocation for a new entry throws. The registry functions take no lock themselves;
// SegmentLockGuard and ScopeSegmentLocks let a caller hold the locks around them.
int32_t sharedMemoryAttached_Broker = 0;
int32_t sharedMemoryAttached_Platform = 0;
void *sharedMemoryCBP_Broker = nullptr;
void *sharedMemoryCBP_Platform = nullptr;
const char *const sharedSegmentEnvironmentVariableName = "TIMER_SHARED_MEMORY_KSIZE";
// Set by checkEntryAllocation for failures other than a full segment.
int32_t sharedMemoryExceptionThrown = 0;
int32_t platformIsUnix = 1;

namespace {

constexpr const char *SOURCE_FILE = "utilities";
constexpr uint32_t PLATFORM_KEY = 0x504F5354;  // "POST"
// Sizes are kept within the signed range, although they are returned as unsigned, so the casts to
// int in the traces keep their value.
constexpr int64_t LARGEST_SEGMENT_BYTES = INT32_MAX;

const char *yesNo(int flag) { return flag ? "TRUE" : "FALSE"; }

// The check after each allocation of a new entry: a failure raises message 17 or 18 (the
// caller's guards release the locks as it passes); the attach fails and the process goes on.
void checkEntryAllocation(int rc) {
  TRACE_FUNCTION("checkEntryAllocation");
  if (rc == TT_SUCCESS) return;
  const char *insert = platformIsUnix ? brokerName : nullptr;
  // A full segment is not a damaged one: this attach fails, and the process goes on.
  if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE) {
    TRACE_MID_ERROR("Insufficient global storage available - throwing exception");
    // The throw leaves the function, so a full segment does not go on to set the damage flag
    // below.
    cciThrowException(CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "createNewExecutionGroupEntry",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, 17, "No available global storage", insert,
                      static_cast<const char *>(nullptr));
  }
  TRACE_MID_ERROR("Error detected in shared memory");
  // Must be set before the throw, since nothing after it runs.
  sharedMemoryExceptionThrown = 1;
  cciThrowException(CCI_LOG_ERROR, SOURCE_FILE, __LINE__, "createNewExecutionGroupEntry", PLUGIN_MESSAGE_CATALOGUE_VAL,
                    18, "Fatal error in shared memory function", insert, static_cast<const char *>(nullptr));
}
}  // namespace

// The name under which an entry is stored and looked up: broker "B1" with group "default" gives
// "B1_default". Creating and finding must build it alike, or a process would not find its own
// entry.
std::string fullyQualifiedName() { return std::string(brokerName) + "_" + executionGroupName; }


// Gives false when the segment is not attached. Only the length field is compared; the layout
// version is not looked at here.
bool controlBlockIsOurs(int scopeIsBroker) {
  const auto *cbP = static_cast<const segmentControlBlock_t *>(shmGetCBAddress(scopeIsBroker));
  return cbP != nullptr && cbP->CBLength == static_cast<int32_t>(SEGMENT_CB_LENGTH);
}

void reportBrokenChain(const segmentChain_t &chain, int scopeIsBroker) {
  char text[300];
  std::snprintf(text, sizeof text, "The %s chain of the %s shared memory segment leads to a record that is not sound",
                chain.name, scopeIsBroker ? "Broker" : "Platform");
  // walkChain returns false without logging, so the report is made here under its name.
  logSegmentDamage("utilities", __LINE__, "walkChain", text);
}

void logSegmentDamage(const char *file, int line, const char *function, const char *text) {
  TRACE_FUNCTION("logSegmentDamage");
  TRACE_MID_ERROR("%s", text);
  // The text is passed twice, as the trace text and as an insert after the broker name; the null
  // pointer ends the list of inserts.
  cciLog(nullptr, CCI_LOG_ERROR, file, line, function, PLUGIN_MESSAGE_CATALOGUE_VAL, SEGMENT_DAMAGED_MESSAGE, text,
         brokerName, text, static_cast<const char *>(nullptr));
}

// The image is built once, on the first call, and each call returns the same constant object; the
// language makes that first build safe between threads.
const segmentControlBlock_t &segmentControlBlockImage() {
  static const segmentControlBlock_t image = [] {
    // Starts with all fields zero, but zero is not the null handle. A link missed below would look
    // like a handle to the start of the segment, so a handle field added to the layout needs its
    // own line here.
    segmentControlBlock_t cb{};
    cb.CBLength = SEGMENT_CB_LENGTH;
    cb.indexes.layoutVersion = SEGMENT_LAYOUT_VERSION;
    for (segmentIndexTable_t &table : cb.indexes.table) table = {NULL_HANDLE, 0, 0, 0};
    globalTimerInstance_t &anchor = cb.deadChainAnchor;
    timerInstance_t &common = anchor.instance;
    common.timerName = NULL_HANDLE;
    common.scope = SCOPE_EXECUTION_GROUP;
    common.savedDataP = NULL_HANDLE;
    common.nextDeadH = common.prevDeadH = NULL_HANDLE;
    common.nextGlobalMsgIdH = common.prevGlobalMsgIdH = NULL_HANDLE;
    common.nextGlobalCorrelIdH = common.prevGlobalCorrelIdH = NULL_HANDLE;
    common.nextGlobalNameH = common.prevGlobalNameH = NULL_HANDLE;
    anchor.nextGlobalBothH = anchor.prevGlobalBothH = NULL_HANDLE;
    anchor.executionGroupNameH = anchor.messageFlowNameH = anchor.timerQueueH = NULL_HANDLE;
    // With both links null the list is empty, and createNewExecutionGroupEntry puts the first
    // entry behind this anchor.
    cb.executionGroupListAnchor = {0, -1, NULL_HANDLE, NULL_HANDLE};
    return cb;
  }();
  return image;
}

// Returns bytes. The default is also the minimum: it is used when the variable is unset, too small
// or too large, and the exit number in the trace tells which case applied.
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
  // "64abc" gives 64 and "abc" gives 0; a result below the default falls into the minimum test
  // further down.
  const long long requestedK = std::strtoll(value, nullptr, 10);
  // ERANGE covers numbers that long long cannot hold, in either direction. The limit is 2147483647
  // / 1024 = 2097151K: that is 2147482624 bytes, while 2097152K would be 2147483648, one byte too
  // many.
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
  // The product cannot overflow, because larger requests have already returned.
  const auto bytes = static_cast<unsigned int>(requestedK * 1024);
  TRACE_EXIT_INT(4, static_cast<int>(bytes));
  return bytes;
}

// Processes meet in one segment by computing the same key from the same broker name, so a change
// to this arithmetic would separate them. The platform key is a constant, and brokerNameP is not
// used for it beyond the trace.
uint32_t sharedSegmentKey(const char *brokerNameP, int scopeIsBroker) {
  TRACE_FUNCTION("sharedSegmentKey");
  TRACE_ENTER("brokerName=%s, scopeIsBroker=%s", brokerNameP, yesNo(scopeIsBroker));
  uint32_t key = PLATFORM_KEY;
  if (scopeIsBroker) {
    for (const char *p = brokerNameP; *p != '\0'; ++p) {
      // Each byte as a signed 8-bit value widened to 32 bits.
      const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
      TRACE_MID_INFO("*numericKeyP value is %.8x", key);
      // One round for the name "A" (0x41): 504F5354 xor 4100 gives 504F1254, adding 41 gives
      // 504F1295, and the shift gives A09E252A. The arithmetic is unsigned, so overflow just drops
      // the high bits. A byte above 0x7F arrives sign-extended and changes the upper half of the
      // key as well.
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

// Returns null when no entry carries this process's qualified name. The pid is not compared, so
// the entry found may belong to another process of the same group.
executionGroupEntry_t *findExecutionGroupEntry(int scopeIsBroker) {
  TRACE_FUNCTION("findExecutionGroupEntry");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  const std::string name = fullyQualifiedName();
  TRACE_MID_INFO("Looking for execution group entry with fully qualified name '%s'", name.c_str());
  executionGroupEntry_t *foundP = nullptr;
  const bool sound = walkChain(scopeIsBroker, ENTRY_CHAIN, [&](shmHandle_t handle, void *recordP, shmHandle_t) {
    // walkChain offers no early end, so after a match the remaining members are passed over; the
    // first match stays the result.
    if (foundP != nullptr) return true;
    auto *entryP = static_cast<executionGroupEntry_t *>(recordP);
    TRACE_MID_INFO("Processing entry at %.8x (handle=%.8x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(entryP)),
                   static_cast<unsigned>(handle));
    // The name must lie in a sound block and end inside it.
    const auto *nameP = static_cast<const char *>(segmentRecordAt(scopeIsBroker, entryP->nameH, name.size() + 1));
    // The terminator is compared too, so "B1_EG1" does not match a stored "B1_EG10". An entry
    // whose name block is not sound is skipped and the search goes on.
    if (nameP != nullptr && std::memcmp(nameP, name.c_str(), name.size() + 1) == 0) foundP = entryP;
    // Tells walkChain that the member is still linked, so that it becomes the predecessor of the
    // next one.
    return true;
  });
  // An entry found before the damaged place is still returned.
  if (!sound) reportBrokenChain(ENTRY_CHAIN, scopeIsBroker);
  if (foundP != nullptr) TRACE_MID_INFO("Found a match containing pid %d", foundP->pid);
  TRACE_EXIT_TYPE(1, "executionGroupEntry_t *", &foundP);
  return foundP;
}

// The segment must be attached, as its base is used without a test. No search for an entry of the
// same name is made here. The pid is left at 0, and removeExecutionGroupFromGlobalStorage leaves
// the entry in place until it holds that process's own pid.
executionGroupEntry_t *createNewExecutionGroupEntry(int scopeIsBroker) {
  TRACE_FUNCTION("createNewExecutionGroupEntry");
  TRACE_ENTER("scopeIsBroker=%s", yesNo(scopeIsBroker));
  const std::string name = fullyQualifiedName();
  TRACE_MID_INFO("Fully qualified name is '%s'", name.c_str());
  char *base = segmentBase(scopeIsBroker);
  auto &anchor = reinterpret_cast<segmentControlBlock_t *>(base)->executionGroupListAnchor;
  // The first entry's back link is written below: it must be a sound entry.
  if (anchor.nextEntryH != NULL_HANDLE && segmentRecordAt(scopeIsBroker, anchor.nextEntryH, ENTRY_CHAIN.recordSize) == nullptr) {
    reportBrokenChain(ENTRY_CHAIN, scopeIsBroker);
    // The trace takes the address of a pointer, so the null result needs a variable.
    executionGroupEntry_t *noEntryP = nullptr;
    TRACE_EXIT_TYPE(1, "executionGroupEntry_t *", &noEntryP);
    return nullptr;
  }
  int rc = TT_SUCCESS;
  auto *entryP = static_cast<executionGroupEntry_t *>(shmMalloc(sizeof(executionGroupEntry_t), 1, scopeIsBroker, &rc));
  // Throws on failure, so the entry is not written through a pointer from a failed allocation.
  checkEntryAllocation(rc);
  *entryP = {NULL_HANDLE, 0, NULL_HANDLE, NULL_HANDLE};
  auto *nameP = static_cast<char *>(shmMalloc(static_cast<unsigned>(name.size() + 1), 1, scopeIsBroker, &rc));
  // Must come before the check, which throws: nothing else knows the block, and memory in the
  // segment is not given back by unwinding.
  if (rc != TT_SUCCESS) shmFree(entryP, 1, scopeIsBroker);  // not linked yet: nothing refers to it
  checkEntryAllocation(rc);
  std::memcpy(nameP, name.c_str(), name.size() + 1);
  // Stored as an offset because another process may have the segment mapped at a different
  // address.
  entryP->nameH = handleIn(base, nameP);
  TRACE_MID_INFO("Name handle %.8x stored in execution group entry", static_cast<unsigned>(entryP->nameH));
  const shmHandle_t entryH = handleIn(base, entryP);
  // Linking at the head: with anchor to A before, the new entry gets next A and prev anchor, then
  // A's prev and last the anchor's next are set to it. Name and own links are complete before the
  // anchor leads to the entry.
  entryP->nextEntryH = anchor.nextEntryH;
  // The first entry points back to the anchor, not to null, because chainUnlink takes a null prev
  // to mean that the record is on no chain.
  entryP->prevEntryH = EXECUTION_GROUP_LIST_ANCHOR_H;
  if (anchor.nextEntryH != NULL_HANDLE) chainLink(base, anchor.nextEntryH, ENTRY_CHAIN.prev) = entryH;
  anchor.nextEntryH = entryH;
  TRACE_MID_INFO("New execution group entry added to global list");
  TRACE_EXIT_TYPE(2, "executionGroupEntry_t *", &entryP);
  return entryP;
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
  // Without this test an ending process would remove the registration of its successor, which has
  // the same name.
  if (entryP->pid != currentPID) {
    // A newer process of the group registered itself meanwhile: the entry is its own now.
    TRACE_MID_INFO("Execution group entry belongs to process %d - left in place", entryP->pid);
    TRACE_EXIT_VOID(2);
    return;
  }
  char *base = segmentBase(scopeIsBroker);
  // Unlinked before anything is freed, so that the list at no time leads to a released block.
  chainUnlink(base, ENTRY_CHAIN, handleIn(base, entryP));
  TRACE_MID_INFO("Execution group entry removed from global chains");
  // The name goes first because its handle is read from the entry, which must still be allocated.
  if (entryP->nameH != NULL_HANDLE) {
    shmFree(base + entryP->nameH, 1, scopeIsBroker);
    TRACE_MID_INFO("Execution group name buffer freed");
  }
  shmFree(entryP, 1, scopeIsBroker);
  TRACE_MID_INFO("Execution group entry control block freed");
  TRACE_EXIT_VOID(3);
}

// Tells apart how a record is unsound, where segmentRecordAt gives only null. minimumSize is the
// number of bytes the caller means to use.
int segmentRecordCheck(int scopeIsBroker, shmHandle_t handle, size_t minimumSize) {
  const char *base = segmentBase(scopeIsBroker);
  const heapControlBlock_t *heapP = scopeIsBroker ? heapP_Broker : heapP_Platform;
  // Covers the null handle and also 0, the base of the segment, where the control block lies and
  // no heap record can start.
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
  // The size is read only after the block has passed the check above. The overhead is part of the
  // block but not usable, so it is taken off first; a block too small for the record counts as
  // damage at its end.
  return heapReturnBlockSize(recordP) - HEAP_BLOCK_OVERHEAD < minimumSize ? TT_INVALID_EYECATCHER_ON_END : TT_SUCCESS;
}

// The address is valid in this process only and must not be stored in the segment; handles serve
// for that.
void *segmentRecordAt(int scopeIsBroker, shmHandle_t handle, size_t minimumSize) {
  if (segmentRecordCheck(scopeIsBroker, handle, minimumSize) != TT_SUCCESS) return nullptr;
  return segmentBase(scopeIsBroker) + handle;
}

void logSegmentLockFailure(const char *file, int line, const char *function, int scopeIsBroker) {
  char text[300];
  std::snprintf(text, sizeof text,
                "The %s shared memory segment's lock was not had within %d milliseconds (held by thread %d) - "
                "the operation has failed",
                scopeIsBroker ? "Broker" : "Platform", shmLockWaitMilliseconds, shmLockHolder(scopeIsBroker));
  TRACE_FUNCTION("logSegmentLockFailure");
  TRACE_MID_ERROR("%s", text);
  cciLog(nullptr, CCI_LOG_ERROR, file, line, function, PLUGIN_MESSAGE_CATALOGUE_VAL, SEGMENT_LOCK_FAILED_MESSAGE, text,
         brokerName, text, static_cast<const char *>(nullptr));
}

// A lock that could not be had does not throw; the caller must ask locked() before touching the
// segment.
SegmentLockGuard::SegmentLockGuard(int scopeIsBroker)
    : scopeIsBroker_(scopeIsBroker), locked_(shmLock(scopeIsBroker) == TT_SUCCESS) {}

// Clearing locked_ makes a second call do nothing, and a guard that never got the lock releases
// none.
void SegmentLockGuard::unlock() {
  if (locked_) shmUnlock(scopeIsBroker_);
  locked_ = false;
}


// Execution-group scope needs no segment lock, broker scope takes the broker segment's and
// platform scope takes both.
ScopeSegmentLocks::ScopeSegmentLocks(int scope, const char *file, int line, const char *function) {
  if (scope == SCOPE_EXECUTION_GROUP) return;
  // Broker comes first, then platform. Keeping one fixed order prevents two processes from each
  // holding one lock while waiting for the other.
  for (int scopeIsBroker : {1, 0}) {
    const bool reached = scopeIsBroker || scope == SCOPE_PLATFORM;
    // A segment that is not attached is passed over and does not count as a failure.
    if (!reached || shmGetCBAddress(scopeIsBroker) == nullptr) continue;
    std::optional<SegmentLockGuard> &guard = scopeIsBroker ? broker_ : platform_;
    guard.emplace(scopeIsBroker);
    if (!guard->locked()) {
      // All or nothing: if the platform lock fails, the broker lock taken in the first round is
      // released too. This happens before logging, so others need not wait for the log call.
      unlock();
      logSegmentLockFailure(file, line, function, scopeIsBroker);
      locked_ = false;
      return;
    }
  }
}

// Releases in the reverse of the locking order. Resetting an empty guard does nothing, so the call
// also suits a partly locked state or a repeat.
void ScopeSegmentLocks::unlock() {
  platform_.reset();
  broker_.reset();
}
