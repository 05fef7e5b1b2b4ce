// Trace set-up from TIMER_PLUGIN_TRACE: the grammar of the setting, the output files per
// process and per thread, the error messages of bad specifications and the close at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/threads.h"
#include "runtime/trace.h"
#include "traced_child.h"

namespace {

// Sets tracing up and reports the settings it read.
int reportSettings() {
  // The result alone does not tell a good setting from a bad one: the table expects rc=0 even
  // where enabled is 0. So the flags are reported with it, and read only after the call that sets
  // them.
  int rc = TraceInit();
  // This goes through report() because standard output may itself be the trace destination. The
  // table compares the whole text, so a change of field order or spelling here must be made in its
  // rows too.
  report("rc=%d enabled=%d flags=0x%x file=%s perThread=%d t=%d acc=%d i=%d c=%d a=%d r=%d size=%d out=%s", rc,
         traceEnabled.load(), traceFlags, traceFileString, filePerThread, timeStamp, timeStampAccuracy, threadId,
         commitTrace, appendTrace, ringBuffer, ringBufferSize,
         globalTraceFile == stdout   ? "stdout"
         : globalTraceFile == stderr ? "stderr"
         : globalTraceFile           ? "file"
                                     : "none");
  return 0;
}

// Leaves a single line, "|  " and the text, in the traces checked here. Tests that call it without
// TraceInit rely on the first trace call to set tracing up.
void traceOneLine(const char *text) {
  TRACE_FUNCTION("traceOneLine");
  TRACE_MID_INFO("%s", text);
}

TEST(TraceSpec, UnsetVariableTurnsTracingOffAndCreatesNothing) {
  // A null setting unsets the variable. An empty one is different: the table below expects it to
  // turn tracing on, with output to standard error.
  ChildRun run = runTracedChild(nullptr, [] {
    reportSettings();
    traceOneLine("never");
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.report.rfind("rc=0 enabled=0 flags=0x0 ", 0), 0u) << run.report;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.files.empty());
}

struct SettingCase {
  const char *setting;
  const char *settings;  // what reportSettings writes
  const char *err;       // on standard error
};

void PrintTo(const SettingCase &c, std::ostream *os) { *os << c.setting; }

class TraceSpecGrammar : public ::testing::TestWithParam<SettingCase> {};

TEST_P(TraceSpecGrammar, Settings) {
  const SettingCase &c = GetParam();
  ChildRun run = runTracedChild(c.setting, reportSettings);
  EXPECT_EQ(run.report, c.settings);
  EXPECT_EQ(run.err, c.err);
}

// Names after -l are separated by "|" or either quote and add up, also over several -l options;
// TRACE_NONE drops those before it. So TRACE_ERROR|TRACE_INFO gives 0xc, while an unknown name
// after TRACE_ERROR leaves 0x4 with tracing off. "-t 3" keeps its accuracy, but 12 becomes 4. A
// bare -r takes size 1000, and -f wins over it: r drops to 0 while the size stays. A missing
// argument turns tracing off, yet the other options are still read: "-f -t" ends with t=1.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceSpecGrammar,
    ::testing::Values(
        SettingCase{"-f stdout",
                 "rc=0 enabled=1 flags=0x7ffe file=stdout perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stdout", ""},
        SettingCase{"\"-f stdout -c\"",
                 "rc=0 enabled=1 flags=0x7ffe file=stdout perThread=0 t=0 acc=0 i=0 c=1 a=0 r=0 size=0 out=stdout", ""},
        SettingCase{"", "rc=0 enabled=1 flags=0x7ffe file= perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stderr", ""},
        SettingCase{"-l TRACE_ERROR|TRACE_INFO -f stderr",
                 "rc=0 enabled=1 flags=0xc file=stderr perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stderr", ""},
        SettingCase{"-l TRACE_ALL|TRACE_NONE|TRACE_USER_10'TRACE_WARNING\"TRACE_USER_1_TO_4",
                 "rc=0 enabled=1 flags=0x41f0 file= perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stderr", ""},
        SettingCase{"-l TRACE_USER_5_TO_8 -l TRACE_SYSTEM_ALL",
                 "rc=0 enabled=1 flags=0x1e1e file= perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stderr", ""},
        SettingCase{"-t 3 -i", "rc=0 enabled=1 flags=0x7ffe file= perThread=0 t=1 acc=3 i=1 c=0 a=0 r=0 size=0 out=stderr",
                 ""},
        SettingCase{"-t 12 -i",
                 "rc=0 enabled=1 flags=0x7ffe file= perThread=0 t=1 acc=4 i=1 c=0 a=0 r=0 size=0 out=stderr", ""},
        SettingCase{"-r 50", "rc=0 enabled=1 flags=0x7ffe file= perThread=0 t=0 acc=0 i=0 c=0 a=0 r=1 size=50 out=none", ""},
        SettingCase{"-r -c", "rc=0 enabled=1 flags=0x7ffe file= perThread=0 t=0 acc=0 i=0 c=1 a=0 r=1 size=1000 out=none",
                 ""},
        SettingCase{"-r -f stdout",
                 "rc=0 enabled=1 flags=0x7ffe file=stdout perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=1000 out=stdout",
                 ""},
        SettingCase{"-x unknown -f stdout",
                 "rc=0 enabled=1 flags=0x7ffe file=stdout perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stdout", ""},
        SettingCase{"-l TRACE_ERROR|TRACE_BOGUS",
                 "rc=0 enabled=0 flags=0x4 file= perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stderr",
                 "Invalid trace setting 'TRACE_BOGUS' found\n"},
        SettingCase{"-f -t", "rc=0 enabled=0 flags=0x7ffe file= perThread=0 t=1 acc=4 i=0 c=0 a=0 r=0 size=0 out=stderr",
                 "Invalid trace specification: missing required argument for -f option\n"},
        SettingCase{"-i -f", "rc=0 enabled=0 flags=0x7ffe file= perThread=0 t=0 acc=0 i=1 c=0 a=0 r=0 size=0 out=stderr",
                 "Invalid trace specification: missing required argument for -f option\n"},
        SettingCase{"-f stdout -l", "rc=0 enabled=0 flags=0x7ffe file=stdout perThread=0 t=0 acc=0 i=0 c=0 a=0 r=0 size=0 out=stdout",
                 "Invalid trace specification: missing required argument for -l option\n"}));

