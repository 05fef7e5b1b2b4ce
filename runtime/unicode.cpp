// CciChar string routines, the character maps and UCsprintf. Conversion to and from UTF-8 goes
// through the broker's cciMbsToUcs / cciUcsToMbs; nothing here keeps state.
#include "runtime/unicode.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Works on zero-terminated 16-bit strings and on the narrow text that goes with them. Narrow text
// becomes wide through CciString, which strToUC and intToUC build on; wide text becomes narrow
// through UCToStr, which UCToString, UCToInt and the %S directive build on. The formatting calls
// end in UCappendFormatted, which cuts the format into plain text and single directives, has
// snprintf render one directive at a time and leaves the size limit to BoundedText. CciString and
// UCdup hand out malloc memory that the caller owns.
enum class MapCase { Keep, Upper, Lower };

// Evaluated at compile time for the three tables. The loop fills entries 0 to 255; entry 256 keeps
// the zero from the initializer. In the Upper map 'a' gives 97 - 97 + 65 = 65, 'A'.
constexpr std::array<unsigned char, 257> makeMap(MapCase mapCase) {
  std::array<unsigned char, 257> map{};
  for (int b = 0; b < 256; ++b) {
    int c = b;
    // Byte 0 lands here too, so map[0] is '.'; code that maps a string must stop at the terminator
    // before looking it up.
    if (b < 0x20 || b >= 0x7F) c = '.';
    else if (b == ',') c = '\'';
    else if (mapCase == MapCase::Upper && b >= 'a' && b <= 'z') c = b - 'a' + 'A';
    else if (mapCase == MapCase::Lower && b >= 'A' && b <= 'Z') c = b - 'A' + 'a';
    map[b] = static_cast<unsigned char>(c);
  }
  return map;
}

char *mapInPlace(char *s, const std::array<unsigned char, 257> &map) {
  if (!s) return nullptr;
  // The index goes through unsigned char because plain char may be signed: byte 0xE9 would
  // otherwise index entry -23.
  for (char *p = s; *p; ++p) *p = static_cast<char>(map[static_cast<unsigned char>(*p)]);
  return s;
}

