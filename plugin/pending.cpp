// Stand-ins for the calls of pending.h until their subsystems land; each says what it does for
// now. The frame's behaviour around them (message 19, thread stop, detach) is real.
#include "plugin/pending.h"

#include "engine/instances.h"
#include "runtime/retcodes.h"

// Reports success without starting a thread: no timer pops yet.
int createAlarmThread(nodeContext_t *) { return TT_SUCCESS; }

// No segment is ever attached.
int32_t sharedMemoryAttached_Broker = 0;
int32_t sharedMemoryAttached_Platform = 0;
void *sharedMemoryCBP_Broker = nullptr;
void *sharedMemoryCBP_Platform = nullptr;

// Fails, so that a Broker or Platform scope raises message 19 instead of pretending to share.
int attachSharedMemoryIfRequired(nodeContext_t *, int) { return TT_FAILED_TO_ATTACH_GLOBAL_STORAGE; }

// Nothing is registered, so there is nothing to remove.
void removeExecutionGroupFromGlobalStorage(int) {}
