// The durable-timer journal: one record per live timer in the queue manager's journal "TIMERS",
// keyed by the timer's identity (its scope, broker, execution group for the group's own scope,
// and its name or its MsgId and CorrelId, which a create makes unique by replacing), stamped with
// the process and record that hold it, its data everything a restore needs. Records change in
// the unit of work of the change's cause; restoring reads them back at group start.
#include "engine/journal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/create.h"
#include "engine/deployed.h"
#include "message/node.h"
#include "runtime/clock.h"
#include "runtime/process.h"
#include "runtime/retcodes.h"
#include "runtime/threads.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "store/store.h"

namespace {

constexpr const char *JOURNAL_NAME = "TIMERS";
constexpr unsigned char RECORD_FORMAT = 1;

struct change_t {
  MQLONG operation;
  std::string key, stamp, data;
};

struct nodeName_t {
  std::string flow, label;
};

// A journaled timer as read back.
struct restoredTimer_t {
  std::string key;
  int32_t scope = 0;
  std::string group, flow, label;
  unsigned char msgId[TIMER_ID_LENGTH] = {}, correlId[TIMER_ID_LENGTH] = {};
  bool named = false;
  std::string name;
  uint32_t due = 0;
  int32_t intervalSeconds = 0, popCount = 0, messageExpiry = 0;
  bool dataIsTree = false;
  std::string queue, data;
};

// All under timerChainMutex.
struct journalState_t {
  std::unordered_map<const deployedTimer_t *, nodeName_t> nodes;
  std::vector<change_t> pending;  // for the alarm thread's next commit
  bool loaded = false;
  std::map<std::pair<std::string, std::string>, std::vector<restoredTimer_t>> unclaimed;  // by flow, label
  bool loading = false;  // one thread reads the journal, outside the lock
};

journalState_t &state() {
  static journalState_t *s = new journalState_t;  // lives as long as the process
  return *s;
}

void fillName(MQCHAR (&field)[MQ_Q_NAME_LENGTH], const char *text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
}

void fillQueueManager(MQCHAR (&field)[MQ_Q_MGR_NAME_LENGTH]) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, queueManagerName, strnlen(queueManagerName, sizeof field));
}

// ---- Encoding ----

void putBytes(std::string &out, const void *p, size_t n) { out.append(static_cast<const char *>(p), n); }
void putInt(std::string &out, uint32_t v) { putBytes(out, &v, sizeof v); }
void putText(std::string &out, const std::string &text) {
  putInt(out, static_cast<uint32_t>(text.size()));
  out += text;
}

