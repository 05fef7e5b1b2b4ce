// The alarm thread: the start handshake, the connection to the queue manager, the passes over
// the alarm chain that pop due timers, count their pops, re-arm or free them and commit their
// event messages in batches, and the waits in between. The chain itself is instances.cpp's; each
// event message is event.cpp's.
#include "engine/alarm.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/event.h"
#include "engine/journal.h"
#include "qmgr/mqi.h"
#include "runtime/clock.h"
#include "runtime/counters.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "runtime/trace.h"
#include "store/store.h"

int32_t alarmThreadCreated = 0;
int32_t alarmThreadInitialised = 0;
char *alarmThreadErrorMessage = nullptr;
int32_t alarmThreadShuttingDown = 0;
int32_t shutdownAlarmRequested = 0;
threadHandle_t alarmThreadHandle = 0;

namespace {

// Where the thread of the latest start stands; under alarmThreadSyncMutex. A start whose
// handshake timed out leaves it CONNECTING: a later start then waits for that same thread and
// adopts it once connected, instead of starting a second one. A thread that could not connect
// stays FAILED until a start joins it.
enum class startState_t { NONE, CONNECTING, CONNECTED, FAILED };
startState_t alarmThreadStartState = startState_t::NONE;

constexpr int REASON_TEXT_SIZE = 400;

// The time (milliseconds since the epoch) the alarm thread waits for, 0 while it is not waiting;
// under timerChainMutex.
int64_t alarmWaitDeadline = 0;
// Logged when the thread is still connecting at the end of the start wait: inserts broker and
// queue manager.
constexpr int SLOW_START_MESSAGE = 31;

// ---- The start handshake ----

void setErrorMessage(const char *text) {
  std::free(alarmThreadErrorMessage);
  alarmThreadErrorMessage = text == nullptr ? nullptr : strdup(text);
}

// The thread's side: records how the start went and wakes the waiting start.
void reportStart(startState_t state, const char *reason) {
  MutexGuard sync(alarmThreadSyncMutex);
  if (reason != nullptr) setErrorMessage(reason);
  alarmThreadStartState = state;
  threadCondSignal(alarmThreadSyncCondVar);
}

// Waits on the condition variable until signalled or until the runtime clock reaches the
// deadline (milliseconds since the epoch); 1 when the wait failed. One absolute deadline, so a
// clock that moves while the wait is set up cannot stretch it.
int waitUntil(condVarHandle_t condVar, int64_t deadline) {
  return clockTimedWait(condVar, deadline) == 1 ? 1 : 0;
}

// Waits, with alarmThreadSyncMutex held, until the thread has connected or failed, or the start
// wait has run out. 1 when the wait itself failed.
int awaitHandshake() {
  const int64_t deadline = clockMilliseconds() + ALARM_THREAD_START_WAIT_MILLISECONDS;
  while (alarmThreadStartState == startState_t::CONNECTING && clockMilliseconds() < deadline)
    if (waitUntil(alarmThreadSyncCondVar, deadline) != 0) return 1;
  return 0;
}

// A thread that could not connect ends right after reporting; with alarmThreadSyncMutex held.
void joinFailedThread() {
  threadJoin(alarmThreadHandle);
  alarmThreadHandle = 0;
  alarmThreadStartState = startState_t::NONE;
}

void logStartFailure(const char *reason) {
  TRACE_FUNCTION("logStartFailure");
  char traceText[REASON_TEXT_SIZE + 64];
  std::snprintf(traceText, sizeof traceText, "Alarm thread failed to initialise.  Reason='%s'", reason);
  TRACE_MID_ERROR("%s", traceText);
  int rc = 0;
  cciLog(&rc, CCI_LOG_ERROR, "alarm", __LINE__, "createAlarmThread()", PLUGIN_MESSAGE_CATALOGUE_VAL, 6, traceText,
         brokerName, traceText, static_cast<const char *>(nullptr));
}

// The thread has not connected within the start wait and is still trying: logged as what it is,
// a warning, since the timers pop once it has connected (the next start adopts the thread).
void logSlowStart() {
  TRACE_FUNCTION("logSlowStart");
  char traceText[REASON_TEXT_SIZE];
  std::snprintf(traceText, sizeof traceText,
                "Alarm thread has not connected to queue manager '%s' within %d milliseconds; it goes on trying, "
                "and timers pop once it has connected",
                queueManagerName, ALARM_THREAD_START_WAIT_MILLISECONDS);
  TRACE_MID_ERROR("%s", traceText);
  int rc = 0;
  cciLog(&rc, CCI_LOG_WARNING, "alarm", __LINE__, "createAlarmThread()", PLUGIN_MESSAGE_CATALOGUE_VAL,
         SLOW_START_MESSAGE, traceText, brokerName, queueManagerName, static_cast<const char *>(nullptr));
}

// ---- The thread's connection ----

// MQCONN to queueManagerName; a warning counts as connected.
bool connectMQ(MQHCONN &connection, MQLONG &completionCode, MQLONG &reason) {
  MQCHAR48 name = {};
  std::memcpy(name, queueManagerName, strnlen(queueManagerName, sizeof name));
  completionCode = MQCC_OK;
  reason = MQRC_NONE;
  MQCONN(name, &connection, &completionCode, &reason);
  if (completionCode != MQCC_FAILED) return true;
  connection = MQHC_UNUSABLE_HCONN;
  return false;
}

bool connectToQueueManager(MQHCONN &connection) {
  TRACE_FUNCTION("connectToQueueManager");
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  if (connectMQ(connection, completionCode, reason)) {
    TRACE_MID_INFO("Connected to queue manager '%s' (completion code %d, reason %d)", queueManagerName,
                   static_cast<int>(completionCode), static_cast<int>(reason));
    return true;
  }
  char text[REASON_TEXT_SIZE];
  std::snprintf(text, sizeof text, "MQCONN for queue manager '%s' failed with reason code %ld", queueManagerName,
                static_cast<long>(reason));
  TRACE_MID_ERROR("%s", text);
  reportStart(startState_t::FAILED, text);
  return false;
}

void disconnect(MQHCONN &connection) {
  emptyQueueHandleTable();
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQDISC(&connection, &completionCode, &reason);
}

// A connection that could not even back out its unit of work is given up for a new one; the
// queue handles of the old one go with it. A failed connect leaves the connection unusable, and
// the next pass tries again (its puts fail and are traced meanwhile).
void reconnect(MQHCONN &connection) {
  TRACE_FUNCTION("reconnect");
  if (connection != MQHC_UNUSABLE_HCONN) disconnect(connection);
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  if (!connectMQ(connection, completionCode, reason))
    TRACE_MID_ERROR("MQCONN for queue manager '%s' failed with reason code %ld", queueManagerName,
                    static_cast<long>(reason));
}

// ---- Committing a batch ----

// Commits the event messages put since the last commit. timerChainMutex is let go around the
// commit, the batch's disk flush, so that evaluations waiting for it run meanwhile; the caller
// takes the chain up again from its head. A batch that holds shared timers whose pops wait for
// the commit keeps it: those records must not go while the thread holds them. A failed commit
// is not a success: it is traced as a failed put is, the unit is backed out, and a connection
// that cannot back out is made anew. `messages` counts the batch's writes, `puts` the event
// messages among them and `putOk` those whose put succeeded; the counters take these as put
// once committed, as failed otherwise.
void commitBatch(MQHCONN &connection, int messages, int puts, int putOk, bool keepChainLock) {
  TRACE_FUNCTION("commitBatch");
  if (!keepChainLock) threadMutexUnlock(timerChainMutex);
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  // Until this commit the batch's messages exist in this process only: a crash before it loses
  // them, as it loses every in-memory timer of the process, although their pops were counted.
  MQCMIT(connection, &completionCode, &reason);
  timerCounters_t &counters = timerCounters();
  if (completionCode == MQCC_OK) {
    countTimers(counters.eventsPut, static_cast<uint64_t>(putOk));
    countTimers(counters.eventPutsFailed, static_cast<uint64_t>(puts - putOk));
  } else {
    countTimers(counters.eventPutsFailed, static_cast<uint64_t>(puts));
    TRACE_MID_ERROR("MQCMIT of %d timer event messages failed with reason code %ld", messages,
                    static_cast<long>(reason));
    MQBACK(connection, &completionCode, &reason);
    if (completionCode != MQCC_OK) {
      TRACE_MID_ERROR("MQBACK failed with reason code %ld; connecting again", static_cast<long>(reason));
      reconnect(connection);
    }
  }
  if (!keepChainLock) threadMutexLock(timerChainMutex);
}

// ---- Counting a pop ----

// What a pop leaves of the timer.
enum class afterPop_t { REARM, FREE, PASS_OVER };

// A count that is already used up (a negative pop count as set) ends with this pop rather than
// never.
afterPop_t countPopOf(timerInstance_t *timerInstanceP) {
  if (timerInstanceP->popCount == INFINITE) return afterPop_t::REARM;
  if (timerInstanceP->popCount > 1) {
    timerInstanceP->popCount--;
    return afterPop_t::REARM;
  }
  timerInstanceP->popCount = 0;
  timerInstanceP->expired = 1;
  return afterPop_t::FREE;
}

// ---- Shared records: other processes read and set their pop count and expired flag, so the
// count changes, and the record is freed, under the record's segment lock ----

// A record another process cancelled after it was taken off the chain does not pop; it waits on
// its segment's dead chain for this process's collector. The caller holds its segment lock.
afterPop_t countGlobalPop(timerInstance_t *timerInstanceP) {
  return timerInstanceP->expired ? afterPop_t::PASS_OVER : countPopOf(timerInstanceP);
}

// ---- One pass ----

// Re-arms one interval after the current millisecond. A zero or negative interval would make
// the timer due again at once and the thread pop it in every pass without waiting, so it re-arms
// one second ahead; the record's interval is never touched (a global record is read by other
// processes).
void rearmTimer(timerInstance_t *timerInstanceP) {
  setTimerTimeoutAlarmAfter(timerInstanceP, std::max<int64_t>(timerInstanceP->intervalSeconds, 1) * 1000);
}

// What a pop leaves of a timer: freed after its last pop, otherwise armed again.
void finishPop(timerInstance_t *timerInstanceP, afterPop_t next) {
  if (next == afterPop_t::FREE)
    removeTimer(timerInstanceP);
  else if (next == afterPop_t::REARM)
    rearmTimer(timerInstanceP);
}

// A shared record outlives this process: its pop is counted, and the record freed or re-armed,
// only once the batch holding its event has been committed, so that a process that dies before
// the commit leaves the record as it was, with its event rolled back. A record another process
// cancelled meanwhile is left to the collector. A record whose lock is not had pops again a
// second later. (A process that journals its timers changes them before the commit instead: the
// journal's record of the change must commit with the event, and the group's next process
// rebuilds its shared timers from the journal, not from the segment.)
void settleSharedPops(std::vector<timerInstance_t *> &sharedPops) {
  for (timerInstance_t *timerInstanceP : sharedPops) {
    TimerRecordLock recordLock(timerInstanceP, "popDueTimers");
    if (!recordLock.locked()) {
      setTimerTimeoutAlarmIn(timerInstanceP, 1);
      continue;
    }
    finishPop(timerInstanceP, countGlobalPop(timerInstanceP));
  }
  sharedPops.clear();
}

// Commits the batch, then settles the shared pops it holds.
void endBatch(MQHCONN &connection, int messages, int puts, int putOk, std::vector<timerInstance_t *> &sharedPops) {
  commitBatch(connection, messages, puts, putOk, !sharedPops.empty());
  settleSharedPops(sharedPops);
}

// Pops every timer due by now, in alarm order, and commits their messages in batches. Expired
// timers (cancelled by another process and left for this one to free) are taken off the chain by
// takeDueTimer and never popped. No local timer is held across a commit: what an evaluation
// cancelled meanwhile is off the chain, and the rest is taken up again in order. A stop
// requested meanwhile ends the pass.
void popDueTimers(MQHCONN &connection) {
  TRACE_FUNCTION("popDueTimers");
  if (connection == MQHC_UNUSABLE_HCONN) reconnect(connection);
  std::vector<timerInstance_t *> sharedPops;
  int inBatch = journalWritePending(connection), puts = 0, putOk = 0;
  while (timerInstance_t *timerInstanceP = takeDueTimer(clockMilliseconds())) {
    TRACE_MID_INFO("Timer %p due at %u pops (popCount %d)", static_cast<void *>(timerInstanceP),
                   timerInstanceP->timeoutTime, timerInstanceP->popCount);
    // A shared record is read for its event under its segment lock. When the lock is not had
    // the timer pops a second later, and the pass ends rather than wait again.
    std::optional<TimerRecordLock> recordLock(std::in_place, timerInstanceP, "popDueTimers");
    if (!recordLock->locked()) {
      setTimerTimeoutAlarmIn(timerInstanceP, 1);
      break;
    }
    if (timerInstanceP->isGlobal && timerInstanceP->expired) continue;
    countTimers(timerCounters().popped);
    // A message that could not be put is lost; the pop counts all the same.
    puts++;
    if (generateTimerEventMessage(connection, timerInstanceP) == TT_SUCCESS) putOk++;
    if (!timerInstanceP->isGlobal)
      finishPop(timerInstanceP, countPopOf(timerInstanceP));
    else if (journalEnabled())
      finishPop(timerInstanceP, countGlobalPop(timerInstanceP));
    else
      sharedPops.push_back(timerInstanceP);
    recordLock.reset();
    if (++inBatch == ALARM_BATCH_SIZE) {
      endBatch(connection, inBatch, puts, putOk, sharedPops);
      inBatch = puts = putOk = 0;
      if (shutdownAlarmRequested) return;
    }
  }
  inBatch += journalWritePending(connection);
  if (inBatch > 0) endBatch(connection, inBatch, puts, putOk, sharedPops);
}

// An orderly stop writes and commits the journal changes handed to the thread since its last
// pass (a restore's records, the drop of records whose node is gone, changes made on a thread
// without a unit of work), which would otherwise never be written: a cancelled or dropped timer
// would come back at the next start. Changes that cannot be written (no connection) stay queued
// for a later alarm thread of the process.
void writePendingJournalAtStop(MQHCONN &connection) {
  if (connection == MQHC_UNUSABLE_HCONN) reconnect(connection);
  const int written = journalWritePending(connection);
  if (written > 0) commitBatch(connection, written, 0, 0, true);
}

// When the next pass is due: the first armed timer's due millisecond, or INFINITE milliseconds
// from now while none is armed.
int64_t nextAlarmDeadline() {
  int64_t due = 0;
  if (!earliestDueMillisecond(&due)) return clockMilliseconds() + INFINITE;
  return due;
}

}  // namespace

