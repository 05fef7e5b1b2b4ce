// Chains inside a shared segment, written once for every chain there (the dead chain, the
// execution-group list, and the link fields of the timer indexes' chains): doubly linked through
// handle fields at fixed offsets of their records, from an anchor record at a fixed handle.
// Unlinking, linking after a member and a checked walk. Which chains exist and what their
// members mean is their owners' business.
#ifndef SHARED_CHAIN_H
#define SHARED_CHAIN_H

#include <cstddef>
#include <cstdint>

#include "shared/control.h"
#include "shared/heap.h"
#include "shared/layout.h"
#include "shared/shmem.h"

// The link fields of one chain, as byte offsets into its records, and where it starts.
struct segmentChain_t {
  const char *name;   // for the trace and for reports of damage
  shmHandle_t anchorH;  // -1 for the index chains, which start in their index's table
  size_t next;
  size_t prev;
  size_t recordSize;  // the smallest a member can be
};

inline char *segmentBase(int scopeIsBroker) { return static_cast<char *>(shmGetCBAddress(scopeIsBroker)); }

inline shmHandle_t &chainLink(char *base, shmHandle_t handle, size_t offset) {
  return *reinterpret_cast<shmHandle_t *>(base + handle + offset);
}

// Writes a link. Stores are atomic, so that a reader that takes no lock (the collector looking
// whether its dead chain is empty) never sees a torn or racing write; readers under the lock
// read them plainly.
inline void storeLink(char *base, shmHandle_t handle, size_t offset, shmHandle_t value) {
  __atomic_store_n(&chainLink(base, handle, offset), value, __ATOMIC_RELEASE);
}

inline shmHandle_t handleIn(const char *base, const void *recordP) {
  return static_cast<shmHandle_t>(static_cast<const char *>(recordP) - base);
}

// Unlinks a member and marks it unlinked (both links -1), so that unlinking it again leaves the
// chain alone; a member always has a predecessor, at worst the anchor.
inline void chainUnlink(char *base, const segmentChain_t &chain, shmHandle_t handle) {
  const shmHandle_t prev = chainLink(base, handle, chain.prev);
  const shmHandle_t next = chainLink(base, handle, chain.next);
  if (prev == NULL_HANDLE) return;
  storeLink(base, prev, chain.next, next);
  if (next != NULL_HANDLE) storeLink(base, next, chain.prev, prev);
  storeLink(base, handle, chain.next, NULL_HANDLE);
  storeLink(base, handle, chain.prev, NULL_HANDLE);
}

// Links a record that is on no chain right after `after` (the anchor: at the head).
inline void chainLinkAfter(char *base, const segmentChain_t &chain, shmHandle_t after, shmHandle_t handle) {
  const shmHandle_t next = chainLink(base, after, chain.next);
  storeLink(base, handle, chain.next, next);
  storeLink(base, handle, chain.prev, after);
  if (next != NULL_HANDLE) storeLink(base, next, chain.prev, handle);
  storeLink(base, after, chain.next, handle);
}

// Walks a chain from its anchor, taking each member's successor before visiting it; the visit
// (handle, record, the member before it) says whether the member is still on the chain. A handle
// that leads to no sound record (or a chain longer than the heap could hold: a loop) ends the
// walk; the result is then false and *lastGoodH is the member whose next link is bad.
template <typename Visit>
bool walkChain(int scopeIsBroker, const segmentChain_t &chain, Visit visit, shmHandle_t *lastGoodH = nullptr) {
  char *base = segmentBase(scopeIsBroker);
  const heapControlBlock_t *heapP = scopeIsBroker ? heapP_Broker : heapP_Platform;
  if (base == nullptr || heapP == nullptr) return true;  // not attached: no members
  const uint32_t maxMembers = heapReturnHeapSize(heapP) / HEAP_MIN_BLOCK;
  shmHandle_t previous = chain.anchorH;
  shmHandle_t handle = chainLink(base, previous, chain.next);
  for (uint32_t members = 0; handle != NULL_HANDLE; ++members) {
    void *recordP = segmentRecordAt(scopeIsBroker, handle, chain.recordSize);
    if (recordP == nullptr || members > maxMembers) {
      if (lastGoodH != nullptr) *lastGoodH = previous;
      return false;
    }
    const shmHandle_t next = chainLink(base, handle, chain.next);
    if (visit(handle, recordP, previous)) previous = handle;
    handle = next;
  }
  return true;
}

// A damaged chain seen during an ordinary walk (the walk stopped there): logged as damage.
void reportBrokenChain(const segmentChain_t &chain, int scopeIsBroker);

// The execution-group list, walked by the registry and by the repair.
constexpr segmentChain_t ENTRY_CHAIN{"execution group", EXECUTION_GROUP_LIST_ANCHOR_H,
                                     offsetof(executionGroupEntry_t, nextEntryH),
                                     offsetof(executionGroupEntry_t, prevEntryH), sizeof(executionGroupEntry_t)};

#endif  // SHARED_CHAIN_H
