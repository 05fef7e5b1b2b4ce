// A count of the writes to a store, shared by every process that has the store open, and a wait
// for the next one: the small file "<store>-wake" beside the store holds the count and the number
// of processes' threads waiting on it, mapped into each process. A writer bumps the count after
// its transaction committed and wakes the waiters; a waiting get sleeps on the count (a futex)
// with a timeout, so a process killed at any point leaves at worst an extra wake-up behind.
#ifndef QMGR_WRITE_SIGNAL_HPP
#define QMGR_WRITE_SIGNAL_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qmgr::detail {

class WriteSignal {
 public:
  // The signal beside the store at storePath, its file made with the store's mode and group
  // (never writable by others) when missing; nullptr when it cannot be made or mapped, or when
  // the file found there is not a regular file that only its owner and group may write.
  static std::unique_ptr<WriteSignal> open(const std::string &storePath);

  ~WriteSignal();
  WriteSignal(const WriteSignal &) = delete;
  WriteSignal &operator=(const WriteSignal &) = delete;

  uint32_t count() const;
  // After a commit: bumps the count and wakes every thread waiting on it, in any process.
  void bump();
  // Returns when the count is no longer `seen`, or after `longest` (or on a signal).
  void wait(uint32_t seen, std::chrono::steady_clock::duration longest) const;

 private:
  struct Shared;
  explicit WriteSignal(Shared *shared) : shared_(shared) {}
  Shared *shared_;  // the file's mapping
};

}  // namespace qmgr::detail

#endif
