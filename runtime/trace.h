// The diagnostic trace: process-wide switches, per-thread blocks, the writer's operations and the
// macros every traced function uses. Set-up from TIMER_PLUGIN_TRACE lives in traceinit.cpp, line
// writing in trace.cpp; return-code names are in runtime/retcodes.h.
//
// How a function traces (copy this):
//
//   int shmFree(void *oldAddressP, int lockAlreadyTaken, int scopeIsBroker) {
//     TRACE_FUNCTION("shmFree");
//     TRACE_ENTER("oldAddressP=%p, lockAlreadyTaken=%d, scopeIsBroker=%s", oldAddressP,
//                 lockAlreadyTaken, scopeIsBroker ? "TRUE" : "FALSE");
//     int rc = heapFree(heapP_Broker, oldAddressP);
//     if (rc != 0) {
//       TRACE_MID_ERROR("heapFree failed with %d", rc);
//       TRACE_EXIT_INT(1, TT_ERROR_FREEING_GLOBAL_STORAGE);
//       return TT_ERROR_FREEING_GLOBAL_STORAGE;
//     }
//     TRACE_MID_INFO("Freed block at %p", oldAddressP);
//     TRACE_EXIT_INT(2, TT_SUCCESS);
//     return TT_SUCCESS;
//   }
//
//   void *p = ...;  TRACE_EXIT_TYPE(3, "void *", &p);   // a pointer result
//   TRACE_EXIT_VOID(1);                                  // a function without a result
//   TRACE_ENTER("name=%S", wideNameP);                   // %S takes a CciChar string
//   TRACE_ENTER("");                                     // a function without arguments
//   TRACE_DUMP(bufferP, length);                         // hex dump as information lines
//
// TRACE_FUNCTION must come first: it names the function and sets tracing up on first use. The
// other macros test traceEnabled and traceFlags before calling the writer, so a disabled trace
// costs only those tests and formats nothing. A format with a %S directive (also "%-10S") follows
// UCsprintf's rules (only %S %s %d %x %c, arguments read as int or string); any other format
// follows printf. The
// exit number tells the exits of one function apart: 1, 2, 3 ... in source order. Before
// re-raising a broker exception out of an evaluation call TraceSetIndentationValue(0).
#ifndef RUNTIME_TRACE_H
#define RUNTIME_TRACE_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/retcodes.h"
#include "runtime/threads.h"

// Line classes of traceFlags (the level names accepted after "-l").
enum traceLevel {
  TRACE_NONE = 0,
  TRACE_ENTRY_EXIT = 0x2,
  TRACE_ERROR = 0x4,
  TRACE_INFO = 0x8,
  TRACE_WARNING = 0x10,
  TRACE_USER_1 = 0x20,
  TRACE_USER_2 = 0x40,
  TRACE_USER_3 = 0x80,
  TRACE_USER_4 = 0x100,
  TRACE_USER_5 = 0x200,
  TRACE_USER_6 = 0x400,
  TRACE_USER_7 = 0x800,
  TRACE_USER_8 = 0x1000,
  TRACE_USER_9 = 0x2000,
  TRACE_USER_10 = 0x4000,
  TRACE_USER_1_TO_4 = 0x1E0,
  TRACE_USER_5_TO_8 = 0x1E00,
  TRACE_USER_9_TO_10 = 0x6000,
  TRACE_USER_ALL = 0x7FE0,
  TRACE_SYSTEM_ALL = 0x1E,
  TRACE_ALL = 0x7FFE
};

// Longest formatted text and longest line, in bytes with the terminator; longer text is cut and
// ends with TRACE_CUT_MARK.
constexpr int TRACE_BUFFER_SIZE = 4096;
#define TRACE_CUT_MARK "...[truncated]"
constexpr int TRACE_MAX_INDENTATION = 200;
constexpr int TRACE_FUNCTION_NAME_SIZE = 100;
constexpr int TRACE_FILE_NAME_SIZE = 100;

// Per-thread trace state, reached through traceThreadSlot and chained for CloseTrace.
struct threadControlBlock {
  int32_t indentation;
  uint32_t ownThreadId;
  int32_t fileOpened;
  FILE *traceFile;
  char functionName[TRACE_FUNCTION_NAME_SIZE];
  int32_t entryPending;
  int32_t nestedEntries;
  threadControlBlock *nextP;
  threadControlBlock *previousP;
};