// A timer whose whole second begins at or after the deadline is due after it (most creates stop
// there); otherwise the chain says whether it is now the earliest.
void wakeAlarmThreadFor(int64_t dueSecond) {
  if (alarmWaitDeadline == 0 || (dueSecond - 1) * 1000 >= alarmWaitDeadline) return;
  int64_t due = 0;
  if (earliestDueMillisecond(&due) && due < alarmWaitDeadline) threadCondSignal(alarmThreadWorkCondVar);
}

int64_t alarmThreadWaitDeadline() { return alarmWaitDeadline; }

int createAlarmThread(nodeContext_t *contextP) {
  TRACE_FUNCTION("createAlarmThread");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  MutexGuard sync(alarmThreadSyncMutex);
  if (alarmThreadCreated) {
    TRACE_MID_INFO("Alarm thread already started");
    TRACE_EXIT_INT(1, 0);
    return 0;
  }
  if (alarmThreadStartState == startState_t::FAILED) joinFailedThread();
  if (alarmThreadStartState == startState_t::NONE) {
    setErrorMessage(nullptr);
    alarmThreadStartState = startState_t::CONNECTING;
    if (threadCreateThread(processAlarms, contextP, &alarmThreadHandle) != 0) {
      alarmThreadStartState = startState_t::NONE;
      TRACE_MID_ERROR("Alarm thread could not be created");
      TRACE_EXIT_INT(2, 1);
      return 1;
    }
  } else {
    TRACE_MID_INFO("Alarm thread of an earlier start is still running");
  }

  if (awaitHandshake() != 0) {
    TRACE_MID_ERROR("Wait for the alarm thread to start failed");
    TRACE_EXIT_INT(3, 1);
    return 1;
  }
  if (alarmThreadStartState == startState_t::CONNECTED) {
    MutexGuard chains(timerChainMutex);
    alarmThreadCreated = 1;
    TRACE_EXIT_INT(4, 0);
    return 0;
  }
  if (alarmThreadStartState == startState_t::CONNECTING) {
    // Not a failure: the thread goes on connecting, and once it has, its timers pop.
    logSlowStart();
    TRACE_EXIT_INT(6, 0);
    return 0;
  }
  logStartFailure(alarmThreadErrorMessage != nullptr ? alarmThreadErrorMessage : "");
  if (alarmThreadStartState == startState_t::FAILED) joinFailedThread();
  TRACE_EXIT_INT(5, 0);
  return 0;
}