// The first half of a surrogate pair; it means nothing without the unit after it.
bool isHighSurrogate(CciChar c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

constinit const std::array<unsigned char, 257> char_map = makeMap(MapCase::Keep);
constinit const std::array<unsigned char, 257> char_mapUpper = makeMap(MapCase::Upper);
constinit const std::array<unsigned char, 257> char_mapLower = makeMap(MapCase::Lower);

int UClen(const CciChar *s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

CciChar *UCcpy(CciChar *dst, const CciChar *src) {
  if (!dst || !src) return nullptr;
  while ((*dst = *src++) != 0) ++dst;
  // dst has moved on to the terminator, so a further append can start here without measuring the
  // string again.
  return dst;
}

CciChar *UCncpy(CciChar *dst, const CciChar *src, int n) {
  if (!dst || !src) return nullptr;
  // With n of 0 or less nothing is copied, yet the terminator is still written. Unlike strncpy,
  // the rest of dst is not filled with zeros.
  for (int i = 0; i < n && *src; ++i) *dst++ = *src++;
  *dst = 0;
  return dst;
}

CciChar *UCcat(CciChar *dst, const CciChar *src) {
  if (!dst) return nullptr;
  if (!src) return dst;
  return UCcpy(dst + UClen(dst), src);
}

int UCncmp(const CciChar *a, const CciChar *b, int n) {
  // Two null pointers also give -1, so they do not compare as equal.
  if (!a || !b || n <= 0) return -1;
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // Both units are equal at this point, so a zero ends both strings; going on would read past
    // their terminators.
    if (a[i] == 0) return 0;
  }
  return 0;
}

int UCcmp(const CciChar *a, const CciChar *b) { return UCncmp(a, b, INT_MAX); }

CciChar *UCchr(const CciChar *s, CciChar c) {
  if (!s) return nullptr;
  // The loop ends before the terminator is compared, so searching for 0 gives null, unlike strchr.
  for (; *s; ++s)
    if (*s == c) return const_cast<CciChar *>(s);
  return nullptr;
}

CciChar *UCstr(const CciChar *s, const CciChar *sub) {
  int n = UClen(sub);
  if (!s || n == 0) return nullptr;
  // Near the end of s the comparison stops at the terminator of s, which differs from the nonzero
  // unit of sub there, so nothing behind it is read.
  for (; *s; ++s)
    if (UCncmp(s, sub, n) == 0) return const_cast<CciChar *>(s);
  return nullptr;
}

CciChar *UCdup(const CciChar *s) {
  if (!s) return nullptr;
  int n = UClen(s);
  auto *copy = static_cast<CciChar *>(std::malloc((n + 1) * sizeof(CciChar)));
  if (copy) std::memcpy(copy, s, (n + 1) * sizeof(CciChar));
  return copy;
}

CciChar *CciString(const char *s) {
  if (!s) return nullptr;
  std::size_t n = std::strlen(s);
  // Keeps the length plus terminator within int, the type in which UClen counts.
  if (n >= INT_MAX) return nullptr;
  // UTF-8 never needs more 16-bit units than it has bytes.
  auto *wide = static_cast<CciChar *>(std::malloc((n + 1) * sizeof(CciChar)));
  if (!wide) return nullptr;
  int rc = CCI_SUCCESS;
  cciMbsToUcs(&rc, s, wide, CciSize(n + 1), CCI_CODEPAGE_UTF8);
  if (rc != CCI_SUCCESS) {
    std::free(wide);
    return nullptr;
  }
  return wide;
}

CciChar *strToUC(const char *s, int bufferSize, CciChar *buffer, int *lengthP) {
  if (!buffer || bufferSize < 1) return nullptr;
  // Owns the temporary wide copy, so that each return below frees it.
  std::unique_ptr<CciChar, decltype(&std::free)> wide(CciString(s), &std::free);
  if (!wide) {
    buffer[0] = 0;
    return nullptr;
  }
  int n = UClen(wide.get());
  if (n > bufferSize - 1) {
    // Example: bufferSize 4 and the units a, b, high, low. n drops from 4 to 3, the last kept unit
    // is the high surrogate, so n becomes 2 and the pair is left out whole.
    n = bufferSize - 1;
    if (n > 0 && isHighSurrogate(wide.get()[n - 1])) --n;
  }
  std::memcpy(buffer, wide.get(), n * sizeof(CciChar));
  buffer[n] = 0;
  if (lengthP) *lengthP = n;
  return buffer;
}

void intToUC(int value, CciChar *buffer) {
  // The longest value, -2147483648, takes 11 characters and a terminator, which is exactly 12.
  char text[INT_TO_UC_SIZE];
  std::snprintf(text, sizeof text, "%d", value);
  strToUC(text, INT_TO_UC_SIZE, buffer, nullptr);
}

char *UCToStr(const CciChar *s, char *buffer, int bufferSize, int *lengthP) {
  int rc = CCI_SUCCESS;
  CciSize n = cciUcsToMbs(&rc, s, buffer, bufferSize, CCI_CODEPAGE_UTF8);
  if (rc != CCI_SUCCESS) return nullptr;
  if (lengthP) *lengthP = n;
  return buffer;
}

std::string UCToString(const CciChar *s) {
  if (!s) return {};
  // A unit gives at most 3 bytes of UTF-8, and a surrogate pair gives 4 for its two units, so the
  // conversion cannot run out of room.
  std::string narrow(UC_TO_STR_SIZE(UClen(s)), '\0');
  int length = 0;
  if (!UCToStr(s, narrow.data(), int(narrow.size()), &length)) return {};
  narrow.resize(length);
  return narrow;
}

int UCToInt(const CciChar *s) {
  std::string narrow = UCToString(s);
  // Null or malformed input arrives as an empty string and gives 0. Where long is wider than int,
  // the tests below do the clamping; where it is not, strtol has already clamped.
  long value = std::strtol(narrow.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

int UCisNumeric(const CciChar *s) {
  if (!s) return 0;
  // Signs and blanks are refused, so "-5" gives 0 here although UCToInt reads it as -5.
  for (; *s; ++s)
    if (*s < u'0' || *s > u'9') return 0;
  return 1;
}

char *upperCase(char *s) { return mapInPlace(s, char_mapUpper); }

char *lowerCase(char *s) { return mapInPlace(s, char_mapLower); }

// ---- UCsprintf ----

namespace {

// Counts the "%" and the letter as well, so at most 97 characters may stand between them.
constexpr std::size_t MAX_DIRECTIVE = 99;
constexpr const char *DIRECTIVE_LETTERS = "Ssdxc";
// What may stand between "%" and the letter and still reach the C library: flags, width and
// precision. Anything else (length modifiers, "*", a second "%") is dropped, so that a directive
// never makes the C library read an argument it was not given.
constexpr const char *DIRECTIVE_KEEP = "-+ #0123456789.";

// Appends at most what the limit leaves; records a cut.
struct BoundedText {
  std::string &out;
  // Counts the whole of out, including text it held before formatting began.
  std::size_t limit;
  bool cut = false;

  // The test comes before the subtraction because out may already be longer than limit, and the
  // unsigned difference would wrap to a huge value.
  std::size_t room() const { return out.size() < limit ? limit - out.size() : 0; }

  void append(const char *text, std::size_t n) {
    std::size_t take = n < room() ? n : room();
    out.append(text, take);
    if (take < n) cut = true;
  }

  template <typename T>
  void appendFormatted(const char *directive, T value) {
    // The first call only measures. The buffer is then sized by what fits, so a width of 500 with
    // 10 bytes of room allocates 11 bytes, not 501.
    int needed = std::snprintf(nullptr, 0, directive, value);
    if (needed < 0) return;
    std::size_t take = std::size_t(needed) < room() ? std::size_t(needed) : room();
    std::string piece(take + 1, '\0');
    std::snprintf(piece.data(), piece.size(), directive, value);
    // Appended by count, not up to a terminator, so a zero byte produced by %c is kept.
    append(piece.data(), take);
    // append was given a length that already fits and cannot notice this cut itself.
    if (take < std::size_t(needed)) cut = true;
  }
};

}  // namespace

bool UCappendFormatted(std::string &out, std::size_t limit, const char *format, va_list args) {
  BoundedText text{out, limit};
  if (!format) return false;
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      const char *next = std::strchr(p, '%');
      std::size_t n = next ? std::size_t(next - p) : std::strlen(p);
      text.append(p, n);
      p += n;
      continue;
    }
    // For "%-10S" the span is 3, the letter is p[4] and p moves on by 5. For "%ld" the span is 1,
    // the "l" is filtered out and "%d" is what snprintf sees.
    std::size_t span = std::strcspn(p + 1, DIRECTIVE_LETTERS);
    if (p[1 + span] == '\0' || span + 2 > MAX_DIRECTIVE) {
      // No directive letter follows (or the directive is too long): the "%" is plain text.
      text.append(p, 1);
      ++p;
      continue;
    }
    char letter = p[1 + span];
    std::string directive = "%";
    for (std::size_t i = 1; i <= span; ++i)
      if (std::strchr(DIRECTIVE_KEEP, p[i])) directive += p[i];
    directive += letter == 'S' ? 's' : letter;
    // Each case takes exactly one argument, even when no room is left; skipping one would shift
    // the arguments of later directives.
    switch (letter) {
      case 'S': {
        const CciChar *wide = va_arg(args, const CciChar *);
        std::string narrow = wide ? UCToString(wide) : std::string("(null)");
        text.appendFormatted(directive.c_str(), narrow.c_str());
        break;
      }
      case 's': {
        const char *narrow = va_arg(args, const char *);
        text.appendFormatted(directive.c_str(), narrow ? narrow : "(null)");
        break;
      }
      case 'x':
        text.appendFormatted(directive.c_str(), va_arg(args, unsigned int));
        break;
      case 'c':
        // Going through unsigned char brings a negative char, such as -23, to its byte value 233.
        text.appendFormatted(directive.c_str(), int(static_cast<unsigned char>(va_arg(args, int))));
        break;
      default:
        text.appendFormatted(directive.c_str(), va_arg(args, int));
        break;
    }
    p += span + 2;
  }
  return text.cut;
}

int UCvsprintf(char *out, std::size_t outSize, const char *format, va_list args) {
  if (!out || outSize == 0) return 1;
  std::string text;
  // One byte is held back for the terminator. text starts empty and stays within that limit, so
  // the copy and the zero fit in out.
  bool cut = UCappendFormatted(text, outSize - 1, format, args);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return cut ? 1 : 0;
}

int UCsprintf(char *out, std::size_t outSize, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = UCvsprintf(out, outSize, format, args);
  va_end(args);
  return rc;
}

std::string UCsprintfString(const char *format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  UCappendFormatted(text, std::string::npos, format, args);
  va_end(args);
  return text;
}
