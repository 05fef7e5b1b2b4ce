// A write cursor over a caller's growable buffer (start, write position, allocated length, all
// owned by the caller), for the writers of message/. Growth follows extendBufferIfRequired.
#ifndef MESSAGE_BUFFER_H
#define MESSAGE_BUFFER_H

#include <cstddef>
#include <cstdint>

struct bufferCursor_t {
  char **bufferStartPP;
  char **positionPP;
  int32_t *allocatedLengthP;

  // Copies the bytes to the position and moves it on; false (nothing written) when the buffer
  // cannot grow enough.
  bool append(const void *data, size_t length);
};

#endif
