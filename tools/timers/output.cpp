// The timers program's text and JSON lines (output.hpp).
#include "output.hpp"

#include <ctime>

#include "control.hpp"

namespace timerstool {

namespace {

// Formats timers, counts, group statistics and segment views as text or as JSON, one object per
// line. The JSON functions build their objects by joining key() pairs whose values are already
// JSON: jsonString for text, orNull where empty text means no value, and plain digits, true, false
// or null otherwise. The timer functions append to a buffer the caller owns, as listings can be
// long, while the others return a new string. Apart from isoTime's per-thread memory of its last
// result, no state is kept between calls.
constexpr int32_t kInfinite = 0x7fffffff;

// Neither part is escaped here: `name` must need no escaping, and `jsonValue` must already be
// valid JSON, such as a quoted string, a number or null.
std::string key(const char *name, const std::string &jsonValue) {
  return std::string("\"") + name + "\":" + jsonValue;
}

// The hexadecimal form is always shown, as it is exact; the readable form is added only when there
// is one.
std::string idText(const char *label, const timerId_t &id) {
  std::string text = std::string(label) + ' ' + hexOf(id.data(), id.size());
  const std::string printable = printableId(id);
  if (!printable.empty()) text += " (\"" + printable + "\")";
  return text;
}

// Gives the bare word null, without quotes, so a reader can tell a missing value from a text.
std::string orNull(const std::string &text) { return text.empty() ? "null" : jsonString(text); }

// Bytes of one UTF-8 sequence starting at text[i], or 0 when none starts there.
size_t utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3 and 11110 means 4.
  // For 0xC3, c >> 5 is 6, so the length is 2. A continuation byte such as 0x80 matches none of
  // these and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text counts as none, which also keeps the loop below
  // within the text.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string isoTime(int64_t epochSeconds) {
  // Listings hold many timers due in one second: the last text is kept.
  thread_local int64_t lastSeconds = -1;
  thread_local std::string lastText;
  if (epochSeconds == lastSeconds) return lastText;
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  // The time is broken down in UTC, which is what the Z in the format promises; local time would
  // make the text wrong.
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  lastSeconds = epochSeconds;
  lastText = buffer;
  return lastText;
}

// Walks the text one UTF-8 sequence at a time, so that longer characters are copied whole and only
// quotes, backslashes, control characters and broken bytes are replaced.
std::string jsonString(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a good character right after a broken byte is still found.
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out + '"';
}

// Undoes the zero padding that parseId in main.cpp adds to short texts. Only trailing zeros are
// dropped; a zero between other bytes is below 0x20 and makes the whole id unprintable.
std::string printableId(const timerId_t &id) {
  size_t length = id.size();
  while (length > 0 && id[length - 1] == 0) --length;
  if (length == 0) return {};
  for (size_t i = 0; i < length; ++i)
    if (id[i] < 0x20 || id[i] > 0x7e) return {};
  return std::string(reinterpret_cast<const char *>(id.data()), length);
}

void appendTimerLine(std::string &out, const timerRow_t &row, int64_t now) {
  out += brokertool::scopeName(row.scope);
  // An empty field is shown as a dash, so group, flow and node keep their places in the line.
  for (const std::string *field : {&row.group, &row.flow, &row.node}) {
    out += "  ";
    out += field->empty() ? "-" : *field;
  }
  if (row.named) {
    out += "  name \"";
    out += row.name;
    out += '"';
  } else {
    out += "  ";
    out += idText("msgid", row.msgId);
    out += "  ";
    out += idText("correlid", row.correlId);
  }
  // The due time and interval are shown only for an armed timer. The seconds left are negative
  // when the due time has passed: due 100 at time 130 gives "in -30 s".
  if (row.armed) {
    out += "  due ";
    out += isoTime(row.due);
    out += " (in ";
    out += std::to_string(row.due - now);
    out += " s)  every ";
    out += std::to_string(row.interval);
    out += " s";
  } else {
    out += "  never due";
  }
  out += "  pops left ";
  out += row.popsLeft == kInfinite ? std::string("unlimited") : std::to_string(row.popsLeft);
  out += "  queue ";
  out += row.queue;
  out += "  pid ";
  out += std::to_string(row.pid);
  out += '\n';
}

// Every key is written for every timer, with null where a value does not apply, so readers can
// rely on a fixed set of fields. Unlike the text line, a named timer's ids are included as well.
void appendTimerJson(std::string &out, const timerRow_t &row, int64_t now) {
  out += "{" + key("scope", jsonString(brokertool::scopeName(row.scope))) + ',' + key("group", jsonString(row.group)) +
         ',' + key("flow", orNull(row.flow)) + ',' + key("node", orNull(row.node)) + ',' +
         key("name", row.named ? jsonString(row.name) : "null") + ',' +
         key("msgId", jsonString(hexOf(row.msgId.data(), row.msgId.size()))) + ',' +
         key("msgIdText", orNull(printableId(row.msgId))) + ',' +
         key("correlId", jsonString(hexOf(row.correlId.data(), row.correlId.size()))) + ',' +
         key("correlIdText", orNull(printableId(row.correlId))) + ',';
  // A timer that is not armed has null for all three time fields, and unlimited pops are also
  // null, so the marker number never reaches the reader.
  out += key("due", row.armed ? jsonString(isoTime(row.due)) : "null") + ',' +
         key("dueInSeconds", row.armed ? std::to_string(row.due - now) : "null") + ',' +
         key("intervalSeconds", row.armed ? std::to_string(row.interval) : "null") + ',' +
         key("popsLeft", row.popsLeft == kInfinite ? "null" : std::to_string(row.popsLeft)) + ',' +
         key("queue", jsonString(row.queue)) + ',' + key("pid", std::to_string(row.pid)) + "}\n";
}

std::string countLine(const Broker::Count &count) {
  return count.group + "  " + brokertool::scopeName(count.scope) + "  " + std::to_string(count.count) + '\n';
}

std::string countJson(const Broker::Count &count) {
  return "{" + key("group", jsonString(count.group)) + ',' + key("scope", jsonString(brokertool::scopeName(count.scope))) +
         ',' + key("count", std::to_string(count.count)) + "}\n";
}

std::string groupStatsText(const GroupReach &reach) {
  // A group that did not answer has no statistics to show, so its problem is given instead and
  // `stats` is not read.
  if (!reach.running) return "execution group " + reach.group + ": " + reach.problem + '\n';
  std::string text = "execution group " + reach.group + " (process " + std::to_string(reach.stats.pid) + ")\n ";
  for (const auto &[name, value] : reach.stats.counters) text += ' ' + name + ' ' + std::to_string(value);
  // `live` is indexed by scope number, 1 to 3; element 0 belongs to no scope and is not shown.
  text += "\n  live: ExecutionGroup " + std::to_string(reach.stats.live[1]) + ", Broker " +
          std::to_string(reach.stats.live[2]) + ", Platform " + std::to_string(reach.stats.live[3]) + '\n';
  return text;
}

std::string groupStatsJson(const GroupReach &reach) {
  std::string out = "{" + key("group", jsonString(reach.group)) + ',' + key("running", reach.running ? "true" : "false");
  if (!reach.running) return out + ',' + key("problem", jsonString(reach.problem)) + "}\n";
  out += ',' + key("pid", std::to_string(reach.stats.pid));
  // Counters become fields of the group's own object, next to pid, while the live counts are
  // nested under "live" by scope name.
  for (const auto &[name, value] : reach.stats.counters) out += ',' + key(name.c_str(), std::to_string(value));
  out += ',' + key("live", "{" + key("ExecutionGroup", std::to_string(reach.stats.live[1])) + ',' +
                               key("Broker", std::to_string(reach.stats.live[2])) + ',' +
                               key("Platform", std::to_string(reach.stats.live[3])) + "}");
  return out + "}\n";
}

std::string segmentText(const SegmentView &view) {
  const std::string name = std::string(brokertool::scopeName(view.scope)) + " segment";
  if (!view.present) return name + ": none\n";
  if (!view.problem.empty()) return name + ": cannot be read: " + view.problem + '\n';
  // The sizes are meaningful only once the segment was read. "(incomplete)" means the walk stopped
  // before the heap's end, so there may be more timers than the number given.
  return name + ": heap " + std::to_string(view.heapBytes) + " bytes, " + std::to_string(view.freeBytes) +
         " free, " + std::to_string(view.timers.size()) + " live timers" + (view.complete ? "" : " (incomplete)") + '\n';
}

std::string segmentJson(const SegmentView &view) {
  std::string out = "{" + key("segment", jsonString(brokertool::scopeName(view.scope))) + ',' +
                    key("present", view.present ? "true" : "false");
  // Sizes and the timer count appear only for a segment that was read without a problem. One that
  // is simply absent gets neither sizes nor a problem, just "present":false.
  if (view.present && view.problem.empty())
    out += ',' + key("heapBytes", std::to_string(view.heapBytes)) + ',' + key("freeBytes", std::to_string(view.freeBytes)) +
           ',' + key("timers", std::to_string(view.timers.size())) + ',' + key("complete", view.complete ? "true" : "false");
  else if (!view.problem.empty())
    out += ',' + key("problem", jsonString(view.problem));
  return out + "}\n";
}

}  // namespace timerstool