struct reader_t {
  const std::string &in;
  size_t at = 0;
  bool ok = true;
  void bytes(void *p, size_t n) {
    if (!ok || in.size() - at < n) {
      ok = false;
      return;
    }
    std::memcpy(p, in.data() + at, n);
    at += n;
  }
  uint32_t integer() {
    uint32_t v = 0;
    bytes(&v, sizeof v);
    return v;
  }
  std::string text() {
    uint32_t n = integer();
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

char scopeLetter(int32_t scope) { return scope == SCOPE_BROKER ? 'B' : scope == SCOPE_PLATFORM ? 'P' : 'E'; }

std::string keyOf(int32_t scope, const std::string &group, const char *name, const unsigned char *msgId,
                  const unsigned char *correlId) {
  std::string key(1, scopeLetter(scope));
  key += brokerName;
  key += '\0';
  if (scope == SCOPE_EXECUTION_GROUP) {
    key += group;
    key += '\0';
  }
  if (name != nullptr) {
    key += 'N';
    key += name;
  } else {
    key += 'I';
    putBytes(key, msgId, TIMER_ID_LENGTH);
    putBytes(key, correlId, TIMER_ID_LENGTH);
  }
  return key;
}

std::string keyOf(const timerInstance_t *t) {
  return keyOf(t->scope, executionGroupName, timerNameOf(t), t->msgId, t->correlId);
}

// Which process and record hold the timer now: tells this incarnation of a key from a later one.
std::string stampOf(const timerInstance_t *t) {
  std::string stamp;
  putInt(stamp, static_cast<uint32_t>(currentPID));
  uintptr_t address = reinterpret_cast<uintptr_t>(t);
  putBytes(stamp, &address, sizeof address);
  return stamp;
}

std::string queueTextOf(const timerInstance_t *t) {
  CciChar queue[TIMER_QUEUE_UNITS] = {};
  if (t->isGlobal) {
    globalTimerQueue(t, queue);
  } else if (const deployedTimer_t *d = deployedTimerOf(t)) {
    std::memcpy(queue, d->timerQueue, sizeof queue - sizeof(CciChar));
  }
  return UCToString(queue);
}

bool dataIsTreeOf(const timerInstance_t *t) {
  if (t->isGlobal) return globalDataIsTree(t);
  const deployedTimer_t *d = deployedTimerOf(t);
  return d != nullptr && d->messageDataIsPath;
}

// The record's data; false for a timer of a node this process does not know by name.
bool dataOf(const timerInstance_t *t, std::string &out) {
  auto node = state().nodes.find(deployedTimerOf(t));
  if (node == state().nodes.end()) return false;
  out.clear();
  out += static_cast<char>(RECORD_FORMAT);
  putInt(out, static_cast<uint32_t>(t->scope));
  putText(out, executionGroupName);
  putText(out, node->second.flow);
  putText(out, node->second.label);
  putBytes(out, t->msgId, TIMER_ID_LENGTH);
  putBytes(out, t->correlId, TIMER_ID_LENGTH);
  const char *name = timerNameOf(t);
  out += name != nullptr ? '\1' : '\0';
  putText(out, name != nullptr ? name : "");
  putInt(out, t->timeoutTime);
  putInt(out, static_cast<uint32_t>(t->intervalSeconds));
  putInt(out, static_cast<uint32_t>(t->popCount));
  putInt(out, static_cast<uint32_t>(t->messageExpiry));
  out += dataIsTreeOf(t) ? '\1' : '\0';
  putText(out, queueTextOf(t));
  const unsigned char *data = savedDataOf(t);
  putText(out, data != nullptr ? std::string(reinterpret_cast<const char *>(data), t->savedDataLength) : "");
  return true;
}

bool decode(const std::string &key, const std::string &data, restoredTimer_t &r) {
  reader_t in{data};
  unsigned char format = 0;
  in.bytes(&format, 1);
  if (format != RECORD_FORMAT) return false;
  r.key = key;
  r.scope = static_cast<int32_t>(in.integer());
  r.group = in.text();
  r.flow = in.text();
  r.label = in.text();
  in.bytes(r.msgId, TIMER_ID_LENGTH);
  in.bytes(r.correlId, TIMER_ID_LENGTH);
  char flag = 0;
  in.bytes(&flag, 1);
  r.named = flag != 0;
  r.name = in.text();
  r.due = in.integer();
  r.intervalSeconds = static_cast<int32_t>(in.integer());
  r.popCount = static_cast<int32_t>(in.integer());
  r.messageExpiry = static_cast<int32_t>(in.integer());
  in.bytes(&flag, 1);
  r.dataIsTree = flag != 0;
  r.queue = in.text();
  r.data = in.text();
  return in.ok && r.scope >= SCOPE_EXECUTION_GROUP && r.scope <= SCOPE_PLATFORM;
}

// ---- Writing ----

bool put(MQHCONN connection, const change_t &c) {
  MQCHAR journal[MQ_Q_NAME_LENGTH];
  fillName(journal, JOURNAL_NAME);
  MQLONG cc = MQCC_OK, rc = MQRC_NONE;
  MQJPUT(connection, journal, c.operation, static_cast<MQLONG>(c.key.size()), const_cast<char *>(c.key.data()),
         static_cast<MQLONG>(c.stamp.size()), const_cast<char *>(c.stamp.data()), static_cast<MQLONG>(c.data.size()),
         const_cast<char *>(c.data.data()), &cc, &rc);
  if (cc == MQCC_FAILED) TRACE_MID_ERROR("MQJPUT of a timer journal record failed with reason code %d", static_cast<int>(rc));
  return cc != MQCC_FAILED;
}

// On the thread's own connection, in its unit of work; without one, for the alarm thread.
void journal(change_t c) {
  MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
  fillQueueManager(name);
  MQCNO options = MQCNO_DEFAULT;
  options.Options = MQCNO_THREAD_CONNECTION;
  MQHCONN connection = MQHC_UNUSABLE_HCONN;
  MQLONG cc = MQCC_OK, rc = MQRC_NONE;
  MQCONNX(name, &options, &connection, &cc, &rc);
  if (cc != MQCC_FAILED && put(connection, c)) return;
  state().pending.push_back(std::move(c));
  threadCondSignal(alarmThreadWorkCondVar);
}

// ---- Restoring ----

using unclaimed_t = std::map<std::pair<std::string, std::string>, std::vector<restoredTimer_t>>;

// Reads every record this execution group journaled, by flow and node.
unclaimed_t loadJournal() {
  unclaimed_t found;
  MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
  fillQueueManager(name);
  MQHCONN connection = MQHC_UNUSABLE_HCONN;
  MQLONG cc = MQCC_OK, rc = MQRC_NONE;
  MQCONN(name, &connection, &cc, &rc);
  if (cc == MQCC_FAILED) {
    TRACE_MID_ERROR("MQCONN to read the timer journal failed with reason code %d", static_cast<int>(rc));
    return found;
  }
  MQCHAR journal[MQ_Q_NAME_LENGTH];
  fillName(journal, JOURNAL_NAME);
  std::string after;
  std::vector<char> buffer(4096);
  int unreadable = 0;
  for (;;) {
    MQLONG length = 0;
    MQJGET(connection, journal, static_cast<MQLONG>(after.size()), after.data(), static_cast<MQLONG>(buffer.size()),
           buffer.data(), &length, &cc, &rc);
    if (rc == MQRC_TRUNCATED_MSG_FAILED) {
      buffer.resize(static_cast<size_t>(length));
      continue;
    }
    if (cc != MQCC_OK) {
      if (rc != MQRC_NO_MSG_AVAILABLE)
        TRACE_MID_ERROR("MQJGET of the timer journal failed with reason code %d", static_cast<int>(rc));
      break;
    }
    MQLONG sizes[3];
    std::memcpy(sizes, buffer.data(), sizeof sizes);
    const char *p = buffer.data() + sizeof sizes;
    std::string key(p, static_cast<size_t>(sizes[0]));
    std::string data(p + sizes[0] + sizes[1], static_cast<size_t>(sizes[2]));
    after = key;
    restoredTimer_t r;
    if (!decode(key, data, r)) {
      unreadable++;
      continue;
    }
    if (r.group != executionGroupName || key.compare(1, std::strlen(brokerName) + 1, std::string(brokerName) + '\0') != 0)
      continue;
    found[{r.flow, r.label}].push_back(std::move(r));
  }
  if (unreadable != 0) TRACE_MID_ERROR("%d timer journal records could not be read", unreadable);
  MQDISC(&connection, &cc, &rc);
  return found;
}

// A restored timer's record: local, or built in its segment like a new one.
timerInstance_t *buildRestored(const restoredTimer_t &r, nodeContext_t *contextP) {
  timerInstance_t *t = allocateLocalTimer();
  if (t == nullptr) return nullptr;
  std::memcpy(t->msgId, r.msgId, TIMER_ID_LENGTH);
  std::memcpy(t->correlId, r.correlId, TIMER_ID_LENGTH);
  t->scope = r.scope;
  t->intervalSeconds = r.intervalSeconds;
  t->popCount = r.popCount;
  t->messageExpiry = r.messageExpiry;
  if (r.named && adoptLocalTimerName(t, strdup(r.name.c_str())) != TT_SUCCESS) return nullptr;
  if (!r.data.empty()) {
    void *data = std::malloc(r.data.size());
    if (data == nullptr) {
      freeTimer(t);
      return nullptr;
    }
    std::memcpy(data, r.data.data(), r.data.size());
    if (adoptLocalSavedData(t, data, static_cast<int32_t>(r.data.size())) != TT_SUCCESS) return nullptr;
  }
  if (r.scope == SCOPE_EXECUTION_GROUP) return t;
  int rc = TT_SUCCESS;
  timerInstance_t *globalP = makeGlobalTimer(t, static_cast<deployedTimer_t *>(contextP->deployedP), contextP, &rc);
  if (globalP == nullptr) TRACE_MID_ERROR("Shared storage for a durable timer failed: %s", RetCodeToString(rc));
  freeTimer(t);
  return globalP;
}

void logCounts(const nodeName_t &node, int restored, int late) {
  char text[1024];
  std::snprintf(text, sizeof text, "Restored %d durable timers of node '%s' in flow '%s', %d of them late", restored,
                node.label.c_str(), node.flow.c_str(), late);
  TRACE_MID_INFO("%s", text);
  char restoredText[16], lateText[16];
  std::snprintf(restoredText, sizeof restoredText, "%d", restored);
  std::snprintf(lateText, sizeof lateText, "%d", late);
  int rc = 0;
  cciLog(&rc, CCI_LOG_INFORMATION, "journal", __LINE__, "journalNodeLabelled()", PLUGIN_MESSAGE_CATALOGUE_VAL, 34, text,
         brokerName, restoredText, lateText, node.label.c_str(), node.flow.c_str(), static_cast<const char *>(nullptr));
}

// ---- The store's hooks ----
// On the alarm thread the thread's connection is the alarm thread's own, so that a pop's change
// commits with its event message; on an input node's thread, the node's.

void timerInserted(const timerInstance_t *t) {
  change_t c{MQJO_WRITE, keyOf(t), stampOf(t), {}};
  if (dataOf(t, c.data)) journal(std::move(c));
}

void timerRearmed(const timerInstance_t *t) {
  // Only the record of this incarnation: one that a replacement or a cancel changed since stays.
  change_t c{MQJO_UPDATE, keyOf(t), stampOf(t), {}};
  if (dataOf(t, c.data)) journal(std::move(c));
}

void timerRemoved(const timerInstance_t *t) {
  // Another process's shared timer is found by its key alone: the key is its identity.
  const bool own = !t->isGlobal || globalTimerIsOwn(t);
  journal({MQJO_DELETE, keyOf(t), own ? stampOf(t) : std::string(), {}});
}

const timerStoreHooks_t journalHooks{timerInserted, timerRearmed, timerRemoved};

}  // namespace

bool journalEnabled() {
  static const bool enabled = [] {
    const char *value = std::getenv("TIMER_DURABLE_TIMERS");
    const bool on = value != nullptr && std::strcmp(value, "1") == 0;
    releaseNamedTimersOfEndedGroups = on;
    if (on) setTimerStoreHooks(&journalHooks);
    return on;
  }();
  return enabled;
}

int journalWritePending(MQHCONN connection) {
  std::vector<change_t> &pending = state().pending;
  if (pending.empty()) return 0;
  // Written in order up to the first that fails (a connection that is gone): the rest wait for
  // the next pass, so that no change overtakes an earlier one.
  size_t written = 0;
  while (written < pending.size() && put(connection, pending[written])) written++;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(written));
  return static_cast<int>(written);
}