TEST(TraceFiles, ProcessFileIsNamedWithTheFiveDigitProcessId) {
  ChildRun run = runTracedChild("-l TRACE_ERROR|TRACE_INFO -f t.%P", [] {
    reportSettings();
    traceOneLine("to the file");
    return 0;
  });
  // "%P" becomes a dot and the process id, after the dot already in the name.
  char name[32];
  // The format pads with zeros to five digits and does not cut longer ids: process 42 writes
  // "t..00042". The parent can build the name because fork gave it the child's id.
  std::snprintf(name, sizeof name, "t..%5.5d", int(run.pid));
  // This has to stop the test first, since files[name] would insert an empty entry for a missing
  // name.
  ASSERT_EQ(run.files.count(name), 1u) << run.report;
  EXPECT_EQ(run.files[name], "|  to the file\n");
  EXPECT_EQ(run.out, "");
}

void *traceFromThread(void *) {
  traceOneLine("from the second thread");
  return nullptr;
}

TEST(TraceFiles, FilePerThreadIsNamedWithTheThreadId) {
  ChildRun run = runTracedChild("-f trace%T.log", [] {
    traceOneLine("from the main thread");
    threadHandle_t other;
    if (threadCreateThread(traceFromThread, nullptr, &other) != 0) return 1;
    threadJoin(other);
    // The parent cannot work out this number, so the child reports the handle, which is expected
    // in the second file's name. The main thread's file carries the process id.
    report("%u", other);
    return 0;
  });
  ASSERT_EQ(run.status, 0);
  const std::string mainFile = "trace." + std::to_string(run.pid) + ".log";
  const std::string otherFile = "trace." + run.report + ".log";
  ASSERT_EQ(run.files.size(), 2u);
  EXPECT_EQ(run.files[mainFile], "|  from the main thread\n");
  EXPECT_EQ(run.files[otherFile], "|  from the second thread\n");
}

