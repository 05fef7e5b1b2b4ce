// Timer instances of this process: the reference table behind the 32-bit links, the instance
// chains, the alarm chain (a FIFO per due second) and the local indexes (a FIFO per key), with
// arming, unchaining, freeing and cancelling. Segment chains are globalpaths.cpp's.
#include "engine/instances.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/globalpaths.h"
#include "plugin/timer.h"
#include "runtime/retcodes.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace {

// ---- Reference table ----
// Chunks are never moved or freed, so a reference resolves without a lock while other threads
// acquire and release references under the table's mutex.
constexpr int REF_CHUNK_BITS = 16;
constexpr int64_t REF_CHUNK_SIZE = int64_t(1) << REF_CHUNK_BITS;
constexpr int64_t REF_MAX_CHUNKS = (int64_t(1) << 31) / REF_CHUNK_SIZE;

struct referenceTable_t {
  std::mutex lock;
  std::atomic<std::atomic<void *> *> chunks[REF_MAX_CHUNKS] = {};
  std::vector<localRef_t> freeRefs;
  int64_t nextUnused = 1;
};

// Lives as long as the process: threads may still resolve references while it exits.
referenceTable_t &referenceTable() {
  static referenceTable_t *table = new referenceTable_t;
  return *table;
}

// ---- Per-record state that the record layout has no room for ----
struct instanceState_t {
  localRef_t selfRef = 0;
  bool onInstanceChain = false;
  bool onAlarmChain = false;
  bool indexed = false;
};

// A local record is allocated with its state behind it.
struct localTimerBlock_t {
  timerInstance_t record;
  instanceState_t state;
};
static_assert(offsetof(localTimerBlock_t, record) == 0);

// ---- FIFO lists threaded through a record's own link fields ----
struct fifo_t {
  localRef_t head = 0;
  localRef_t tail = 0;
};

struct chainLinks_t {
  localRef_t timerInstance_t::*next;
  localRef_t timerInstance_t::*prev;
};
constexpr chainLinks_t MSGID_LINKS{&timerInstance_t::nextMsgIdP, &timerInstance_t::prevMsgIdP};
constexpr chainLinks_t CORRELID_LINKS{&timerInstance_t::nextCorrelIdP, &timerInstance_t::prevCorrelIdP};
constexpr chainLinks_t NAME_LINKS{&timerInstance_t::nextNameP, &timerInstance_t::prevNameP};
constexpr chainLinks_t BOTH_LINKS{&timerInstance_t::nextBothP, &timerInstance_t::prevBothP};
constexpr chainLinks_t ALARM_LINKS{&timerInstance_t::nextAlarmP, &timerInstance_t::prevAlarmP};

timerInstance_t *instanceAt(localRef_t ref) { return static_cast<timerInstance_t *>(resolveLocalRef(ref)); }

void fifoAppend(fifo_t &fifo, timerInstance_t *instanceP, localRef_t ref, chainLinks_t links) {
  instanceP->*links.next = 0;
  instanceP->*links.prev = fifo.tail;
  if (fifo.tail != 0)
    instanceAt(fifo.tail)->*links.next = ref;
  else
    fifo.head = ref;
  fifo.tail = ref;
}

void fifoRemove(fifo_t &fifo, timerInstance_t *instanceP, chainLinks_t links) {
  localRef_t next = instanceP->*links.next;
  localRef_t prev = instanceP->*links.prev;
  if (prev != 0)
    instanceAt(prev)->*links.next = next;
  else
    fifo.head = next;
  if (next != 0)
    instanceAt(next)->*links.prev = prev;
  else
    fifo.tail = prev;
  instanceP->*links.next = 0;
  instanceP->*links.prev = 0;
}

// ---- Local indexes ----
// Each index maps a key's hash, by open addressing with linear probing, to the FIFO of the
// timers with that key, in the order they were indexed. The key itself is read from the FIFO's
// first record, so a slot holds no copy of it; timers with equal keys share one slot.

// A record's key for an index: the id bytes, or the name without its terminator.
std::string_view keyOf(const timerInstance_t *instanceP, int indexType) {
  switch (indexType) {
    case INDEX_MSGID:
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_ID_LENGTH};
    case INDEX_CORRELID:
      return {reinterpret_cast<const char *>(instanceP->correlId), TIMER_ID_LENGTH};
    case INDEX_BOTH:  // msgId and correlId lie next to each other
      return {reinterpret_cast<const char *>(instanceP->msgId), TIMER_BOTH_IDS_LENGTH};
    default: {
      const char *name = timerNameOf(instanceP);
      return name == nullptr ? std::string_view() : std::string_view(name);
    }
  }
}

