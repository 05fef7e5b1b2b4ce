// The alarm chain of this process's store (internal to store/): a FIFO per due second on a
// wheel of seconds, with an ordered map for the seconds outside the wheel, and a FIFO per
// millisecond for the earliest second. The FIFO links are slab.h's.
#ifndef STORE_WHEEL_H
#define STORE_WHEEL_H

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <map>

#include "store/slab.h"

namespace timerstore {

// How long before the start of its timeoutTime second an armed timer is due (local.cpp's).
unsigned millisecondsEarlyOf(const timerInstance_t *instanceP);

// One FIFO per due second. The seconds of a window of WHEEL_SIZE seconds from `base_` have their
// FIFOs in an array, with a bit per second that says whether it is occupied, so that arming and
// disarming cost no search; seconds outside the window (far ahead, or behind it when the clock
// went back) keep their FIFOs in an ordered map. The window moves forward with the clock over
// seconds that are empty, taking the map's seconds that come into it; each second moves into the
// array at most once.
//
// A timer's bucket is its record's timeoutTime, the whole second at or after its due
// millisecond; it is due millisecondsEarly (its state's) before the start of that second. The
// earliest second is "open": its timers are spread over one FIFO per millisecond instead, taken
// over from its bucket in bucket order, so that they come out by due millisecond and, within one
// millisecond, in the order they were armed. Each second lives in exactly one of the three places.
// A second opens when it becomes the earliest, usually once; a timer armed for a second before
// the open one closes it again (its milliseconds go back to its bucket, in order).
class alarmChain_t {
 public:
  size_t length() const { return length_; }

  void append(timerInstance_t *instanceP, localRef_t ref, unsigned millisecondsEarly, int64_t now) {
    moveWindowTowards(now);
    const uint32_t second = instanceP->timeoutTime;
    if (second == open_) {
      appendToSlot(instanceP, ref, slotOf(millisecondsEarly));
    } else if (inWindow(second)) {
      fifo_t &bucket = wheel_[second & WHEEL_MASK];
      if (bucket.head == 0) markOccupied(second);
      fifoAppend(bucket, instanceP, ref, ALARM_LINKS);
    } else {
      fifoAppend(outside_[second], instanceP, ref, ALARM_LINKS);
    }
    length_++;
  }

  void prefetch(const timerInstance_t *instanceP) const {
    __builtin_prefetch(&wheel_[instanceP->timeoutTime & WHEEL_MASK]);
    prefetchFifoNeighbours(instanceP, ALARM_LINKS);
  }

  void remove(timerInstance_t *instanceP, unsigned millisecondsEarly) {
    const uint32_t second = instanceP->timeoutTime;
    if (second == open_) {
      const int slot = slotOf(millisecondsEarly);
      fifoRemove(slots_[slot], instanceP, ALARM_LINKS);
      if (slots_[slot].head == 0) markSlotEmpty(slot);
      if (occupiedSlots_ == 0) open_ = NONE;
    } else if (inWindow(second)) {
      fifo_t &bucket = wheel_[second & WHEEL_MASK];
      fifoRemove(bucket, instanceP, ALARM_LINKS);
      if (bucket.head == 0) markEmpty(second);
    } else {
      auto found = outside_.find(second);
      fifoRemove(found->second, instanceP, ALARM_LINKS);
      if (found->second.head == 0) outside_.erase(found);
    }
    length_--;
  }

  // The earliest due millisecond, its whole second (the record's timeoutTime) and the first timer
  // armed for it; false when nothing is armed. Opens the earliest second.
  bool first(int64_t *dueP, int64_t *secondP, localRef_t *refP) {
    if (length_ == 0) return false;
    const int64_t earliest = earliestClosedSecond();
    if (open_ == NONE || earliest < open_) {
      closeOpenSecond();
      openSecond(earliest);
    }
    const int slot = firstSlot();
    *secondP = open_;
    *dueP = open_ * 1000 - (MILLISECONDS - 1 - slot);
    *refP = slots_[slot].head;
    return true;
  }

 private:
  static constexpr int WHEEL_BITS = 12;  // 4 096 seconds, a little over an hour
  static constexpr int64_t WHEEL_SIZE = int64_t(1) << WHEEL_BITS;
  static constexpr int64_t WHEEL_MASK = WHEEL_SIZE - 1;
  static constexpr int64_t WORDS = WHEEL_SIZE / 64;
  static constexpr int MILLISECONDS = 1000;
  static constexpr int SLOT_WORDS = (MILLISECONDS + 63) / 64;
  static constexpr int64_t NONE = -1;

  // Slot 0 holds the timers due first in the second (999 milliseconds before its end), slot 999
  // those due at its end.
  static int slotOf(unsigned millisecondsEarly) { return MILLISECONDS - 1 - static_cast<int>(millisecondsEarly); }

  void appendToSlot(timerInstance_t *instanceP, localRef_t ref, int slot) {
    if (slots_[slot].head == 0) markSlotOccupied(slot);
    fifoAppend(slots_[slot], instanceP, ref, ALARM_LINKS);
  }
  void markSlotOccupied(int slot) {
    slotBits_[slot >> 6] |= uint64_t(1) << (slot & 63);
    occupiedSlots_++;
  }
  void markSlotEmpty(int slot) {
    slotBits_[slot >> 6] &= ~(uint64_t(1) << (slot & 63));
    occupiedSlots_--;
  }
  // The first occupied slot; only while the open second holds timers.
  int firstSlot() const {
    int word = 0;
    while (slotBits_[word] == 0) word++;
    return (word << 6) + std::countr_zero(slotBits_[word]);
  }

