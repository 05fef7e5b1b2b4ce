// Trace set-up: the process-wide settings read from TIMER_PLUGIN_TRACE once per process, each
// thread's trace block and output stream, and CloseTrace at exit. Writing lines is trace.cpp's.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/trace.h"

std::atomic<int> traceInitialised{0};
std::atomic<int> traceEnabled{0};
int traceFlags = 0;
int timeStamp = 0;
int timeStampAccuracy = 0;
int threadId = 0;
int commitTrace = 0;
int appendTrace = 0;
int ringBuffer = 0;
int ringBufferSize = 0;
int filePerThread = 0;
char traceFileString[TRACE_FILE_NAME_SIZE + 1] = "";
FILE *globalTraceFile = nullptr;
int myProcessId = 0;
char blanksBuffer[TRACE_MAX_INDENTATION + 1] = "";
const char *traceEnvironmentVariable = nullptr;
const char *const callersTraceEnvironmentVariable = "TIMER_PLUGIN_TRACE";
slotKey_t traceThreadSlot;
mutexHandle_t traceMutex = nullptr;
threadControlBlock *threadControlBlockAnchorP = nullptr;

namespace {

onceBlock_t traceOnceBlock = THREAD_ONCE_BLOCK_INIT;

constexpr int MAX_SPEC_WORDS = 100;
constexpr int MAX_LEVEL_NAMES = 100;
constexpr int DEFAULT_TIMESTAMP_ACCURACY = 4;
constexpr int DEFAULT_RING_BUFFER_SIZE = 1000;

struct levelName {
  const char *name;
  int bits;
};

constexpr levelName traceLevelNames[] = {
    {"TRACE_NONE", TRACE_NONE},         {"TRACE_ENTRY_EXIT", TRACE_ENTRY_EXIT},
    {"TRACE_ERROR", TRACE_ERROR},       {"TRACE_INFO", TRACE_INFO},
    {"TRACE_WARNING", TRACE_WARNING},   {"TRACE_USER_1", TRACE_USER_1},
    {"TRACE_USER_2", TRACE_USER_2},     {"TRACE_USER_3", TRACE_USER_3},
    {"TRACE_USER_4", TRACE_USER_4},     {"TRACE_USER_5", TRACE_USER_5},
    {"TRACE_USER_6", TRACE_USER_6},     {"TRACE_USER_7", TRACE_USER_7},
    {"TRACE_USER_8", TRACE_USER_8},     {"TRACE_USER_9", TRACE_USER_9},
    {"TRACE_USER_10", TRACE_USER_10},   {"TRACE_USER_1_TO_4", TRACE_USER_1_TO_4},
    {"TRACE_USER_5_TO_8", TRACE_USER_5_TO_8}, {"TRACE_USER_9_TO_10", TRACE_USER_9_TO_10},
    {"TRACE_USER_ALL", TRACE_USER_ALL}, {"TRACE_SYSTEM_ALL", TRACE_SYSTEM_ALL},
    {"TRACE_ALL", TRACE_ALL},
};

bool isDigits(const std::string &word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> splitAt(const std::string &text, const char *separators, std::size_t maxParts) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() < maxParts) {
    pos = text.find_first_not_of(separators, pos);
    if (pos == std::string::npos) break;
    std::size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

// The file name with "%P" replaced by the process id and "%T" by the thread id; any other "%"
// is kept with the character after it. At most TRACE_FILE_NAME_SIZE characters.
std::string expandTraceFileName(const char *pattern, uint32_t threadIdentifier) {
  std::string name;
  char number[24];
  for (const char *p = pattern; *p; ++p) {
    if (*p != '%' || p[1] == '\0') {
      name += *p;
    } else if (p[1] == 'P' || p[1] == 'p') {
      std::snprintf(number, sizeof number, ".%5.5d", myProcessId);
      name += number;
      ++p;
    } else if (p[1] == 'T' || p[1] == 't') {
      std::snprintf(number, sizeof number, ".%d", int(threadIdentifier));
      name += number;
      ++p;
    } else {
      name += p[0];
      name += p[1];
      ++p;
    }
  }
  if (name.size() > TRACE_FILE_NAME_SIZE) name.resize(TRACE_FILE_NAME_SIZE);
  return name;
}

// The group named by TIMER_FILE_GROUP (a name or a number), whose members may read the trace
// files too; -1 when it is unset or names no group. The queue manager and the programs read the
// same setting on their side of the platform boundary.
gid_t traceFileGroup() {
  const char *name = std::getenv("TIMER_FILE_GROUP");
  if (name == nullptr || *name == '\0') return gid_t(-1);
  if (const group *entry = getgrnam(name)) return entry->gr_gid;
  char *end = nullptr;
  const unsigned long number = std::strtoul(name, &end, 10);
  return *end == '\0' ? gid_t(number) : gid_t(-1);
}

// A trace file is private to its user (0600), or shared with the group of TIMER_FILE_GROUP
// (0660). A name without the process id is the same for every process that traces to it, a
// restarted execution group among them, so it is appended to; one with it is replaced unless
// "-a" asks for appending. Each line is written out as it ends, so the file can be read while
// the process runs, and processes appending to one file add whole lines.
FILE *openTraceFile(const std::string &name, bool perProcess) {
  const bool append = appendTrace || !perProcess;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return stderr;
  // A file of an earlier run gets the same modes; a device or another user's file is left alone.
  struct stat status{};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
    static const gid_t group = traceFileGroup();  // looked up by the first file only
    fchmod(fd, group != gid_t(-1) && fchown(fd, uid_t(-1), group) == 0 ? 0660 : 0600);
  }
  FILE *file = fdopen(fd, append ? "a" : "w");
  if (!file) {
    ::close(fd);
    return stderr;
  }
  setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  return file;
}

bool namesTheProcess(const char *pattern) {
  for (const char *p = pattern; *p; ++p)
    if (p[0] == '%' && (p[1] == 'P' || p[1] == 'p')) return true;
  return false;
}

// Sets the bits of one "-l" list; false when a name is not a level.
bool applyLevelList(const std::string &list) {
  bool valid = true;
  for (const std::string &name : splitAt(list, "|'\"", MAX_LEVEL_NAMES)) {
    const levelName *found = nullptr;
    for (const levelName &level : traceLevelNames)
      if (name == level.name) found = &level;
    if (!found) {
      std::fprintf(stderr, "Invalid trace setting '%s' found\n", name.c_str());
      valid = false;
    } else if (found->bits == TRACE_NONE) {
      traceFlags = 0;
    } else {
      traceFlags |= found->bits;
    }
  }
  return valid;
}

void reportMissingArgument(const char *option) {
  std::fprintf(stderr, "Invalid trace specification: missing required argument for %s option\n", option);
}

bool isStandardStream(FILE *stream) { return stream == stdout || stream == stderr; }

// Closes a trace stream; the standard streams are only flushed, since the process may still
// write to them after the trace has gone.
void closeTraceStream(FILE *stream) {
  if (!stream) return;
  if (isStandardStream(stream)) std::fflush(stream);
  else std::fclose(stream);
}

}  // namespace

