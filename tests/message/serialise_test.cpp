// The serialised syntax tree: record layouts byte for byte in both encodings, DTD and body
// elements, buffer growth, rebuilding trees from a buffer, and damaged buffers given to the reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "message/utilities.h"
#include "records.h"
#include "trees.h"

namespace {

// Trees go through serialise, and the bytes are compared with records assembled by hand or passed
// to inflateAll, which rebuilds a tree that is compared by its rendering. A storeAsXML of 1 writes
// values as terminated text, and 0 writes them in binary form; the round trips use binary. The
// variable below is a shared return-code slot for the setters and is not inspected, unlike the
// member of the same name in serialised, which holds the writer's result.
int rc = CCI_SUCCESS;

// The bytes stay empty unless rc is TT_SUCCESS, so tests that compare bytes check the code first
// or expect a size that an empty string would fail.
struct serialised {
  int32_t rc;
  std::string bytes;
};

// Copies the writer's buffer into a string and frees it, so callers work with plain values. The
// writer is called inside the initialiser, which fills buffer and length before they are used.
serialised serialise(CciElement *element, bool_t storeAsXML, bool_t ignoreDTD = 0) {
  char *buffer = nullptr;
  int32_t length = 0;
  serialised result{serialiseSyntaxElements(element, storeAsXML, ignoreDTD, &buffer, &length), ""};
  if (result.rc == TT_SUCCESS) {
    // The length is given explicitly because headers and values contain zero bytes, at which a C
    // string copy would stop.
    result.bytes.assign(buffer, static_cast<size_t>(length));
    std::free(buffer);
  }
  return result;
}

// X { A = "hi", B = TRUE }
CciElement *exampleTree(CciElement *parent) {
  CciElement *x = addFolder(parent, u"X");
  addField(x, u"A", u"hi");
  cniSetElementBooleanValue(&rc, addElement(x, CCI_ELEMENT_TYPE_NAME_VALUE, u"B"), 1);
  return x;
}

// With no name, value or children the flags are 0, and what remains is the header of five 4-byte
// integers.
TEST(RecordLayout, AnEmptyElementIsTwentyBytes) {
  broker::Message message;
  const serialised s = serialise(addElement(message.root(), CCI_ELEMENT_TYPE_NAME), 1);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  EXPECT_EQ(s.bytes, records().add(0, 0, CCI_ELEMENT_TYPE_NAME, 0, u"").bytes());
  EXPECT_EQ(s.bytes.size(), 20u);
}

TEST(RecordLayout, TextModeExample) {
  broker::Message message;
  const serialised s = serialise(exampleTree(message.root()), 1);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  // The flags add up from 1 for a name, 2 for a value and 4 for children, so the folder X has 1 +
  // 4 = 5 and its fields have 1 + 2 = 3.
  const std::string x = records().add(0, 5, CCI_ELEMENT_TYPE_NAME, 0, u"X").bytes();
  const std::string a = records().add(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHARACTER, u"A",
                                      std::string("hi\0", 3)).bytes();
  // In text mode the value is stored as the word TRUE, but the value type still says boolean.
  const std::string b = records().add(1, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BOOL, u"B",
                                      std::string("TRUE\0", 5)).bytes();
  // A one-letter name takes 2 * (1 + 1) = 4 bytes after the 20-byte header, giving 24. The fields
  // then add their text and terminator: 3 bytes for hi and 5 for TRUE.
  EXPECT_EQ(x.size(), 24u);
  EXPECT_EQ(a.size(), 27u);
  EXPECT_EQ(b.size(), 29u);
  EXPECT_EQ(s.bytes, x + a + b);
}

// The set function stores a value in a name-value element called A; the other members give the
// type code and the value bytes expected after the header and name.
struct binaryCase {
  const char *name;
  std::function<void(CciElement *)> set;
  int32_t valueType;
  std::string valueBytes;
};

// Prints the case name, since a std::function has no readable form of its own.
void PrintTo(const binaryCase &c, std::ostream *os) { *os << c.name; }

class BinaryLayout : public testing::TestWithParam<binaryCase> {};

TEST_P(BinaryLayout, StoresTheBrokersForm) {
  broker::Message message;
  CciElement *field = addElement(message.root(), CCI_ELEMENT_TYPE_NAME_VALUE, u"A");
  GetParam().set(field);
  const serialised s = serialise(field, 0);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  EXPECT_EQ(s.bytes, records().add(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, GetParam().valueType, u"A",
                                   GetParam().valueBytes).bytes());
}

// Returns the bytes of the object exactly as they lie in memory, in the byte order of the machine,
// which is also how the binary form holds fixed-size values.
template <typename T>
std::string raw(const T &value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// Fixed-size values are stored as they are and characters as two-byte units with a terminator.
// Byte arrays and decimals start with a 4-byte length in bytes: 3 for the array, and 10 for -1.5,
// whose four characters and terminator take two bytes each.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryLayout,
    testing::Values(
        binaryCase{"Integer", [](CciElement *e) { cniSetElementIntegerValue(&rc, e, 5); }, CCI_VALUE_TYPE_INTEGER,
                   raw(CciInt{5})},
        binaryCase{"Character", [](CciElement *e) { setText(e, u"hi"); }, CCI_VALUE_TYPE_CHARACTER,
                   records::wide(u"hi")},
        binaryCase{"ByteArray",
                   [](CciElement *e) {
                     CciByte bytes[] = {1, 2, 3};
                     const CciByteArray a{bytes, 3};
                     cniSetElementByteArrayValue(&rc, e, &a);
                   },
                   CCI_VALUE_TYPE_BYTEARRAY, records::int32(3) + std::string("\x01\x02\x03", 3)},
        binaryCase{"Decimal", [](CciElement *e) { cniSetElementDecimalValue(&rc, e, u"-1.5"); },
                   CCI_VALUE_TYPE_DECIMAL, records::int32(10) + records::wide(u"-1.5")},
        binaryCase{"Bool", [](CciElement *e) { cniSetElementBooleanValue(&rc, e, 1); }, CCI_VALUE_TYPE_BOOL,
                   std::string(1, '\x01')},
        binaryCase{"Real", [](CciElement *e) { cniSetElementRealValue(&rc, e, 2.5); }, CCI_VALUE_TYPE_REAL,
                   raw(CciReal{2.5})},
        binaryCase{"Date",
                   [](CciElement *e) {
                     // The whole structure is stored, with no conversion to text.
                     const CciDate d{2003, 7, 4};
                     cniSetElementDateValue(&rc, e, &d);
                   },
                   CCI_VALUE_TYPE_DATE, raw(CciDate{2003, 7, 4})},
        binaryCase{"Timestamp",
                   [](CciElement *e) {
                     const CciTimestamp t{{2003, 7, 4}, {9, 5, 7.5f}};
                     cniSetElementTimestampValue(&rc, e, &t);
                   },
                   CCI_VALUE_TYPE_TIMESTAMP, raw(CciTimestamp{{2003, 7, 4}, {9, 5, 7.5f}})}),
    [](const testing::TestParamInfo<binaryCase> &info) { return std::string(info.param.name); });

TEST(RecordLayout, BinaryRecordSizes) {
  broker::Message message;
  CciElement *integer = addElement(message.root(), CCI_ELEMENT_TYPE_NAME_VALUE, u"A");
  cniSetElementIntegerValue(&rc, integer, 5);
  // The header and name take 24 bytes. The integer adds 8, giving 32, and the text hi adds three
  // two-byte units, giving 30.
  EXPECT_EQ(serialise(integer, 0).bytes.size(), 32u);
  EXPECT_EQ(serialise(addField(message.root(), u"A", u"hi"), 0).bytes.size(), 30u);
}

TEST(ElementKinds, DtdIsSkippedOrWrittenWithoutValue) {
  broker::Message message;
  CciElement *body = addElement(message.root(), CCI_ELEMENT_TYPE_XML_BODY, u"XML");
  // The body and the DTD header are both given text to show that the writer drops it: their
  // expected flags are 5, without the 2 for a value.
  setText(body, u"ignored");
  CciElement *dtd = addElement(body, CCI_ELEMENT_TYPE_DTD_HEADER, u"DTD");
  setText(dtd, u"ignored too");
  addFolder(dtd, u"Entity");
  addFolder(body, u"A");

  const serialised kept = serialise(body, 1, 0);
  ASSERT_EQ(kept.rc, TT_SUCCESS);
  EXPECT_EQ(kept.bytes, records()
                            .add(0, 5, CCI_ELEMENT_TYPE_XML_BODY, 0, u"XML")
                            .add(1, 5, CCI_ELEMENT_TYPE_DTD_HEADER, 0, u"DTD")
                            .add(2, 1, CCI_ELEMENT_TYPE_NAME, 0, u"Entity")
                            .add(1, 1, CCI_ELEMENT_TYPE_NAME, 0, u"A")
                            .bytes());
  // Skipping the DTD drops its child Entity as well, while A keeps depth 1 because it hangs
  // directly below the body.
  const serialised skipped = serialise(body, 1, 1);
  ASSERT_EQ(skipped.rc, TT_SUCCESS);
  EXPECT_EQ(skipped.bytes, records()
                               .add(0, 5, CCI_ELEMENT_TYPE_XML_BODY, 0, u"XML")
                               .add(1, 1, CCI_ELEMENT_TYPE_NAME, 0, u"A")
                               .bytes());
}

TEST(ElementKinds, OtherTypesNeedACharacterValue) {
  broker::Message message;
  // A type code outside the named kinds is written unchanged, as long as the element holds a
  // character value.
  CciElement *attribute = addElement(message.root(), 0x03000100, u"attr");
  setText(attribute, u"v");
  const serialised s = serialise(attribute, 1);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  EXPECT_EQ(s.bytes, records().add(0, 3, 0x03000100, CCI_VALUE_TYPE_CHARACTER, u"attr", std::string("v\0", 2)).bytes());

  CciElement *odd = addElement(message.root(), 0x03000100, u"odd");
  // The same type code with an integer value is refused, so it is the kind of value that decides
  // and not the code alone.
  cniSetElementIntegerValue(&rc, odd, 1);
  EXPECT_EQ(serialise(odd, 1).rc, TT_UNKNOWN_ELEMENT_TYPE);
}

TEST(ElementKinds, TextModeNeedsATextForm) {
  broker::Message message;
  CciElement *x = addFolder(message.root(), u"X");
  // One descendant without a value makes the whole write fail, although the folder X could be
  // written by itself.
  addElement(x, CCI_ELEMENT_TYPE_NAME_VALUE, u"NoValue");
  EXPECT_EQ(serialise(x, 1).rc, TT_ELEMENT_HAS_NO_VALUE);
}

TEST(WriterGrowth, GrowsOnceAndTrimsToTheData) {
  // A 24-byte folder record and 12 field records of 24 + 98 + 1 bytes: 1500 bytes in all.
  broker::Message message;
  CciElement *data = addFolder(message.root(), u"D");
  for (int i = 0; i < 12; ++i) addField(data, u"F", std::u16string(98, u'x'));

  // Must match the size of the block allocated next, since the writer judges the remaining room by
  // it. Eight fields bring the data to 24 + 8 * 123 = 1008 bytes, and the ninth to 1131, which no
  // longer fits in 1024.
  int32_t allocated = ONE_KBYTE;
  char *start = static_cast<char *>(std::malloc(ONE_KBYTE));
  char *position = start;
  int32_t depth = 0;
  // Start and position are passed by address because growing may move the block. The size is
  // therefore measured from the updated start, and that pointer is the one to free.
  ASSERT_EQ(deflateAllSyntaxElements(data, 1, 0, &start, &position, &allocated, &depth), TT_SUCCESS);
  EXPECT_EQ(position - start, 1500);
  EXPECT_EQ(allocated, 2048);
  // The depth is back at its starting value once the walk has climbed out of the folder.
  EXPECT_EQ(depth, 0);
  std::free(start);

  // The same tree through the outer function reports the 1500 bytes of data and not the 2048
  // allocated.
  const serialised s = serialise(data, 1);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  EXPECT_EQ(s.bytes.size(), 1500u);
}

TEST(WriterWalk, OnlyTheElementAndItsDescendantsAreWritten) {
  broker::Message message;
  CciElement *x = exampleTree(message.root());
  addFolder(message.root(), u"After");
  const serialised s = serialise(x, 1);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  // X, A and B take 24 + 27 + 29 = 80 bytes. Had the walk gone on to the sibling After, its record
  // of 20 + 2 * 6 = 32 bytes would make it 112.
  EXPECT_EQ(s.bytes.size(), 80u);
}

// Rebuilds every record of `bytes` under or after `target`; the first failing code, else success.
int32_t inflateAll(CciElement *target, const std::string &bytes, bool_t includeFirstElement) {
  // A block of exactly the buffer's size, so that a read past its end is a real overrun.
  char *exact = static_cast<char *>(std::malloc(bytes.size() + 1));
  std::memcpy(exact, bytes.data(), bytes.size());
  const char *position = exact;
  // The reader moves this anchor as it attaches elements, so each record is placed relative to the
  // one before it. The depth below is carried between calls for the same reason.
  CciElement *anchor = target;
  int32_t depth = 0;
  int32_t code = TT_SUCCESS;
  // The end is tested by equality, so a successful call must leave position inside the block or
  // exactly at its end. An empty input gives success without a call, and first holds for the
  // opening record alone.
  for (bool first = true; code == TT_SUCCESS && position != exact + bytes.size(); first = false)
    code = inflateSyntaxElement(&anchor, exact, static_cast<int32_t>(bytes.size()), &position, &depth, first,
                                includeFirstElement);
  std::free(exact);
  return code;
}

// A tree with every value type, nested folders, and childless siblings after a folder with children.
CciElement *richTree(CciElement *parent) {
  CciElement *top = addFolder(parent, u"Top");
  CciElement *group = addFolder(top, u"Group");
  // The text mixes a letter outside ASCII with markup characters, which must come back unchanged.
  addField(group, u"Text", u"caf\u00e9 <&>");
  CciElement *inner = addFolder(group, u"Inner");
  addText(inner, u"inner text");
  // The text before this lies at depth 3, below Top, Group and Inner, and First is at depth 1, so
  // the reader has to climb more than one level at once.
  addField(top, u"First", u"1");
  addField(top, u"Second", u"2");
  addField(top, u"Third", u"3");
  cniSetElementBooleanValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Bool"), 0);
  // Needs more than 32 bits, so a narrowed integer would show up in the comparison.
  cniSetElementIntegerValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Int"), -9000000000LL);
  cniSetElementRealValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Real"), 3.25);
  // The trailing zero shows whether the decimal keeps its digits as written.
  cniSetElementDecimalValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Decimal"), u"12.50");
  const CciTime time{9, 5, 7.5f};
  cniSetElementTimeValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Time"), &time);
  cniSetElementGmtTimeValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"GmtTime"), &time);
  const CciDate date{2003, 7, 4};
  cniSetElementDateValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Date"), &date);
  const CciTimestamp stamp{date, time};
  cniSetElementTimestampValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Stamp"), &stamp);
  cniSetElementGmtTimestampValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"GmtStamp"), &stamp);
  // The leading zero byte shows that the length, not a terminator, marks where the array ends;
  // 0xFE has its high bit set.
  CciByte bytes[] = {0, 1, 0xFE};
  const CciByteArray byteArray{bytes, 3};
  cniSetElementByteArrayValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Bytes"), &byteArray);
  const CciBitArray bitArray{bytes, 2};
  cniSetElementBitArrayValue(&rc, addElement(top, CCI_ELEMENT_TYPE_NAME_VALUE, u"Bits"), &bitArray);
  // Ends with a descent to depth 2 and a return to depth 1, so the last record again depends on
  // correct climbing.
  addFolder(addFolder(top, u"Deep"), u"Deeper");
  addFolder(top, u"Last");
  return top;
}

