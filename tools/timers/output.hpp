// How the timers program shows what it found: one readable line per timer, count or group, or
// one JSON object per line with the field names the README documents. Finding it is gather.hpp's.
#ifndef TIMERS_TOOL_OUTPUT_HPP
#define TIMERS_TOOL_OUTPUT_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "gather.hpp"

namespace timerstool {

// "2026-12-24T16:40:00Z".
std::string isoTime(int64_t epochSeconds);
// A JSON string literal of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);
// The id as text when its bytes, without trailing zeros, are printable ASCII; else empty.
std::string printableId(const timerId_t &id);

// A timer's line, with its end, appended to `out`; `now` is the current epoch second.
void appendTimerLine(std::string &out, const timerRow_t &row, int64_t now);
void appendTimerJson(std::string &out, const timerRow_t &row, int64_t now);
// One line, with its end, for each of these.
std::string countLine(const Broker::Count &count);
std::string countJson(const Broker::Count &count);
std::string groupStatsText(const GroupReach &reach);
std::string groupStatsJson(const GroupReach &reach);
std::string segmentText(const SegmentView &view);
std::string segmentJson(const SegmentView &view);

}  // namespace timerstool

#endif
