// Fuzz target: a TIMER_PLUGIN_TRACE value is parsed, then a few lines of every kind are written
// with the settings it chose, and the trace is closed again. Runs in a private temporary folder;
// a '/' in the input becomes '_' so that trace files are only ever made inside it.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "runtime/trace.h"

namespace {

std::string folder;

void resetSettings() {
  traceFlags = 0;
  timeStamp = 0;
  timeStampAccuracy = 0;
  threadId = 0;
  commitTrace = 0;
  appendTrace = 0;
  ringBuffer = 0;
  ringBufferSize = 0;
  filePerThread = 0;
  traceFileString[0] = '\0';
  globalTraceFile = nullptr;
}

void removeTraceFiles() {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  folder = privateFolder("trace");
  if (chdir(folder.c_str()) != 0) std::abort();
  unsetenv("TIMER_PLUGIN_TRACE");
  // Tracing set up but off; each input then brings its own settings.
  if (TraceInit() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  for (char &c : text)
    if (c == '/') c = '_';

  resetSettings();
  const int rc = TraceParseTraceSpec(text.c_str());
  // Lines meant for the standard streams go to the null device instead, to keep the run quiet.
  if (globalTraceFile == stderr || globalTraceFile == stdout) globalTraceFile = std::fopen("/dev/null", "w");
  traceEnabled.store(1);

  const CciChar wide[] = {u'w', u'i', u'd', u'e', 0};
  TraceEntry("fuzzTarget");
  TraceEntryArgs("text=%s, rc=%d", text.c_str(), rc);
  TraceMidArgs("name=%S, length=%d", wide, int(text.size()));
  TraceMidArgs("%-10S|%s", wide, text.c_str());
  TraceHexDump(data, int(size < 100 ? size : 100));
  TraceReturnInteger("fuzzTarget", 1, rc);

  CloseTrace();
  removeTraceFiles();
  return 0;
}
