// The plug-in's side of the "timers" control topic: lists, counts and cancels this process's live
// timers by walking the timer store a slice at a time, cancels shared timers of processes that
// have ended through their segment's dead chain, and reports the counters. The channel itself is
// the broker's; the encoding is timerswire.h's.
#include "plugin/inspect.h"

#include <signal.h>
#include <sys/shm.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/deployed.h"
#include "message/node.h"
#include "plugin/timerswire.h"
#include "runtime/counters.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "runtime/unicode.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "store/store.h"

namespace {

// timerChainMutex is let go after about this long, so that evaluations and pops go on while a
// large store is listed; a slice examines records in steps of WALK_STEP between clock reads.
constexpr auto SLICE_TIME = std::chrono::milliseconds(2);
constexpr size_t WALK_STEP = 256;

using steadyClock = std::chrono::steady_clock;

struct replyWriter_t {
  CciControlReply *reply;
  bool gone = false;
  void line(const std::string &text) { lines(text + '\n'); }
  // Whole lines, each with its end.
  void lines(const std::string &text) {
    if (gone || text.empty()) return;
    gone = cniWriteControlReply(reply, text.data(), static_cast<CciSize>(text.size())) != CCI_SUCCESS;
  }
};

std::string narrowOf(const CciChar *text) { return text == nullptr ? std::string() : UCToString(text); }

// The strings a timer takes from its node, looked up once for a run of timers of one node.
struct nodeStrings_t {
  const deployedTimer_t *deployedP = nullptr;
  std::string flow, node, queue;

