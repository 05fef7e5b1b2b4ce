// The trace writer: entry, mid-point and exit lines in their fixed formats, pending entries,
// return values rendered by type, hex dumps and the line output. Which lines are wanted, and
// where they go, is decided by traceinit.cpp.
#include "runtime/trace.h"

#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/unicode.h"

namespace {

// Drops the end of text so that it fits `limit` bytes with the cut mark, without splitting a
// UTF-8 character, and appends the mark.
void cutWithMark(std::string &text, std::size_t limit) {
  std::size_t keep = limit - (sizeof(TRACE_CUT_MARK) - 1);
  if (text.size() > keep) {
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  text += TRACE_CUT_MARK;
}

// True when a directive of the format takes a CciChar string: "%S", also with flags, width or
// precision ("%-10S"), which the C library would read as a wchar_t string.
bool takesWideString(const char *format) {
  for (const char *p = std::strchr(format, '%'); p; p = std::strchr(p + 1, '%')) {
    const char *q = p + 1;
    while (*q && std::strchr("-+ #0123456789.", *q)) ++q;
    if (*q == 'S') return true;
  }
  return false;
}

// Entries begun while an entry line is pending are not traced, nor is anything until they exit.
bool insidePendingEntry(const threadControlBlock *blockP) {
  return blockP->entryPending && blockP->nestedEntries > 0;
}

// The identifier part and the time part of every line.
struct linePrefix {
  char idPart[32] = "";
  char timePart[32] = "";

  explicit linePrefix(const threadControlBlock *blockP) {
    if (threadId) std::snprintf(idPart, sizeof idPart, "[%d.%9.9d] ", myProcessId, int(blockP->ownThreadId));
    if (timeStamp) {
      clockReading_t now = clockNow();
      std::snprintf(timePart, sizeof timePart, "%ld.%.3u", long(now.seconds), unsigned(now.milliseconds));
    }
  }
};

void writeMidLine(threadControlBlock *blockP, const char *text) {
  linePrefix prefix(blockP);
  int width = blockP->indentation;
  InternalTraceWrite("%s%*.*s| %s %s\n", prefix.idPart, width, width, blanksBuffer, prefix.timePart, text);
}

// Exit lines: the indentation goes back by 2 first; rest is what follows the exit number.
void writeExitLine(threadControlBlock *blockP, const char *functionName, unsigned exitNumber, const char *rest) {
  if (blockP->indentation >= 2) blockP->indentation -= 2;
  else blockP->indentation = 0;
  linePrefix prefix(blockP);
  int width = blockP->indentation;
  InternalTraceWrite("%s%*.*s} %s %s [RSN:%u]%s\n", prefix.idPart, width, width, blanksBuffer, prefix.timePart,
                     functionName ? functionName : "", exitNumber, rest);
}

// The calling thread's block when a line may be written now; null otherwise. An exit inside a
// pending entry only counts that entry as finished.
threadControlBlock *blockForExit() {
  threadControlBlock *blockP = TraceThreadInit();
  if (blockP && insidePendingEntry(blockP)) {
    --blockP->nestedEntries;
    return nullptr;
  }
  return blockP;
}

enum returnKind {
  KIND_UNKNOWN = 0,
  KIND_CHAR = 1,
  KIND_STRING = 2,
  KIND_INT = 5,
  KIND_UNSIGNED_INT = 6,
  KIND_LONG = 7,
  KIND_UNSIGNED_LONG = 8,
  KIND_POINTER = 9,
  KIND_BOOL = 10,
  KIND_STRUCT = 11
};

returnKind returnKindOf(const char *typeText) {
  returnKind kind = KIND_UNKNOWN;
  bool isUnsigned = false, isPointer = false;
  std::string words = typeText ? typeText : "";
  std::size_t pos = 0;
  while (pos < words.size()) {
    std::size_t end = words.find(' ', pos);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(pos, end - pos);
    pos = end + 1;
    if (word == "bool_t") kind = KIND_BOOL;
    else if (word == "int") kind = KIND_INT;
    else if (word == "long") kind = KIND_LONG;
    else if (word == "char") kind = KIND_CHAR;
    else if (word == "struct") kind = KIND_STRUCT;
    else if (word == "unsigned") isUnsigned = true;
    else if (word == "*") isPointer = true;
  }
  if (isPointer) return kind == KIND_CHAR ? KIND_STRING : KIND_POINTER;
  if (isUnsigned && kind == KIND_INT) return KIND_UNSIGNED_INT;
  if (isUnsigned && kind == KIND_LONG) return KIND_UNSIGNED_LONG;
  return kind;
}

// What follows "[RSN:%u]" for a value of the given kind.
std::string renderValue(returnKind kind, const void *valueP) {
  char text[80];
  if (!valueP) kind = KIND_UNKNOWN;
  switch (kind) {
    case KIND_CHAR: {
      unsigned char c = *static_cast<const unsigned char *>(valueP);
      std::snprintf(text, sizeof text, " ('%c' 0x%.2x)", c, unsigned(c));
      return text;
    }
    case KIND_STRING: {
      const char *s = *static_cast<const char *const *>(valueP);
      std::snprintf(text, sizeof text, " ('%.*s')", 50, s ? s : "(null)");
      return text;
    }
    case KIND_INT:
      std::snprintf(text, sizeof text, " (%d)", *static_cast<const int *>(valueP));
      return text;
    case KIND_UNSIGNED_INT:
      std::snprintf(text, sizeof text, " (%ud)", *static_cast<const unsigned *>(valueP));
      return text;
    case KIND_LONG:
      std::snprintf(text, sizeof text, ", (%ld)", *static_cast<const long *>(valueP));
      return text;
    case KIND_UNSIGNED_LONG:
      std::snprintf(text, sizeof text, " (%lu)", *static_cast<const unsigned long *>(valueP));
      return text;
    case KIND_POINTER:
      // At least eight digits, and all of a 64-bit address.
      std::snprintf(text, sizeof text, " (0x%.8lx)",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(*static_cast<void *const *>(valueP))));
      return text;
    case KIND_BOOL:
      return *static_cast<const int *>(valueP) ? " (TRUE)" : " (FALSE)";
    default:
      return " ()";
  }
}

}  // namespace

