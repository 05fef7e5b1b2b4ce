// Chooses the backend of a queue manager. Every queue manager lives in the SQLite store file
// "<name>.qm" of the data directory; a second backend would be chosen here, per queue manager.
#include <filesystem>
#include <system_error>

#include "backend.hpp"

namespace qmgr::detail {

std::unique_ptr<ConnectionBackend> connectBackend(std::string_view queueManager, bool create) {
  // The name was checked by the caller: it cannot leave the directory (no '/', no leading '.').
  std::filesystem::path dir = dataDirectory();
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
  }
  std::string path = (dir / (std::string(queueManager) + ".qm")).string();
  return connectSqliteBackend(path, create);
}

}  // namespace qmgr::detail
