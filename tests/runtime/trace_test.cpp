// The trace writer: line formats byte for byte, pending entries, exit values by type, hex dumps
// with suppression, cut lines, the exit line, ring-buffer mode and the return-code names.
#include <gtest/gtest.h>

#include <string>

#include "runtime/clock.h"
#include "runtime/retcodes.h"
#include "runtime/trace.h"
#include "traced_child.h"

namespace {

// Sets tracing up from TIMER_PLUGIN_TRACE, as the first trace point of a function does.
void startTrace() {
  TRACE_FUNCTION("startTrace");
}

TEST(TraceLines, EntryMidAndExitFormats) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    TraceEntry("outer");
    TraceEntryArgs("count=%d, name=%s", 3, "abc");
    TraceMidArgs("progress %d", 1);
    TraceEntry("inner");
    TraceEntryArgs("");
    TraceReturnVoid("inner", 1);
    TraceReturnInteger("outer", 2, 41);
    TraceReturnInteger("outer", 3, -1);  // an exit at indentation 0 stays at 0
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  // Each open entry indents what follows by two blanks, and an exit steps back before it is
  // written, so it lines up with its entry. Integer results are printed unsigned with their
  // return-code name: -1 becomes 4294967295, which has no name.
  EXPECT_EQ(run.out,
            "{  outer(count=3, name=abc)\n"
            "  |  progress 1\n"
            "  {  inner()\n"
            "  }  inner [RSN:1]\n"
            "}  outer [RSN:2] (41 TT_BUFFER_TOO_SMALL)\n"
            "}  outer [RSN:3] (4294967295 TRACE_INVALID_RETURN_CODE)\n");
}

TEST(TraceLines, IdentifierAndTimeParts) {
  ChildRun run = runTracedChild("-f stdout -i -t", [] {
    clockUseManual(1700000000, 7);
    startTrace();
    TraceEntry("f");
    TraceEntryArgs("x");
    TraceMidArgs("m");
    TraceReturnVoid("f", 1);
    return 0;
  });
  char id[64];
  // Both numbers are the child's process id, the second padded with zeros to nine digits: 1234
  // gives "[1234.000001234] ".
  std::snprintf(id, sizeof id, "[%d.%9.9d] ", int(run.pid), int(run.pid));
  std::string p = id;
  EXPECT_EQ(run.out, p + "{ 1700000000.007 f(x)\n" + p + "  | 1700000000.007 m\n" + p + "} 1700000000.007 f [RSN:1]\n");
}

TEST(TraceLines, WideStringArgumentsAreConvertedToUtf8) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    TraceMidArgs("name='%S' n=%d", u"caf\u00e9", 5);
    // Width and left alignment apply to the converted text as well: "ab" gets four blanks to fill
    // six columns.
    TraceMidArgs("[%-6S]", u"ab");
    return 0;
  });
  EXPECT_EQ(run.out, "|  name='caf\xc3\xa9' n=5\n|  [ab    ]\n");
}

TEST(TracePending, CallsMadeWhileEntryArgumentsArePreparedAreNotTraced) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    TraceEntry("outer");
    // A traced helper runs while outer's arguments are being formatted.
    TraceEntry("helper");
    // These arguments belong to helper, although outer's entry is still waiting for its own.
    // Pending entries have to be matched as nested pairs; otherwise "h" would complete outer's
    // line.
    TraceEntryArgs("h");
    TraceMidArgs("inside helper");
    TraceReturnInteger("helper", 1, 0);
    // With helper finished, this call completes outer's entry, and tracing resumes with the exit
    // below.
    TraceEntryArgs("a=%d", 1);
    TraceReturnVoid("outer", 1);
    return 0;
  });
  EXPECT_EQ(run.out, "{  outer(a=1)\n}  outer [RSN:1]\n");
}

TEST(TraceIndentation, SetValueAndTheEntryCapAt200Blanks) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    TraceSetIndentationValue(500);  // held at 200
    TraceEntry("deep");
    TraceEntryArgs("");
    TraceMidArgs("m");
    TraceSetIndentationValue(0);
    TraceMidArgs("top");
    return 0;
  });
  // The entry is written at 200 blanks and the line inside it at 202, so the entry still adds its
  // two. Setting 0 takes effect at once, though deep has not exited.
  EXPECT_EQ(run.out, std::string(200, ' ') + "{  deep()\n" + std::string(202, ' ') + "|  m\n|  top\n");
}

struct TypeCase {
  const char *typeText;
  std::string expectedTail;
};

