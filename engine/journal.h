// Durable timers: the journal of every live timer of an execution group that has them on
// (TIMER_DURABLE_TIMERS), kept as records of the queue manager's journal "TIMERS", and the
// restore of a node's timers when its group starts again. Where the records live and how a unit
// of work commits them is the queue manager's business; the timers themselves are the store's.
#ifndef ENGINE_JOURNAL_H
#define ENGINE_JOURNAL_H

#include "qmgr/mqi.h"

struct nodeContext_t;
struct deployedTimer_t;

// True when this process journals its timers; read once from the environment.
bool journalEnabled();

// The journal hooks into the store (store/store.h): a timer's record is written when it is
// inserted, updated when it is re-armed after a pop and deleted when it leaves the store for
// good, on the calling thread's own queue-manager connection when it has one (an input node's,
// so that the change commits with the message that caused it; the alarm thread's, so that it
// commits with the pop's event message), else handed to the alarm thread's next commit.

// Writes the changes handed to the alarm thread onto its connection; how many it wrote, which
// the caller then commits.
int journalWritePending(MQHCONN connection);

// ---- Nodes and restoring ----
// A TimerCreate node got its label: it is known by flow and label from now on, and the
// journaled timers of that flow and node made by this execution group are restored into it
// (with their keys, next due time, pops left and data; those due while down pop at once, in due
// order). Logs how many were restored and how many were late. Takes timerChainMutex itself.
void journalNodeLabelled(nodeContext_t *contextP);
// The node goes; its timers stay journaled.
void journalNodeDeleted(const deployedTimer_t *deployedP);
// Drops, with a log entry counting them, the journaled timers of this execution group whose
// node no group process has made since it started: called at the first evaluation, when every
// node of the group exists. Takes no lock of the caller's.
void journalDropOrphans();

#endif
