// Calls the frame makes into subsystems that are not built yet. Each is declared here and given
// a stand-in in pending.cpp; when its owner lands, the owner's header replaces the declaration
// and the stand-in goes.
#ifndef PLUGIN_PENDING_H
#define PLUGIN_PENDING_H

#include <cstdint>

#include "broker/cni.h"
#include "plugin/timer.h"

// ---- Alarm thread ----
int createAlarmThread(nodeContext_t *contextP);

// ---- Shared segments and the execution-group registry ----
extern int32_t sharedMemoryAttached_Broker;
extern int32_t sharedMemoryAttached_Platform;
extern void *sharedMemoryCBP_Broker;
extern void *sharedMemoryCBP_Platform;
int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope);
void removeExecutionGroupFromGlobalStorage(int scopeIsBroker);
int shmLock(int scopeIsBroker);
int shmUnlock(int scopeIsBroker);
int shmDetach(int32_t pid, int scopeIsBroker);

// ---- Timer evaluations ----
int evaluateTimerCreate(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message);
int evaluateTimerCancel(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message);

#endif  // PLUGIN_PENDING_H