TEST(TraceReturnType, ValueRenderedByItsTypeText) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    static const char *longText = "0123456789012345678901234567890123456789012345678901234567890";
    static const char letter = 'A';
    static const int negative = -7, truth = 5, falsity = 0;
    // The numbers are chosen to show a wrong type: 4000000000 does not fit a signed int,
    // -5000000000 needs more than 32 bits, and 18000000000000000000 is beyond a signed long.
    static const unsigned unsignedValue = 4000000000u;
    static const long longValue = -5000000000L;
    static const unsigned long unsignedLong = 18000000000000000000UL;
    static void *pointer = reinterpret_cast<void *>(0x1234);
    static const char *nullText = nullptr;
    struct {
      const char *type;
      const void *value;
    } cases[] = {{"char", &letter},          {"char *", &longText},        {"const char *", &nullText},
                 {"int", &negative},         {"unsigned int", &unsignedValue}, {"long", &longValue},
                 {"unsigned long", &unsignedLong}, {"void *", &pointer},   {"CciElement *", &pointer},
                 {"bool_t", &truth},         {"bool_t", &falsity},         {"void", &truth},
                 {"struct timer", &truth},   {"double", &truth}};
    // The value is passed by address and the type text alone decides how it is read, so a "char *"
    // case passes the address of the pointer, not the text.
    for (auto &c : cases) TraceReturnType("f", 1, c.type, c.value);
    return 0;
  });
  // The lines follow the order of cases. Text is cut to 50 characters, pointers are padded to
  // eight hex digits, any non-zero bool_t is TRUE, and types without a format get empty
  // parentheses. The "d" after the unsigned int and the comma before the long are part of the
  // expected bytes.
  const char *expected =
      "}  f [RSN:1] ('A' 0x41)\n"
      "}  f [RSN:1] ('01234567890123456789012345678901234567890123456789')\n"
      "}  f [RSN:1] ('(null)')\n"
      "}  f [RSN:1] (-7)\n"
      "}  f [RSN:1] (4000000000d)\n"
      "}  f [RSN:1], (-5000000000)\n"
      "}  f [RSN:1] (18000000000000000000)\n"
      "}  f [RSN:1] (0x00001234)\n"
      "}  f [RSN:1] (0x00001234)\n"
      "}  f [RSN:1] (TRUE)\n"
      "}  f [RSN:1] (FALSE)\n"
      "}  f [RSN:1] ()\n"
      "}  f [RSN:1] ()\n"
      "}  f [RSN:1] ()\n";
  EXPECT_EQ(run.out, expected);
}

// The widths follow a dump line: 6 for the four-digit line number and two blanks, 35 for four
// groups of 8 hex digits with three blanks between, 18 for 16 characters inside angle brackets.
const std::string rule = "|  " + std::string(6, ' ') + std::string(35, '-') + " \t" + std::string(18, '-') + "\n";
const std::string heading = "|  " "       0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII\n";

TEST(TraceHexDump, EightyEqualBytesSuppressTheMiddleLines) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    std::string data(80, 'z');
    TraceHexDump(data.data(), int(data.size()));
    return 0;
  });
  const std::string zLine = "7a7a7a7a 7a7a7a7a 7a7a7a7a 7a7a7a7a \t<zzzzzzzzzzzzzzzz>\n";
  EXPECT_EQ(run.out, rule + heading + rule + "|  0000  " + zLine + "|           2 lines suppressed\n" +
                         "|  0003  " + zLine + "|  0004  " + zLine + rule);
}

TEST(TraceHexDump, ShortLastLineIsPaddedAndBytesShowThroughTheMap) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    const unsigned char data[20] = {'a', ',', 0x01, 0xff, 'b', 'c', 'd', 'e', 'f', 'g',
                                    'h', 'i', 'j',  'k',  'l', 'm', 'n', 'o', 'p', 'q'};
    TraceHexDump(data, sizeof data);
    return 0;
  });
  // In the text column a comma shows as a quote, and 0x01 and 0xff show as dots. The last line has
  // 8 hex digits, so 28 blanks bring it to the 36 columns before the tab.
  EXPECT_EQ(run.out, rule + heading + rule +
                         "|  0000  612c01ff 62636465 66676869 6a6b6c6d \t<a'..bcdefghijklm>\n"
                         "|  0001  6e6f7071" + std::string(28, ' ') + "\t<nopq>\n" +
                         rule);
}

TEST(TraceHexDump, RunsOfOneOrTwoEqualLinesAreWrittenOut) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    std::string data = std::string(48, 'a') + std::string(16, 'b');
    TraceHexDump(data.data(), int(data.size()));
    return 0;
  });
  const std::string aLine = "61616161 61616161 61616161 61616161 \t<aaaaaaaaaaaaaaaa>\n";
  EXPECT_EQ(run.out, rule + heading + rule + "|  0000  " + aLine + "|  0001  " + aLine + "|  0002  " + aLine +
                         "|  0003  62626262 62626262 62626262 62626262 \t<bbbbbbbbbbbbbbbb>\n" + rule);
}

