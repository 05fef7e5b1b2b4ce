// The broker's lock: an exclusive flock on "broker-NAME.lock" in the data folder, holding the
// process id of the broker that has it, so that a second broker of the name can say who runs.
#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "qmgr/admin.hpp"
#include "qmgr/files.hpp"

namespace brokertool {

namespace {

// The name in a form that cannot leave the folder: characters other than letters, digits, '.',
// '_' and '-' become %XX.
std::string fileNameOf(const std::string &broker) {
  std::string name = "broker-";
  for (unsigned char c : broker) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name + ".lock";
}

std::string holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  return pid > 0 ? "process " + std::to_string(pid) : "a process that did not leave its id";
}

}  // namespace

void lockBroker(const std::string &broker) {
  const std::filesystem::path folder = qmgr::dataDirectory();
  qmgr::makePrivateFolder(folder);
  const std::string path = (folder / fileNameOf(broker)).string();
  const int fd = qmgr::openPrivateFile(path, O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open the broker's lock " + path + ": " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = holderOf(fd);
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw std::runtime_error("broker " + broker + " is already running as " + holder + " (it holds " + path +
                               "); this one does not start");
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw std::runtime_error("cannot write to the broker's lock " + path + ": " + std::strerror(errno));
  // Kept open, and open in the execution groups too.
  fcntl(fd, F_SETFD, 0);
}

}  // namespace brokertool