// The key a search passes, in the same form.
std::string_view searchKeyOf(const void *key, int indexType) {
  const char *bytes = static_cast<const char *>(key);
  switch (indexType) {
    case INDEX_MSGID:
    case INDEX_CORRELID:
      return {bytes, TIMER_ID_LENGTH};
    case INDEX_BOTH:
      return {bytes, TIMER_BOTH_IDS_LENGTH};
    default:
      return {bytes};
  }
}

class keyIndex_t {
 public:
  keyIndex_t(int indexType, chainLinks_t links) : indexType_(indexType), links_(links) {}

  chainLinks_t links() const { return links_; }
  size_t length() const { return length_; }

  void append(timerInstance_t *instanceP, localRef_t ref) {
    std::string_view key = keyOf(instanceP, indexType_);
    uint64_t hash = std::hash<std::string_view>{}(key);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t i = probe(key, hash);
    if (slots_[i].fifo.head == 0) {
      slots_[i].hash = hash;
      used_++;
    }
    fifoAppend(slots_[i].fifo, instanceP, ref, links_);
    length_++;
  }

  void remove(timerInstance_t *instanceP) {
    std::string_view key = keyOf(instanceP, indexType_);
    size_t i = find(key);
    if (i == NONE) return;
    fifoRemove(slots_[i].fifo, instanceP, links_);
    length_--;
    if (slots_[i].fifo.head == 0) erase(i);
  }

  localRef_t first(std::string_view key) const {
    size_t i = find(key);
    return i == NONE ? 0 : slots_[i].fifo.head;
  }

 private:
  struct slot_t {
    uint64_t hash = 0;
    fifo_t fifo;  // head 0: the slot is free
  };
  static constexpr size_t NONE = SIZE_MAX;
  static constexpr size_t INITIAL_SLOTS = 16;

  size_t mask() const { return slots_.size() - 1; }

  bool holds(size_t i, std::string_view key, uint64_t hash) const {
    return slots_[i].hash == hash && keyOf(instanceAt(slots_[i].fifo.head), indexType_) == key;
  }

  // The slot holding the key, or the free slot where it belongs.
  size_t probe(std::string_view key, uint64_t hash) const {
    size_t i = hash & mask();
    while (slots_[i].fifo.head != 0 && !holds(i, key, hash)) i = (i + 1) & mask();
    return i;
  }

  size_t find(std::string_view key) const {
    if (used_ == 0) return NONE;
    size_t i = probe(key, std::hash<std::string_view>{}(key));
    return slots_[i].fifo.head == 0 ? NONE : i;
  }

  void grow() {
    std::vector<slot_t> old(slots_.empty() ? INITIAL_SLOTS : 2 * slots_.size());
    old.swap(slots_);
    for (const slot_t &slot : old) {
      if (slot.fifo.head == 0) continue;
      size_t i = slot.hash & mask();
      while (slots_[i].fifo.head != 0) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  // Frees slot i and moves later slots of the same probe run back, so that no run has a gap.
  void erase(size_t i) {
    for (size_t j = (i + 1) & mask(); slots_[j].fifo.head != 0; j = (j + 1) & mask()) {
      size_t home = slots_[j].hash & mask();
      bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (staysPut) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = slot_t{};
    used_--;
  }

  int indexType_;
  chainLinks_t links_;
  std::vector<slot_t> slots_;
  size_t used_ = 0;    // slots in use, one per distinct key
  size_t length_ = 0;  // timers in the index
};

// Every structure here is guarded by timerChainMutex.
struct localChains_t {
  keyIndex_t msgIdIndex{INDEX_MSGID, MSGID_LINKS};
  keyIndex_t correlIdIndex{INDEX_CORRELID, CORRELID_LINKS};
  keyIndex_t bothIndex{INDEX_BOTH, BOTH_LINKS};
  keyIndex_t nameIndex{INDEX_NAME, NAME_LINKS};
  std::map<uint32_t, fifo_t> alarmChain;  // due second -> timers in arming order
  size_t alarmLength = 0;
  std::unordered_map<const timerInstance_t *, instanceState_t> globalStates;  // own global records

  keyIndex_t *index(int indexType) {
    switch (indexType) {
      case INDEX_MSGID:
        return &msgIdIndex;
      case INDEX_CORRELID:
        return &correlIdIndex;
      case INDEX_BOTH:
        return &bothIndex;
      case INDEX_NAME:
        return &nameIndex;
      default:
        return nullptr;
    }
  }
};

localChains_t &localChains() {
  static localChains_t *chains = new localChains_t;
  return *chains;
}

instanceState_t &stateOf(const timerInstance_t *instanceP) {
  if (!instanceP->isGlobal)
    return reinterpret_cast<localTimerBlock_t *>(const_cast<timerInstance_t *>(instanceP))->state;
  return localChains().globalStates[instanceP];
}

void forgetGlobalState(const timerInstance_t *instanceP) {
  localChains_t &chains = localChains();
  auto it = chains.globalStates.find(instanceP);
  if (it == chains.globalStates.end()) return;
  releaseLocalRef(it->second.selfRef);
  chains.globalStates.erase(it);
}

void indexInstance(timerInstance_t *instanceP, instanceState_t &state) {
  localChains_t &chains = localChains();
  if (timerNameOf(instanceP) != nullptr) {
    chains.nameIndex.append(instanceP, state.selfRef);
  } else {
    chains.msgIdIndex.append(instanceP, state.selfRef);
    chains.correlIdIndex.append(instanceP, state.selfRef);
    chains.bothIndex.append(instanceP, state.selfRef);
  }
  state.indexed = true;
}

void unindexInstance(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.indexed) return;
  localChains_t &chains = localChains();
  if (timerNameOf(instanceP) != nullptr) {
    chains.nameIndex.remove(instanceP);
  } else {
    chains.msgIdIndex.remove(instanceP);
    chains.correlIdIndex.remove(instanceP);
    chains.bothIndex.remove(instanceP);
  }
  state.indexed = false;
}

void unlinkFromAlarmChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onAlarmChain) return;
  localChains_t &chains = localChains();
  auto bucket = chains.alarmChain.find(instanceP->timeoutTime);
  fifoRemove(bucket->second, instanceP, ALARM_LINKS);
  if (bucket->second.head == 0) chains.alarmChain.erase(bucket);
  chains.alarmLength--;
  state.onAlarmChain = false;
}