TEST(TraceOverflow, TextOver4096BytesIsCutAndTheProcessGoesOn) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    std::string big(10000, 'v');
    TraceMidArgs("value=%s", big.c_str());
    TraceMidArgs("wide=%S", std::u16string(5000, u'w').c_str());
    TraceMidArgs("after");
    // The distinct status shows that the child got past both oversized lines and ended normally.
    return 7;
  });
  EXPECT_EQ(run.status, 7);
  std::istringstream lines(run.out);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  // getline removed the newline, so it is added back before comparing with the buffer size.
  EXPECT_LE(first.size() + 1, std::size_t(TRACE_BUFFER_SIZE));
  EXPECT_EQ(first.rfind("|  value=vvv", 0), 0u);
  EXPECT_EQ(first.substr(first.size() - 14), TRACE_CUT_MARK);
  EXPECT_EQ(second.rfind("|  wide=www", 0), 0u);
  EXPECT_EQ(second.substr(second.size() - 14), TRACE_CUT_MARK);
  EXPECT_EQ(third, "|  after");
}

TEST(TraceOverflow, LineOverTheLimitIsCutBeforeItsNewline) {
  ChildRun run = runTracedChild("-f stdout", [] {
    startTrace();
    // The text alone fits in 4096 bytes; the 100 blanks and the three-character mark bring the
    // line to 4193, so the prefix must count towards the limit.
    std::string text(4090, 't');
    TraceSetIndentationValue(100);
    TraceMidArgs("%s", text.c_str());
    return 0;
  });
  ASSERT_EQ(run.out.size(), std::size_t(TRACE_BUFFER_SIZE - 1));
  // The last 15 characters are the 14 of the cut mark and the newline, which has to survive the
  // cut or the next line would be joined to this one.
  EXPECT_EQ(run.out.substr(run.out.size() - 15), TRACE_CUT_MARK "\n");
}

TEST(TraceExit, WritesTheExitLineAndEndsTheProcess) {
  // The return type is spelled out because the body has no return statement: TraceExit ends the
  // process with its last argument as status.
  ChildRun run = runTracedChild("-f stdout", []() -> int {
    startTrace();
    TraceEntry("fatal");
    TraceEntryArgs("");
    TraceExit("fatal", 2, 5);
  });
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.out, "{  fatal()\n}  !EXIT! fatal [RSN:2] (5)\n");
}

TEST(TraceRingBuffer, KeepsNoLines) {
  ChildRun run = runTracedChild("-r", [] {
    startTrace();
    TraceMidArgs("one");
    TraceMidArgs("two");
    return 0;
  });
  EXPECT_EQ(run.out, "");
  // In this mode each trace line only makes the writer report its call on stderr, so two lines
  // give two reports and stdout stays empty.
  EXPECT_EQ(run.err, "TraceRingBufferWrite dummy function called\nTraceRingBufferWrite dummy function called\n");
}

TEST(TraceMacros, FlagsChooseTheLines) {
  ChildRun run = runTracedChild("-l TRACE_ERROR -f stdout", [] {
    TRACE_FUNCTION("traced");
    TRACE_ENTER("a=%d", 1);
    TRACE_MID_INFO("not wanted");
    TRACE_MID_ERROR("failed with %d", 4);
    TRACE_DUMP("x", 1);
    TRACE_EXIT_INT(1, TT_FAILED);
    return 0;
  });
  // The entry was filtered out and did not indent either, so the error line starts in the first
  // column.
  EXPECT_EQ(run.out, "|  failed with 4\n");
}

TEST(TraceMacros, AllLinesOfAFunction) {
  ChildRun run = runTracedChild("-f stdout", [] {
    TRACE_FUNCTION("traced");
    TRACE_ENTER("a=%d", 1);
    TRACE_MID_INFO("info");
    const char *result = "done";
    TRACE_EXIT_TYPE(2, "char *", &result);
    return 0;
  });
  EXPECT_EQ(run.out, "{  traced(a=1)\n  |  info\n}  traced [RSN:2] ('done')\n");
}

TEST(RetCodeToString, NamesAndInvalidCodes) {
  // The cases straddle the limit: 67 is the highest code with a name, while 68 and the negative
  // code get the invalid text instead of reading outside the valid range.
  struct {
    int code;
    const char *name;
  } cases[] = {{0, "TT_SUCCESS"},
               {1, "TT_FAILED"},
               {6, "TT_FAILED_TO_ATTACH_GLOBAL_STORAGE"},
               {41, "TT_BUFFER_TOO_SMALL"},
               {67, "TT_EYECATCHER_MISMATCH_ON_HEAP_2"},
               {68, "TRACE_INVALID_RETURN_CODE"},
               {-1, "TRACE_INVALID_RETURN_CODE"},
               {1000, "TRACE_INVALID_RETURN_CODE"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(RetCodeToString(c.code), c.name) << c.code;
    EXPECT_STREQ(TraceTranslateRetcode(c.code), c.name) << c.code;
  }
  EXPECT_EQ(traceMaxRetcodeValue, 68);
  // Looking names up by their constants shows that the string table and the codes are in step; an
  // entry missing from the table would shift the names after it.
  EXPECT_STREQ(traceRetcodeStrings[TT_TRACE_MAX_RETURN_CODE_VALUE], "TT_TRACE_MAX_RETURN_CODE_VALUE");
  EXPECT_STREQ(traceRetcodeStrings[TT_MUST_COMPLETE_STILL_SET], "TT_MUST_COMPLETE_STILL_SET");
}

}  // namespace