void TraceFormatText(std::string &out, const char *format, va_list args) {
  constexpr std::size_t limit = TRACE_BUFFER_SIZE - 1;
  std::string text;
  bool cut;
  if (format && takesWideString(format)) {
    cut = UCappendFormatted(text, limit, format, args);
  } else {
    char buffer[TRACE_BUFFER_SIZE];
    int n = format ? std::vsnprintf(buffer, sizeof buffer, format, args) : 0;
    if (n < 0) n = 0;
    cut = std::size_t(n) > limit;
    text.assign(buffer, cut ? limit : std::size_t(n));
  }
  if (cut) cutWithMark(text, limit);
  out += text;
}

void TraceEntry(const char *functionName) {
  threadControlBlock *blockP = TraceThreadInit();
  if (!blockP) return;
  if (blockP->entryPending) {
    ++blockP->nestedEntries;
    return;
  }
  blockP->entryPending = 1;
  std::snprintf(blockP->functionName, sizeof blockP->functionName, "%s", functionName ? functionName : "");
}

void TraceEntryArgs(const char *format, ...) {
  threadControlBlock *blockP = TraceThreadInit();
  if (!blockP || insidePendingEntry(blockP)) return;
  blockP->entryPending = 0;
  std::string args;
  va_list ap;
  va_start(ap, format);
  TraceFormatText(args, format, ap);
  va_end(ap);
  linePrefix prefix(blockP);
  int width = blockP->indentation < TRACE_MAX_INDENTATION ? blockP->indentation : TRACE_MAX_INDENTATION;
  InternalTraceWrite("%s%*.*s{ %s %s(%s)\n", prefix.idPart, width, width, blanksBuffer, prefix.timePart,
                     blockP->functionName, args.c_str());
  blockP->indentation += 2;
}

void TraceMidArgs(const char *format, ...) {
  threadControlBlock *blockP = TraceThreadInit();
  if (!blockP || insidePendingEntry(blockP)) return;
  std::string text;
  va_list ap;
  va_start(ap, format);
  TraceFormatText(text, format, ap);
  va_end(ap);
  writeMidLine(blockP, text.c_str());
}

void TraceReturnVoid(const char *functionName, unsigned exitNumber) {
  if (threadControlBlock *blockP = blockForExit()) writeExitLine(blockP, functionName, exitNumber, "");
}

void TraceReturnInteger(const char *functionName, unsigned exitNumber, int value) {
  threadControlBlock *blockP = blockForExit();
  if (!blockP) return;
  char rest[96];
  std::snprintf(rest, sizeof rest, " (%lu %s)", static_cast<unsigned long>(static_cast<uint32_t>(value)),
                RetCodeToString(value));
  writeExitLine(blockP, functionName, exitNumber, rest);
}

