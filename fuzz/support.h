// What several fuzz targets share: a private temporary folder that is removed at exit, and the
// plug-in loaded once into the fuzzing process with its queue-manager data kept in such a folder.
// Each target keeps its own input format.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "broker/cni.h"
#include "broker/host.hpp"
#include "plugin/timer.h"
#include "runtime/clock.h"

// Makes /tmp/fuzz-NAME-XXXXXX and removes it with everything in it when the process ends.
inline std::string privateFolder(const char *name) {
  static std::string folders[4];
  static int used = 0;
  std::string pattern = std::string("/tmp/fuzz-") + name + "-XXXXXX";
  if (used == 4 || !mkdtemp(pattern.data())) std::abort();
  folders[used++] = pattern;
  if (used == 1)
    std::atexit([] {
      std::error_code ignored;
      for (const std::string &folder : folders)
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    });
  return pattern;
}

// The plug-in's entry point, once per process, with the clock standing still so that no timer
// pops while a target runs, and the broker log kept off standard error.
inline void loadPluginOnce() {
  static bool loaded = [] {
    setenv("QMGR_DATA_DIR", privateFolder("qmgr").c_str(), 1);
    clockUseManual(1'700'000'000, 0);
    broker::setLogToStderr(false);
    return bipGetMessageflowNodeFactory() != nullptr;
  }();
  if (!loaded) std::abort();
}

#endif
