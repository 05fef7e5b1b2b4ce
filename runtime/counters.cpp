// The one set of timer counters of the process (runtime/counters.h).
#include "runtime/counters.h"

timerCounters_t &timerCounters() {
  static timerCounters_t counters;
  return counters;
}
