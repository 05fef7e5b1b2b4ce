// The text forms of element values, as a table of value types, and the length and buffer rules of
// formatDataValueForXML.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "message/utilities.h"
#include "trees.h"

namespace {

// Checks the text that formatDataValueForXML makes from an element's value. A table pairs a setter
// with the expected text; one parameterised test runs each pair on a new message, asking first for
// the length and then for the text. Two plain tests cover buffer sizes and values that have no
// text form. The setters share this rc, which lambdas without a capture can reach because it has
// namespace scope.
int rc = CCI_SUCCESS;

struct textCase {
  const char *name;
  // Stores the value under test in an element that has a name but no value yet.
  std::function<void(CciElement *)> set;
  // Expected bytes in UTF-8, with no terminator; their count is also the expected length, so
  // U+00E9 counts as 2.
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// textCase; without it a failing case is printed as raw bytes.
void PrintTo(const textCase &c, std::ostream *os) { *os << c.name; }

class TextForms : public testing::TestWithParam<textCase> {};

TEST_P(TextForms, FormatsTheValue) {
  broker::Message message;
  CciElement *field = addElement(message.root(), CCI_ELEMENT_TYPE_NAME_VALUE, u"F");
  GetParam().set(field);
  // No text has this length, so a call that succeeds without setting it fails the comparison
  // below.
  int32_t length = -1;
  // A null buffer of size 0 is a question about the length and succeeds, while a real buffer that
  // is too short gives TT_BUFFER_TOO_SMALL (see BufferRules).
  ASSERT_EQ(formatDataValueForXML(field, nullptr, 0, &length), TT_SUCCESS);
  ASSERT_EQ(length, static_cast<int32_t>(GetParam().text.size()));
  // Exactly the reported size, with a filler that shows up in the comparison if a byte is left
  // unwritten.
  std::string text(static_cast<size_t>(length), '?');
  ASSERT_EQ(formatDataValueForXML(field, text.data(), length, &length), TT_SUCCESS);
  EXPECT_EQ(text, GetParam().text);
}

CciTime timeOf(int hour, int minute, float seconds) { return CciTime{hour, minute, seconds}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, TextForms,
    testing::Values(
        textCase{"BoolTrue", [](CciElement *e) { cniSetElementBooleanValue(&rc, e, 1); }, "TRUE"},
        textCase{"BoolFalse", [](CciElement *e) { cniSetElementBooleanValue(&rc, e, 0); }, "FALSE"},
        textCase{"IntegerNegative", [](CciElement *e) { cniSetElementIntegerValue(&rc, e, -42); }, "-42"},
        textCase{"IntegerBeyond32Bits", [](CciElement *e) { cniSetElementIntegerValue(&rc, e, 123456789012LL); },
                 "123456789012"},
        textCase{"RealFraction", [](CciElement *e) { cniSetElementRealValue(&rc, e, 0.1); }, "0.1"},
        textCase{"RealLarge", [](CciElement *e) { cniSetElementRealValue(&rc, e, 1e20); }, "1e+20"},
        textCase{"DecimalTwoDigits", [](CciElement *e) { cniSetElementDecimalValue(&rc, e, u"12"); }, "12"},
        textCase{"DecimalThreeDigits", [](CciElement *e) { cniSetElementDecimalValue(&rc, e, u"123"); }, "123"},
        textCase{"CharacterNonAscii", [](CciElement *e) { setText(e, u"\u00e9"); }, "\xc3\xa9"},
        textCase{"CharacterEmpty", [](CciElement *e) { setText(e, u""); }, ""},
        textCase{"Time", [](CciElement *e) {
                   // Hour and minute are padded to two digits but seconds are not: 9, 5, 7.5 gives
                   // 09:05:7.5.
                   const CciTime t = timeOf(9, 5, 7.5f);
                   cniSetElementTimeValue(&rc, e, &t);
                 }, "09:05:7.5"},
        textCase{"GmtTime", [](CciElement *e) {
                   // Whole seconds lose their fraction, so 0.0 is written as 0.
                   const CciTime t = timeOf(23, 59, 0.0f);
                   cniSetElementGmtTimeValue(&rc, e, &t);
                 }, "23:59:0"},
        textCase{"Date", [](CciElement *e) {
                   const CciDate d{2003, 7, 4};
                   cniSetElementDateValue(&rc, e, &d);
                 }, "2003-07-04"},
        textCase{"Timestamp", [](CciElement *e) {
                   // Date and time are joined by one blank, and the seconds stay unpadded here
                   // too.
                   const CciTimestamp t{{2003, 7, 4}, timeOf(9, 5, 7.0f)};
                   cniSetElementTimestampValue(&rc, e, &t);
                 }, "2003-07-04 09:05:7"},
        textCase{"GmtTimestamp", [](CciElement *e) {
                   // 59.25 is exact in a binary float, so the expected text does not depend on
                   // rounding.
                   const CciTimestamp t{{1999, 12, 31}, timeOf(0, 0, 59.25f)};
                   cniSetElementGmtTimestampValue(&rc, e, &t);
                 }, "1999-12-31 00:00:59.25"},
        textCase{"ByteArray", [](CciElement *e) {
                   CciByte bytes[] = {0x00, 0xFF};
                   const CciByteArray a{bytes, 2};
                   cniSetElementByteArrayValue(&rc, e, &a);
                 }, "00ff"},
        textCase{"ByteArrayLong", [](CciElement *e) {
                   // Two lower-case digits per byte, high half first; the zero that leads 0x01 is
                   // kept.
                   CciByte bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89};
                   const CciByteArray a{bytes, 5};
                   cniSetElementByteArrayValue(&rc, e, &a);
                 }, "0123456789"},
        textCase{"BitArray", [](CciElement *e) {
                   CciByte bytes[] = {0xA5, 0x0F, 0x10};
                   // The 3 counts bytes, not bits: three bytes give the six digits a50f10.
                   const CciBitArray a{bytes, 3};
                   cniSetElementBitArrayValue(&rc, e, &a);
                 }, "a50f10"}),
    [](const testing::TestParamInfo<textCase> &info) { return std::string(info.param.name); });

TEST(FormatDataValue, BufferRules) {
  broker::Message message;
  CciElement *field = addField(message.root(), u"F", u"hello");
  int32_t length = -1;
  char buffer[8] = {};
  // One byte short of "hello": the call still reports the 5 bytes needed and leaves the buffer's
  // first byte alone.
  EXPECT_EQ(formatDataValueForXML(field, buffer, 4, &length), TT_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(buffer[0], '\0');
  length = -1;
  // An exact fit is enough, since no room is needed for a terminator.
  EXPECT_EQ(formatDataValueForXML(field, buffer, 5, &length), TT_SUCCESS);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(buffer[5], '\0');  // no terminator written
}

TEST(FormatDataValue, ValuesWithoutTextForm) {
  broker::Message message;
  CciElement *empty = addElement(message.root(), CCI_ELEMENT_TYPE_NAME_VALUE, u"Empty");
  int32_t length = -1;
  EXPECT_EQ(formatDataValueForXML(empty, nullptr, 0, &length), TT_ELEMENT_HAS_NO_VALUE);
  // With no value the length is left as the caller set it, so it must not be read after this
  // result.
  EXPECT_EQ(length, -1);

  // A zero character would cut every stored form of the text short.
  CciElement *withZero = addElement(message.root(), CCI_ELEMENT_TYPE_NAME_VALUE, u"Zero");
  // An array with an explicit count, because a plain literal would end at the zero when made into
  // a string.
  const CciChar text[] = {u'a', u'\0', u'b'};
  cniSetElementCharacterValue(&rc, withZero, text, 3);
  EXPECT_EQ(formatDataValueForXML(withZero, nullptr, 0, &length), TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER);
  char *value = nullptr;
  // Retrieval refuses the value with the same code and leaves the pointer null, so the caller has
  // nothing to free.
  EXPECT_EQ(retrieveElementValue(withZero, 0, &value, &length), TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER);
  EXPECT_EQ(value, nullptr);
}

}  // namespace
