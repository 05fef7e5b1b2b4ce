// The mending of a segment that store/attach.cpp runs when this process attaches (internal to
// store/). The take-over and the repair after a dead lock holder are store.h's.
#ifndef STORE_REPAIR_H
#define STORE_REPAIR_H

#include <string>

// At a fresh attach this process owns nothing in the segment yet, so records and entries that
// carry its id were left by an ended process whose id the system has given to this one; they are
// marked as nobody's (0). The segment lock is held.
void disownRecordsOfAnEarlierHolderOfThisPid(int scopeIsBroker);

// The check a joining process makes of what the store keeps in a segment (shmSegmentCheckHook,
// lock held, heap sound): every chain walks soundly from its anchor, and every registry entry's
// name lies in a sound block. Returns what is broken (empty when sound) and in *timersP the
// number of timers reached. A control block that is not this system's is not judged here.
std::string checkSegmentChains(int scopeIsBroker, long *timersP);

#endif  // STORE_REPAIR_H