// The node's instance chain keeps the anchored form: the anchor is always a predecessor.
void unlinkFromInstanceChain(timerInstance_t *instanceP, instanceState_t &state) {
  if (!state.onInstanceChain) return;
  instanceAt(instanceP->prevInstanceP)->nextInstanceP = instanceP->nextInstanceP;
  if (instanceP->nextInstanceP != 0) instanceAt(instanceP->nextInstanceP)->prevInstanceP = instanceP->prevInstanceP;
  state.onInstanceChain = false;
}

}  // namespace

// ---- Reference table ----

localRef_t acquireLocalRef(void *objectP) {
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  localRef_t ref;
  if (!table.freeRefs.empty()) {
    ref = table.freeRefs.back();
    table.freeRefs.pop_back();
  } else {
    if (table.nextUnused >= REF_MAX_CHUNKS * REF_CHUNK_SIZE) return 0;
    int64_t chunkIndex = table.nextUnused >> REF_CHUNK_BITS;
    if (table.chunks[chunkIndex].load(std::memory_order_relaxed) == nullptr) {
      auto *chunk = new (std::nothrow) std::atomic<void *>[REF_CHUNK_SIZE]();
      if (chunk == nullptr) return 0;
      table.chunks[chunkIndex].store(chunk, std::memory_order_release);
    }
    ref = static_cast<localRef_t>(table.nextUnused++);
  }
  table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed)[ref & (REF_CHUNK_SIZE - 1)].store(
      objectP, std::memory_order_release);
  return ref;
}

void *resolveLocalRef(localRef_t ref) {
  if (ref <= 0) return nullptr;
  auto *chunk = referenceTable().chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_acquire);
}

void releaseLocalRef(localRef_t ref) {
  if (ref <= 0) return;
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto *chunk = table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed);
  if (chunk == nullptr || chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_relaxed) == nullptr) return;
  chunk[ref & (REF_CHUNK_SIZE - 1)].store(nullptr, std::memory_order_release);
  table.freeRefs.push_back(ref);
}

// ---- Records ----

