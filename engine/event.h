// The timer event message: the alarm thread's table of open queue handles, the message body built
// from a timer's saved data, its descriptor and options, and the put. The connection and the
// popping belong to alarm.cpp; rendering a saved tree as XML belongs to the message services.
#ifndef ENGINE_EVENT_H
#define ENGINE_EVENT_H

#include <cstdint>

#include "store/store.h"
#include "qmgr/mqi.h"

// One queue opened on the alarm thread's connection.
struct queueHandleEntry_t {
  char *queueName;     // owned, 8-bit
  MQHOBJ queueHandle;  // from MQOPEN; never 0
};

// Used by the alarm thread only, so it needs no lock. Grows by QUEUE_HANDLE_TABLE_INCREMENT slots
// when full; emptied when the thread disconnects, which also closes the queues.
extern queueHandleEntry_t *queueHandleTable;
extern int32_t numQueueHandleSlots;
extern int32_t numQueueHandleEntries;
constexpr int32_t QUEUE_HANDLE_TABLE_INCREMENT = 10;

// The 8-bit form of a queue name, with its terminator.
constexpr int QUEUE_NAME_BUFFER_SIZE = 257;

inline constexpr char TIMER_EVENT_PUT_APPL_NAME[] = "TimerNodeTimerThread";

// Puts one timer event message for the timer on its queue, opening the queue on first use. The
// put is under syncpoint: the message reaches its queue when the caller commits (MQCMIT).
// TT_SUCCESS when the put completed without warning; TT_FAILED otherwise (traced, not logged).
// Called with timerChainMutex held.
int generateTimerEventMessage(MQHCONN qmConn, timerInstance_t *timerInstanceP);

// Writes the current Greenwich date ("YYYYMMDD") and time ("HHMMSS00") of the runtime clock,
// each NUL-terminated into a buffer of at least 9 bytes.
void genGMTDateAndTime(char *dateOut, char *timeOut);

// Releases the table and the names it holds; the queues close with the connection.
void emptyQueueHandleTable(void);

#endif  // ENGINE_EVENT_H