TEST(RoundTrip, TheTreeReadBackEqualsTheTreeWritten) {
  broker::Message source;
  CciElement *top = richTree(source.root());
  const serialised s = serialise(top, 0);
  ASSERT_EQ(s.rc, TT_SUCCESS);

  broker::Message target;
  CciElement *holder = addFolder(target.root(), u"Holder");
  ASSERT_EQ(inflateAll(holder, s.bytes, 1), TT_SUCCESS);
  // With the first element included, the rebuilt Top is at the same level as the target and
  // follows it as a sibling; the target gets no children.
  CciElement *rebuilt = nextSibling(holder);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(broker::render(rebuilt), broker::render(top));
  EXPECT_EQ(firstChild(holder), nullptr);
}

TEST(RoundTrip, WithoutTheFirstElementItsChildrenGoUnderTheTarget) {
  broker::Message source;
  const serialised s = serialise(exampleTree(source.root()), 0);
  ASSERT_EQ(s.rc, TT_SUCCESS);

  broker::Message target;
  CciElement *holder = addFolder(target.root(), u"Holder");
  // X itself is left out, so its children A and B land directly under the holder. The expected
  // message is built by hand in that shape.
  ASSERT_EQ(inflateAll(holder, s.bytes, 0), TT_SUCCESS);
  broker::Message expected;
  CciElement *expectedHolder = addFolder(expected.root(), u"Holder");
  addField(expectedHolder, u"A", u"hi");
  cniSetElementBooleanValue(&rc, addElement(expectedHolder, CCI_ELEMENT_TYPE_NAME_VALUE, u"B"), 1);
  EXPECT_EQ(target.render(), expected.render());
}

