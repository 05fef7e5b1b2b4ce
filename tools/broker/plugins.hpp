// Finding and loading node plug-ins on the broker's search path. Loading itself (dlopen and the
// entry point) is the broker library's loadPlugin.
#ifndef BROKER_TOOL_PLUGINS_HPP
#define BROKER_TOOL_PLUGINS_HPP

#include <string>
#include <vector>

namespace brokertool {

// Loads every plug-in on the path: a directory gives each of its *.so files that exports the
// entry point, a file is loaded as it is. Returns the files loaded, in order. Throws
// std::runtime_error naming the entry that failed.
std::vector<std::string> loadPlugins(const std::vector<std::string> &path);

}  // namespace brokertool

#endif
