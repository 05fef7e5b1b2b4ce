// Byte-exact layouts that live inside a shared-memory segment and are read and written by every
// attached process, in one place: the timer records (whose first 176 bytes are also the
// process-local record), the segment control block at the start of a segment with the
// execution-group list, the heap (control block, block headers and trailers, end marker) and
// the segment's shmem control block and PID list. The operations on them are other headers'.
#ifndef SHARED_LAYOUT_H
#define SHARED_LAYOUT_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "runtime/threads.h"

// An eyecatcher is four characters stored in memory in text order; as a native 32-bit word its
// value therefore depends on the byte order.
constexpr uint32_t heapEyecatcher(const char (&text)[5]) {
  const uint32_t b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]),
                 b2 = static_cast<unsigned char>(text[2]), b3 = static_cast<unsigned char>(text[3]);
  if constexpr (std::endian::native == std::endian::little) return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  return b3 | b2 << 8 | b1 << 16 | b0 << 24;
}

constexpr uint32_t HEAP_EYE_CONTROL = heapEyecatcher("XSTH");
constexpr uint32_t HEAP_EYE_USED = heapEyecatcher("XSTU");
constexpr uint32_t HEAP_EYE_USED_END = heapEyecatcher("XSTV");
constexpr uint32_t HEAP_EYE_FREE = heapEyecatcher("XSTF");
constexpr uint32_t HEAP_EYE_FREE_END = heapEyecatcher("XSTG");
constexpr uint32_t HEAP_EYE_HEAP_END = heapEyecatcher("XSTI");

// Heap control block, at offset 0 of the heap's region. Every heap offset counts from here; 0 is
// "none" (the control block is never a block).
struct heapControlBlock_t {
  uint32_t eyecatcher;        // "XSTH"
  uint32_t freeTree;          // offset of the free tree's root, 0 when nothing is free
  uint32_t maxFreeOffset;     // offset of a largest free block
  uint32_t regionSize;        // region length given at initialisation
  uint32_t heapSize;          // size of the single free block made at initialisation
  uint32_t maxFree;           // size of the block at maxFreeOffset
  uint32_t freeTotal;         // sum of the sizes of all free blocks
  uint32_t reserved[3];       // zero
  uint32_t mustCompletePid;   // process part-way through a free-tree change, else 0
  uint32_t mustCompleteInfo;  // always written as 0
  uint32_t endeyecatcher;     // "XSTH": reads as a trailer that is never a free block's
  uint32_t endReserved;       // 0
};
static_assert(sizeof(heapControlBlock_t) == 56);
static_assert(offsetof(heapControlBlock_t, eyecatcher) == 0);
static_assert(offsetof(heapControlBlock_t, freeTree) == 4);
static_assert(offsetof(heapControlBlock_t, maxFreeOffset) == 8);
static_assert(offsetof(heapControlBlock_t, regionSize) == 12);
static_assert(offsetof(heapControlBlock_t, heapSize) == 16);
static_assert(offsetof(heapControlBlock_t, maxFree) == 20);
static_assert(offsetof(heapControlBlock_t, freeTotal) == 24);
static_assert(offsetof(heapControlBlock_t, reserved) == 28);
static_assert(offsetof(heapControlBlock_t, mustCompletePid) == 40);
static_assert(offsetof(heapControlBlock_t, mustCompleteInfo) == 44);
static_assert(offsetof(heapControlBlock_t, endeyecatcher) == 48);
static_assert(offsetof(heapControlBlock_t, endReserved) == 52);

// Header of every block: "XSTU" (used) or "XSTF" (free) and the whole block's size, header and
// trailer included. A used block's data begins right after these 8 bytes.
struct heapBlockHeader_t {
  uint32_t eyecatcher;
  uint32_t size;
};
static_assert(sizeof(heapBlockHeader_t) == 8 && offsetof(heapBlockHeader_t, size) == 4);

