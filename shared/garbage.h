// The garbage-collection thread: frees this process's shared timers that other processes
// cancelled (the dead chains of both segments), paces itself by the heaps' free space and serves
// wakers whose shared allocation failed. The attach starts it (control.h); the deletion of the
// last node context stops it (plugin/).
#ifndef SHARED_GARBAGE_H
#define SHARED_GARBAGE_H

#include "plugin/timer.h"

// Starts the collector unless this process has one, and waits up to 10 seconds for it to report.
// TT_SUCCESS (also when it did not report in time: logged as message 20) or TT_FAILED.
int createSharedMemoryGarbageCollectionThread(nodeContext_t *contextP);
// The thread's body; dataP is the node context, only traced.
void *sharedMemoryGarbageCollection(void *dataP);
// The sleep between passes for the smaller free percentage of the two heaps: 20 seconds when
// empty, down to 1 second when nearly full.
int garbageCollectionSleepSeconds(int percentFree);
// Wakes the collector and waits, polling every millisecond, until it has finished a pass, no
// collector is running, or 10 seconds have passed. The caller holds neither timerChainMutex nor
// a segment lock.
void waitForGarbageCollection();

#endif  // SHARED_GARBAGE_H
