// The broker log: cciLog and the programs' own entries in one line format (text or JSON), written
// whole with one write(2) per destination, so that the lines of several processes appending to
// one file never interleave; and the in-memory capture that tests and the flow check ask for.
// The entry record itself is built in report.cpp.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "internal.hpp"

using namespace broker::detail;
using broker::Report;

namespace {

// Turns a Report into one line and sends it to stderr, a file and an in-memory list, each of which
// can be switched on or off. The settings, the descriptor and the list form one process-wide state
// behind one mutex, which the public functions lock for themselves. Both cciLog and the text form
// of writeLog build a Report and end in writeLog(const Report &), where the line is made and
// written under that lock. As the mutex is not recursive, nothing called while it is held may log
// or change a setting.
struct Log {
  std::mutex mutex;
  std::vector<Report> entries;
  bool capture = false;
  bool toStderr = true;
  int fd = -1;
  broker::LogFormat format = broker::LogFormat::text;
  std::string process = "broker";
};

Log &theLog() {
  // Built on the first call, in a thread-safe way, so logging also works from the constructors of
  // other static objects.
  static Log log;
  return log;
}

const char *severity(int type) {
  switch (type) {
    case CCI_LOG_ERROR: return "ERROR";
    case CCI_LOG_WARNING: return "WARNING";
    case CCI_LOG_INFORMATION: return "INFO";
    default: return "UNKNOWN";
  }
}

// ISO 8601 in UTC, with milliseconds.
std::string now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // Starts at the terminator strftime left, so the fraction follows the seconds directly. The
  // division cuts off: 1250 microseconds give .001 and 999999 give .999, so the fraction cannot
  // reach 1000.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(tv.tv_usec / 1000));
  return stamp;
}

// One line per entry: control characters would break it, so they are shown as '?'.
void appendClean(std::string &line, const std::string &text) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
  // count as below 0x20 and turn into '?'.
  for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
}

// The length of the UTF-8 sequence at text[i], or 0 when it is not a well-formed one.
std::size_t utf8Length(const std::string &text, std::size_t i) {
  // The index i must be inside the text, since the lead byte is read before any check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The top bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // continuation byte such as 0xA9 matches no pattern and gives 0.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, so every line is valid JSON.
void appendJson(std::string &line, const std::string &text) {
  line += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      line += "\\ufffd";
      // Skips one byte only, so good text after a bad byte survives: 0xC3 followed by "A" gives
      // the replacement and then A.
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      line += escaped;
    } else {
      // Copies the whole sequence, so a multi-byte character is not split or escaped.
      line.append(text, i, n);
    }
    i += n;
  }
  line += '"';
}

std::string textLine(const Report &r, const std::string &process) {
  std::string line = now() + ' ' + severity(r.type) + ' ';
  appendClean(line, process);
  line += '[' + std::to_string(::getpid()) + "] ";
  // An entry with a message number or source gets them, the quoted text and the bracketed inserts,
  // even if there are none; otherwise the text stands alone.
  if (r.messageNumber || !r.messageSource.empty()) {
    appendClean(line, r.messageSource);
    line += ' ' + std::to_string(r.messageNumber) + " \"";
    appendClean(line, r.traceText);
    line += "\" [";
    for (std::size_t i = 0; i < r.inserts.size(); ++i) {
      if (i) line += ", ";
      appendClean(line, r.inserts[i]);
    }
    line += "]";
  } else {
    appendClean(line, r.traceText);
  }
  if (!r.file.empty() || !r.function.empty()) {
    line += " (";
    appendClean(line, r.file);
    line += ':' + std::to_string(r.line) + ' ';
    appendClean(line, r.function);
    line += ')';
  }
  return line + '\n';
}

std::string jsonLine(const Report &r, const std::string &process) {
  // The time and severity go in unescaped because now() and severity() produce no quotes,
  // backslashes or control characters. Strings from the report and the process name go through
  // appendJson.
  std::string line = "{\"time\":\"" + now() + "\",\"severity\":\"" + severity(r.type) + "\",\"process\":";
  appendJson(line, process);
  line += ",\"pid\":" + std::to_string(::getpid()) + ",\"text\":";
  appendJson(line, r.traceText);
  // Without a source and number the three keys are left out, not written as null, so a reader of
  // the log must treat them as optional.
  if (r.messageNumber || !r.messageSource.empty()) {
    line += ",\"source\":";
    appendJson(line, r.messageSource);
    line += ",\"number\":" + std::to_string(r.messageNumber) + ",\"inserts\":[";
    for (std::size_t i = 0; i < r.inserts.size(); ++i) {
      if (i) line += ',';
      appendJson(line, r.inserts[i]);
    }
    line += ']';
  }
  if (!r.file.empty() || !r.function.empty()) {
    line += ",\"file\":";
    appendJson(line, r.file);
    line += ",\"line\":" + std::to_string(r.line) + ",\"function\":";
    appendJson(line, r.function);
  }
  return line + "}\n";
}

// Goes on after a partial write and repeats one interrupted by a signal. Any other failure, or a
// write of nothing, drops the rest of the line without telling the caller; returning on 0 also
// keeps the loop from spinning.
void writeAll(int fd, const std::string &line) {
  const char *p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace broker {

void setLogFormat(LogFormat format) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.format = format;
}

void setLogProcess(const std::string &name) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.process = name;
}

void setLogToStderr(bool on) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.toStderr = on;
}

void setLogFile(const std::string &path) {
  // An empty path leaves this at -1, which closes the current file below and ends file output.
  int fd = -1;
  if (!path.empty()) {
    // The new file is opened before the old one is touched, so a failed open throws with the old
    // file still in use. O_APPEND puts each write at the current end of the file, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
  }
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  // Closed under the lock, so no writeLog call is using the descriptor, whose number the system
  // may reuse at once.
  if (log.fd >= 0) ::close(log.fd);
  log.fd = fd;
}

void writeLog(const Report &entry) {
  Log &log = theLog();
  // Held from formatting to the last write, so threads log whole lines in the same order to each
  // destination.
  std::lock_guard lock(log.mutex);
  const std::string line =
      log.format == LogFormat::json ? jsonLine(entry, log.process) : textLine(entry, log.process);
  if (log.toStderr) writeAll(STDERR_FILENO, line);
  if (log.fd >= 0) writeAll(log.fd, line);
  // Keeps the record, not the line, so the captured entries do not depend on the chosen format.
  if (log.capture) log.entries.push_back(entry);
}

void writeLog(int type, const std::string &text) {
  Report entry;
  entry.type = type;
  entry.traceText = text;
  writeLog(entry);
}

void captureLog(bool on) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.capture = on;
  // Switching off discards what was captured, so logEntries() must be called first. Switching on
  // again while already on keeps the entries.
  if (!on) log.entries.clear();
}

std::vector<Report> logEntries() {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  // Returns a copy made while the lock is held; later entries do not appear in it.
  return log.entries;
}

void clearLog() {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  // Capture stays on or off as it was.
  log.entries.clear();
}

}  // namespace broker

extern "C" void cciLog(int *returnCode, int type, const char *file, int line, const char *function,
                       const CciChar *messageSource, int messageNumber, const char *traceText, ...) {
  va_list inserts;
  va_start(inserts, traceText);
  // The inserts are read from the argument list here, so the list must stay open until this
  // returns.
  Report report = reportFrom(type, file, line, function, messageSource, messageNumber, traceText, inserts);
  va_end(inserts);
  broker::writeLog(report);
  // Reports success even when a destination could not be written, since writeLog gives no result.
  setRc(returnCode, CCI_SUCCESS);
}