// Process-wide settings, all 0 until the first trace call sets them from TIMER_PLUGIN_TRACE.
extern std::atomic<int> traceInitialised;
extern std::atomic<int> traceEnabled;
extern int traceFlags;
extern int timeStamp;
extern int timeStampAccuracy;
extern int threadId;
extern int commitTrace;
extern int appendTrace;
extern int ringBuffer;
extern int ringBufferSize;
extern int filePerThread;
extern char traceFileString[TRACE_FILE_NAME_SIZE + 1];
extern FILE *globalTraceFile;
extern int myProcessId;
extern char blanksBuffer[TRACE_MAX_INDENTATION + 1];
extern const char *traceEnvironmentVariable;
extern const char *const callersTraceEnvironmentVariable;  // "TIMER_PLUGIN_TRACE"
extern slotKey_t traceThreadSlot;
extern mutexHandle_t traceMutex;
extern threadControlBlock *threadControlBlockAnchorP;

// ---- Set-up (traceinit.cpp) ----
// 0, or 1 (with a message on standard error) when process tracing could not be set up.
int TraceInit(void);
void TraceProcessInit(void);
// The calling thread's block, created on first use; null on failure.
threadControlBlock *TraceThreadInit(void);
uint32_t getThreadId(void);
// 0 when the trace specification is valid, 1 when an error was reported on standard error.
int TraceParseTraceSpec(const char *traceSpecification);
// 1 when the name holds %T or %t (a file per thread), else 0.
int TraceFileThreadSpecific(const char *fileName);
void setUpOutputFile(threadControlBlock *blockP);
// Registered with atexit: closes the trace files and turns tracing off.
void CloseTrace(void);
void TraceReset(void);
// putenv of a "name=value" text (kept for the life of the process); call before the first trace.
void TraceSetEnvString(const char *text);

// ---- Writer (trace.cpp) ----
void TraceEntry(const char *functionName);
void TraceEntryArgs(const char *format, ...);
void TraceMidArgs(const char *format, ...);
void TraceReturnVoid(const char *functionName, unsigned exitNumber);
// The value is shown as a 32-bit unsigned number with its TT_ name.
void TraceReturnInteger(const char *functionName, unsigned exitNumber, int value);
// typeText is the C type of *valueP: "int", "unsigned long", "char *", "void *", "bool_t" ...
void TraceReturnType(const char *functionName, unsigned exitNumber, const char *typeText, const void *valueP);
// Writes an "!EXIT!" line, flushes, and ends the process with exitCode.
[[noreturn]] void TraceExit(const char *functionName, unsigned exitNumber, int exitCode);
void TraceHexDump(const void *data, int length);
void TraceSetIndentationValue(int value);
void InternalTraceWrite(const char *format, ...);
int TraceRingBufferWrite(const char *line);
// Formats trace arguments as TraceEntryArgs and TraceMidArgs do (UCsprintf rules when a directive
// takes a CciChar string, printf otherwise), appending at most TRACE_BUFFER_SIZE - 1 bytes to out; text that
// does not fit is cut and ends with TRACE_CUT_MARK. The error list formats the same way.
void TraceFormatText(std::string &out, const char *format, va_list args);

// ---- The calling convention ----
#define TRACE_WANTED(flag) (traceEnabled.load(std::memory_order_relaxed) && (traceFlags & (flag)))

#define TRACE_FUNCTION(name)                  \
  [[maybe_unused]] static constexpr const char *traceFnName = name; \
  if (!traceInitialised.load(std::memory_order_acquire)) TraceInit()

#define TRACE_ENTER(...)                  \
  do {                                    \
    if (TRACE_WANTED(TRACE_ENTRY_EXIT)) { \
      TraceEntry(traceFnName);            \
      TraceEntryArgs(__VA_ARGS__);        \
    }                                     \
  } while (0)

#define TRACE_MID_INFO(...)                            \
  do {                                                 \
    if (TRACE_WANTED(TRACE_INFO)) TraceMidArgs(__VA_ARGS__); \
  } while (0)

#define TRACE_MID_ERROR(...)                            \
  do {                                                  \
    if (TRACE_WANTED(TRACE_ERROR)) TraceMidArgs(__VA_ARGS__); \
  } while (0)

#define TRACE_DUMP(data, length)                                  \
  do {                                                            \
    if (TRACE_WANTED(TRACE_INFO)) TraceHexDump((data), (length)); \
  } while (0)

#define TRACE_EXIT_VOID(exitNumber)                                          \
  do {                                                                       \
    if (TRACE_WANTED(TRACE_ENTRY_EXIT)) TraceReturnVoid(traceFnName, (exitNumber)); \
  } while (0)

#define TRACE_EXIT_INT(exitNumber, value)                                                   \
  do {                                                                                      \
    if (TRACE_WANTED(TRACE_ENTRY_EXIT)) TraceReturnInteger(traceFnName, (exitNumber), (value)); \
  } while (0)

#define TRACE_EXIT_TYPE(exitNumber, typeText, valueP)                                              \
  do {                                                                                             \
    if (TRACE_WANTED(TRACE_ENTRY_EXIT)) TraceReturnType(traceFnName, (exitNumber), (typeText), (valueP)); \
  } while (0)

#endif  // RUNTIME_TRACE_H
