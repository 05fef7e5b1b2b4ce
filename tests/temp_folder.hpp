// A private folder under /tmp for one test, removed with everything in it when the object goes,
// also when an assertion ends the test early.
#ifndef TESTS_TEMP_FOLDER_HPP
#define TESTS_TEMP_FOLDER_HPP

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TempFolder {
 public:
  // Makes /tmp/PREFIX-XXXXXX; path is empty when that failed.
  explicit TempFolder(const std::string &prefix) : path("/tmp/" + prefix + "-XXXXXX") {
    if (!mkdtemp(path.data())) path.clear();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  std::string path;
};

#endif