int32_t globalTimerSize(size_t executionGroupNameLength, size_t messageFlowNameChars, int32_t savedDataLength,
                        long nameLength) {
  int64_t size = int64_t(sizeof(globalTimerInstance_t)) + int64_t(executionGroupNameLength) + 1 +
                 (int64_t(messageFlowNameChars) + 1) * 2 + savedDataLength + TIMER_QUEUE_SLOT_SIZE +
                 (nameLength < 0 ? 0 : int64_t(nameLength) + 1);
  return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

timerInstance_t *allocateLocalTimer() {
  auto *block = new (std::nothrow) localTimerBlock_t{};
  return block == nullptr ? nullptr : &block->record;
}

int adoptLocalTimerName(timerInstance_t *timerInstanceP, char *nameP) {
  localRef_t ref = acquireLocalRef(nameP);
  if (ref == 0) {
    std::free(nameP);
    return TT_FAILED;
  }
  timerInstanceP->timerName = ref;
  return TT_SUCCESS;
}

int adoptLocalSavedData(timerInstance_t *timerInstanceP, void *dataP, int32_t length) {
  if (length == 0) {
    std::free(dataP);
    return TT_SUCCESS;
  }
  localRef_t ref = acquireLocalRef(dataP);
  if (ref == 0) {
    std::free(dataP);
    return TT_FAILED;
  }
  timerInstanceP->savedDataP = ref;
  timerInstanceP->savedDataLength = length;
  return TT_SUCCESS;
}

const char *timerNameOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->isGlobal) return globalTimerName(timerInstanceP);
  return static_cast<const char *>(resolveLocalRef(timerInstanceP->timerName));
}

const unsigned char *savedDataOf(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->savedDataLength == 0) return nullptr;
  if (timerInstanceP->isGlobal) return globalSavedData(timerInstanceP);
  return static_cast<const unsigned char *>(resolveLocalRef(timerInstanceP->savedDataP));
}

deployedTimer_t *deployedTimerOf(const timerInstance_t *timerInstanceP) {
  return static_cast<deployedTimer_t *>(resolveLocalRef(timerInstanceP->deployedTimerP));
}

// ---- Instance chains ----

timerInstance_t *instanceChainNext(const timerInstance_t *timerInstanceP) {
  return instanceAt(timerInstanceP->nextInstanceP);
}

// An anchor keeps its own reference in prevInstanceP, which no chain operation uses on an
// anchor, and its deployed record's reference in deployedTimerP.
void releaseInstanceAnchor(timerInstance_t *anchorP) {
  releaseLocalRef(anchorP->prevInstanceP);
  releaseLocalRef(anchorP->deployedTimerP);
  anchorP->prevInstanceP = 0;
  anchorP->deployedTimerP = 0;
  anchorP->nextInstanceP = 0;
}

int chainNewInstance(timerInstance_t *timerInstanceP, deployedTimer_t *deployedP) {
  timerInstance_t *anchorP = &deployedP->localInstanceAnchor;
  if (anchorP->prevInstanceP == 0) anchorP->prevInstanceP = acquireLocalRef(anchorP);
  if (anchorP->deployedTimerP == 0) anchorP->deployedTimerP = acquireLocalRef(deployedP);
  instanceState_t &state = stateOf(timerInstanceP);
  if (state.selfRef == 0) state.selfRef = acquireLocalRef(timerInstanceP);
  if (anchorP->prevInstanceP == 0 || anchorP->deployedTimerP == 0 || state.selfRef == 0) return TT_FAILED;

  timerInstanceP->deployedTimerP = anchorP->deployedTimerP;
  timerInstanceP->prevInstanceP = anchorP->prevInstanceP;
  timerInstanceP->nextInstanceP = anchorP->nextInstanceP;
  if (anchorP->nextInstanceP != 0) instanceAt(anchorP->nextInstanceP)->prevInstanceP = state.selfRef;
  anchorP->nextInstanceP = state.selfRef;
  state.onInstanceChain = true;
  return TT_SUCCESS;
}

void indexNewInstance(timerInstance_t *timerInstanceP) {
  instanceState_t &state = stateOf(timerInstanceP);
  if (!state.indexed && state.selfRef != 0) indexInstance(timerInstanceP, state);
}

// ---- Alarm chain ----

void setTimerTimeoutAlarm(timerInstance_t *timerInstanceP) {
  setTimerTimeoutAlarmIn(timerInstanceP, timerInstanceP->intervalSeconds);
}

void setTimerTimeoutAlarmIn(timerInstance_t *timerInstanceP, int64_t seconds) {
  TRACE_FUNCTION("setTimerTimeoutAlarm");
  TRACE_ENTER("timerInstanceP=%p, seconds=%d", static_cast<void *>(timerInstanceP), static_cast<int>(seconds));
  instanceState_t &state = stateOf(timerInstanceP);
  if (state.selfRef == 0) {
    TRACE_MID_ERROR("Timer instance is not chained");
    TRACE_EXIT_VOID(1);
    return;
  }
  unlinkFromAlarmChain(timerInstanceP, state);
  // Unsigned seconds: past January 2038 (where a signed field would wrap) until February 2106;
  // every earlier due second keeps the value it always had.
  const int64_t due = clockSeconds() + seconds;
  timerInstanceP->timeoutTime = static_cast<uint32_t>(due > int64_t(UINT32_MAX) ? UINT32_MAX : due < 0 ? 0 : due);
  localChains_t &chains = localChains();
  fifoAppend(chains.alarmChain[timerInstanceP->timeoutTime], timerInstanceP, state.selfRef, ALARM_LINKS);
  chains.alarmLength++;
  state.onAlarmChain = true;
  TRACE_MID_INFO("Timer armed to pop at %u", timerInstanceP->timeoutTime);
  TRACE_EXIT_VOID(2);
}