// A free block's header carries its two children in the free tree (offsets, 0 for none).
struct heapFreeBlock_t {
  uint32_t eyecatcher;  // "XSTF"
  uint32_t size;
  uint32_t left;        // subtree of blocks before this one in (size, offset) order
  uint32_t right;       // subtree of blocks after it
};
static_assert(sizeof(heapFreeBlock_t) == 16);
static_assert(offsetof(heapFreeBlock_t, left) == 8 && offsetof(heapFreeBlock_t, right) == 12);

// Trailer, the last 8 bytes of every block: "XSTV" (used) or "XSTG" (free) and the size again.
struct heapBlockTrailer_t {
  uint32_t eyecatcher;
  uint32_t size;
};
static_assert(sizeof(heapBlockTrailer_t) == 8 && offsetof(heapBlockTrailer_t, size) == 4);

// End marker, the last 8 bytes of the region (rounded down to 4): "XSTI" and heapSize.
struct heapEndMarker_t {
  uint32_t eyecatcher;
  uint32_t heapSize;
};
static_assert(sizeof(heapEndMarker_t) == 8);

constexpr uint32_t HEAP_FIRST_BLOCK_OFFSET = sizeof(heapControlBlock_t);                // 56
constexpr uint32_t HEAP_OVERHEAD = HEAP_FIRST_BLOCK_OFFSET + sizeof(heapEndMarker_t);  // 64
constexpr uint32_t HEAP_MIN_REGION = 88;
constexpr uint32_t HEAP_BLOCK_OVERHEAD = sizeof(heapBlockHeader_t) + sizeof(heapBlockTrailer_t);  // 16
// Smallest block that can be freed: a free header with its links, then a separate trailer.
constexpr uint32_t HEAP_MIN_BLOCK = sizeof(heapFreeBlock_t) + sizeof(heapBlockTrailer_t);  // 24
// A chosen block is split only when more than this many bytes would remain.
constexpr uint32_t HEAP_SPLIT_THRESHOLD = 24;
// mustCompletePid written when a process finds the heap damaged beyond repair: no process has
// this id, so the record stays set and every later allocation or free reports the damage.
constexpr uint32_t HEAP_DAMAGED_PID = 0xFFFFFFFFu;

// Shmem control block, right after the segment control block. The lock slot holds this
// platform's process-shared mutex, which is larger than 24 bytes and needs 8-byte alignment, so
// the block starts at the segment control block's length rounded up to 8 and the PID list handle
// and initialised flag follow the full-size mutex (offsets 40 and 44 instead of 24 and 28).
struct shmemControlBlock_t {
  alignas(8) unsigned char lock[PROCESS_LOCK_SIZE];
  int32_t pidListH;     // segment offset of the PID list block, -1 when there is none
  int32_t initialised;  // 0 while the creator sets the segment up, 1 when ready
  // 1 once the last listed process has removed the segment (under the lock); a process that
  // joined in the meantime sees it when it gets the lock and attaches afresh.
  int32_t removed;
  int32_t reserved;     // 0
};
static_assert(PROCESS_LOCK_SIZE == 40);
static_assert(sizeof(shmemControlBlock_t) == 56);
static_assert(offsetof(shmemControlBlock_t, lock) == 0);
static_assert(offsetof(shmemControlBlock_t, pidListH) == 40);
static_assert(offsetof(shmemControlBlock_t, initialised) == 44);
static_assert(offsetof(shmemControlBlock_t, removed) == 48);

constexpr uint32_t shmemControlBlockOffset(uint32_t cbLength) { return (cbLength + 7) & ~7u; }
constexpr uint32_t shmemHeapOffset(uint32_t cbLength) {
  return shmemControlBlockOffset(cbLength) + sizeof(shmemControlBlock_t);
}
static_assert(shmemControlBlockOffset(436) == 440 && shmemHeapOffset(436) == 496);

