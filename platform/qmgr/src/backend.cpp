// Chooses the backend of a queue manager. A queue manager lives in the SQLite store file
// "<name>.qm" of the data directory; when the settings file "<name>.amqp" is beside it, its
// messages live on the AMQP broker that the file names, and the store keeps only its definitions.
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
  std::string name(queueManager);
  std::string path = (dir / (name + ".qm")).string();
  std::filesystem::path settings = dir / (name + ".amqp");
  std::error_code ec;
  if (std::filesystem::exists(settings, ec)) return connectAmqpBackend(settings.string(), path, create);
  return connectSqliteBackend(path, create);
}

}  // namespace qmgr::detail
