// Reading a segment from outside its chains (store/store.h): the walk over its heap's blocks
// that picks out timer records. A
// used block holds a timer record when its first bytes read as one whose variable area starts
// right after its fixed part, inside the block; the values are copied out with every length
// bounded by the block.
#include <cstring>

#include "shared/layout.h"
#include "store/store.h"

namespace {

// A view of the mapping that answers only for reads inside it.
struct mapping_t {
  const char *base;
  size_t length;

  // Copies instead of handing out pointers, so each value is checked and used from one private
  // copy even while other processes write to the segment. memcpy also lets offset have any
  // alignment.
  template <typename T>
  bool read(size_t offset, T *out) const {
    // Subtracting only after offset is known to be within length keeps the test from wrapping, as
    // offset + sizeof(T) could for a huge offset.
    if (offset > length || sizeof(T) > length - offset) return false;
    std::memcpy(out, base + offset, sizeof(T));
    return true;
  }
  bool inside(size_t offset, size_t size) const { return offset <= length && size <= length - offset; }
};

constexpr size_t HEAP_OFFSET = shmemHeapOffset(SEGMENT_CB_LENGTH);

// A segment of another layout is not read at all: its records may lie differently.
bool readHeapControl(const mapping_t &map, heapControlBlock_t *heapP) {
  segmentControlBlock_t control;
  if (!map.read(0, &control) || control.CBLength != int32_t(SEGMENT_CB_LENGTH) ||
      control.indexes.layoutVersion != SEGMENT_LAYOUT_VERSION)
    return false;
  // The last test needs the whole heap, up to and including its end marker, to lie in the mapping,
  // so a mapping shorter than heapSize claims is refused before any block is read.
  if (!map.read(HEAP_OFFSET, heapP) || heapP->eyecatcher != HEAP_EYE_CONTROL) return false;
  return map.inside(HEAP_OFFSET, size_t(HEAP_FIRST_BLOCK_OFFSET) + heapP->heapSize + sizeof(heapEndMarker_t));
}

// An 8-bit string of at most `limit` bytes at `offset`, NUL-terminated inside the limit.
bool readNarrow(const mapping_t &map, size_t offset, size_t limit, std::string *out) {
  if (!map.inside(offset, limit)) return false;
  const char *p = map.base + offset;
  const void *end = std::memchr(p, 0, limit);
  if (end == nullptr) return false;
  out->assign(p, static_cast<const char *>(end) - p);
  return true;
}

bool readWide(const mapping_t &map, size_t offset, size_t limitBytes, std::u16string *out) {
  if (!map.inside(offset, limitBytes)) return false;
  out->clear();
  // A unit is read only when both its bytes are inside the limit: with limitBytes 5, the units at
  // 0 and 2 are read and the last byte is ignored. Running out without a zero unit is a failure.
  for (size_t i = 0; i + 1 < limitBytes; i += 2) {
    CciChar unit;
    std::memcpy(&unit, map.base + offset + i, sizeof unit);
    if (unit == 0) return true;
    out->push_back(unit);
  }
  return false;
}

// The timer in the block whose data starts at segment offset `data` and has `dataSize` bytes.
bool readTimer(const mapping_t &map, size_t data, size_t dataSize, segmentTimer_t *timerP) {
  globalTimerInstance_t record;
  if (dataSize < sizeof record || !map.read(data, &record)) return false;
  const timerInstance_t &common = record.instance;
  const int64_t handle = static_cast<int64_t>(data);
  const int64_t end = handle + static_cast<int64_t>(dataSize);
  if (common.isGlobal != 1 || (common.scope != SCOPE_BROKER && common.scope != SCOPE_PLATFORM)) return false;
  if (record.executionGroupNameH != handle + int64_t(sizeof record)) return false;
  // The signed comparison comes first, so a negative globalSize is refused before the cast could
  // turn it into a huge size.
  if (record.globalSize < int32_t(sizeof record) || size_t(record.globalSize) > dataSize) return false;
  // A handle must point past the fixed part and before the block's end, which leaves at least one
  // byte for the string reads below.
  auto within = [&](int64_t h) { return h >= handle + int64_t(sizeof record) && h < end; };
  if (!within(record.messageFlowNameH) || !within(record.timerQueueH)) return false;
  if (common.timerName != NULL_HANDLE && !within(common.timerName)) return false;

  // From here on the result is overwritten, so after a false return it may hold parts of a refused
  // record.
  timerP->handle = static_cast<shmHandle_t>(handle);
  timerP->scope = common.scope;
  timerP->ownerPID = record.ownerPID;
  std::memcpy(timerP->msgId, common.msgId, TIMER_ID_LENGTH);
  std::memcpy(timerP->correlId, common.correlId, TIMER_ID_LENGTH);
  timerP->timeoutTime = common.timeoutTime;
  timerP->intervalSeconds = common.intervalSeconds;
  timerP->popCount = common.popCount;
  timerP->dead = common.expired != 0 || common.onDeadChain != 0;
  timerP->named = common.timerName != NULL_HANDLE;
  // Bytes from a handle to the end of the block's data: with data at 1000 and 400 bytes long, a
  // handle of 1300 leaves 100.
  auto left = [&](int64_t h) { return static_cast<size_t>(end - h); };
  // The scan reuses one segmentTimer_t, so an unnamed record would otherwise keep the name of the
  // one before.
  timerP->name.clear();
  if (timerP->named && !readNarrow(map, size_t(common.timerName), left(common.timerName), &timerP->name)) return false;
  // The queue name must end within its own slot, even when the block goes on behind it.
  return readNarrow(map, size_t(record.executionGroupNameH), left(record.executionGroupNameH), &timerP->executionGroup) &&
         readWide(map, size_t(record.messageFlowNameH), left(record.messageFlowNameH), &timerP->messageFlow) &&
         readWide(map, size_t(record.timerQueueH), std::min<size_t>(TIMER_QUEUE_SLOT_SIZE, left(record.timerQueueH)),
                  &timerP->timerQueue);
}

}  // namespace

