// Code-page conversion between CciChar strings and UTF-8: round trips, surrogate pairs, sizes
// and malformed input.
#include <gtest/gtest.h>

#include <string>

#include "broker/cni.h"

namespace {

// Runs one table of text pairs through cciMbsToUcs and cciUcsToMbs, then feeds both calls input
// they must refuse. A good conversion returns the length without the terminator, malformed text
// returns -1 with CCI_CONVERSION_ERROR, and a short buffer returns the full length needed while
// holding a terminated prefix. The return value and rc carry separate facts, so the tests check
// them in pairs.
struct Utf8Case {
  const char *name;
  std::string utf8;
  std::u16string utf16;
};

void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }

class CodepageRoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(CodepageRoundTrip, ConvertsBothWays) {
  const auto &c = GetParam();
  CciChar wide[64];
  int rc = -1;
  CciSize units = cciMbsToUcs(&rc, c.utf8.c_str(), wide, 64, CCI_CODEPAGE_UTF8);
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(units, CciSize(c.utf16.size()));
  EXPECT_EQ(std::u16string(wide), c.utf16);

  char narrow[64];
  CciSize bytes = cciUcsToMbs(&rc, c.utf16.c_str(), narrow, 64, CCI_CODEPAGE_UTF8);
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(bytes, CciSize(c.utf8.size()));
  EXPECT_EQ(std::string(narrow), c.utf8);
}

// The last case is one character that takes four UTF-8 bytes but two UTF-16 units, so the two
// expected lengths differ.
INSTANTIATE_TEST_SUITE_P(Texts, CodepageRoundTrip,
                         ::testing::Values(Utf8Case{"empty", "", u""}, Utf8Case{"ascii", "abc", u"abc"},
                                           Utf8Case{"twoByte", "\xC3\xA9", u"\u00E9"},
                                           Utf8Case{"threeByte", "\xE2\x82\xAC", u"\u20AC"},
                                           Utf8Case{"surrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Codepage, MalformedInputIsAnError) {
  CciChar wide[16];
  char narrow[16];
  int rc = 0;
  // In order: a lead byte cut off, an overlong form, an encoded surrogate, a byte UTF-8 never
  // uses, and a continuation byte without a lead.
  const char *badUtf8[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\x80"};
  for (const char *s : badUtf8) {
    EXPECT_EQ(cciMbsToUcs(&rc, s, wide, 16, CCI_CODEPAGE_UTF8), -1) << s;
    EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
  }
  const CciChar loneHigh[] = {0xD800, u'a', 0};
  const CciChar loneLow[] = {0xDC00, 0};
  EXPECT_EQ(cciUcsToMbs(&rc, loneHigh, narrow, 16, CCI_CODEPAGE_UTF8), -1);
  EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
  EXPECT_EQ(cciUcsToMbs(&rc, loneLow, narrow, 16, CCI_CODEPAGE_UTF8), -1);
  EXPECT_EQ(rc, CCI_CONVERSION_ERROR);
}

TEST(Codepage, TooSmallOutputReportsTheNeededLengthAndStaysTerminated) {
  // The text needs 1 + 2 + 1 = 4 bytes. With one of the three kept for the terminator, "a" fits
  // and the two-byte character does not.
  char narrow[3];
  int rc = 0;
  EXPECT_EQ(cciUcsToMbs(&rc, u"a\u00E9b", narrow, 3, CCI_CODEPAGE_UTF8), 4);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(narrow, "a");  // the two-byte character is never split
  CciChar wide[2];
  EXPECT_EQ(cciMbsToUcs(&rc, "abc", wide, 2, CCI_CODEPAGE_UTF8), 3);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(wide), u"a");
}

TEST(Codepage, OtherCodePagesAndNullArgumentsAreRejected) {
  char narrow[8];
  int rc = 0;
  EXPECT_EQ(cciUcsToMbs(&rc, u"a", narrow, 8, 819), -1);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  EXPECT_EQ(cciUcsToMbs(&rc, nullptr, narrow, 8, CCI_CODEPAGE_UTF8), -1);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

}  // namespace
