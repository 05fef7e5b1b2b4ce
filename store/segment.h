// The segment store's parts that the rest of store/ calls (internal to store/): the chains a
// timer record is on inside its segment, resolving a record's name and data, and taking a
// record out of its segment's chains. The operations themselves are store.h's.
#ifndef STORE_SEGMENT_H
#define STORE_SEGMENT_H

#include <cstddef>
#include <functional>
#include <vector>

#include "shared/chain.h"
#include "store/store.h"

// The links of the four index chains (which start in their index's table, not at an anchor) and
// of the dead chain.
constexpr segmentChain_t MSGID_CHAIN{"global MsgId", NULL_HANDLE, offsetof(timerInstance_t, nextGlobalMsgIdH),
                                     offsetof(timerInstance_t, prevGlobalMsgIdH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t CORRELID_CHAIN{"global CorrelId", NULL_HANDLE,
                                        offsetof(timerInstance_t, nextGlobalCorrelIdH),
                                        offsetof(timerInstance_t, prevGlobalCorrelIdH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t BOTH_CHAIN{"global Both", NULL_HANDLE, offsetof(globalTimerInstance_t, nextGlobalBothH),
                                    offsetof(globalTimerInstance_t, prevGlobalBothH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t NAME_CHAIN{"global name", NULL_HANDLE, offsetof(timerInstance_t, nextGlobalNameH),
                                    offsetof(timerInstance_t, prevGlobalNameH), sizeof(globalTimerInstance_t)};
constexpr segmentChain_t DEAD_CHAIN{"global dead timer", DEAD_CHAIN_ANCHOR_H, offsetof(timerInstance_t, nextDeadH),
                                    offsetof(timerInstance_t, prevDeadH), sizeof(globalTimerInstance_t)};

// The segment a record of this scope lives in.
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
// had within its bound is logged and nothing is written: false, or SEGMENT_LOCK_NOT_HAD from
// cancelInSegments (findInSegments visits nothing there). A damaged chain met by a cancel is
// logged and nothing is cancelled in that segment: SEGMENT_DAMAGED. indexInSegment gives TT_SUCCESS, or
// TT_FAILED_TO_LOCK_GLOBAL_STORAGE, or with the record in no index TT_INSUFFICIENT_GLOBAL_STORAGE
// when the segment has no room left for the index tables, TT_FAILED (logged) when a table is damaged.
constexpr int SEGMENT_LOCK_NOT_HAD = -1;
constexpr int SEGMENT_DAMAGED = -2;
bool freeOwnGlobalTimer(timerInstance_t *timerInstanceP);
int cancelInSegments(const void *key, int indexType, int scope);
int findInSegments(const void *key, int indexType, int scope, const timerVisit_t &visit);
int indexInSegment(timerInstance_t *timerInstanceP);

// ---- The hash indexes (segindex.cpp); callers hold the segment lock ----
// Seeds for a new segment's hashes, chosen afresh so that keys from outside cannot be chosen to
// share slots.
void chooseSegmentHashSeeds(segmentIndexes_t &indexes);
// Every handle these read from a table is checked first: a table, slot or link that leads
// nowhere sound is logged as a broken chain of its index, and nothing is written.
// Puts a record (in no index yet) into its key's chain of every index it belongs in, behind the
// records with an equal key: TT_SUCCESS, or with nothing changed TT_INSUFFICIENT_GLOBAL_STORAGE
// when a table has no room left, TT_FAILED when a table is damaged.
int segmentIndexInsert(char *base, int isBroker, timerInstance_t *recordP);
// Takes a record out of every index it is in; one in none is left alone, and so is every index
// when one of them is damaged.
void segmentIndexRemove(char *base, timerInstance_t *recordP);
// The first record of the key's chain (24 id bytes, 48 for MsgId+CorrelId, or a name), or -1;
// the chain goes on through the index's next links. *soundP (when given) is false when the
// table was damaged on the key's way (-1 then).
shmHandle_t segmentIndexFirst(char *base, const void *key, int indexType, bool *soundP = nullptr);
// Calls visit with the first record of every key's chain, in no particular order.
void forEachSegmentIndexHead(char *base, int indexType, const std::function<void(shmHandle_t)> &visit);
// The records of one index, every chain walked with each handle checked: a chain ends early
// where a handle leads nowhere sound (logged), and *soundP (when given) says whether the table
// and every chain were sound.
std::vector<shmHandle_t> segmentIndexMembers(int isBroker, int indexType, bool *soundP = nullptr);
// Mends one index after a lock holder died: back links rebuilt from the forward ones, records on
// the dead chain taken out, a chain cut where a handle leads nowhere sound, the slots placed
// anew; a table that is itself not sound is dropped. Returns the number of cuts.
int repairSegmentIndex(int isBroker, int indexType);

#endif  // STORE_SEGMENT_H