// PID list, a heap block: the number of slots, then the slots (process ids, 0 = empty; used slots
// stay at the front). First allocated with 10 slots and grown by 10.
struct pidList_t {
  uint32_t count;
  uint32_t slots[1];  // `count` slots in the block
};
static_assert(offsetof(pidList_t, count) == 0 && offsetof(pidList_t, slots) == 4);
constexpr uint32_t PID_LIST_GROWTH = 10;
constexpr uint32_t pidListBytes(uint32_t slotCount) { return 4 + 4 * slotCount; }

// ---- Timer records ----
// A record's scope: its own process, or the segment of the whole broker or of the machine.
constexpr int32_t SCOPE_EXECUTION_GROUP = 1;
constexpr int32_t SCOPE_BROKER = 2;
constexpr int32_t SCOPE_PLATFORM = 3;

// An interval, pop count or expiry without limit.
constexpr int32_t INFINITE = 0x7fffffff;

// A process-local pointer stored in a 4-byte field of a timer record: the number of a local
// record's block in this process's record slab, or an index into its reference table for any
// other object (resolveLocalRef), 0 being the null reference. Records in a shared segment
// carry these too; they mean something only in the process that owns the record.
typedef int32_t localRef_t;

// Inside a shared segment every link is a byte offset from the segment's start; -1 is none.
typedef int32_t shmHandle_t;
constexpr shmHandle_t NULL_HANDLE = -1;

constexpr int TIMER_ID_LENGTH = 24;                          // a MsgId or a CorrelId
constexpr int TIMER_BOTH_IDS_LENGTH = 2 * TIMER_ID_LENGTH;   // MsgId followed by CorrelId
constexpr int TIMER_QUEUE_SLOT_SIZE = 98;                    // 48 CciChar and the terminator

// The local record, and the first 176 bytes of the global one: a local record turns into a
// global one by copying these bytes as they are. Integers are signed 32-bit, native order.
// The fields marked "dual" hold a localRef_t in a local record and a shmHandle_t in a global
// one; read them through timerNameOf and savedDataOf.
struct timerInstance_t {
  unsigned char msgId[TIMER_ID_LENGTH];     // all zero: null MsgId
  unsigned char correlId[TIMER_ID_LENGTH];
  int32_t timerName;                        // dual: owned 8-bit name; 0 (local) / -1 (global) = none
  uint32_t timeoutTime;                     // seconds since the epoch of the next pop, unsigned
                                            // so that it holds until 2106
  int32_t scope;
  int32_t expired;
  int32_t onDeadChain;                      // global only
  int32_t isGlobal;
  int32_t savedDataP;                       // dual: saved data; set only when savedDataLength != 0
  int32_t intervalSeconds;                  // INFINITE: never pops
  int32_t savedDataLength;
  int32_t popCount;                         // pops still to come; INFINITE: unlimited
  int32_t messageExpiry;
  localRef_t deployedTimerP;                // the creating node's deployedTimer_t
  localRef_t nextInstanceP, prevInstanceP;  // the node's instance chain, newest first
  localRef_t nextMsgIdP, prevMsgIdP;        // local MsgId index
  localRef_t nextCorrelIdP, prevCorrelIdP;  // local CorrelId index
  localRef_t nextNameP, prevNameP;          // local name index
  localRef_t nextBothP, prevBothP;          // local MsgId+CorrelId index
  localRef_t nextAlarmP, prevAlarmP;        // alarm chain
  shmHandle_t nextDeadH, prevDeadH;         // handles from here on; zero in a local record
  shmHandle_t nextGlobalMsgIdH, prevGlobalMsgIdH;
  shmHandle_t nextGlobalCorrelIdH, prevGlobalCorrelIdH;
  shmHandle_t nextGlobalNameH, prevGlobalNameH;
};

