// Code-page conversion between the broker's 16-bit CciChar strings and UTF-8 (code page 1208).
// Strict both ways: malformed UTF-8 and unpaired surrogates are reported, never guessed at.
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/cni.h"
#include "src/internal.hpp"

using broker::detail::setRc;

namespace {

// Decodes one code point of UTF-8 at s; returns the byte count, or 0 when malformed.
int decodeUtf8(const unsigned char *s, char32_t &cp) {
  unsigned char b = s[0];
  int n;
  // The smallest code point that needs a sequence of this length; the final check uses it to
  // reject overlong forms.
  char32_t min;
  if (b < 0x80) { cp = b; return 1; }
  // The lead byte gives the sequence length and the top bits of the code point. A continuation
  // byte or a lead of 0xF8 and above matches no pattern and is malformed.
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
  else return 0;
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    // Each continuation byte adds six bits: E2 82 AC builds up 0x2, 0x82 and finally 0x20AC.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong forms such as C0 80, which would decode to 0, values beyond the Unicode
  // range, and encoded surrogates such as ED A0 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Decodes one code point of UTF-16 at s; returns the unit count, or 0 when a surrogate is unpaired.
int decodeUtf16(const CciChar *s, char32_t &cp) {
  char16_t u = s[0];
  if (u < 0xD800 || u > 0xDFFF) { cp = u; return 1; }
  // A low surrogate may not come first, and a high one needs a low one after it. Reading s[1]
  // relies on a terminator: at the end of the string it is 0 and fails the range test.
  if (u > 0xDBFF || s[1] < 0xDC00 || s[1] > 0xDFFF) return 0;
  // Each half contributes ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
  cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[1]) - 0xDC00);
  return 2;
}

// Needs room for up to four bytes, writes no terminator and returns the byte count. It does not
// check the code point, so callers pass only values that decodeUtf16 accepted. For example, 0xE9
// becomes C3 A9.
int encodeUtf8(char32_t cp, char *out) {
  if (cp < 0x80) { out[0] = char(cp); return 1; }
  if (cp < 0x800) { out[0] = char(0xC0 | (cp >> 6)); out[1] = char(0x80 | (cp & 0x3F)); return 2; }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12)); out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F)); return 3;
  }
  out[0] = char(0xF0 | (cp >> 18)); out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F)); out[3] = char(0x80 | (cp & 0x3F)); return 4;
}

// Text that is all ASCII (most names and values) converts unit for unit, without the decoding
// loop or a terminated copy of the input.
template <typename From, typename To>
bool asciiOnly(std::basic_string_view<From> in, std::basic_string<To> &out) {
  for (From c : in)
    if (static_cast<std::uint32_t>(c) >= 0x80) return false;
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<To>(in[i]);
  return true;
}

}  // namespace

namespace broker::detail {

bool toUtf8(std::u16string_view in, std::string &out) {
  if (asciiOnly(in, out)) return true;
  const std::u16string text(in);  // the terminator stops a surrogate pair cut at the end
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int n = decodeUtf16(text.data() + i, cp);
    if (n == 0) return false;
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(encodeUtf8(cp, bytes)));
    i += static_cast<std::size_t>(n);
  }
  return true;
}

bool toUtf16(std::string_view in, std::u16string &out) {
  if (asciiOnly(in, out)) return true;
  const std::string text(in);
  const auto *s = reinterpret_cast<const unsigned char *>(text.c_str());
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    int n = text[i] == 0 ? 1 : decodeUtf8(s + i, cp);
    if (n == 0) return false;
    if (text[i] == 0) cp = 0;
    if (cp >= 0x10000) {
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace broker::detail

// Returns the number of units without the terminator, or -1 for bad arguments or malformed input.
// If the buffer is too small, the result is the full count the text needs, so a retry must allow
// one unit more.
extern "C" CciSize cciMbsToUcs(int *returnCode, const char *mbs, CciChar *ucs, CciSize ucsLength, int codepage) {
  if (!mbs || !ucs || ucsLength <= 0 || codepage != CCI_CODEPAGE_UTF8) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return -1;
  }
  const auto *s = reinterpret_cast<const unsigned char *>(mbs);
  CciSize written = 0, needed = 0;
  while (*s) {
    char32_t cp;
    int n = decodeUtf8(s, cp);
    if (n == 0) {
      ucs[written] = 0;
      setRc(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    s += n;
    int units = cp >= 0x10000 ? 2 : 1;
    // The strict comparison reserves a unit for the terminator. Once a character has not fitted,
    // needed runs ahead of written and nothing more is stored, so the output stays an unbroken
    // prefix: "abcd" with ucsLength 3 stores "ab" and returns 4.
    if (needed + units < ucsLength && needed == written) {
      if (units == 2) {
        ucs[written++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
        ucs[written++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        ucs[written++] = char16_t(cp);
      }
    }
    needed += units;
  }
  ucs[written] = 0;
  setRc(returnCode, needed == written ? CCI_SUCCESS : CCI_BUFFER_TOO_SMALL);
  return needed == written ? written : needed;
}

// The counterpart of cciMbsToUcs with the same result rules, except that sizes and counts are in
// bytes.
extern "C" CciSize cciUcsToMbs(int *returnCode, const CciChar *ucs, char *mbs, CciSize mbsLength, int codepage) {
  if (!ucs || !mbs || mbsLength <= 0 || codepage != CCI_CODEPAGE_UTF8) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return -1;
  }
  CciSize written = 0, needed = 0;
  while (*ucs) {
    char32_t cp;
    int n = decodeUtf16(ucs, cp);
    // An unpaired surrogate ends the conversion, and the part already written is terminated first.
    if (n == 0) {
      mbs[written] = 0;
      setRc(returnCode, CCI_CONVERSION_ERROR);
      return -1;
    }
    ucs += n;
    char bytes[4];
    int len = encodeUtf8(cp, bytes);
    // A character is stored whole or not at all, so truncation never splits a UTF-8 sequence. With
    // mbsLength 4, "a" followed by a three-byte character stores only "a" and returns 4.
    if (needed + len < mbsLength && needed == written) {
      for (int i = 0; i < len; ++i) mbs[written++] = bytes[i];
    }
    needed += len;
  }
  mbs[written] = 0;
  setRc(returnCode, needed == written ? CCI_SUCCESS : CCI_BUFFER_TOO_SMALL);
  return needed == written ? written : needed;
}
