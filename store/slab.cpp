// The slab of local records and the reference table: blocks handed out and taken back, and
// references acquired, resolved and released. What the records are linked into is local.cpp's.
#include "store/slab.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_FREE_RECORD(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON_RECORD(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON_FREE_RECORD(p, n) ((void)(p), (void)(n))
#define UNPOISON_RECORD(p, n) ((void)(p), (void)(n))
#endif

namespace timerstore {

namespace {

// ---- Reference table ----
// Chunks are never moved or freed, so a reference resolves without a lock while other threads
// acquire and release references under the table's mutex.
constexpr int REF_CHUNK_BITS = 16;
constexpr int64_t REF_CHUNK_SIZE = int64_t(1) << REF_CHUNK_BITS;
constexpr int64_t REF_MAX_CHUNKS = int64_t(SLAB_REF_BASE) / REF_CHUNK_SIZE;

struct referenceTable_t {
  std::mutex lock;
  std::atomic<std::atomic<void *> *> chunks[REF_MAX_CHUNKS] = {};
  std::vector<localRef_t> freeRefs;
  int64_t nextUnused = 1;
};

// Lives as long as the process: threads may still resolve references while it exits.
referenceTable_t &referenceTable() {
  static referenceTable_t *table = new referenceTable_t;
  return *table;
}

}  // namespace

void *allocateTable(size_t bytes) {
  // Whole lines from a line boundary (slab blocks rely on it); freed with free like any other.
  void *p = std::aligned_alloc(CACHE_LINE_SIZE, (bytes + CACHE_LINE_SIZE - 1) & ~(CACHE_LINE_SIZE - 1));
  if (p != nullptr && bytes >= 2 * HUGE_PAGE_SIZE) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE_PAGE_SIZE - 1);
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

localTimerBlock_t *allocateBlock() {
  recordSlab_t &slab = recordSlab();
  std::lock_guard<std::mutex> guard(slab.lock);
  localRef_t ref;
  if (!slab.freeBlocks.empty()) {
    ref = slab.freeBlocks.back();
    slab.freeBlocks.pop_back();
  } else {
    const int64_t n = slab.nextUnused.load(std::memory_order_relaxed);
    if (n >= SLAB_MAX_BLOCKS) return nullptr;
    if (slab.chunks[n / SLAB_CHUNK_SIZE].load(std::memory_order_relaxed) == nullptr) {
      void *chunk = allocateTable(sizeof(localTimerBlock_t) * SLAB_CHUNK_SIZE);
      if (chunk == nullptr) return nullptr;
      slab.chunks[n / SLAB_CHUNK_SIZE].store(static_cast<localTimerBlock_t *>(chunk), std::memory_order_release);
    }
    ref = static_cast<localRef_t>(SLAB_REF_BASE + n);
    new (slabBlockAt(ref)) localTimerBlock_t{};
    slab.nextUnused.store(n + 1, std::memory_order_release);
  }
  localTimerBlock_t *block = slabBlockAt(ref);
  UNPOISON_RECORD(&block->record, sizeof block->record);
  block->record = timerInstance_t{};
  block->state = instanceState_t{};
  block->state.selfRef = ref;
  return block;
}

void releaseBlock(localTimerBlock_t *block) {
  recordSlab_t &slab = recordSlab();
  std::lock_guard<std::mutex> guard(slab.lock);
  const localRef_t ref = block->state.selfRef;
  block->state.selfRef = 0;
  // The state stays readable so that resolving a stale reference answers null.
  POISON_FREE_RECORD(&block->record, sizeof block->record);
  slab.freeBlocks.push_back(ref);
}

}  // namespace timerstore

using namespace timerstore;

// ---- Reference table ----

localRef_t acquireLocalRef(void *objectP) {
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  localRef_t ref;
  if (!table.freeRefs.empty()) {
    ref = table.freeRefs.back();
    table.freeRefs.pop_back();
  } else {
    if (table.nextUnused >= REF_MAX_CHUNKS * REF_CHUNK_SIZE) return 0;
    int64_t chunkIndex = table.nextUnused >> REF_CHUNK_BITS;
    if (table.chunks[chunkIndex].load(std::memory_order_relaxed) == nullptr) {
      auto *chunk = new (std::nothrow) std::atomic<void *>[REF_CHUNK_SIZE]();
      if (chunk == nullptr) return 0;
      table.chunks[chunkIndex].store(chunk, std::memory_order_release);
    }
    ref = static_cast<localRef_t>(table.nextUnused++);
  }
  table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed)[ref & (REF_CHUNK_SIZE - 1)].store(
      objectP, std::memory_order_release);
  return ref;
}

void *resolveLocalRef(localRef_t ref) {
  if (ref <= 0) return nullptr;
  if (ref >= SLAB_REF_BASE) {
    const int64_t n = ref - SLAB_REF_BASE;
    if (n >= recordSlab().nextUnused.load(std::memory_order_acquire)) return nullptr;
    localTimerBlock_t *block = slabBlockAt(ref);
    return block->state.selfRef == ref ? &block->record : nullptr;
  }
  auto *chunk = referenceTable().chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_acquire);
}

// A local record's own reference goes back with its block, in freeTimer.
void releaseLocalRef(localRef_t ref) {
  if (ref <= 0 || ref >= SLAB_REF_BASE) return;
  referenceTable_t &table = referenceTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto *chunk = table.chunks[ref >> REF_CHUNK_BITS].load(std::memory_order_relaxed);
  if (chunk == nullptr || chunk[ref & (REF_CHUNK_SIZE - 1)].load(std::memory_order_relaxed) == nullptr) return;
  chunk[ref & (REF_CHUNK_SIZE - 1)].store(nullptr, std::memory_order_release);
  table.freeRefs.push_back(ref);
}

