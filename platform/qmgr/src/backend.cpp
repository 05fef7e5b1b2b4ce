// Chooses the backend of a queue manager. A queue manager lives in the SQLite store file
// "<name>.qm" of the data directory; when the settings file "<name>.amqp" is beside it, its
// messages live on the AMQP broker that the file names, and the store keeps only its definitions.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "backend.hpp"
#include "qmgr/files.hpp"

namespace qmgr::detail {

namespace {

// The store file is made (or found) with its private mode before SQLite opens it: the -wal and
// -shm files SQLite makes beside it take the same mode. A missing store is made only when asked.
// An existing store is set by its path: this process may hold it open in another connection.
void prepareStoreFile(const std::filesystem::path &dir, const std::string &path, bool create) {
  try {
    if (create) {
      makePrivateFolder(dir);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      else if (errno != EEXIST) throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
    }
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !makeFilePrivate(path)) throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
  } catch (const std::runtime_error &) {  // the folder could not be made, or no such group
    throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
  }
}

}  // namespace

std::unique_ptr<ConnectionBackend> connectBackend(std::string_view queueManager, bool create) {
  // The name was checked by the caller: it cannot leave the directory (no '/', no leading '.').
  std::filesystem::path dir = dataDirectory();
  std::string name(queueManager);
  std::string path = (dir / (name + ".qm")).string();
  prepareStoreFile(dir, path, create);
  std::filesystem::path settings = dir / (name + ".amqp");
  std::error_code ec;
  if (std::filesystem::exists(settings, ec)) return connectAmqpBackend(settings.string(), path, create);
  return connectSqliteBackend(path, create);
}

}  // namespace qmgr::detail