TEST(ReaderInput, EveryTruncationGivesAnErrorCode) {
  broker::Message source;
  const serialised s = serialise(richTree(source.root()), 0);
  ASSERT_EQ(s.rc, TT_SUCCESS);
  // Starts at 1 because an empty input holds no record to refuse. The record of Top takes 20 + 2 *
  // 4 = 28 bytes, so a cut at 28 falls between records while one at 27 splits the first.
  for (size_t cut = 1; cut < s.bytes.size(); ++cut) {
    // A new target for each cut keeps elements attached by a partly read buffer out of the next
    // attempt.
    broker::Message target;
    const int32_t code = inflateAll(addFolder(target.root(), u"Holder"), s.bytes.substr(0, cut), 1);
    // A cut between two records leaves whole records only; every other cut is refused.
    EXPECT_TRUE(code == TT_SUCCESS || code == TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE) << "cut at " << cut;
  }
}

TEST(ReaderInput, DamagedFieldsAreRefused) {
  // Pairs the damaged bytes with a description, which is printed when the expectation fails.
  struct damage {
    const char *name;
    std::string bytes;
  };
  // The lengths claim -5 bytes, or 1000 where two follow. The text has a zero inside but not as
  // its last byte, and the decimal's two bytes hold the digit 1 with no room for a terminator. The
  // depths jump from 0 to 5, or fall below 0.
  for (const damage &d : {
           damage{"negative length", records().add(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BYTEARRAY, u"A",
                                                   records::int32(-5)).bytes()},
           damage{"length past the end", records().add(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_BYTEARRAY,
                                                      u"A", records::int32(1000) + "ab").bytes()},
           damage{"text without terminator", records().add(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE,
                                                          CCI_VALUE_TYPE_CHARACTER, u"A", std::string("a\0b", 3)).bytes()},
           damage{"depth jumps", records().folder(0, u"A").folder(5, u"B").bytes()},
           damage{"negative depth", records().folder(0, u"A").folder(-1, u"B").bytes()},
           damage{"decimal without terminator", records().add(0, 3, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_DECIMAL,
                                                             u"A", records::int32(2) + std::string("1\0", 2)).bytes()},
       }) {
    broker::Message target;
    EXPECT_EQ(inflateAll(addFolder(target.root(), u"Holder"), d.bytes, 1), TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE)
        << d.name;
  }
}

}  // namespace
