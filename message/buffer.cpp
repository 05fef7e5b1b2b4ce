// Growth of the piecewise-built buffers (serialised trees, rendered XML, event message bodies):
// whole kilobytes at a time, the write position kept at the same offset. Callers own the buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/buffer.h"
#include "message/traceret.h"
#include "message/utilities.h"

// Makes room for storageRequired more bytes at the write position, which append relies on before
// it copies data in and advances. Returns 0 if the space was already there and 1 after growing; on
// failure the caller's start, position and length stay as they were. After a 1 the block may have
// moved, so other pointers into it are stale.
int32_t extendBufferIfRequired(int32_t storageRequired, char **bufferStartPP, char **positionPP,
                               int32_t *allocatedLengthP) {
  TRACE_FUNCTION("extendBufferIfRequired");
  TRACE_ENTER("storageRequired=%d, *bufferStartPP=%p, *positionPP=%p, *allocatedLengthP=%d", storageRequired,
              static_cast<void *>(*bufferStartPP), static_cast<void *>(*positionPP), *allocatedLengthP);
  const int64_t used = *positionPP - *bufferStartPP;
  const int64_t freeSpace = *allocatedLengthP - used;
  if (storageRequired < 0 || used < 0 || freeSpace < 0) RETURN_TYPE(1, "int", BUFFER_EXTEND_FAILED);
  if (storageRequired <= freeSpace) RETURN_TYPE(2, "int", 0);

  const int64_t shortfall = storageRequired - freeSpace;
  int64_t growth = ONE_KBYTE;
  if (shortfall <= ONE_KBYTE) {
    TRACE_MID_INFO("Just ONE_KBYTE");
  } else {
    TRACE_MID_INFO("More than ONE_KBYTE");
    // Rounds up past the shortfall: 2.5 units of ONE_KBYTE grow by 3, and exactly 2 also grow by
    // 3.
    growth = (shortfall / ONE_KBYTE + 1) * ONE_KBYTE;
  }
  const int64_t newLength = *allocatedLengthP + growth;
  if (newLength > INT32_MAX) {
    TRACE_MID_ERROR("Buffer of %d bytes cannot grow by %d bytes", *allocatedLengthP, static_cast<int>(growth));
    RETURN_TYPE(3, "int", BUFFER_EXTEND_FAILED);
  }
  // The result is kept apart because a failed realloc leaves the old block allocated, still the
  // caller's to free.
  char *grown = static_cast<char *>(std::realloc(*bufferStartPP, static_cast<size_t>(newLength)));
  if (grown == nullptr) {
    TRACE_MID_ERROR("Failed to grow buffer to %d bytes", static_cast<int>(newLength));
    RETURN_TYPE(4, "int", BUFFER_EXTEND_FAILED);
  }
  *bufferStartPP = grown;
  *positionPP = grown + used;
  *allocatedLengthP = static_cast<int32_t>(newLength);
  RETURN_TYPE(5, "int", 1);
}

bool bufferCursor_t::append(const void *data, size_t length) {
  // Checked before the narrowing cast below, which could turn a huge length into a small or
  // negative one.
  if (length > static_cast<size_t>(INT32_MAX)) return false;
  if (extendBufferIfRequired(static_cast<int32_t>(length), bufferStartPP, positionPP, allocatedLengthP) < 0)
    return false;
  if (length > 0) std::memcpy(*positionPP, data, length);
  *positionPP += length;
  return true;
}
