// The broker program's own log entries: from the supervisor and from every execution-group
// process, in the broker library's one log format (broker/host.hpp), to standard error and to the
// log file that the plug-ins' entries go to as well.
#ifndef BROKER_TOOL_LOG_HPP
#define BROKER_TOOL_LOG_HPP

#include <string>

namespace brokertool {

enum class Level { info, warning, error };

// Opens the log file for appending ("" logs to standard error only) and sets the process name of
// each line (the broker and, in a group process, the group). Throws std::runtime_error when the
// file cannot be opened.
void openLog(const std::string &path, const std::string &who);
void log(Level level, const std::string &text);
inline void info(const std::string &text) { log(Level::info, text); }
inline void warning(const std::string &text) { log(Level::warning, text); }
inline void error(const std::string &text) { log(Level::error, text); }

}  // namespace brokertool

#endif
