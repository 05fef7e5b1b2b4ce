// Two counts shared by every process that has a store open, each with a wait for its next step:
// the writes that may bring a waiting get a message, and the ends of write transactions. The
// small file "<store>-wake" beside the store holds each count and the number of processes'
// threads waiting on it, mapped into each process. A writer bumps a count after its transaction
// committed and wakes its waiters; a waiting get, or a writer waiting for the store's lock, sleeps
// on a count (a futex) with a timeout, so a process killed at any point leaves at worst an extra
// wake-up behind. A file of an earlier version holds the first count only, and grows.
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
  // After a commit that may bring a waiting get a message: bumps the count and wakes every thread
  // waiting on it, in any process.
  void bump();
  // Returns when the count is no longer `seen`, or after `longest` (or on a signal).
  void wait(uint32_t seen, std::chrono::steady_clock::duration longest) const;

  // The same for the ends of write transactions, which a writer waiting for the lock waits on.
  uint32_t ends() const;
  void ended();
  void waitForEnd(uint32_t seen, std::chrono::steady_clock::duration longest) const;

 private:
  struct Shared;
  explicit WriteSignal(Shared *shared) : shared_(shared) {}
  Shared *shared_;  // the file's mapping
};

}  // namespace qmgr::detail

#endif
