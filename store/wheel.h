// The alarm chain of this process's store (internal to store/): a FIFO per due second on a
// wheel of seconds, with an ordered map for the seconds outside the wheel. The FIFO links are
// slab.h's.
#ifndef STORE_WHEEL_H
#define STORE_WHEEL_H

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <map>

#include "store/slab.h"

namespace timerstore {

// One FIFO per due second. The seconds of a window of WHEEL_SIZE seconds from `base_` have their
// FIFOs in an array, with a bit per second that says whether it is occupied, so that arming and
// disarming cost no search; seconds outside the window (far ahead, or behind it when the clock
// went back) keep their FIFOs in an ordered map. Each second lives in exactly one of the two
// places. The window moves forward with the clock over seconds that are empty, taking the
// map's seconds that come into it; each second moves into the array at most once.
class alarmChain_t {
 public:
  size_t length() const { return length_; }

  void append(timerInstance_t *instanceP, localRef_t ref, int64_t now) {
    moveWindowTowards(now);
    const uint32_t second = instanceP->timeoutTime;
    if (inWindow(second)) {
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

  void remove(timerInstance_t *instanceP) {
    const uint32_t second = instanceP->timeoutTime;
    if (inWindow(second)) {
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

  // The earliest due second and the first timer armed for it; false when nothing is armed.
  bool first(int64_t *secondP, localRef_t *refP) const {
    if (length_ == 0) return false;
    const int64_t inWheel = occupiedCount_ == 0 ? INT64_MAX : firstOccupied();
    if (!outside_.empty() && outside_.begin()->first < inWheel) {
      *secondP = outside_.begin()->first;
      *refP = outside_.begin()->second.head;
    } else {
      *secondP = inWheel;
      *refP = wheel_[inWheel & WHEEL_MASK].head;
    }
    return true;
  }

 private:
  static constexpr int WHEEL_BITS = 12;  // 4 096 seconds, a little over an hour
  static constexpr int64_t WHEEL_SIZE = int64_t(1) << WHEEL_BITS;
  static constexpr int64_t WHEEL_MASK = WHEEL_SIZE - 1;
  static constexpr int64_t WORDS = WHEEL_SIZE / 64;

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
  fifo_t wheel_[WHEEL_SIZE];
  uint64_t occupied_[WORDS] = {};
  size_t occupiedCount_ = 0;
  std::map<uint32_t, fifo_t> outside_;
  size_t length_ = 0;
};

}  // namespace timerstore

#endif  // STORE_WHEEL_H