bool segmentHeapSizes(const char *base, size_t length, uint32_t *heapSizeP, uint32_t *freeBytesP) {
  heapControlBlock_t heap;
  if (!readHeapControl(mapping_t{base, length}, &heap)) return false;
  *heapSizeP = heap.heapSize;
  *freeBytesP = heap.freeTotal;
  return true;
}

// The record passed to visit is overwritten by the next one, so visit must copy what it keeps.
// Records visited before a false return have already been reported.
bool scanSegmentTimers(const char *base, size_t length, const std::function<void(const segmentTimer_t &)> &visit) {
  const mapping_t map{base, length};
  heapControlBlock_t heap;
  if (!readHeapControl(map, &heap)) return false;
  const size_t heapEnd = HEAP_OFFSET + HEAP_FIRST_BLOCK_OFFSET + heap.heapSize;
  segmentTimer_t timer;
  for (size_t offset = HEAP_OFFSET + HEAP_FIRST_BLOCK_OFFSET; offset < heapEnd;) {
    heapBlockHeader_t header;
    heapBlockTrailer_t trailer;
    // The minimum size guarantees progress and keeps the data size below from underflowing; the
    // upper bound stops a block from passing heapEnd. A block of 64 bytes at 5000 must have its
    // trailer end at 5064, where the next header is then read.
    if (!map.read(offset, &header) || header.size < HEAP_BLOCK_OVERHEAD || header.size % 4 != 0 ||
        header.size > heapEnd - offset || !map.read(offset + header.size - sizeof trailer, &trailer) ||
        trailer.size != header.size)
      return false;
    if (header.eyecatcher == HEAP_EYE_USED && trailer.eyecatcher == HEAP_EYE_USED_END) {
      const size_t data = offset + sizeof header;
      // A used block that holds no timer is skipped without ending the walk.
      if (readTimer(map, data, header.size - HEAP_BLOCK_OVERHEAD, &timer)) visit(timer);
    } else if (header.eyecatcher != HEAP_EYE_FREE || trailer.eyecatcher != HEAP_EYE_FREE_END) {
      return false;
    }
    offset += header.size;
  }
  return true;
}

bool readSegmentTimerAt(const char *base, size_t length, shmHandle_t handle, segmentTimer_t *timerP) {
  const mapping_t map{base, length};
  heapControlBlock_t heap;
  if (!readHeapControl(map, &heap)) return false;
  heapBlockHeader_t header;
  heapBlockTrailer_t trailer;
  // The lowest handle possible is the data of the first block; this also refuses negative handles
  // before the subtraction below.
  if (handle < int64_t(HEAP_OFFSET + HEAP_FIRST_BLOCK_OFFSET + sizeof header)) return false;
  const size_t offset = size_t(handle) - sizeof header;
  if (!map.read(offset, &header) || header.eyecatcher != HEAP_EYE_USED || header.size < HEAP_BLOCK_OVERHEAD ||
      !map.read(offset + header.size - sizeof trailer, &trailer) || trailer.eyecatcher != HEAP_EYE_USED_END ||
      trailer.size != header.size)
    return false;
  return readTimer(map, size_t(handle), header.size - HEAP_BLOCK_OVERHEAD, timerP);
}

// Answers for segments of other layouts too, since only the control block has to fit; 0 means that
// the mapping is too short for one.
uint32_t segmentLayoutVersion(const char *base, size_t length) {
  segmentControlBlock_t control;
  return mapping_t{base, length}.read(0, &control) ? control.indexes.layoutVersion : 0;
}
