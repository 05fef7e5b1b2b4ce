// CciChar string routines, the character maps and UCsprintf, including non-ASCII text and
// output bounded by the destination's size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "runtime/unicode.h"

namespace {

// Calls the UTF-16 string routines, the character maps and the formatter directly and compares
// their results with literals. The tests share no variables of their own; tables hold one call or
// input per row, and the loop after them names the failing row. Narrow text beyond ASCII is
// spelled as UTF-8 bytes, and wide results are turned into std::u16string so that they are
// compared by content and not by address.
struct CmpCase {
  const char16_t *a, *b;
  int n;  // for UCncmp; 0 selects UCcmp (UCncmp with n = 0 is checked apart)
  int expected;
};

TEST(UCcompare, Table) {
  // Null on either side gives -1, so -1 does not always mean that the first string is smaller.
  // 0xffff ranks above 'a' only as an unsigned unit; as a signed one it would be -1. A count of 10
  // stops at the terminator, and a negative count gives -1 even for equal strings.
  const CmpCase cases[] = {
      {nullptr, u"abc", 0, -1}, {u"abc", nullptr, 0, -1}, {u"ab", u"abc", 0, -1}, {u"abc", u"ab", 0, 1},
      {u"abc", u"abc", 0, 0},   {u"\xffff", u"a", 0, 1},  // compared unsigned
      {u"abc", u"abd", 2, 0},   {u"abc", u"abd", 3, -1},  {u"abc", u"abc", 10, 0},
      {u"abc", u"abd", 0, -1},  {u"abc", u"abc", -1, -1},
  };
  for (const CmpCase &c : cases) {
    int got = c.n == 0 ? UCcmp(c.a, c.b) : UCncmp(c.a, c.b, c.n);
    EXPECT_EQ(got, c.expected) << "case " << (&c - cases);
  }
  EXPECT_EQ(UCncmp(u"abc", u"abd", 0), -1);
}

TEST(UCsearch, ChrAndStr) {
  const CciChar *s = u"hello world";
  EXPECT_EQ(UClen(s), 11);
  EXPECT_EQ(UClen(nullptr), 0);
  EXPECT_EQ(UCchr(s, u'o'), s + 4);
  EXPECT_EQ(UCchr(s, u'z'), nullptr);
  EXPECT_EQ(UCchr(nullptr, u'a'), nullptr);
  EXPECT_EQ(UCstr(s, u"world"), s + 6);
  EXPECT_EQ(UCstr(s, u"worlds"), nullptr);
  // An empty search text finds nothing, unlike strstr, which would return the start of the string.
  EXPECT_EQ(UCstr(s, u""), nullptr);
  EXPECT_EQ(UCstr(nullptr, u"a"), nullptr);
}

TEST(UCcopy, CpyNcpyCatReturnTheirTerminator) {
  CciChar buffer[16];
  EXPECT_EQ(UCcpy(buffer, u"abc"), buffer + 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(UCcat(buffer, u"de"), buffer + 5);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // With null to append, the result is the start of the buffer and not its terminator at buffer +
  // 5.
  EXPECT_EQ(UCcat(buffer, nullptr), buffer);
  EXPECT_EQ(UCcat(nullptr, u"x"), nullptr);
  EXPECT_EQ(UCcpy(nullptr, u"x"), nullptr);
  EXPECT_EQ(UCcpy(buffer, nullptr), nullptr);

  // n units copied: a terminator follows them; fewer: the source's terminator is copied.
  CciChar cut[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', 0};
  // The x filling exposes a missing terminator: without the one at cut[3] the text would read
  // "abcxxxx".
  EXPECT_EQ(UCncpy(cut, u"abcdef", 3), cut + 3);
  EXPECT_EQ(std::u16string(cut), u"abc");
  EXPECT_EQ(UCncpy(cut, u"ab", 5), cut + 2);
  EXPECT_EQ(std::u16string(cut), u"ab");
}

TEST(UCcopy, DupMakesAHeapCopy) {
  CciChar *copy = UCdup(u"a\u00e9b");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"a\u00e9b");
  std::free(copy);
  EXPECT_EQ(UCdup(nullptr), nullptr);
}

TEST(UCconvert, NarrowToWide) {
  CciChar *wide = CciString("caf\xc3\xa9 \xf0\x9f\x98\x80");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"caf\u00e9 \U0001F600");
  std::free(wide);
  EXPECT_EQ(CciString("bad \xc3"), nullptr);

  CciChar buffer[8];
  int length = -1;
  EXPECT_EQ(strToUC("hello", 8, buffer, &length), buffer);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(strToUC("abcdefghij", 8, buffer, &length), buffer);
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  EXPECT_EQ(length, 7);
  // A cut never leaves half a surrogate pair.
  EXPECT_EQ(strToUC("abcdef\xf0\x9f\x98\x80", 8, buffer, &length), buffer);
  // Six letters leave one unit before the terminator, but the last character needs two, so that
  // unit stays unused.
  EXPECT_EQ(std::u16string(buffer), u"abcdef");
  EXPECT_EQ(strToUC("x", 0, buffer, nullptr), nullptr);
  EXPECT_EQ(strToUC("bad \xc3", 8, buffer, nullptr), nullptr);

  CciChar number[INT_TO_UC_SIZE];
  intToUC(INT_MIN, number);
  EXPECT_EQ(std::u16string(number), u"-2147483648");
}

TEST(UCconvert, WideToNarrow) {
  char buffer[16];
  int length = -1;
  EXPECT_EQ(UCToStr(u"caf\u00e9", buffer, sizeof buffer, &length), buffer);
  EXPECT_STREQ(buffer, "caf\xc3\xa9");
  EXPECT_EQ(length, 5);
  length = -1;
  EXPECT_EQ(UCToStr(u"\xd800", buffer, sizeof buffer, &length), nullptr);  // lone surrogate
  EXPECT_EQ(length, -1);
  // The text takes five bytes and the terminator a sixth. What does not fit is refused here,
  // whereas strToUC cuts it.
  EXPECT_EQ(UCToStr(u"caf\u00e9", buffer, 5, &length), nullptr);  // needs 6 bytes
  // The literal is split because a hex escape takes every hex digit that follows: "\xac1" would be
  // one escape.
  EXPECT_EQ(UCToString(u"\u20ac1"), "\xe2\x82\xac" "1");
}

TEST(UCnumbers, ToIntAndIsNumeric) {
  // The value is read up to the first unit that is no digit, after blanks and a sign. The numeric
  // check accepts digits only, so "  -17" fails it, while empty text passes. Passing does not mean
  // that the number fits: 99999999999 becomes INT_MAX.
  struct {
    const char16_t *text;
    int value, numeric;
  } cases[] = {
      {u"42abc", 42, 0}, {u"abc", 0, 0},   {u"", 0, 1},           {u"  -17", -17, 0}, {u"0012", 12, 1},
      {u"12a", 12, 0},   {u"\u00e97", 0, 0}, {u"99999999999", INT_MAX, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(UCToInt(c.text), c.value) << UCToString(c.text);
    EXPECT_EQ(UCisNumeric(c.text), c.numeric) << UCToString(c.text);
  }
  EXPECT_EQ(UCToInt(nullptr), 0);
  EXPECT_EQ(UCisNumeric(nullptr), 0);
}

TEST(CharMaps, CaseAndUnprintableBytes) {
  // The maps change the text in place, so the input is an array and not a literal.
  char commas[] = "a,b";
  EXPECT_STREQ(upperCase(commas), "A'B");
  char mixed[] = "MiXed\x01\x7f\xc3 9";
  EXPECT_STREQ(lowerCase(mixed), "mixed... 9");
  EXPECT_EQ(upperCase(nullptr), nullptr);
  EXPECT_EQ(char_map['a'], 'a');
  EXPECT_EQ(char_map['A'], 'A');
  EXPECT_EQ(char_map[0x1f], '.');
  EXPECT_EQ(char_map[0x20], ' ');
  EXPECT_EQ(char_map[0x7e], '~');
  EXPECT_EQ(char_map[0xff], '.');
  EXPECT_EQ(char_map[256], 0);
}

struct FormatCase {
  const char *name;
  std::string got;
  std::string expected;
};

TEST(UCsprintfDirectives, Table) {
  const CciChar *abc = u"abc";
  // The %c row keeps the low byte: 0x141 becomes 0x41, "A". Since %ld still reads an int, callers
  // must pass an int. The casts give the null arguments the pointer type their directive reads.
  const FormatCase cases[] = {
      {"quoted %S", UCsprintfString("'%S'", abc), "'abc'"},
      {"%S alone", UCsprintfString("%S", abc), "abc"},
      {"left-padded %S", UCsprintfString("[%-10S]", abc), "[abc       ]"},
      {"precision %S", UCsprintfString("%.2S", abc), "ab"},
      {"non-ASCII %S", UCsprintfString("<%S>", u"\u00e9\u20ac\U0001F600"), "<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80>"},
      {"%s", UCsprintfString("%s|%5s", "x", "y"), "x|    y"},
      {"%d", UCsprintfString("%d %04d", -5, 42), "-5 0042"},
      {"%x", UCsprintfString("%.8x", 0xbeef), "0000beef"},
      {"%c low byte", UCsprintfString("%c", 0x141), "A"},
      {"length modifier read as int", UCsprintfString("%ld", 7), "7"},
      {"no letter after %", UCsprintfString("100%"), "100%"},
      {"null strings", UCsprintfString("%S %s", (const CciChar *)nullptr, (const char *)nullptr), "(null) (null)"},
  };
  for (const FormatCase &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(UCsprintfDirectives, DoubledPercentIsNoEscape) {
  // Everything between "%" and the letter belongs to the directive; only flags, width and
  // precision reach the C library, so "%%d" formats its argument.
  EXPECT_EQ(UCsprintfString("a%%db", 3), "a3b");
}

TEST(UCsprintfBounded, OutputIsCutToTheDestination) {
  char out[8];
  // The result is 0 when everything fitted and 1 when it was cut, not a length as with snprintf.
  // Eight bytes hold seven characters and the terminator.
  EXPECT_EQ(UCsprintf(out, sizeof out, "%S=%d", u"abc", 12), 0);
  EXPECT_STREQ(out, "abc=12");
  EXPECT_EQ(UCsprintf(out, sizeof out, "%S", u"a long wide string"), 1);
  EXPECT_STREQ(out, "a long ");
  EXPECT_EQ(UCsprintf(out, sizeof out, "%-20s|", "x"), 1);
  EXPECT_STREQ(out, "x      ");
  EXPECT_EQ(UCsprintf(out, 0, "x"), 1);
}

}  // namespace
