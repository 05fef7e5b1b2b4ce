// qm's rendering: hex ids both ways and how bodies are shown (xml, text or hex).
#include <gtest/gtest.h>

#include <cstring>

#include "format.hpp"

namespace {

// The 24-byte buffer starts uninitialised, so parseHex has to write the tail as well: six digits
// fill three bytes, and the other 21 must come back as the 42 zeros. Upper and lower case are both
// read, but toHex writes lower case.
TEST(QmFormat, HexIdsRoundTripAndPad) {
  MQBYTE id[MQ_MSG_ID_LENGTH];
  std::string error;
  ASSERT_TRUE(qm::parseHex("00fFa1", id, sizeof id, error));
  EXPECT_EQ(qm::toHex(id, sizeof id), "00ffa1" + std::string(42, '0'));
  struct Case {
    std::string text;
    const char *error;
  } bad[] = {
      {"abc", "an odd number of hex digits"},
      {"zz", "a character that is not a hex digit"},
      {std::string(50, '0'), "more than 48 hex digits"},
  };
  // Each bad text breaks one rule alone: "abc" holds good digits but an odd number, and 50 zeros
  // are even in number but two over the limit.
  for (const Case &c : bad) {
    EXPECT_FALSE(qm::parseHex(c.text, id, sizeof id, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The byte count covers the body as it stands. A newline is added only where a non-empty body
// lacks one. Valid UTF-8 stays text, but a NUL, an escape, a cut-off sequence or the control
// character c2 9b turns the whole body to hex.
TEST(QmFormat, BodiesShownAsXmlTextOrHex) {
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"<TimerEventData/>", "Body (xml, 17 bytes):\n<TimerEventData/>\n"},
      {"  <a>x &amp; y</a>\n", "Body (xml, 19 bytes):\n  <a>x &amp; y</a>\n"},
      {"plain words\tand tabs", "Body (text, 20 bytes):\nplain words\tand tabs\n"},
      {"caf\xc3\xa9", "Body (text, 5 bytes):\ncaf\xc3\xa9\n"},
      {"", "Body (text, 0 bytes):\n"},
      {std::string("a\0b", 3), "Body (hex, 3 bytes):\n00000000  61 00 62\n"},
      {"\x1b[31mred", "Body (hex, 8 bytes):\n00000000  1b 5b 33 31 6d 72 65 64\n"},
      {"bad \xc3", "Body (hex, 5 bytes):\n00000000  62 61 64 20 c3\n"},
      {"c1 \xc2\x9b", "Body (hex, 5 bytes):\n00000000  63 31 20 c2 9b\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(qm::renderBody(c.body), c.shown);
}

TEST(QmFormat, DescriptorSummary) {
  MQMD md = MQMD_DEFAULT;
  md.CorrelId[0] = 0xAB;
  // MQFMT_STRING is padded to eight characters with blanks, which the summary must drop before its
  // newline.
  std::memcpy(md.Format, MQFMT_STRING, 8);
  std::string text = qm::describeMessage(md, "<x/>");
  EXPECT_NE(text.find("CorrelId:     ab0000"), std::string::npos) << text;
  EXPECT_NE(text.find("Format:       MQSTR\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Expiry:       unlimited\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Body (xml, 4 bytes):\n<x/>\n"), std::string::npos) << text;
}

}  // namespace
