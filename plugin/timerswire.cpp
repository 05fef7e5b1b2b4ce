// The "timers" control topic's encoding, its filter, and rows of timers read from a segment
// (plugin/timerswire.h).
#include "plugin/timerswire.h"

#include <charconv>
#include <cstring>

#include "runtime/unicode.h"
#include "store/store.h"

namespace {

// Turns timer requests and timer rows into tab-separated text and back, and decides which rows a
// filter selects. encodeRequest and decodeRequest carry an operation with its filter, appendRow
// and decodeRow carry one row, and filterMatches tests a row against a filter. Readers split at
// raw tabs first and decode afterwards, which works because an encoded field holds no raw tab. The
// writing and reading halves must agree on keys and column order.
const char HEX_DIGITS[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for any other character, so callers must test the sign before using the
// result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text must be the number: for "12x" from_chars stops at the x, so end falls short,
// while empty text or a value too large for T sets ec.
template <typename T>
bool parseNumber(std::string_view text, T *out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool decodeInto(std::string_view field, std::string &out) { return decodeField(field, &out); }

// Declared early because encodeField calls it ahead of its definition in the second unnamed
// namespace.
void appendEncoded(std::string &out, std::string_view field);

}  // namespace

// A field set to an empty string still counts as set. A new filter field needs a line here, in
// filterMatches and in both request functions.
bool timerFilter_t::empty() const {
  return !group && !flow && !node && !scope && !name && !msgId && !correlId && !dueBefore && !dueAfter;
}

bool filterMatches(const timerFilter_t &filter, const timerRow_t &row) {
  if (filter.group && *filter.group != row.group) return false;
  if (filter.flow && *filter.flow != row.flow) return false;
  if (filter.node && *filter.node != row.node) return false;
  if (filter.scope && *filter.scope != row.scope) return false;
  // An unnamed timer fails even a filter for the empty name, because row.named is tested first.
  if (filter.name && (!row.named || *filter.name != row.name)) return false;
  if (filter.msgId && *filter.msgId != row.msgId) return false;
  if (filter.correlId && *filter.correlId != row.correlId) return false;
  // Both bounds are strict and refuse unarmed rows: with dueBefore 100, a row due at 99 passes and
  // one due at 100 does not.
  if (filter.dueBefore && (!row.armed || row.due >= *filter.dueBefore)) return false;
  if (filter.dueAfter && (!row.armed || row.due <= *filter.dueAfter)) return false;
  return true;
}

// Leaves row.node empty, so a filter on a node name rejects the row unless the caller fills it in.
timerRow_t rowOfSegmentTimer(const segmentTimer_t &timer) {
  timerRow_t row;
  row.scope = timer.scope;
  row.group = timer.executionGroup;
  row.flow = UCToString(timer.messageFlow.c_str());
  row.named = timer.named;
  row.name = timer.name;
  std::memcpy(row.msgId.data(), timer.msgId, row.msgId.size());
  std::memcpy(row.correlId.data(), timer.correlId, row.correlId.size());
  // row.due is copied either way, so it means something only when armed is set.
  row.armed = timer.intervalSeconds != INFINITE;
  row.due = timer.timeoutTime;
  row.interval = timer.intervalSeconds;
  row.popsLeft = timer.popCount;
  row.queue = UCToString(timer.timerQueue.c_str());
  row.pid = timer.ownerPID;
  row.handle = timer.handle;
  return row;
}

std::string encodeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  appendEncoded(out, field);
  return out;
}

// The field must not be a view of *out, which is cleared first. On failure *out keeps the part
// decoded so far.
bool decodeField(std::string_view field, std::string *out) {
  out->clear();
  out->reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      *out += field[i];
      continue;
    }
    // Two digits must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 fails it, while
    // "%41" passes and becomes 'A'.
    if (i + 2 >= field.size()) return false;
    const int high = hexValue(field[i + 1]), low = hexValue(field[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

// The result has at least one field, even for an empty line, and empty fields are kept: "a", two
// tabs and "b" give three. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::string hexOf(const unsigned char *bytes, size_t length) {
  std::string out(2 * length, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[bytes[i] & 15];
  }
  return out;
}

bool idFromHex(std::string_view hex, timerId_t *id) {
  if (hex.size() != 2 * id->size()) return false;
  // Collects the sign bit: valid digits are 0 to 15, so one -1 is enough to make bad negative for
  // good, and a single test after the loop suffices.
  int bad = 0;
  for (size_t i = 0; i < id->size(); ++i) {
    const int high = hexValue(hex[2 * i]), low = hexValue(hex[2 * i + 1]);
    bad |= high | low;
    (*id)[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bad >= 0;
}

// The operation and the keys are written as they are, and only values are encoded, so neither may
// contain a tab, nor a key an '='.
std::string encodeRequest(std::string_view operation, const timerFilter_t &filter,
                          const std::vector<std::pair<std::string, std::string>> &extra) {
  std::string out(operation);
  auto add = [&out](const char *key, const std::string &value) {
    out += '\t';
    out += key;
    out += '=';
    out += encodeField(value);
  };
  if (filter.group) add("group", *filter.group);
  if (filter.flow) add("flow", *filter.flow);
  if (filter.node) add("node", *filter.node);
  if (filter.scope) add("scope", std::to_string(*filter.scope));
  if (filter.name) add("name", *filter.name);
  if (filter.msgId) add("msgid", hexOf(filter.msgId->data(), filter.msgId->size()));
  if (filter.correlId) add("correlid", hexOf(filter.correlId->data(), filter.correlId->size()));
  if (filter.dueBefore) add("duebefore", std::to_string(*filter.dueBefore));
  if (filter.dueAfter) add("dueafter", std::to_string(*filter.dueAfter));
  for (const auto &[key, value] : extra) add(key.c_str(), value);
  return out;
}

// The operation is taken without decoding. A repeated key overwrites the earlier filter value, and
// on failure *filter may be partly filled, so use it only after true.
bool decodeRequest(std::string_view arguments, std::string *operation, timerFilter_t *filter, std::string *reason,
                   std::vector<std::pair<std::string, std::string>> *extra) {
  const std::vector<std::string_view> fields = splitFields(arguments);
  *operation = std::string(fields[0]);
  *filter = timerFilter_t{};
  for (size_t i = 1; i < fields.size(); ++i) {
    // Only the first '=' separates, so a value may itself contain one; encoding leaves it
    // unescaped.
    const size_t equals = fields[i].find('=');
    const std::string_view key = fields[i].substr(0, equals);
    std::string value;
    if (equals == std::string_view::npos || !decodeField(fields[i].substr(equals + 1), &value)) {
      *reason = "malformed argument '" + std::string(fields[i]) + "'";
      return false;
    }
    // For numbers and ids, emplace makes the optional hold a value that the parser then writes
    // into, so it stays set even when parsing fails.
    bool sound = true;
    if (key == "group") filter->group = value;
    else if (key == "flow") filter->flow = value;
    else if (key == "node") filter->node = value;
    else if (key == "name") filter->name = value;
    else if (key == "scope") sound = parseNumber(value, &filter->scope.emplace()) && *filter->scope >= 1 && *filter->scope <= 3;
    else if (key == "msgid") sound = idFromHex(value, &filter->msgId.emplace());
    else if (key == "correlid") sound = idFromHex(value, &filter->correlId.emplace());
    else if (key == "duebefore") sound = parseNumber(value, &filter->dueBefore.emplace());
    else if (key == "dueafter") sound = parseNumber(value, &filter->dueAfter.emplace());
    else if (extra) extra->emplace_back(std::string(key), value);
    else sound = false;
    if (!sound) {
      *reason = "cannot use '" + std::string(key) + "=" + value + "'";
      return false;
    }
  }
  return true;
}

namespace {

void appendNumber(std::string &out, int64_t value) {
  // The longest int64_t value takes 20 characters with its sign, so to_chars has room and ec needs
  // no test.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void appendEncoded(std::string &out, std::string_view field) {
  for (char c : field) {
    // The unsigned value keeps the table index in range and lets bytes from 0x80 up, as in UTF-8
    // names, pass unescaped. A tab, 0x09, becomes "%09".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 15];
    } else {
      out += c;
    }
  }
}

void appendHex(std::string &out, const timerId_t &id) {
  const size_t at = out.size();
  out.resize(at + 2 * id.size());
  for (size_t i = 0; i < id.size(); ++i) {
    out[at + 2 * i] = HEX_DIGITS[id[i] >> 4];
    out[at + 2 * i + 1] = HEX_DIGITS[id[i] & 15];
  }
}

}  // namespace

void appendRow(std::string &out, const timerRow_t &row) {
  out += "timer\t";
  appendNumber(out, row.scope);
  for (const std::string *field : {&row.group, &row.flow, &row.node}) {
    out += '\t';
    appendEncoded(out, *field);
  }
  // The separate flag keeps a timer named with the empty string distinct from an unnamed one.
  out += row.named ? "\t1\t" : "\t0\t";
  appendEncoded(out, row.name);
  out += '\t';
  appendHex(out, row.msgId);
  out += '\t';
  appendHex(out, row.correlId);
  out += row.armed ? "\t1\t" : "\t0\t";
  appendNumber(out, row.due);
  for (int64_t number : {int64_t(row.interval), int64_t(row.popsLeft)}) {
    out += '\t';
    appendNumber(out, number);
  }
  out += '\t';
  appendEncoded(out, row.queue);
  for (int64_t number : {int64_t(row.pid), int64_t(row.handle)}) {
    out += '\t';
    appendNumber(out, number);
  }
  out += '\n';
}

bool decodeRow(std::string_view line, timerRow_t *row) {
  const std::vector<std::string_view> f = splitFields(line);
  // The count is the tag plus the 15 values appendRow writes, so a new column changes both
  // functions and this number.
  if (f.size() != 16 || f[0] != "timer") return false;
  int named = 0, armed = 0;
  // The chain stops at the first bad field, leaving *row partly filled. The flags are read as
  // integers and stored only once everything else has parsed. A line end left on the line would
  // fail the last number.
  return parseNumber(f[1], &row->scope) && decodeInto(f[2], row->group) && decodeInto(f[3], row->flow) &&
         decodeInto(f[4], row->node) && parseNumber(f[5], &named) && decodeInto(f[6], row->name) &&
         idFromHex(f[7], &row->msgId) && idFromHex(f[8], &row->correlId) && parseNumber(f[9], &armed) &&
         parseNumber(f[10], &row->due) && parseNumber(f[11], &row->interval) && parseNumber(f[12], &row->popsLeft) &&
         decodeInto(f[13], row->queue) && parseNumber(f[14], &row->pid) && parseNumber(f[15], &row->handle) &&
         ((row->named = named != 0), (row->armed = armed != 0), true);
}