// A name every process shares (a restarted execution group's too) is appended to; a name with
// the process id is replaced unless "-a" asks for appending. The per-process file is seeded by
// the child itself, before its first trace line, since only it knows its id.
TEST(TraceFiles, SharedNamesAreAppendedToAndPerProcessNamesReplacedUnlessAsked) {
  auto seed = [](const std::filesystem::path &dir) { std::ofstream(dir / "log") << "earlier\n"; };
  auto seedOwnFileAndTrace = [] {
    char name[32];
    std::snprintf(name, sizeof name, "log.%5.5d", int(getpid()));
    // The temporary stream closes at the end of this statement, so the old line is in the file
    // before traceOneLine causes it to be opened for tracing.
    std::ofstream(name) << "earlier\n";
    traceOneLine("new");
    return 0;
  };
  const struct {
    const char *setting;
    bool perProcess;
    const char *expected;
  } cases[] = {
      {"-f log", false, "earlier\n|  new\n"},
      {"-a -f log", false, "earlier\n|  new\n"},
      {"-f log%P", true, "|  new\n"},
      {"-a -f log%P", true, "earlier\n|  new\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    ChildRun run = c.perProcess ? runTracedChild(c.setting, seedOwnFileAndTrace)
                                : runTracedChild(c.setting, [] { traceOneLine("new"); return 0; }, seed);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files.begin()->second, c.expected);
  }
}

// Each line is in the file as soon as it is written, long before the process ends, and the file
// is private to its user, or shared with the group that TIMER_FILE_GROUP names.
TEST(TraceFiles, LinesAreReadableAtOnceInAFileOfTheRightMode) {
  const struct {
    bool group;
    unsigned mode;
  } cases[] = {{false, 0600}, {true, 0660}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group ? "with a group" : "private");
    ChildRun run = runTracedChild("-l TRACE_INFO -f t.log", [&c] {
      // The variable must be set before the first trace line opens the file. Naming the child's
      // own effective group keeps the expected group the same in both cases, so only the mode
      // differs.
      if (c.group) setenv("TIMER_FILE_GROUP", std::to_string(getegid()).c_str(), 1);
      else unsetenv("TIMER_FILE_GROUP");
      traceOneLine("first");
      struct stat status{};
      stat("t.log", &status);
      // The content is read while the child is still running, so a line held back in a buffer
      // would be missed. The mask drops the file type bits. The mode must be exact: a umask of 022
      // applied to 0660 would leave 640.
      report("mode=%o group=%d content=%s", unsigned(status.st_mode & 07777), int(status.st_gid == getegid()),
             readFile("t.log").c_str());
      return 0;
    });
    char expected[64];
    std::snprintf(expected, sizeof expected, "mode=%o group=1 content=|  first\n", c.mode);
    EXPECT_EQ(run.report, expected);
  }
}

TEST(TraceFiles, UnopenableFileFallsBackToStandardError) {
  ChildRun run = runTracedChild("-f /nonexistent/dir/trace.log", [] {
    traceOneLine("still traced");
    return 0;
  });
  EXPECT_EQ(run.err, "|  still traced\n");
}

TEST(TraceFileNames, ThreadSpecificNamesAndLongNames) {
  // Both T and t ask for a file per thread, P does not, and a "%" at the very end counts as no
  // directive.
  EXPECT_EQ(TraceFileThreadSpecific("trace%T.log"), 1);
  EXPECT_EQ(TraceFileThreadSpecific("trace%t"), 1);
  EXPECT_EQ(TraceFileThreadSpecific("trace%P"), 0);
  EXPECT_EQ(TraceFileThreadSpecific("trace%"), 0);
  ChildRun run = runTracedChild(("-f " + std::string(150, 'n')).c_str(), [] {
    traceOneLine("x");
    return 0;
  });
  ASSERT_EQ(run.files.size(), 1u);
  // The name of 150 characters is cut to its first 100, and the file is still made.
  EXPECT_EQ(run.files.begin()->first, std::string(100, 'n'));
}

TEST(TraceSetEnvString, SetsTheVariableBeforeTheFirstTrace) {
  ChildRun run = runTracedChild(nullptr, [] {
    // The child starts with the variable unset, so "-f stdout" can come only from this call. It
    // must precede traceOneLine, as tracing is set up once.
    TraceSetEnvString("TIMER_PLUGIN_TRACE=-f stdout");
    traceOneLine("set by the program");
    return 0;
  });
  EXPECT_EQ(run.out, "|  set by the program\n");
}

TEST(CloseTrace, TurnsTracingOffAndLaterCallsWriteNothing) {
  ChildRun run = runTracedChild("-f stdout", [] {
    traceOneLine("before");
    CloseTrace();
    report("enabled=%d", traceEnabled.load());
    traceOneLine("after");
    // This calls the trace function without a macro, so the silence after closing must not depend
    // on a check in the macro.
    TraceMidArgs("direct call after close");
    return 0;
  });
  EXPECT_EQ(run.out, "|  before\n");
  EXPECT_EQ(run.report, "enabled=0");
}

}  // namespace