void *processAlarms(void *dataP) {
  TRACE_FUNCTION("processAlarms");
  TRACE_ENTER("dataP=%p", dataP);
  void *result = nullptr;
  MQHCONN connection = MQHC_UNUSABLE_HCONN;
  if (!connectToQueueManager(connection)) {
    TRACE_EXIT_TYPE(1, "void *", &result);
    return result;
  }
  {
    MutexGuard chains(timerChainMutex);
    alarmThreadInitialised = 1;
  }
  reportStart(startState_t::CONNECTED, nullptr);

  // timerChainMutex stays held except while the thread waits or commits a batch.
  threadMutexLock(timerChainMutex);
  while (!shutdownAlarmRequested) {
    popDueTimers(connection);
    // A stop requested while a commit had let go of the lock signalled no waiting thread.
    if (shutdownAlarmRequested) break;
    // A timer that fell due during the pass pops in the next one, without a wait. A signal, a
    // time-out and a failed wait all lead to the next pass; so does a timer armed while a commit
    // had let go of the lock, since the wait is computed from the chain as it is now.
    const int64_t deadline = nextAlarmDeadline();
    const int64_t wait = deadline - clockMilliseconds();
    if (wait > 0) {
      TRACE_MID_INFO("Alarm thread waiting %d milliseconds", static_cast<int>(wait > INFINITE ? INFINITE : wait));
      alarmWaitDeadline = deadline;
      waitUntil(alarmThreadWorkCondVar, deadline);
      alarmWaitDeadline = 0;
      TRACE_MID_INFO("Alarm thread woken");
    }
  }
  TRACE_MID_INFO("Alarm thread shutting down");
  writePendingJournalAtStop(connection);
  if (connection != MQHC_UNUSABLE_HCONN) disconnect(connection);
  threadMutexUnlock(timerChainMutex);

  {
    MutexGuard sync(alarmThreadSyncMutex);
    alarmThreadStartState = startState_t::NONE;
  }
  TRACE_EXIT_TYPE(2, "void *", &result);
  return result;
}
