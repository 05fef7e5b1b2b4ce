// The runtime clock: the system's real-time clock, or a manual clock that tests move, and the
// timed condition wait that follows whichever is in use. Callers build their own deadlines.
#include "runtime/clock.h"

#include <cerrno>
#include <ctime>

#include <atomic>

namespace {

std::atomic<bool> manualClock{false};
std::atomic<int64_t> manualMilliseconds{0};

// How often a wait under the manual clock looks at it again.
constexpr int64_t MANUAL_POLL_MILLISECONDS = 2;

int64_t realMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

timespec toTimespec(int64_t milliseconds) {
  timespec ts;
  ts.tv_sec = time_t(milliseconds / 1000);
  ts.tv_nsec = long(milliseconds % 1000) * 1000000;
  return ts;
}

}  // namespace

int64_t clockMilliseconds(void) {
  return manualClock.load() ? manualMilliseconds.load() : realMilliseconds();
}

clockReading_t clockNow(void) {
  int64_t ms = clockMilliseconds();
  return {ms / 1000, int32_t(ms % 1000)};
}

int64_t clockSeconds(void) { return clockMilliseconds() / 1000; }

int clockTimedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t deadlineMs) {
  for (;;) {
    if (!manualClock.load()) {
      timespec deadline = toTimespec(deadlineMs);
      int rc = pthread_cond_timedwait(cond, mutex, &deadline);
      return rc == 0 ? 0 : rc == ETIMEDOUT ? 2 : 1;
    }
    if (manualMilliseconds.load() >= deadlineMs) return 2;
    // Under the manual clock the deadline is not a system time: wait briefly on the real clock
    // and look again, so that an advance ends the wait and a signal still wakes it at once.
    timespec poll = toTimespec(realMilliseconds() + MANUAL_POLL_MILLISECONDS);
    int rc = pthread_cond_timedwait(cond, mutex, &poll);
    if (rc == 0) return 0;
    if (rc != ETIMEDOUT) return 1;
  }
}

void clockUseManual(int64_t seconds, int32_t milliseconds) {
  manualMilliseconds.store(seconds * 1000 + milliseconds);
  manualClock.store(true);
}

void clockAdvance(int64_t milliseconds) { manualMilliseconds.fetch_add(milliseconds); }

void clockUseReal(void) { manualClock.store(false); }

bool clockIsManual(void) { return manualClock.load(); }