int TraceInit(void) {
  threadOnceBlock(&traceOnceBlock, TraceProcessInit);
  if (!traceInitialised.load(std::memory_order_acquire)) {
    std::fputs("Failed to initialise process tracing\n", stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

void TraceProcessInit(void) {
  traceEnvironmentVariable = callersTraceEnvironmentVariable;
  if (threadGetSlotKey(&traceThreadSlot) != 0) {
    std::fprintf(stderr, "Failed to create thread slot key for trace (errno=%d)\n", errno);
    return;
  }
  myProcessId = int(getpid());
  const char *traceSpecification = std::getenv(traceEnvironmentVariable);
  traceEnabled.store(traceSpecification && TraceParseTraceSpec(traceSpecification) == 0 ? 1 : 0);
  std::memset(blanksBuffer, ' ', TRACE_MAX_INDENTATION);
  blanksBuffer[TRACE_MAX_INDENTATION] = '\0';
  if (threadCreateMutex(0, &traceMutex) != 0) {
    std::fprintf(stderr, "Failed to create trace mutex (errno=%d)\n", errno);
    traceEnabled.store(0);
    return;
  }
  std::atexit(CloseTrace);
  traceInitialised.store(1, std::memory_order_release);
}

uint32_t getThreadId(void) { return threadGetCurrentThreadId(); }

threadControlBlock *TraceThreadInit(void) {
  if (!traceInitialised.load(std::memory_order_acquire)) return nullptr;
  void *found = nullptr;
  if (threadGetSpecificStorage(traceThreadSlot, &found) != 0) {
    std::fprintf(stderr, "Failed to retrieve thread slot for trace (errno=%d)\n", errno);
    return nullptr;
  }
  if (found) return static_cast<threadControlBlock *>(found);

  auto *blockP = static_cast<threadControlBlock *>(std::calloc(1, sizeof(threadControlBlock)));
  if (!blockP) {
    std::fprintf(stderr, "Failed to allocate thread slot for trace (errno=%d)\n", errno);
    return nullptr;
  }
  blockP->ownThreadId = getThreadId();
  if (threadSetSpecificStorage(traceThreadSlot, blockP) != 0) {
    std::fprintf(stderr, "Failed to set thread slot for trace (errno=%d)\n", errno);
    std::free(blockP);
    return nullptr;
  }
  {
    MutexGuard guard(traceMutex);
    blockP->nextP = threadControlBlockAnchorP;
    if (threadControlBlockAnchorP) threadControlBlockAnchorP->previousP = blockP;
    threadControlBlockAnchorP = blockP;
  }
  setUpOutputFile(blockP);
  return blockP;
}

int TraceFileThreadSpecific(const char *fileName) {
  for (const char *p = fileName; p && *p; ++p)
    if (p[0] == '%' && (p[1] == 'T' || p[1] == 't')) return 1;
  return 0;
}

void setUpOutputFile(threadControlBlock *blockP) {
  if (!filePerThread) {
    blockP->traceFile = globalTraceFile;
    return;
  }
  if (blockP->fileOpened) return;
  blockP->fileOpened = 1;
  blockP->traceFile =
      openTraceFile(expandTraceFileName(traceFileString, blockP->ownThreadId), namesTheProcess(traceFileString));
}

int TraceParseTraceSpec(const char *traceSpecification) {
  std::string text = traceSpecification ? traceSpecification : "";
  if (!text.empty() && text.front() == '"') {
    text.erase(0, 1);
    if (!text.empty() && text.back() == '"') text.pop_back();
  }
  const std::vector<std::string> words = splitAt(text, " \t", MAX_SPEC_WORDS);
  bool valid = true, fileGiven = false, levelsGiven = false;

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    const bool hasNext = i + 1 < words.size();
    const std::string next = hasNext ? words[i + 1] : "";
    if (word == "-f") {
      if (!hasNext || next[0] == '-') {
        reportMissingArgument("-f");
        valid = false;
        continue;
      }
      std::snprintf(traceFileString, sizeof traceFileString, "%s", next.c_str());
      fileGiven = true;
      ++i;
    } else if (word == "-t") {
      timeStamp = 1;
      timeStampAccuracy = DEFAULT_TIMESTAMP_ACCURACY;
      if (next.size() == 1 && isDigits(next)) {
        timeStampAccuracy = next[0] - '0';
        ++i;
      }
    } else if (word == "-i") {
      threadId = 1;
    } else if (word == "-c") {
      commitTrace = 1;
    } else if (word == "-a") {
      appendTrace = 1;
    } else if (word == "-r") {
      ringBuffer = 1;
      ringBufferSize = DEFAULT_RING_BUFFER_SIZE;
      if (isDigits(next)) {
        long size = std::strtol(next.c_str(), nullptr, 10);
        ringBufferSize = size > INT_MAX ? INT_MAX : int(size);
        ++i;
      }
    } else if (word == "-l") {
      // A "-l" with nothing after it has no list: reported like a missing file name.
      if (!hasNext) {
        reportMissingArgument("-l");
        valid = false;
        continue;
      }
      levelsGiven = true;
      if (!applyLevelList(next)) valid = false;
      ++i;
    }
  }

  if (!levelsGiven) traceFlags = TRACE_ALL;
  if (fileGiven) {
    ringBuffer = 0;
    if (TraceFileThreadSpecific(traceFileString)) {
      filePerThread = 1;
      globalTraceFile = stderr;
    } else {
      filePerThread = 0;
      std::string name = expandTraceFileName(traceFileString, 0);
      if (name == "stderr") globalTraceFile = stderr;
      else if (name == "stdout") globalTraceFile = stdout;
      else globalTraceFile = openTraceFile(name, namesTheProcess(traceFileString));
    }
  } else if (!ringBuffer) {
    globalTraceFile = stderr;
  }
  return valid ? 0 : 1;
}

void CloseTrace(void) {
  if (!traceInitialised.load(std::memory_order_acquire)) return;
  // Off first, so that no trace point starts a line on a stream that is being closed.
  traceEnabled.store(0);
  {
    MutexGuard guard(traceMutex);
    if (!filePerThread) {
      closeTraceStream(globalTraceFile);
    } else {
      for (threadControlBlock *blockP = threadControlBlockAnchorP; blockP; blockP = blockP->nextP)
        if (blockP->fileOpened) closeTraceStream(blockP->traceFile);
    }
    globalTraceFile = nullptr;
    for (threadControlBlock *blockP = threadControlBlockAnchorP; blockP; blockP = blockP->nextP)
      blockP->traceFile = nullptr;
  }

  void *found = nullptr;
  threadGetSpecificStorage(traceThreadSlot, &found);
  auto *ownP = static_cast<threadControlBlock *>(found);
  if (!ownP) return;
  threadSetSpecificStorage(traceThreadSlot, nullptr);
  {
    MutexGuard guard(traceMutex);
    if (ownP->previousP) ownP->previousP->nextP = ownP->nextP;
    else threadControlBlockAnchorP = ownP->nextP;
    if (ownP->nextP) ownP->nextP->previousP = ownP->previousP;
  }
  std::free(ownP);
}

void TraceReset(void) { CloseTrace(); }

void TraceSetEnvString(const char *text) {
  if (!text) return;
  // putenv keeps the pointer: the copy lives as long as the process.
  char *copy = strdup(text);
  if (copy) putenv(copy);
}
