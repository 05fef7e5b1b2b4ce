// The alarm thread: its start with the queue-manager handshake, and its loop, which pops this
// process's due timers and sleeps until the next one is due, with the thread's state. The node
// contexts request the stop; each timer event message is event.h's.
#ifndef ENGINE_ALARM_H
#define ENGINE_ALARM_H

#include "message/node.h"
#include "runtime/threads.h"

// Its state, guarded by timerChainMutex (the handshake by alarmThreadSyncMutex); the node
// contexts request the stop.
extern int32_t alarmThreadCreated;       // started and reported success
extern int32_t alarmThreadInitialised;   // set by the thread once connected
extern char *alarmThreadErrorMessage;    // owned; reason of the most recent failed start
extern int32_t alarmThreadShuttingDown;  // a stop is in progress
extern int32_t shutdownAlarmRequested;   // asks the thread to leave its loop
extern threadHandle_t alarmThreadHandle;

// How long a start waits for the new thread to connect or to report that it could not.
constexpr int ALARM_THREAD_START_WAIT_MILLISECONDS = 10000;

// A pass puts its timer event messages under syncpoint and commits them this many at a time (and
// at its end): one disk flush per batch. Between two batches it lets go of timerChainMutex, so an
// evaluation waits for one batch at most, not for the whole pass.
constexpr int ALARM_BATCH_SIZE = 256;

// Wakes the alarm thread for a timer just armed whose record's timeoutTime is dueSecond, when the
// thread waits and the timer is due before the time it waits for; a thread in a pass sees the
// timer when it computes its next wait. The caller holds timerChainMutex.
void wakeAlarmThreadFor(int64_t dueSecond);

// The time the alarm thread waits for (milliseconds since the epoch), 0 while it is not waiting,
// so that a caller can tell the thread is asleep until then. The caller holds timerChainMutex.
int64_t alarmThreadWaitDeadline();

// Starts the alarm thread unless one runs. 0 when nothing more is to be done (a thread runs or
// was started, or its failure to connect was logged as message 6); 1 when the thread could not
// be created or the handshake wait failed. The next node context tries again in both cases.
int createAlarmThread(nodeContext_t *contextP);

// The thread's body; dataP is the starting context, used for tracing only. Returns null.
void *processAlarms(void *dataP);

#endif  // ENGINE_ALARM_H
