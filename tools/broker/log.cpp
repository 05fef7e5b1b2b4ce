// The broker program's log lines: "time who[pid] LEVEL text", written whole with one write(2) per
// destination so that the lines of several processes appending to one file do not interleave.
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace brokertool {

namespace {

std::mutex logMutex;
int logFd = -1;
std::string logWho = "broker";

void writeAll(int fd, const std::string &line) {
  const char *p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void openLog(const std::string &path, const std::string &who) {
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
  }
  std::lock_guard lock(logMutex);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  logWho = who;
}

void log(Level level, const std::string &text) {
  static const char *const names[] = {"INFO", "WARNING", "ERROR"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lock(logMutex);
  std::string line = std::string(stamp) + " " + logWho + "[" + std::to_string(::getpid()) + "] " +
                     names[static_cast<int>(level)] + " " + text + "\n";
  writeAll(STDERR_FILENO, line);
  if (logFd >= 0) writeAll(logFd, line);
}

}  // namespace brokertool