// The record in a shared segment: the common part, then the global-only fields, then the
// variable area (execution group name, flow name, data, queue slot, timer name; see
// globalTimerSize), which starts right after the fixed 208 bytes.
struct globalTimerInstance_t {
  timerInstance_t instance;
  shmHandle_t nextGlobalBothH, prevGlobalBothH;
  int32_t globalSize;                       // whole allocation: fixed part and variable area
  int32_t ownerPID;
  int32_t savedDataIsTree;                  // the data is a serialised syntax tree
  shmHandle_t executionGroupNameH;          // 8-bit, NUL-terminated
  shmHandle_t messageFlowNameH;             // CciChar, 0-terminated
  shmHandle_t timerQueueH;                  // CciChar, 0-terminated, in its 98-byte slot
};

static_assert(offsetof(timerInstance_t, msgId) == 0);
static_assert(offsetof(timerInstance_t, correlId) == 24);
static_assert(offsetof(timerInstance_t, timerName) == 48);
static_assert(offsetof(timerInstance_t, timeoutTime) == 52);
static_assert(offsetof(timerInstance_t, scope) == 56);
static_assert(offsetof(timerInstance_t, expired) == 60);
static_assert(offsetof(timerInstance_t, onDeadChain) == 64);
static_assert(offsetof(timerInstance_t, isGlobal) == 68);
static_assert(offsetof(timerInstance_t, savedDataP) == 72);
static_assert(offsetof(timerInstance_t, intervalSeconds) == 76);
static_assert(offsetof(timerInstance_t, savedDataLength) == 80);
static_assert(offsetof(timerInstance_t, popCount) == 84);
static_assert(offsetof(timerInstance_t, messageExpiry) == 88);
static_assert(offsetof(timerInstance_t, deployedTimerP) == 92);
static_assert(offsetof(timerInstance_t, nextInstanceP) == 96);
static_assert(offsetof(timerInstance_t, prevInstanceP) == 100);
static_assert(offsetof(timerInstance_t, nextMsgIdP) == 104);
static_assert(offsetof(timerInstance_t, prevMsgIdP) == 108);
static_assert(offsetof(timerInstance_t, nextCorrelIdP) == 112);
static_assert(offsetof(timerInstance_t, prevCorrelIdP) == 116);
static_assert(offsetof(timerInstance_t, nextNameP) == 120);
static_assert(offsetof(timerInstance_t, prevNameP) == 124);
static_assert(offsetof(timerInstance_t, nextBothP) == 128);
static_assert(offsetof(timerInstance_t, prevBothP) == 132);
static_assert(offsetof(timerInstance_t, nextAlarmP) == 136);
static_assert(offsetof(timerInstance_t, prevAlarmP) == 140);
static_assert(offsetof(timerInstance_t, nextDeadH) == 144);
static_assert(offsetof(timerInstance_t, prevDeadH) == 148);
static_assert(offsetof(timerInstance_t, nextGlobalMsgIdH) == 152);
static_assert(offsetof(timerInstance_t, prevGlobalMsgIdH) == 156);
static_assert(offsetof(timerInstance_t, nextGlobalCorrelIdH) == 160);
static_assert(offsetof(timerInstance_t, prevGlobalCorrelIdH) == 164);
static_assert(offsetof(timerInstance_t, nextGlobalNameH) == 168);
static_assert(offsetof(timerInstance_t, prevGlobalNameH) == 172);
static_assert(sizeof(timerInstance_t) == 176);
static_assert(offsetof(globalTimerInstance_t, instance) == 0);
static_assert(offsetof(globalTimerInstance_t, nextGlobalBothH) == 176);
static_assert(offsetof(globalTimerInstance_t, prevGlobalBothH) == 180);
static_assert(offsetof(globalTimerInstance_t, globalSize) == 184);
static_assert(offsetof(globalTimerInstance_t, ownerPID) == 188);
static_assert(offsetof(globalTimerInstance_t, savedDataIsTree) == 192);
static_assert(offsetof(globalTimerInstance_t, executionGroupNameH) == 196);
static_assert(offsetof(globalTimerInstance_t, messageFlowNameH) == 200);
static_assert(offsetof(globalTimerInstance_t, timerQueueH) == 204);
static_assert(sizeof(globalTimerInstance_t) == 208);

