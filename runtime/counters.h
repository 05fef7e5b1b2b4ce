// The process's timer counters since it started: what the engine did (created, replaced,
// cancelled, popped, event messages put or not) and how many of this process's timers live in
// each scope. Atomic, so that readers (inspection, metrics) need no lock; who counts what is the
// engine's and the store's business, reading them is the inspection's.
#ifndef RUNTIME_COUNTERS_H
#define RUNTIME_COUNTERS_H

#include <atomic>
#include <cstdint>

struct timerCounters_t {
  std::atomic<uint64_t> created{0};          // timers chained by a TimerCreate evaluation
  std::atomic<uint64_t> replaced{0};         // older timers with the same key cancelled by a create
  std::atomic<uint64_t> cancelled{0};        // cancelled by a TimerCancel node or an operator
  std::atomic<uint64_t> popped{0};           // pops counted by the alarm thread
  std::atomic<uint64_t> eventsPut{0};        // event messages put and committed
  std::atomic<uint64_t> eventPutsFailed{0};  // event messages whose put or commit failed
  std::atomic<int64_t> live[4] = {};         // this process's chained timers, by scope code 1..3
};

timerCounters_t &timerCounters();

// Adds n to a counter without ordering other memory.
inline void countTimers(std::atomic<uint64_t> &counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

#endif  // RUNTIME_COUNTERS_H
