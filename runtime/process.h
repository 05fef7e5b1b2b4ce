// The plug-in's process-wide state that every layer reads: the process id, the broker names
// filled by the first node context, the message catalogue named by every log entry, and the
// start-up mutexes and condition variables (made by the entry point, never destroyed). What each
// thread keeps for itself (the alarm thread's and the collector's flags) is its own layer's.
#ifndef RUNTIME_PROCESS_H
#define RUNTIME_PROCESS_H

#include <cstdint>

#include "broker/cni.h"
#include "runtime/threads.h"

extern int32_t currentPID;

// The message catalogue every log entry and exception of the plug-in names as its source.
inline constexpr CciChar PLUGIN_MESSAGE_CATALOGUE_VAL[] = u"KELPIE_timer";

// Narrow (UTF-8) names, filled once per process by the first node context.
constexpr int BROKER_NAME_SIZE = 257;
constexpr int EXECUTION_GROUP_NAME_SIZE = 257;
constexpr int QUEUE_MANAGER_NAME_SIZE = 49;
extern char brokerName[BROKER_NAME_SIZE];
extern char executionGroupName[EXECUTION_GROUP_NAME_SIZE];
extern char queueManagerName[QUEUE_MANAGER_NAME_SIZE];
extern int32_t brokerInfoObtained;

// Lock order: shmemThreadWorkMutex, timerChainMutex, shmemInitTermMutex, then one segment lock.
extern mutexHandle_t timerChainMutex;       // chains, deployed records, counts, flow list, thread flags
extern mutexHandle_t alarmThreadSyncMutex;  // alarm thread start-up handshake
extern mutexHandle_t shmemInitTermMutex;    // attaching and detaching the shared segments
extern mutexHandle_t shmemThreadWorkMutex;  // waking the garbage-collection thread
extern mutexHandle_t shmemThreadSyncMutex;  // garbage-collection thread start-up handshake
extern condVarHandle_t alarmThreadWorkCondVar;  // bound to timerChainMutex
extern condVarHandle_t alarmThreadSyncCondVar;  // bound to alarmThreadSyncMutex
extern condVarHandle_t shmemThreadWorkCondVar;  // bound to shmemThreadWorkMutex
extern condVarHandle_t shmemThreadSyncCondVar;  // bound to shmemThreadSyncMutex

#endif  // RUNTIME_PROCESS_H
