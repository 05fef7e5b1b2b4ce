// Reporting: broker exceptions (cciThrowException, the exception pending for each thread) and the
// broker log (cciLog to standard error, an optional file and, while one is on, the in-memory
// capture).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "internal.hpp"

using namespace broker::detail;
using broker::Report;

namespace {

constexpr int maxInserts = 64;            // more are dropped: a list without its null end is a bug
constexpr std::size_t maxField = 4096;    // longer texts are cut in log lines and records

thread_local std::optional<broker::Report> pending;

struct Log {
  std::mutex mutex;
  std::vector<broker::Report> entries;
  bool capture = false;
  bool toStderr = true;
  std::FILE *file = nullptr;
};

Log &theLog() {
  static Log log;
  return log;
}

std::string bounded(const char *text) {
  if (!text) return {};
  return std::string(text, strnlen(text, maxField));
}

// One line per entry: control characters would break it, so they are shown as '?'.
void appendClean(std::string &line, const std::string &text) {
  for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
}

const char *typeName(int type) {
  switch (type) {
    case CCI_LOG_ERROR: return "ERROR";
    case CCI_LOG_WARNING: return "WARNING";
    case CCI_LOG_INFORMATION: return "INFORMATION";
    default: return "UNKNOWN";
  }
}

std::string logLine(const broker::Report &r) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = stamp;
  line += ' ';
  line += typeName(r.type);
  line += ' ';
  appendClean(line, r.file);
  line += ':' + std::to_string(r.line) + ' ';
  appendClean(line, r.function);
  line += ' ';
  appendClean(line, r.messageSource);
  line += ' ' + std::to_string(r.messageNumber) + " \"";
  appendClean(line, r.traceText);
  line += "\" [";
  for (std::size_t i = 0; i < r.inserts.size(); ++i) {
    if (i) line += ", ";
    appendClean(line, r.inserts[i]);
  }
  line += "]\n";
  return line;
}

// Copies UTF-8 into a fixed field, cut at a character boundary and always terminated.
template <std::size_t N>
void copyField(char (&field)[N], const std::string &text) {
  std::size_t n = std::min(text.size(), N - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

}  // namespace

namespace broker {

Exception::Exception(Report report) : report_(std::move(report)) {
  what_ = "broker exception " + std::to_string(report_.messageNumber) + " from " + report_.function + ": " +
          report_.traceText;
}

void captureLog(bool on) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.capture = on;
  if (!on) log.entries.clear();
}

std::vector<Report> logEntries() {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  return log.entries;
}

void clearLog() {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.entries.clear();
}

void setLogToStderr(bool on) {
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  log.toStderr = on;
}

void setLogFile(const std::string &path) {
  std::FILE *file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
  if (!path.empty() && !file) throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  if (log.file) std::fclose(log.file);
  log.file = file;
}

}  // namespace broker

namespace broker::detail {

Report reportFrom(int type, const char *file, int line, const char *function, const CciChar *messageSource,
                  int messageNumber, const char *traceText, va_list inserts) {
  Report r;
  r.type = type;
  r.file = bounded(file);
  r.line = line;
  r.function = bounded(function);
  if (messageSource) {
    std::u16string_view source(messageSource);
    if (!toUtf8(source.substr(0, maxField), r.messageSource)) r.messageSource = "?";
  }
  r.messageNumber = messageNumber;
  r.traceText = bounded(traceText);
  for (int i = 0; i < maxInserts; ++i) {
    const char *insert = va_arg(inserts, const char *);
    if (!insert) break;
    r.inserts.push_back(bounded(insert));
  }
  return r;
}

void raise(Report report) { throw Exception(std::move(report)); }

void setPending(Report report) { pending = std::move(report); }

}  // namespace broker::detail

extern "C" {

void cciThrowException(int type, const char *file, int line, const char *function, const CciChar *messageSource,
                       int messageNumber, const char *traceText, ...) {
  va_list inserts;
  va_start(inserts, traceText);
  Report report = reportFrom(type, file, line, function, messageSource, messageNumber, traceText, inserts);
  va_end(inserts);
  raise(std::move(report));
}

void cciLog(int *returnCode, int type, const char *file, int line, const char *function,
            const CciChar *messageSource, int messageNumber, const char *traceText, ...) {
  va_list inserts;
  va_start(inserts, traceText);
  Report report = reportFrom(type, file, line, function, messageSource, messageNumber, traceText, inserts);
  va_end(inserts);
  std::string text = logLine(report);
  Log &log = theLog();
  std::lock_guard lock(log.mutex);
  if (log.toStderr) std::fputs(text.c_str(), stderr);
  if (log.file) {
    std::fputs(text.c_str(), log.file);
    std::fflush(log.file);
  }
  if (log.capture) log.entries.push_back(std::move(report));
  setRc(returnCode, CCI_SUCCESS);
}

void cciGetLastExceptionData(int *returnCode, CciExceptionData *data) {
  if (!data) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  std::memset(data, 0, sizeof *data);
  if (!pending) return setRc(returnCode, CCI_FAILURE);
  const Report &r = *pending;
  data->type = r.type;
  copyField(data->file, r.file);
  data->line = r.line;
  copyField(data->function, r.function);
  std::u16string source;
  if (!toUtf16(r.messageSource, source)) source.clear();
  std::size_t n = std::min(source.size(), std::size(data->messageSource) - 1);
  std::copy_n(source.begin(), n, data->messageSource);
  data->messageNumber = r.messageNumber;
  copyField(data->traceText, r.traceText);
  setRc(returnCode, CCI_SUCCESS);
}

void cciRethrowLastException(int *returnCode) {
  if (!pending) return setRc(returnCode, CCI_FAILURE);
  Report report = std::move(*pending);
  pending.reset();
  raise(std::move(report));
}

}  // extern "C"
