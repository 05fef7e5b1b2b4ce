// The shared write count beside a store and its futex wait (write_signal.hpp).
#include "write_signal.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace qmgr::detail {

namespace {

struct Count {
  uint32_t value;
  uint32_t waiters;  // threads waiting on it; one killed there leaves it high, which costs a wake call
};

// A mode for the signal's file: the store's read and write bits, without write for others.
mode_t signalMode(const struct stat &store) { return store.st_mode & 0666 & ~mode_t(S_IWOTH); }

std::atomic_ref<uint32_t> word(uint32_t &value) { return std::atomic_ref<uint32_t>(value); }

void bumpCount(Count &count) {
  word(count.value).fetch_add(1);
  // Both sides are sequentially consistent: a waiter counted after this load sees the new count
  // in its futex call and does not sleep.
  if (word(count.waiters).load() != 0)
    ::syscall(SYS_futex, &count.value, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void waitOnCount(Count &count, uint32_t seen, std::chrono::steady_clock::duration longest) {
  using namespace std::chrono;
  if (longest <= steady_clock::duration::zero()) return;
  auto ns = duration_cast<nanoseconds>(longest).count();
  timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  word(count.waiters).fetch_add(1);
  // Returns at once when the count moved since `seen` was read.
  ::syscall(SYS_futex, &count.value, FUTEX_WAIT, seen, &timeout, nullptr, 0);
  word(count.waiters).fetch_sub(1);
}

}  // namespace

struct WriteSignal::Shared {
  Count writes;
  Count ends;
};

std::unique_ptr<WriteSignal> WriteSignal::open(const std::string &storePath) {
  struct stat store{};
  if (::stat(storePath.c_str(), &store) != 0) return nullptr;
  const std::string path = storePath + "-wake";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void *mapping = MAP_FAILED;
  struct stat file{};
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
    // Made by this user (now or before): the store's group and mode, as SQLite gives its -wal
    // and -shm files. A file of another user is used as it is, unless others may write it.
    if (file.st_uid == geteuid()) {
      if (file.st_gid != store.st_gid) (void)!::fchown(fd, uid_t(-1), store.st_gid);
      if ((file.st_mode & 07777) != signalMode(store)) (void)!::fchmod(fd, signalMode(store));
      (void)!::fstat(fd, &file);
    }
    bool safe = (file.st_mode & S_IWOTH) == 0;
    if (safe && file.st_size < off_t(sizeof(Shared)) && ::ftruncate(fd, sizeof(Shared)) != 0) safe = false;
    if (safe) mapping = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);  // the mapping stays
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<WriteSignal>(new WriteSignal(static_cast<Shared *>(mapping)));
}

WriteSignal::~WriteSignal() { ::munmap(shared_, sizeof(Shared)); }

uint32_t WriteSignal::count() const { return word(shared_->writes.value).load(); }

void WriteSignal::bump() { bumpCount(shared_->writes); }

void WriteSignal::wait(uint32_t seen, std::chrono::steady_clock::duration longest) const {
  waitOnCount(shared_->writes, seen, longest);
}

uint32_t WriteSignal::ends() const { return word(shared_->ends.value).load(); }

void WriteSignal::ended() { bumpCount(shared_->ends); }

void WriteSignal::waitForEnd(uint32_t seen, std::chrono::steady_clock::duration longest) const {
  waitOnCount(shared_->ends, seen, longest);
}

}  // namespace qmgr::detail
