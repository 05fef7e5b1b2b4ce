// The segment store's parts that the rest of store/ calls (internal to store/): the chains a
// timer record is on inside its segment, resolving a record's name and data, and taking a
// record out of its segment's chains. The operations themselves are store.h's.
#ifndef STORE_SEGMENT_H
#define STORE_SEGMENT_H

#include <cstddef>

#include "shared/chain.h"
#include "store/store.h"

constexpr segmentChain_t MSGID_CHAIN{"global MsgId", GLOBAL_INDEX_ANCHOR_H, offsetof(timerInstance_t, nextGlobalMsgIdH),
                                     offsetof(timerInstance_t, prevGlobalMsgIdH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t CORRELID_CHAIN{"global CorrelId", GLOBAL_INDEX_ANCHOR_H,
                                        offsetof(timerInstance_t, nextGlobalCorrelIdH),
                                        offsetof(timerInstance_t, prevGlobalCorrelIdH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t BOTH_CHAIN{"global Both", GLOBAL_INDEX_ANCHOR_H, offsetof(globalTimerInstance_t, nextGlobalBothH),
                                    offsetof(globalTimerInstance_t, prevGlobalBothH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t NAME_CHAIN{"global name", GLOBAL_INDEX_ANCHOR_H, offsetof(timerInstance_t, nextGlobalNameH),
                                    offsetof(timerInstance_t, prevGlobalNameH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t DEAD_CHAIN{"global dead timer", DEAD_CHAIN_ANCHOR_H, offsetof(timerInstance_t, nextDeadH),
                                    offsetof(timerInstance_t, prevDeadH), sizeof(globalTimerInstance_t)};

// The segment a record of this scope lives in (null when not attached).
inline int scopeIsBroker(int scope) { return scope == SCOPE_BROKER ? 1 : 0; }

// A global record's name and data, resolved through its own segment (null when it has none).
const char *globalTimerName(const timerInstance_t *timerInstanceP);
const unsigned char *globalSavedData(const timerInstance_t *timerInstanceP);

// Callers hold the record's segment lock for these three.
void unlinkFromGlobalIndexes(timerInstance_t *timerInstanceP);
void unlinkFromDeadChain(timerInstance_t *timerInstanceP);
void releaseGlobalRecord(timerInstance_t *timerInstanceP);

// Take the segment lock themselves (at once when this thread holds it already).
// freeOwnGlobalTimer frees one of this process's records; cancelInSegments moves other
// processes' matches to their dead chains and returns how many; findInSegments visits them and
// changes nothing; indexInSegment puts a new record into its segment's global index. A lock not
// had within its bound is logged and nothing is written: false, or -1 from cancelInSegments
// (findInSegments visits nothing there).
bool freeOwnGlobalTimer(timerInstance_t *timerInstanceP);
int cancelInSegments(const void *key, int indexType, int scope);
int findInSegments(const void *key, int indexType, int scope, const timerVisit_t &visit);
bool indexInSegment(timerInstance_t *timerInstanceP);

#endif  // STORE_SEGMENT_H
