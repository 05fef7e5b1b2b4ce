// The runtime's clock: the one place the time is read (seconds and milliseconds since the epoch),
// and the timed condition wait whose deadline comes from it. Tests switch the process to a manual
// clock and advance it, so timers and collectors run without sleeping.
#ifndef RUNTIME_CLOCK_H
#define RUNTIME_CLOCK_H

#include <cstdint>

#include "runtime/threads.h"

struct clockReading_t {
  int64_t seconds;      // since the epoch
  int32_t milliseconds; // 0..999
};

clockReading_t clockNow(void);
// Whole seconds, in place of time().
int64_t clockSeconds(void);
// The current reading in milliseconds since the epoch.
int64_t clockMilliseconds(void);

// Waits on the condition variable, its mutex held, until it is signalled or until the clock
// reaches deadlineMs (milliseconds since the epoch). 0 signalled, 2 deadline passed, 1 other
// error. Only a signal or broadcast given after the wait began ends it early. Under the manual
// clock the wait ends within a few milliseconds of an advance past the deadline.
int clockTimedWait(condVarHandle_t condVar, int64_t deadlineMs);

// Test seam. Switch the process to a manual clock at the given reading; it moves only by
// clockAdvance. clockUseReal returns to the system clock. Switch before starting threads that wait.
void clockUseManual(int64_t seconds, int32_t milliseconds);
void clockAdvance(int64_t milliseconds);
void clockUseReal(void);
bool clockIsManual(void);

#endif  // RUNTIME_CLOCK_H
