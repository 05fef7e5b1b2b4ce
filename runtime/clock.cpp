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

// A timed wait that times out is not waiting while it takes the mutex back, and POSIX lets it
// consume a signal given just then. At a real deadline that does no harm, but under the manual
// clock every look at the clock is such a time-out, so the wait goes by the condition variable's
// signal count, read under the mutex, rather than by what pthread_cond_timedwait returned.
int clockTimedWait(condVarHandle_t condVar, int64_t deadlineMs) {
  auto signalCount = [condVar] { return __atomic_load_n(&condVar->signalCount, __ATOMIC_ACQUIRE); };
  const uint64_t signalsBefore = signalCount();
  for (;;) {
    const bool manual = manualClock.load();
    if (manual && manualMilliseconds.load() >= deadlineMs) return 2;
    // Under the manual clock the deadline is not a system time: wait briefly on the real clock
    // and look again, so that an advance ends the wait.
    const timespec until = toTimespec(manual ? realMilliseconds() + MANUAL_POLL_MILLISECONDS : deadlineMs);
    const int rc = pthread_cond_timedwait(condVar->condVarP, condVar->mutexP, &until);
    if (signalCount() != signalsBefore) return 0;
    if (rc != 0 && rc != ETIMEDOUT) return 1;
    if (rc == ETIMEDOUT && !manual) return 2;
  }
}

void clockUseManual(int64_t seconds, int32_t milliseconds) {
  manualMilliseconds.store(seconds * 1000 + milliseconds);
  manualClock.store(true);
}

void clockAdvance(int64_t milliseconds) { manualMilliseconds.fetch_add(milliseconds); }

void clockUseReal(void) { manualClock.store(false); }

bool clockIsManual(void) { return manualClock.load(); }