  // The earliest second of the wheel and the map, INT64_MAX when both are empty.
  int64_t earliestClosedSecond() const {
    int64_t earliest = occupiedCount_ == 0 ? INT64_MAX : firstOccupied();
    if (!outside_.empty() && outside_.begin()->first < earliest) earliest = outside_.begin()->first;
    return earliest;
  }

  // Spreads the second's bucket over the slots, in bucket order.
  void openSecond(int64_t second) {
    fifo_t bucket;
    if (inWindow(second)) {
      bucket = wheel_[second & WHEEL_MASK];
      wheel_[second & WHEEL_MASK] = fifo_t{};
      markEmpty(second);
    } else {
      auto found = outside_.find(static_cast<uint32_t>(second));
      bucket = found->second;
      outside_.erase(found);
    }
    open_ = second;
    for (localRef_t ref = bucket.head; ref != 0;) {
      timerInstance_t *instanceP = instanceAt(ref);
      const localRef_t next = instanceP->nextAlarmP;
      appendToSlot(instanceP, ref, slotOf(millisecondsEarlyOf(instanceP)));
      ref = next;
    }
  }

  // Joins the open second's slots, earliest first, into its bucket again.
  void closeOpenSecond() {
    if (open_ == NONE) return;
    fifo_t *bucketP;
    if (inWindow(open_)) {
      bucketP = &wheel_[open_ & WHEEL_MASK];
      markOccupied(open_);
    } else {
      bucketP = &outside_[static_cast<uint32_t>(open_)];
    }
    for (int word = 0; word < SLOT_WORDS; ++word) {
      for (uint64_t bits = slotBits_[word]; bits != 0; bits &= bits - 1) {
        fifo_t &slot = slots_[(word << 6) + std::countr_zero(bits)];
        if (bucketP->tail != 0) {
          instanceAt(bucketP->tail)->nextAlarmP = slot.head;
          instanceAt(slot.head)->prevAlarmP = bucketP->tail;
        } else {
          bucketP->head = slot.head;
        }
        bucketP->tail = slot.tail;
        slot = fifo_t{};
      }
      slotBits_[word] = 0;
    }
    occupiedSlots_ = 0;
    open_ = NONE;
  }

  bool inWindow(int64_t second) const { return second >= base_ && second < base_ + WHEEL_SIZE; }

  void markOccupied(int64_t second) {
    occupied_[(second & WHEEL_MASK) >> 6] |= uint64_t(1) << (second & 63);
    occupiedCount_++;
  }
  void markEmpty(int64_t second) {
    occupied_[(second & WHEEL_MASK) >> 6] &= ~(uint64_t(1) << (second & 63));
    occupiedCount_--;
  }

  // The earliest occupied second of the window; only while one is occupied.
  int64_t firstOccupied() const {
    const int64_t start = base_ & WHEEL_MASK;
    int64_t word = start >> 6;
    uint64_t bits = occupied_[word] & (~uint64_t(0) << (start & 63));
    while (bits == 0) {
      word = (word + 1) & (WORDS - 1);
      bits = occupied_[word];
    }
    const int64_t position = (word << 6) + std::countr_zero(bits);
    return base_ + ((position - start) & WHEEL_MASK);
  }

  // Starts the window at `now` when it holds nothing, or moves it forward towards `now` over
  // its empty first seconds; a clock that went back leaves a non-empty window where it is.
  void moveWindowTowards(int64_t now) {
    if (now < 0) now = 0;
    if (now == base_) return;
    int64_t newBase;
    if (occupiedCount_ == 0)
      newBase = now;
    else if (now > base_)
      newBase = std::min(now, firstOccupied());
    else
      return;
    if (newBase == base_) return;
    const int64_t oldEnd = base_ + WHEEL_SIZE;
    // Seconds of the map that the new window covers: all of it when the window starts afresh,
    // else the seconds that come in past the old end.
    const int64_t from = (occupiedCount_ == 0 || newBase >= oldEnd) ? newBase : oldEnd;
    base_ = newBase;
    if (outside_.empty()) return;
    auto it = outside_.lower_bound(static_cast<uint32_t>(std::min<int64_t>(from, UINT32_MAX)));
    while (it != outside_.end() && inWindow(it->first)) {
      wheel_[it->first & WHEEL_MASK] = it->second;
      markOccupied(it->first);
      it = outside_.erase(it);
    }
  }

  int64_t base_ = -1;  // no second is in the window until the first arming
  int64_t open_ = NONE;
  fifo_t slots_[MILLISECONDS];
  uint64_t slotBits_[SLOT_WORDS] = {};
  int occupiedSlots_ = 0;
  fifo_t wheel_[WHEEL_SIZE];
  uint64_t occupied_[WORDS] = {};
  size_t occupiedCount_ = 0;
  std::map<uint32_t, fifo_t> outside_;
  size_t length_ = 0;
};

}  // namespace timerstore

#endif  // STORE_WHEEL_H
