// The broker program's log entries, written by the broker library's log so that they and the
// plug-ins' entries share one format and one file.
#include "log.hpp"

#include "broker/host.hpp"

namespace brokertool {

void openLog(const std::string &path, const std::string &who) {
  broker::setLogFile(path);
  broker::setLogProcess(who);
}

void log(Level level, const std::string &text) {
  static const int types[] = {CCI_LOG_INFORMATION, CCI_LOG_WARNING, CCI_LOG_ERROR};
  broker::writeLog(types[static_cast<int>(level)], text);
}

}  // namespace brokertool