// One execution group of the broker and the process serving it (a heap block of the segment).
struct executionGroupEntry_t {
  shmHandle_t nameH;       // "broker_executiongroup", 8-bit, NUL-terminated, in its own heap block
  int32_t pid;             // the serving process
  shmHandle_t nextEntryH;  // -1 at the end
  shmHandle_t prevEntryH;  // the first entry's is the list anchor's handle
};
static_assert(sizeof(executionGroupEntry_t) == 16);
static_assert(offsetof(executionGroupEntry_t, nameH) == 0 && offsetof(executionGroupEntry_t, pid) == 4);
static_assert(offsetof(executionGroupEntry_t, nextEntryH) == 8 && offsetof(executionGroupEntry_t, prevEntryH) == 12);

// The indexes of a segment's timers by name, MsgId, CorrelId and MsgId+CorrelId: one hash table
// per key type, each a heap block of slots, found from here. A slot holds 32 bits of its key's
// hash (which also place it in the table) and the first timer of the key's chain; the chain runs
// through the records' global link fields of that index in the order the timers were indexed,
// and its first record's back link names the last one. A slot whose head is 0 is free.
struct segmentIndexSlot_t {
  uint32_t tag;
  shmHandle_t head;
};
static_assert(sizeof(segmentIndexSlot_t) == 8);

struct segmentIndexTable_t {
  shmHandle_t tableH;  // the slots' heap block; -1 until the first timer of this key type
  uint32_t slots;      // of the block
  uint32_t used;       // slots that hold a key
  uint32_t length;     // timers in the index
};
static_assert(sizeof(segmentIndexTable_t) == 16);

// The layout this code reads and writes. A segment made with the sorted global index lists has
// no version field (it reads as 0 there) and counts as version 1.
constexpr uint32_t SEGMENT_LAYOUT_VERSION = 2;

// In the control block where the sorted lists' anchor record lay (offset 4, 208 bytes).
struct segmentIndexes_t {
  uint32_t layoutVersion;
  uint32_t hashSeed[8];                // chosen when the segment is made; every process hashes with them
  segmentIndexTable_t table[4];        // by index type: MsgId, CorrelId, MsgId+CorrelId, name
  uint32_t reserved[27];               // 0
};
static_assert(sizeof(segmentIndexes_t) == 208);

// At offset 0 of each segment; every handle counts from here.
struct segmentControlBlock_t {
  int32_t CBLength;                                 // 436
  segmentIndexes_t indexes;                         // the four global indexes
  globalTimerInstance_t deadChainAnchor;            // heads the dead chain (nextDeadH)
  executionGroupEntry_t executionGroupListAnchor;   // heads the execution-group list (nextEntryH)
};
constexpr uint32_t SEGMENT_CB_LENGTH = 436;
static_assert(sizeof(segmentControlBlock_t) == SEGMENT_CB_LENGTH);
static_assert(offsetof(segmentControlBlock_t, CBLength) == 0);
static_assert(offsetof(segmentControlBlock_t, indexes) == 4);
static_assert(offsetof(segmentControlBlock_t, indexes.layoutVersion) == 4);
static_assert(offsetof(segmentControlBlock_t, indexes.hashSeed) == 8);
static_assert(offsetof(segmentControlBlock_t, indexes.table) == 40);
static_assert(offsetof(segmentControlBlock_t, deadChainAnchor) == 212);
static_assert(offsetof(segmentControlBlock_t, executionGroupListAnchor) == 420);
static_assert(offsetof(segmentControlBlock_t, deadChainAnchor.instance.nextDeadH) == 356);
static_assert(offsetof(segmentControlBlock_t, executionGroupListAnchor.nextEntryH) == 428);

// Handles of the two anchors.
constexpr shmHandle_t DEAD_CHAIN_ANCHOR_H = 212;
constexpr shmHandle_t EXECUTION_GROUP_LIST_ANCHOR_H = 420;


#endif  // SHARED_LAYOUT_H
