// The error list: a growing array of owned message copies, guarded against recursion by the
// processing-error flag. Formatting follows the trace's rules (trace.cpp).
#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/trace.h"

// Keeps error messages as strdup copies in one growing array. TraceGenErrorMessage formats a text
// and passes it to addErrorMessage, which stores it or, while processingError is set, prints it to
// stderr instead. TraceListErrorMessages hands out the array itself, so the pointer can go stale
// when a later add grows it.
char **errorMessages = nullptr;
int numErrorMessages = 0;
int sizeofErrorList = 0;
int processingError = 0;

namespace {
constexpr int ERROR_LIST_GROWTH = 10;
}

void TraceGenErrorMessage(const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  TraceFormatText(text, format, args);
  va_end(args);
  addErrorMessage(text.c_str());
}

void addErrorMessage(const char *text) {
  if (!text) return;
  if (numErrorMessages == sizeofErrorList) {
    // A separate pointer keeps the old list usable if realloc fails; capacity goes 0, 10, 20.
    auto *grown = static_cast<char **>(
        std::realloc(errorMessages, sizeof(char *) * std::size_t(sizeofErrorList + ERROR_LIST_GROWTH)));
    if (!grown) {
      std::fprintf(stderr, "Error list full, message dropped: '%s'\n", text);
      return;
    }
    errorMessages = grown;
    sizeofErrorList += ERROR_LIST_GROWTH;
  }
  if (processingError) {
    std::fprintf(stderr, "Recursive error: '%s'\n", text);
    return;
  }
  char *copy = strdup(text);
  if (!copy) {
    std::fprintf(stderr, "Error list full, message dropped: '%s'\n", text);
    return;
  }
  errorMessages[numErrorMessages++] = copy;
}

void TraceSetProcessingError(void) { processingError = 1; }

void TraceUnsetProcessingError(void) { processingError = 0; }

void TraceListErrorMessages(char ***listP, int *countP) {
  if (countP) *countP = numErrorMessages;
  // With no messages *listP is left untouched, so callers must check the count first.
  if (listP && numErrorMessages != 0) *listP = errorMessages;
}

void TraceClearErrorMessages(void) {
  for (int i = 0; i < numErrorMessages; ++i) std::free(errorMessages[i]);
  // sizeofErrorList stays, so later adds reuse the slots from 0.
  numErrorMessages = 0;
}