void journalNodeLabelled(nodeContext_t *contextP) {
  if (!journalEnabled() || contextP->nodeType != NODE_TYPE_TIMER_CREATE || contextP->nodeLabel == nullptr) return;
  TRACE_FUNCTION("journalNodeLabelled");
  auto *deployedP = static_cast<deployedTimer_t *>(contextP->deployedP);
  nodeName_t node{UCToString(contextP->messageFlowName), UCToString(contextP->nodeLabel)};
  std::vector<restoredTimer_t> timers;
  {
    MutexGuard lock(timerChainMutex);
    state().nodes[deployedP] = node;
    // Read outside timerChainMutex, once per process: the alarm thread pops meanwhile.
    if (!state().loaded && !state().loading) {
      state().loading = true;
      threadMutexUnlock(timerChainMutex);
      unclaimed_t found = loadJournal();
      threadMutexLock(timerChainMutex);
      state().unclaimed = std::move(found);
      state().loaded = true;
      state().loading = false;
    }
    auto it = state().unclaimed.find({node.flow, node.label});
    if (it == state().unclaimed.end()) return;
    timers = std::move(it->second);
    state().unclaimed.erase(it);
  }
  // Shared timers go into their segment, attached as the node's scope setting would.
  for (const restoredTimer_t &r : timers)
    if (r.scope != SCOPE_EXECUTION_GROUP) attachSharedMemoryIfRequired(contextP, r.scope);

  const int64_t now = clockSeconds();
  int restored = 0, late = 0;
  for (const restoredTimer_t &r : timers) {
    {
      // A timer pops to its node's queue (a shared one takes it along), and late ones pop before
      // the node's settings come: until they do, the node has those the timer was journaled with.
      MutexGuard lock(timerChainMutex);
      strToUC(r.queue.c_str(), TIMER_QUEUE_UNITS, deployedP->timerQueue, nullptr);
      deployedP->messageDataIsPath = r.dataIsTree ? 1 : 0;
    }
    timerInstance_t *t = buildRestored(r, contextP);
    if (t == nullptr) {
      TRACE_MID_ERROR("No storage to restore a durable timer");
      continue;
    }
    MutexGuard lock(timerChainMutex);
    // The store journals the record anew, with this process's stamp, in the alarm thread's
    // next commit (this thread has no unit of work).
    if (insertTimer(t, &deployedP->localInstanceAnchor, deployedP, 0) != TT_SUCCESS) {
      removeTimer(t);
      continue;
    }
    if (t->intervalSeconds != INFINITE) {
      // Due while the group was down: at once, in due order, behind what is due now.
      setTimerTimeoutAlarmIn(t, static_cast<int64_t>(r.due) - now);
      if (r.due < now) late++;
      threadCondSignal(alarmThreadWorkCondVar);
    }
    restored++;
  }
  logCounts(node, restored, late);
}