void TraceReturnType(const char *functionName, unsigned exitNumber, const char *typeText, const void *valueP) {
  threadControlBlock *blockP = blockForExit();
  if (!blockP) return;
  writeExitLine(blockP, functionName, exitNumber, renderValue(returnKindOf(typeText), valueP).c_str());
}

void TraceExit(const char *functionName, unsigned exitNumber, int exitCode) {
  if (threadControlBlock *blockP = blockForExit()) {
    if (blockP->indentation >= 2) blockP->indentation -= 2;
    else blockP->indentation = 0;
    linePrefix prefix(blockP);
    int width = blockP->indentation;
    InternalTraceWrite("%s%*.*s} %s !EXIT! %s [RSN:%u] (%d)\n", prefix.idPart, width, width, blanksBuffer,
                       prefix.timePart, functionName ? functionName : "", exitNumber, exitCode);
    if (!ringBuffer && blockP->traceFile) std::fflush(blockP->traceFile);
  }
  std::exit(exitCode);
}

void TraceSetIndentationValue(int value) {
  threadControlBlock *blockP = TraceThreadInit();
  if (!blockP) return;
  blockP->indentation = value < 0 ? 0 : value > TRACE_MAX_INDENTATION ? TRACE_MAX_INDENTATION : value;
}

void TraceHexDump(const void *data, int length) {
  threadControlBlock *blockP = TraceThreadInit();
  if (!blockP || insidePendingEntry(blockP)) return;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (!bytes || length < 0) length = 0;

  const std::string rule = std::string(6, ' ') + std::string(35, '-') + " \t" + std::string(18, '-');
  writeMidLine(blockP, rule.c_str());
  writeMidLine(blockP, "       0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII");
  writeMidLine(blockP, rule.c_str());

  const int lines = (length + 15) / 16;
  auto lineText = [&](int line) {
    std::string text;
    char piece[16];
    std::snprintf(piece, sizeof piece, "%.4x  ", unsigned(line));
    text += piece;
    const int start = line * 16;
    const int count = length - start < 16 ? length - start : 16;
    for (int i = 0; i < 16; ++i) {
      if (i < count) {
        std::snprintf(piece, sizeof piece, "%.2x", unsigned(bytes[start + i]));
        text += piece;
      } else {
        text += "  ";
      }
      if (i % 4 == 3) text += ' ';
    }
    text += "\t<";
    for (int i = 0; i < count; ++i) text += char(char_map[bytes[start + i]]);
    text += '>';
    return text;
  };
  auto sameAsBefore = [&](int line) {
    return line > 0 && (line + 1) * 16 <= length && std::memcmp(bytes + line * 16, bytes + (line - 1) * 16, 16) == 0;
  };

  // Runs of full lines equal to the line before: 1 or 2 are written out, longer runs become a
  // count and their last line. The first and the last line of the data are always written.
  int runStart = 0, runLength = 0;
  auto flushRun = [&]() {
    if (runLength > 2) {
      char note[64];
      std::snprintf(note, sizeof note, "%*s%d lines suppressed", 9, "", runLength - 1);
      writeMidLine(blockP, note);
      writeMidLine(blockP, lineText(runStart + runLength - 1).c_str());
    } else {
      for (int i = 0; i < runLength; ++i) writeMidLine(blockP, lineText(runStart + i).c_str());
    }
    runLength = 0;
  };
  for (int line = 0; line < lines; ++line) {
    if (line < lines - 1 && sameAsBefore(line)) {
      if (runLength++ == 0) runStart = line;
      continue;
    }
    flushRun();
    writeMidLine(blockP, lineText(line).c_str());
  }
  writeMidLine(blockP, rule.c_str());
}

void InternalTraceWrite(const char *format, ...) {
  char line[TRACE_BUFFER_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (std::size_t(n) >= sizeof line) {
    // Keep the line a line: the cut mark and the newline take the last bytes.
    std::string text(line);
    text.pop_back();
    cutWithMark(text, sizeof line - 2);
    text += '\n';
    std::memcpy(line, text.c_str(), text.size() + 1);
  }
  if (ringBuffer) {
    TraceRingBufferWrite(line);
    return;
  }
  threadControlBlock *blockP = TraceThreadInit();
  FILE *stream = blockP ? blockP->traceFile : globalTraceFile;
  if (!stream) return;
  std::fputs(line, stream);
  if (commitTrace) std::fflush(stream);
}

int TraceRingBufferWrite(const char *) {
  std::fputs("TraceRingBufferWrite dummy function called\n", stderr);
  return 0;
}
