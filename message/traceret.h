// Return-with-trace helpers for the files of message/: each writes the exit line of the runtime's
// trace (runtime/trace.h) for its exit number and returns the value.
#ifndef MESSAGE_TRACERET_H
#define MESSAGE_TRACERET_H

#include "runtime/trace.h"

#define RETURN_INT(exitNumber, value)        \
  do {                                       \
    const int traceResult_ = (value);        \
    TRACE_EXIT_INT((exitNumber), traceResult_); \
    return traceResult_;                     \
  } while (0)

#define RETURN_TYPE(exitNumber, typeText, value) \
  do {                                           \
    auto traceResult_ = (value);                 \
    TRACE_EXIT_TYPE((exitNumber), (typeText), &traceResult_); \
    return traceResult_;                         \
  } while (0)

#endif
