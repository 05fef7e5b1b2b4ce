// The broker program's log entries, written by the broker library's log so that they and the
// plug-ins' entries share one format and one file.
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "broker/host.hpp"
#include "qmgr/files.hpp"

namespace brokertool {

void openLog(const std::string &path, const std::string &who) {
  // Made here first, with the modes and the group the operator chose; the library appends to it.
  if (!path.empty()) {
    const int fd = qmgr::openPrivateFile(path, O_WRONLY | O_APPEND);
    if (fd < 0) throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
    ::close(fd);
  }
  broker::setLogFile(path);
  broker::setLogProcess(who);
}

void log(Level level, const std::string &text) {
  static const int types[] = {CCI_LOG_INFORMATION, CCI_LOG_WARNING, CCI_LOG_ERROR};
  broker::writeLog(types[static_cast<int>(level)], text);
}

}  // namespace brokertool