void journalNodeDeleted(const deployedTimer_t *deployedP) {
  if (!journalEnabled()) return;
  state().nodes.erase(deployedP);
}

void journalDropOrphans() {
  static std::atomic<bool> checked{false};
  if (!journalEnabled() || checked.exchange(true)) return;
  int dropped = 0;
  {
    MutexGuard lock(timerChainMutex);
    journalState_t &s = state();
    if (!s.loaded || s.unclaimed.empty()) return;
    for (auto &[node, timers] : s.unclaimed) {
      for (const restoredTimer_t &r : timers) {
        s.pending.push_back({MQJO_DELETE, r.key, {}, {}});
        dropped++;
      }
    }
    s.unclaimed.clear();
    threadCondSignal(alarmThreadWorkCondVar);
  }
  char text[256];
  std::snprintf(text, sizeof text, "Dropped %d durable timers whose node is no longer deployed", dropped);
  TRACE_MID_INFO("%s", text);
  char count[16];
  std::snprintf(count, sizeof count, "%d", dropped);
  int rc = 0;
  cciLog(&rc, CCI_LOG_WARNING, "journal", __LINE__, "journalDropOrphans()", PLUGIN_MESSAGE_CATALOGUE_VAL, 35, text,
         brokerName, count, static_cast<const char *>(nullptr));
}
