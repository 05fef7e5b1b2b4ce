// What the "timers" control topic speaks: a request is an operation and filters, a reply is lines
// of tab-separated fields ending with an "end" or "error" line. Fields are percent-encoded
// (tabs, line ends, control bytes and '%' as %XX), so any name or id travels unchanged. The
// handler in the plug-in and the `timers` program both use this; neither's own work is here.
#ifndef PLUGIN_TIMERSWIRE_H
#define PLUGIN_TIMERSWIRE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using timerId_t = std::array<unsigned char, 24>;

// Which timers an operation selects; an empty filter selects every timer.
struct timerFilter_t {
  std::optional<std::string> group;      // execution group
  std::optional<std::string> flow;
  std::optional<std::string> node;
  std::optional<int> scope;              // 1 ExecutionGroup, 2 Broker, 3 Platform
  std::optional<std::string> name;       // named timers with exactly this name
  std::optional<timerId_t> msgId;
  std::optional<timerId_t> correlId;
  std::optional<int64_t> dueBefore;      // armed timers due before this second (epoch)
  std::optional<int64_t> dueAfter;       // armed timers due after it
  bool empty() const;
};

// One live timer as a listing shows it.
struct timerRow_t {
  int scope = 0;
  std::string group, flow, node;
  bool named = false;
  std::string name;
  timerId_t msgId{}, correlId{};
  bool armed = false;        // has a finite interval, so a due time
  int64_t due = 0;           // epoch seconds of the next pop, when armed
  int32_t interval = 0;      // seconds; INFINITE (2147483647): never pops
  int32_t popsLeft = 0;      // INFINITE: unlimited
  std::string queue;
  int32_t pid = 0;           // owning process
  int32_t handle = -1;       // offset of a shared timer's record in its segment; -1 for local ones
};

bool filterMatches(const timerFilter_t &filter, const timerRow_t &row);

// The row of a timer read from a segment (its node is known only to its owning process).
struct segmentTimer_t;
timerRow_t rowOfSegmentTimer(const segmentTimer_t &timer);

// ---- Encoding ----
std::string encodeField(std::string_view field);
// False when the field has a malformed escape.
bool decodeField(std::string_view field, std::string *out);
// Splits a line at its tabs (no decoding).
std::vector<std::string_view> splitFields(std::string_view line);

// The request: "OP" followed by "\tKEY=VALUE" for each filter that is set (and `extra` pairs).
std::string encodeRequest(std::string_view operation, const timerFilter_t &filter,
                          const std::vector<std::pair<std::string, std::string>> &extra = {});
// Parses the arguments of a request; false with a reason when a key or value is not understood.
// Keys it does not know go to *extra when given, else they are an error.
bool decodeRequest(std::string_view arguments, std::string *operation, timerFilter_t *filter, std::string *reason,
                   std::vector<std::pair<std::string, std::string>> *extra = nullptr);

// Appends "timer\t..." with every field of the row and the line's end; decodeRow reads such a
// line back (without its end) and is false when the line is not one.
void appendRow(std::string &out, const timerRow_t &row);
bool decodeRow(std::string_view line, timerRow_t *row);

std::string hexOf(const unsigned char *bytes, size_t length);
bool idFromHex(std::string_view hex, timerId_t *id);

#endif  // PLUGIN_TIMERSWIRE_H
