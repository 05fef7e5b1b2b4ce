// The mending of a segment that store/attach.cpp runs when this process attaches (internal to
// store/). The take-over and the repair after a dead lock holder are store.h's.
#ifndef STORE_REPAIR_H
#define STORE_REPAIR_H

// At a fresh attach this process owns nothing in the segment yet, so records and entries that
// carry its id were left by an ended process whose id the system has given to this one; they are
// marked as nobody's (0). The segment lock is held.
void disownRecordsOfAnEarlierHolderOfThisPid(int scopeIsBroker);

#endif  // STORE_REPAIR_H