  void of(const deployedTimer_t *d) {
    if (d == deployedP) return;
    deployedP = d;
    const nodeContext_t *contextP = d == nullptr ? nullptr : d->contextP;
    flow = contextP == nullptr ? std::string() : narrowOf(contextP->messageFlowName);
    node = contextP == nullptr ? std::string() : narrowOf(contextP->nodeLabel);
    queue = d == nullptr ? std::string() : narrowOf(d->timerQueue);
  }
};

int32_t segmentHandleOf(const timerInstance_t *recordP) {
  const char *base = static_cast<const char *>(shmGetCBAddress(recordP->scope == SCOPE_BROKER));
  return base == nullptr ? -1 : static_cast<int32_t>(reinterpret_cast<const char *>(recordP) - base);
}

// The row of one of this process's timers; false for a shared timer another process cancelled,
// which only waits for the collector.
bool rowOf(const timerInstance_t *instanceP, nodeStrings_t &strings, timerRow_t *row) {
  if (instanceP->expired) return false;
  strings.of(deployedTimerOf(instanceP));
  row->scope = instanceP->scope;
  row->group = executionGroupName;
  row->flow = strings.flow;
  row->node = strings.node;
  const char *name = timerNameOf(instanceP);
  row->named = name != nullptr;
  row->name = name == nullptr ? std::string() : std::string(name);
  std::memcpy(row->msgId.data(), instanceP->msgId, row->msgId.size());
  std::memcpy(row->correlId.data(), instanceP->correlId, row->correlId.size());
  row->armed = instanceP->intervalSeconds != INFINITE;
  row->due = instanceP->timeoutTime;
  row->interval = instanceP->intervalSeconds;
  row->popsLeft = instanceP->popCount;
  row->queue = strings.queue;
  row->pid = currentPID;
  row->handle = instanceP->isGlobal ? segmentHandleOf(instanceP) : -1;
  return true;
}

// Walks every live timer of this process, calling `slice` with timerChainMutex held for what
// each stretch of about SLICE_TIME found, and `between` without it after each stretch.
template <typename Visit, typename Between>
void walkInSlices(Visit visit, Between between) {
  timerWalk_t walk;
  for (bool more = true; more;) {
    {
      MutexGuard lock(timerChainMutex);
      const auto deadline = steadyClock::now() + SLICE_TIME;
      do {
        more = walkTimers(walk, WALK_STEP, visit);
      } while (more && steadyClock::now() < deadline);
    }
    if (!between()) return;
  }
}

// Each slice's rows are encoded as they are found and sent once the lock is let go.
void listTimers(const timerFilter_t &filter, replyWriter_t &out) {
  std::string encoded;
  nodeStrings_t strings;
  uint64_t listed = 0;
  timerRow_t row;
  walkInSlices(
      [&](timerInstance_t *instanceP) {
        if (!rowOf(instanceP, strings, &row) || !filterMatches(filter, row)) return;
        appendRow(encoded, row);
        listed++;
      },
      [&] {
        out.lines(encoded);
        encoded.clear();
        strings = nodeStrings_t{};  // a node may have gone while the lock was free
        return !out.gone;
      });
  out.line("end\t" + std::to_string(listed));
}

void countTimersByScope(const timerFilter_t &filter, replyWriter_t &out) {
  uint64_t counts[4] = {};
  nodeStrings_t strings;
  timerRow_t row;
  walkInSlices(
      [&](timerInstance_t *instanceP) {
        if (rowOf(instanceP, strings, &row) && filterMatches(filter, row)) counts[row.scope & 3]++;
      },
      [&] {
        strings = nodeStrings_t{};
        return true;
      });
  for (int scope = SCOPE_EXECUTION_GROUP; scope <= SCOPE_PLATFORM; ++scope)
    out.line("count\t" + std::to_string(scope) + '\t' + std::to_string(counts[scope]));
  out.line("end");
}

// Frees what matches, a slice at a time, as a cancel by a TimerCancel node would free this
// process's own timers (shared ones under their segment lock).
void cancelTimers(const timerFilter_t &filter, replyWriter_t &out) {
  uint64_t cancelled = 0;
  nodeStrings_t strings;
  timerRow_t row;
  walkInSlices(
      [&](timerInstance_t *instanceP) {
        if (!rowOf(instanceP, strings, &row) || !filterMatches(filter, row)) return;
        removeTimer(instanceP);
        cancelled++;
      },
      [&] {
        strings = nodeStrings_t{};
        return true;
      });
  countTimers(timerCounters().cancelled, cancelled);
  out.line("cancelled\t" + std::to_string(cancelled));
  out.line("end");
}

size_t attachedLength(int scopeIsBroker) {
  shmid_ds status{};
  const int id = scopeIsBroker ? sharedMemoryId_Broker : sharedMemoryId_Platform;
  return id >= 0 && shmctl(id, IPC_STAT, &status) == 0 ? status.shm_segsz : 0;
}

bool processHasEnded(int32_t pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

// Shared timers whose owning process has ended, cancelled the way a TimerCancel node in another
// process cancels them: onto the dead chain, for the owner's successor to free. The segment is
// scanned under its lock alone; each candidate is then checked again and moved with
// timerChainMutex and the lock held, in that order.
void cancelOrphans(int scope, const timerFilter_t &filter, replyWriter_t &out) {
  const int isBroker = scope == SCOPE_BROKER;
  const char *base = static_cast<const char *>(shmGetCBAddress(isBroker));
  const size_t length = attachedLength(isBroker);
  if (base == nullptr || length == 0) {
    out.line("error\tthis process has the segment of scope " + std::to_string(scope) + " not attached");
    return;
  }
  std::vector<shmHandle_t> candidates;
  auto orphanMatches = [&](const segmentTimer_t &timer) {
    return !timer.dead && timer.ownerPID != currentPID && processHasEnded(timer.ownerPID) &&
           filterMatches(filter, rowOfSegmentTimer(timer));
  };
  {
    SegmentLockGuard lock(isBroker);
    if (!lock.locked()) {
      out.line("error\tcannot lock the segment");
      return;
    }
    scanSegmentTimers(base, length, [&](const segmentTimer_t &timer) {
      if (orphanMatches(timer)) candidates.push_back(timer.handle);
    });
  }
  uint64_t cancelled = 0;
  {
    MutexGuard chainLock(timerChainMutex);
    SegmentLockGuard lock(isBroker);
    for (shmHandle_t handle : candidates) {
      segmentTimer_t timer;
      if (!readSegmentTimerAt(base, length, handle, &timer) || !orphanMatches(timer)) continue;
      moveToDeadChain(reinterpret_cast<timerInstance_t *>(const_cast<char *>(base) + handle));
      cancelled++;
    }
  }
  countTimers(timerCounters().cancelled, cancelled);
  out.line("cancelled\t" + std::to_string(cancelled));
  out.line("end");
}

void reportStats(replyWriter_t &out) {
  timerCounters_t &counters = timerCounters();
  out.line("group\t" + encodeField(executionGroupName));
  out.line("pid\t" + std::to_string(currentPID));
  const std::pair<const char *, const std::atomic<uint64_t> *> named[] = {
      {"created", &counters.created},     {"replaced", &counters.replaced},
      {"cancelled", &counters.cancelled}, {"popped", &counters.popped},
      {"eventsPut", &counters.eventsPut}, {"eventPutsFailed", &counters.eventPutsFailed}};
  for (const auto &[name, value] : named) out.line(std::string("counter\t") + name + '\t' + std::to_string(value->load()));
  for (int scope = SCOPE_EXECUTION_GROUP; scope <= SCOPE_PLATFORM; ++scope)
    out.line("live\t" + std::to_string(scope) + '\t' + std::to_string(std::max<int64_t>(counters.live[scope].load(), 0)));
  for (int scope = SCOPE_BROKER; scope <= SCOPE_PLATFORM; ++scope) {
    const int isBroker = scope == SCOPE_BROKER;
    const char *base = static_cast<const char *>(shmGetCBAddress(isBroker));
    const size_t length = attachedLength(isBroker);
    if (base == nullptr || length == 0) continue;
    uint32_t heapSize = 0, freeBytes = 0;
    uint64_t timers = 0;
    {
      SegmentLockGuard lock(isBroker);
      if (!lock.locked() || !segmentHeapSizes(base, length, &heapSize, &freeBytes)) continue;
      scanSegmentTimers(base, length, [&](const segmentTimer_t &timer) { timers += timer.dead ? 0 : 1; });
    }
    out.line("segment\t" + std::to_string(scope) + '\t' + std::to_string(heapSize) + '\t' +
             std::to_string(freeBytes) + '\t' + std::to_string(timers));
  }
  out.line("end");
}

void handleTimersRequest(void *, const char *arguments, CciControlReply *reply) {
  replyWriter_t out{reply};
  std::string operation, reason;
  timerFilter_t filter;
  std::vector<std::pair<std::string, std::string>> extra;
  if (!decodeRequest(arguments, &operation, &filter, &reason, &extra)) {
    out.line("error\t" + encodeField(reason));
    return;
  }
  std::optional<int> segmentScope;
  for (const auto &[key, value] : extra) {
    if (key == "segment" && (value == "2" || value == "3")) {
      segmentScope = value[0] - '0';
    } else {
      out.line("error\tunknown argument '" + encodeField(key) + "'");
      return;
    }
  }
  if (operation == "list") listTimers(filter, out);
  else if (operation == "count") countTimersByScope(filter, out);
  else if (operation == "cancel") cancelTimers(filter, out);
  else if (operation == "cancelorphans" && segmentScope) cancelOrphans(*segmentScope, filter, out);
  else if (operation == "stats") reportStats(out);
  else out.line("error\tunknown operation '" + encodeField(operation) + "'");
}

}  // namespace

void registerTimersControlTopic() {
  int rc = CCI_SUCCESS;
  cniRegisterControlHandler(&rc, TIMERS_CONTROL_TOPIC, handleTimersRequest, nullptr);
}
