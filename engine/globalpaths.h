// The timer engine's work inside a shared segment: resolving a global record's handles, its
// place in the segment's sorted global indexes and dead chain, and the cancel passes over other
// processes' timers. Internal to engine/; the segments, their heap and locks belong to shared/.
#ifndef ENGINE_GLOBALPATHS_H
#define ENGINE_GLOBALPATHS_H

#include "engine/instances.h"

// A global record's name and data, resolved through its own segment (null when it has none).
const char *globalTimerName(const timerInstance_t *timerInstanceP);
const unsigned char *globalSavedData(const timerInstance_t *timerInstanceP);
// The record was created by this process, whose local chains it is on.
bool globalTimerIsOwn(const timerInstance_t *timerInstanceP);

// Callers hold the record's segment lock for these three.
void unlinkFromGlobalIndexes(timerInstance_t *timerInstanceP);
void unlinkFromDeadChain(timerInstance_t *timerInstanceP);
void releaseGlobalRecord(timerInstance_t *timerInstanceP);

// Take the segment lock themselves. freeOwnGlobalTimer frees one of this process's records;
// cancelInSegments moves other processes' matches to their dead chains and returns how many;
// indexInSegment puts a new record into its segment's global index.
void freeOwnGlobalTimer(timerInstance_t *timerInstanceP);
int cancelInSegments(const void *key, int indexType, int scope);
void indexInSegment(timerInstance_t *timerInstanceP);

#endif
