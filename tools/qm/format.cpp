// Rendering and parsing for qm: hex ids, text or hex bodies, descriptor summaries, and the same
// as JSON for scripts.
#include "format.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Turns a message descriptor and body into readable text or one JSON object, and hex typed by a
// user back into id bytes. Both output paths share the same helpers: ids go through toHex,
// character fields through field, and isText decides whether bytes may appear as they are or must
// be shown as hex. That check rests on utf8Length, so whatever passes it is well-formed UTF-8
// without control characters other than tab, line feed and carriage return. The functions keep no
// state between calls.
constexpr char digits[] = "0123456789abcdef";

// Takes either case, though toHex writes lower case only; -1 lets parseHex tell a bad character
// from the digit 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Must come before the loop, which would otherwise read past the end of a sequence that is cut
  // short.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                         // overlong
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0; // surrogate
  // Keeps four-byte sequences within U+10000 to U+10FFFF, that is F0 90 80 80 to F4 8F BF BF.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90)))
    return 0;
  return n;
}

// Reads a fixed-width field that need not end in a null: stops at the first null or at size, then
// drops the padding blanks.
std::string field(const MQCHAR *text, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size && text[i]; ++i) s += text[i];
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // The hex form covers the full width, including padding and anything after a null, so it can
  // show more than was tested.
  return isText(s) ? s : "(hex) " + toHex(reinterpret_cast<const MQBYTE *>(text), size);
}

std::string hexDump(std::string_view body) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < body.size(); at += 16) {
    std::snprintf(line, sizeof line, "%08zx ", at);
    out += line;
    for (std::size_t k = at; k < at + 16 && k < body.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(body[k]);
      out += ' ';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string toHex(const MQBYTE *bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A short text fills the id from the left and leaves zeros after it: "414d" gives 0x41, 0x4D, then
// zeros, and an empty text gives all zeros. A wrong length leaves bytes untouched, but a bad digit
// is found after they were cleared and partly filled, so use them only on true.
bool parseHex(std::string_view text, MQBYTE *bytes, std::size_t size, std::string &error) {
  if (text.size() % 2) {
    error = "an odd number of hex digits";
    return false;
  }
  // Keeps i / 2 below size in the loop that stores the bytes.
  if (text.size() > size * 2) {
    error = "more than " + std::to_string(size * 2) + " hex digits";
    return false;
  }
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      error = "a character that is not a hex digit";
      return false;
    }
    bytes[i / 2] = static_cast<MQBYTE>(high * 16 + low);
  }
  return true;
}

bool parseIdOption(std::string_view option, std::string_view text, MQBYTE *id, std::size_t size,
                   std::string &message) {
  std::string error;
  if (parseHex(text, id, size, error)) return true;
  message = std::string(option) + " '" + std::string(text) + "' has " + error;
  return false;
}

// An empty body counts as text.
bool isText(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
    std::size_t n = utf8Length(body, i);
    if (n == 0) return false;
    // C1 control characters (U+0080..U+009F) would reach the terminal as controls too.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(body[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

std::string renderBody(std::string_view body) {
  if (!isText(body)) return "Body (hex, " + std::to_string(body.size()) + " bytes):\n" + hexDump(body);
  // A guess for the label only: the first character after white space is '<'; nothing is parsed.
  std::size_t start = body.find_first_not_of(" \t\r\n");
  bool xml = start != std::string_view::npos && body[start] == '<';
  std::string out = std::string("Body (") + (xml ? "xml" : "text") + ", " +
                    std::to_string(body.size()) + " bytes):\n";
  out += body;
  // The added line end is not in the byte count shown above the body.
  if (!body.empty() && body.back() != '\n') out += '\n';
  return out;
}

std::string describeMessage(const MQMD &md, std::string_view body) {
  std::string out;
  auto line = [&](const char *name, const std::string &value) {
    out += name;
    out += value;
    out += '\n';
  };
  line("MsgId:        ", toHex(md.MsgId, MQ_MSG_ID_LENGTH));
  line("CorrelId:     ", toHex(md.CorrelId, MQ_CORREL_ID_LENGTH));
  line("Format:       ", field(md.Format, MQ_FORMAT_LENGTH));
  line("MsgType:      ", std::to_string(md.MsgType));
  line("Priority:     ", std::to_string(md.Priority));
  line("Persistence:  ", std::to_string(md.Persistence));
  line("Expiry:       ", md.Expiry == MQEI_UNLIMITED ? "unlimited" : std::to_string(md.Expiry));
  line("BackoutCount: ", std::to_string(md.BackoutCount));
  line("ReplyToQ:     ", field(md.ReplyToQ, MQ_Q_NAME_LENGTH));
  line("PutApplName:  ", field(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH));
  line("PutDateTime:  ", field(md.PutDate, MQ_PUT_DATE_LENGTH) + " " +
                             field(md.PutTime, MQ_PUT_TIME_LENGTH));
  out += renderBody(body);
  return out;
}

std::string messageJson(const MQMD &md, std::string_view body) {
  // The ordered type keeps the keys in the order they are set here.
  nlohmann::ordered_json m;
  m["msgId"] = toHex(md.MsgId, MQ_MSG_ID_LENGTH);
  m["correlId"] = toHex(md.CorrelId, MQ_CORREL_ID_LENGTH);
  m["format"] = field(md.Format, MQ_FORMAT_LENGTH);
  m["msgType"] = md.MsgType;
  m["priority"] = md.Priority;
  m["persistence"] = md.Persistence;
  m["expiry"] = md.Expiry;  // tenths of a second; -1 for unlimited
  m["backoutCount"] = md.BackoutCount;
  m["replyToQ"] = field(md.ReplyToQ, MQ_Q_NAME_LENGTH);
  m["putApplName"] = field(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH);
  m["putDate"] = field(md.PutDate, MQ_PUT_DATE_LENGTH);
  m["putTime"] = field(md.PutTime, MQ_PUT_TIME_LENGTH);
  // Counts the body's own bytes, so a bodyHex string is twice this long.
  m["length"] = body.size();
  // A body that is text goes as a string; any other as hex, so that no byte is lost.
  if (isText(body)) m["body"] = body;
  else m["bodyHex"] = toHex(reinterpret_cast<const MQBYTE *>(body.data()), body.size());
  // dump throws on a string that is not valid UTF-8; the isText checks here and in field keep such
  // bytes out.
  return m.dump();
}

}  // namespace qm