int earliestTimeout(int64_t *timeoutTimeP) {
  localChains_t &chains = localChains();
  if (chains.alarmChain.empty()) return 0;
  *timeoutTimeP = chains.alarmChain.begin()->first;
  return 1;
}

timerInstance_t *takeDueTimer(int64_t now) {
  localChains_t &chains = localChains();
  while (!chains.alarmChain.empty() && chains.alarmChain.begin()->first <= now) {
    timerInstance_t *instanceP = instanceAt(chains.alarmChain.begin()->second.head);
    unlinkFromAlarmChain(instanceP, stateOf(instanceP));
    if (!instanceP->expired) return instanceP;
  }
  return nullptr;
}

size_t alarmChainLength() { return localChains().alarmLength; }

size_t localIndexLength(int indexType) {
  keyIndex_t *index = localChains().index(indexType);
  return index == nullptr ? 0 : index->length();
}

// ---- Unchaining, freeing, cancelling ----

void unchainTimer(timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("unchainTimer");
  TRACE_ENTER("timerInstanceP=%p", static_cast<void *>(timerInstanceP));
  bool ownsLocalChains = !timerInstanceP->isGlobal || globalTimerIsOwn(timerInstanceP);
  if (ownsLocalChains) {
    instanceState_t &state = stateOf(timerInstanceP);
    unlinkFromInstanceChain(timerInstanceP, state);
    unlinkFromAlarmChain(timerInstanceP, state);
    unindexInstance(timerInstanceP, state);
    // A global record out of the local chains is only ever freed (with freeTimer, or with shmFree
    // by the collector), so its process-local state goes now.
    if (timerInstanceP->isGlobal) forgetGlobalState(timerInstanceP);
  }
  if (timerInstanceP->isGlobal && !timerInstanceP->onDeadChain) unlinkFromGlobalIndexes(timerInstanceP);
  TRACE_EXIT_VOID(1);
}

void freeTimer(timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("freeTimer");
  TRACE_ENTER("timerInstanceP=%p", static_cast<void *>(timerInstanceP));
  if (timerInstanceP->isGlobal) {
    if (timerInstanceP->onDeadChain) unlinkFromDeadChain(timerInstanceP);
    unchainTimer(timerInstanceP);
    releaseGlobalRecord(timerInstanceP);
    TRACE_EXIT_VOID(1);
    return;
  }
  unchainTimer(timerInstanceP);
  auto *block = reinterpret_cast<localTimerBlock_t *>(timerInstanceP);
  std::free(resolveLocalRef(timerInstanceP->savedDataP));
  std::free(resolveLocalRef(timerInstanceP->timerName));
  releaseLocalRef(timerInstanceP->savedDataP);
  releaseLocalRef(timerInstanceP->timerName);
  releaseLocalRef(block->state.selfRef);
  delete block;
  TRACE_EXIT_VOID(2);
}

int searchIndexAndCancel(const void *key, int indexType, int scope, int *countP) {
  TRACE_FUNCTION("searchIndexAndCancel");
  TRACE_ENTER("key=%p, indexType=%d, scope=%d, countP=%p", key, indexType, scope, static_cast<void *>(countP));
  int count = 0;
  keyIndex_t *index = localChains().index(indexType);
  localRef_t ref = index == nullptr ? 0 : index->first(searchKeyOf(key, indexType));
  while (ref != 0) {
    timerInstance_t *instanceP = instanceAt(ref);
    ref = instanceP->*index->links().next;
    if (instanceP->isGlobal)
      freeOwnGlobalTimer(instanceP);
    else
      freeTimer(instanceP);
    count++;
  }
  if (scope != SCOPE_EXECUTION_GROUP) count += cancelInSegments(key, indexType, scope);
  *countP = count;
  TRACE_MID_INFO("%d timer instances cancelled", count);
  TRACE_EXIT_INT(1, TT_SUCCESS);
  return TT_SUCCESS;
}
