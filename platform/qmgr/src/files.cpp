// File and folder modes for what the queue manager and the programs create (qmgr/files.hpp).
// Which files they are, and when they are made, is their creators' business.
#include "qmgr/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qmgr {

gid_t fileGroup() {
  const char *name = std::getenv("TIMER_FILE_GROUP");
  if (name == nullptr || *name == '\0') return gid_t(-1);
  group entry{}, *found = nullptr;
  char buffer[4096];
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->gr_gid;
  char *end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(name, &end, 10);
  if (*end != '\0' || errno != 0 || number >= (unsigned long)gid_t(-1))
    throw std::runtime_error(std::string("TIMER_FILE_GROUP names no group: ") + name);
  return gid_t(number);
}

void makePrivateFolder(const std::filesystem::path &folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  makePrivateFolder(folder.parent_path());
  const gid_t group = fileGroup();
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) return;
    throw std::system_error(errno, std::generic_category(), "cannot create the folder " + folder.string());
  }
  if (group == gid_t(-1)) return;
  if (::chown(folder.c_str(), uid_t(-1), group) != 0 || ::chmod(folder.c_str(), 02770) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot give the folder " + folder.string() + " to group " + std::to_string(group));
}

namespace {

// The mode and group for a regular file of this user, set through `apply` (which chowns and
// chmods the file by descriptor or by path); other files are left alone.
template <class Apply>
bool applyModes(const struct stat &status, Apply apply) {
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) return true;
  const gid_t group = fileGroup();
  if (group == gid_t(-1)) return (status.st_mode & 07777) == 0600 || apply(gid_t(-1), 0600);
  if (status.st_gid == group && (status.st_mode & 07777) == 0660) return true;
  return apply(status.st_gid == group ? gid_t(-1) : group, 0660);
}

}  // namespace

int openPrivateFile(const std::string &path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status{};
  const bool done = fstat(fd, &status) == 0 && applyModes(status, [fd](gid_t group, mode_t mode) {
                      return (group == gid_t(-1) || fchown(fd, uid_t(-1), group) == 0) && fchmod(fd, mode) == 0;
                    });
  if (done) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

bool makeFilePrivate(const std::string &path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && applyModes(status, [&path](gid_t group, mode_t mode) {
           return (group == gid_t(-1) || ::chown(path.c_str(), uid_t(-1), group) == 0) &&
                  ::chmod(path.c_str(), mode) == 0;
         });
}

}  // namespace qmgr
