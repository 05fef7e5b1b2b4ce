// Shared segments: create or join a System V segment by key, its robust process-shared lock, the
// list of attached process ids, heap storage inside it, and detach with removal by the last
// process. One set of per-process state per scope (Broker, Platform). What lies at the start of
// a segment (the segment control block) belongs to the caller, which hands it in at creation.
#ifndef SHARED_SHMEM_H
#define SHARED_SHMEM_H

#include <string>

#include "runtime/threads.h"
#include "shared/layout.h"

// Per-process state of each scope; null (and -1) while not attached.
extern void *sharedMemorySegment_Broker;
extern void *sharedMemorySegment_Platform;
extern int sharedMemoryId_Broker;
extern int sharedMemoryId_Platform;
extern shmemControlBlock_t *shmemCBP_Broker;
extern shmemControlBlock_t *shmemCBP_Platform;
extern heapControlBlock_t *heapP_Broker;
extern heapControlBlock_t *heapP_Platform;
extern processLock_t shmemLock_Broker;
extern processLock_t shmemLock_Platform;

// How long a joining process waits for the creator to finish setting a segment up before the
// attach fails (the creator may have ended part-way). Polled once a second.
extern int shmJoinWaitSeconds;
constexpr int SHM_JOIN_WAIT_SECONDS_DEFAULT = 30;
// How long a process waits for a segment lock before the operation fails (the holder may be
// stopped). Real time, in milliseconds.
extern int shmLockWaitMilliseconds;
constexpr int SHM_LOCK_WAIT_MILLISECONDS_DEFAULT = 10000;

// Creates or joins the segment whose key is the first four bytes of segmentName (native order).
// The creator zeroes it, copies CBLength bytes of CBInitialisationData (when not null) to its
// start, lays the heap over the rest and lists currentPID; a joiner waits until it is ready and
// lists currentPID. An existing segment is joined only when this process's effective user
// created and owns it and its mode is 0600; otherwise it is neither attached nor written, and
// shmAttachRefusal says why. TT_SUCCESS, TT_FAILED or TT_FAILED_TO_ATTACH_GLOBAL_STORAGE.
int shmAttach(const char *segmentName, unsigned int segmentSize, const void *CBInitialisationData,
              unsigned int CBLength, int currentPID, const char *segmentOwnerKey, int scopeIsBroker);
// An existing segment that cannot be joined as it is (its creator never finished, its lock is
// not had, its heap or PID list or what shmSegmentCheckHook checks is damaged) is never written:
// when no other process has it attached it is removed and made again, otherwise the attach
// fails. shmAttachRefusal says why the scope's last shmAttach refused an existing segment (its
// owner and mode, or its state and the processes attached), shmAttachRemade why it removed one
// and made it again (with the timers lost); each is empty when it did not happen.
const char *shmAttachRefusal(int scopeIsBroker);
const char *shmAttachRemade(int scopeIsBroker);
// Called by a joining process with the segment's lock held and its heap checked: the damage
// found in what the caller keeps in the segment (empty when sound), and in *timersP the number
// of timers it holds (-1 when they cannot be counted).
typedef std::string (*shmSegmentCheckHook_t)(int scopeIsBroker, long *timersP);
extern shmSegmentCheckHook_t shmSegmentCheckHook;
// Takes currentPID off the list and detaches; the last listed process removes the segment while
// it holds the lock. TT_SUCCESS.
int shmDetach(int currentPID, int scopeIsBroker);

// With lockAlreadyTaken non-zero the caller holds the segment lock; otherwise the operation takes
// and releases it. returnCodeP may be null.
void *shmMalloc(unsigned int memSize, int lockAlreadyTaken, int scopeIsBroker, int *returnCodeP);
// On failure returns oldAddressP, still allocated and unchanged.
void *shmRealloc(void *oldAddressP, unsigned int memSize, int lockAlreadyTaken, int scopeIsBroker,
                 int *returnCodeP);
int shmFree(void *oldAddressP, int lockAlreadyTaken, int scopeIsBroker);

// Take and release the segment lock. Taking it waits at most shmLockWaitMilliseconds. A thread
// that holds it already takes it again without waiting, and releases it with its outermost
// release, so an operation may take the lock once up front, before it changes anything, and
// call operations that take it themselves. Whoever takes it after a holder died repairs the
// heap (or, when it cannot, leaves it marked damaged) before going on. shmLock and shmUnlock
// give TT_SUCCESS, or TT_FAILED_TO_LOCK_GLOBAL_STORAGE / TT_FAILED_TO_UNLOCK_GLOBAL_STORAGE;
// lockGlobalStorage and unlockGlobalStorage give 0 or 1.
int shmLock(int scopeIsBroker);
int shmUnlock(int scopeIsBroker);
int lockGlobalStorage(int scopeIsBroker);
int unlockGlobalStorage(int scopeIsBroker);
// The kernel thread id holding the scope's lock, 0 when free or not attached (for messages).
int shmLockHolder(int scopeIsBroker);
// Called by whoever takes a segment lock after its holder died, once the heap is mended and with
// the lock held, to mend what the caller keeps in the segment (see the segment control block).
typedef int (*shmHolderDiedHook_t)(int scopeIsBroker);
extern shmHolderDiedHook_t shmHolderDiedHook;
// Called when joining a segment that is ready, before anything is written to it: the reason to
// refuse it (shmAttach then detaches and fails with TT_FAILED_TO_ATTACH_GLOBAL_STORAGE, and
// shmAttachRefusal gives the reason), or null to join.
typedef const char *(*shmJoinCheckHook_t)(const void *segmentStart);
extern shmJoinCheckHook_t shmJoinCheckHook;

// The segment start, where the caller's segment control block lies; null when not attached.
void *shmGetCBAddress(int scopeIsBroker);
// Free heap in per cent, half rounding up; 0 when not attached.
int shmGetPercentFree(int lockAlreadyTaken, int scopeIsBroker);
// Clears the heap's must-complete record when process pid left it.
int shmResetWIP(int pid, int lockAlreadyTaken, int scopeIsBroker);
// Appends a dump of the scope's heap to its dump file (shared/heap.h).
void shmDumpHeap(const char *headerTextString, int scopeIsBroker);

// The PID list. Adding does not look for the pid first. TT_SUCCESS or TT_FAILED.
int addPidToList(int pid, int lockAlreadyTaken, int scopeIsBroker);
// *lastPidInList (when given) tells whether the list is empty afterwards.
int shmRemovePidFromList(int pid, int lockAlreadyTaken, int scopeIsBroker, int *lastPidInList);
int shmRemoveAllPidsFromList(int lockAlreadyTaken, int scopeIsBroker);
// Non-zero when pid is in the first slot and the second is empty.
int shmIsOnlyPidInList(int pid, int lockAlreadyTaken, int scopeIsBroker);
int shmFreePidList(int lockAlreadyTaken, int scopeIsBroker);

#endif  // SHARED_SHMEM_H
