// Reporting: the record of log entries and exceptions (built from cciLog's and cciThrowException's
// arguments) and broker exceptions (cciThrowException, the exception pending for each thread).
// Writing log entries is log.cpp's.
#include <algorithm>
#include <cstring>
#include <optional>

#include "internal.hpp"

using namespace broker::detail;
using broker::Report;

namespace {

constexpr int maxInserts = 64;            // more are dropped: a list without its null end is a bug
constexpr std::size_t maxField = 4096;    // longer texts are cut in log lines and records

thread_local std::optional<broker::Report> pending;

std::string bounded(const char *text) {
  if (!text) return {};
  return std::string(text, strnlen(text, maxField));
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
