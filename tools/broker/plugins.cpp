// Walks the plug-in search path and loads each plug-in once, by its real path. A library in a
// plug-in directory that has no entry point is not a plug-in and is left alone.
#include "plugins.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "broker/host.hpp"

namespace brokertool {

namespace {

namespace fs = std::filesystem;

// Turns the search path into loaded plug-ins, entry by entry. Libraries found in a directory are
// first opened briefly to look for the entry point, while a file named directly skips that probe,
// so one that cannot be loaded is an error instead of being passed over. The first failure ends
// the walk with an exception.
bool exportsEntryPoint(const fs::path &file) {
  void *library = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) return false;
  bool found = dlsym(library, CNI_FACTORY_ENTRY_POINT) != nullptr;
  dlclose(library);
  return found;
}

// Translates the broker library's exception into the std::runtime_error that callers of
// loadPlugins expect, with the file named.
void load(const fs::path &file) {
  try {
    broker::loadPlugin(file.string());
  } catch (const broker::Exception &e) {
    throw std::runtime_error("the plug-in " + file.string() + " failed to start: " + e.report().traceText);
  }
}

}  // namespace

std::vector<std::string> loadPlugins(const std::vector<std::string> &path) {
  std::vector<std::string> loaded;
  std::set<fs::path> seen;
  for (const std::string &entry : path) {
    std::error_code ec;
    fs::file_status status = fs::status(entry, ec);
    if (ec || !fs::exists(status)) throw std::runtime_error("plug-in path entry " + entry + " does not exist");
    std::vector<fs::path> files;
    if (fs::is_directory(status)) {
      for (const auto &item : fs::directory_iterator(entry, ec)) {
        if (item.is_regular_file() && item.path().extension() == ".so" && exportsEntryPoint(item.path()))
          files.push_back(item.path());
      }
      if (ec) throw std::runtime_error("cannot read the plug-in directory " + entry + ": " + ec.message());
      // Directory iteration has no defined order; sorting makes the load order repeatable.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(entry);
    }
    for (const fs::path &file : files) {
      fs::path real = fs::canonical(file, ec);
      if (ec) throw std::runtime_error("cannot resolve the plug-in " + file.string() + ": " + ec.message());
      // Two links to one library resolve to the same real path, so the second is skipped, even
      // across path entries.
      if (!seen.insert(real).second) continue;
      load(real);
      loaded.push_back(real.string());
    }
  }
  return loaded;
}

}  // namespace brokertool
