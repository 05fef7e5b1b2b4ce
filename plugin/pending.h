// Calls the frame makes into subsystems that are not built yet. Each is declared here and given
// a stand-in in pending.cpp; when its owner lands, the owner's header replaces the declaration
// and the stand-in goes.
#ifndef PLUGIN_PENDING_H
#define PLUGIN_PENDING_H

#include <cstdint>

#include "broker/cni.h"
#include "engine/cancel.h"
#include "engine/create.h"
#include "plugin/timer.h"
#include "shared/shmem.h"

// ---- Alarm thread ----
int createAlarmThread(nodeContext_t *contextP);

// ---- Shared segments and the execution-group registry ----
extern int32_t sharedMemoryAttached_Broker;
extern int32_t sharedMemoryAttached_Platform;
extern void *sharedMemoryCBP_Broker;
extern void *sharedMemoryCBP_Platform;
int attachSharedMemoryIfRequired(nodeContext_t *contextP, int scope);
void removeExecutionGroupFromGlobalStorage(int scopeIsBroker);

#endif  // PLUGIN_PENDING_H
