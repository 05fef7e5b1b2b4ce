// Message trees through the cni calls: building, navigation, search modes, detach and copy, names,
// and every value type written and read back, including a reader's area that is too small.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "broker/host.hpp"

namespace {

using broker::Message;

// Appends one child and returns it, so repeated calls leave children in call order, which the
// tests' expected strings and indexes rely on. Only the creation status is checked. The name may
// be null: the render test passes null to get a value without a name.
CciElement *child(CciElement *parent, const char16_t *name, int type) {
  int rc = -1;
  CciElement *e = cniCreateElementAsLastChild(&rc, parent);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniSetElementName(&rc, e, name);
  cniSetElementType(&rc, e, type);
  return e;
}

// The buffer holds 63 units and a terminator, enough for the longest name read here, which has 38
// units. No status is passed, so a longer name would be cut without notice.
std::string nameOf(CciElement *e) {
  CciChar buffer[64];
  cniElementName(nullptr, e, buffer, 64);
  return broker::narrow(buffer);
}

// The children's names, in order, as one string "a,b,c".
std::string names(CciElement *parent) {
  std::string out;
  // The walk ends at the null that the last child's next sibling gives. A parent without children
  // gives null at once, so the result is an empty string.
  for (CciElement *c = cniFirstChild(nullptr, parent); c; c = cniNextSibling(nullptr, c)) {
    out += (out.empty() ? "" : ",") + nameOf(c);
  }
  return out;
}

// The children are made out of order on purpose, so the final order proves each position call. The
// list grows as b, then a,b, then a,b,d, then a,b,c,d.
TEST(Tree, CreatesInEveryPositionAndNavigatesBothWays) {
  Message m;
  CciElement *root = m.root();
  CciElement *b = child(root, u"b", CCI_ELEMENT_TYPE_NAME);
  int rc = -1;
  cniSetElementName(&rc, cniCreateElementAsFirstChild(&rc, root), u"a");
  cniSetElementName(&rc, cniCreateElementAfter(&rc, b), u"d");
  // At this point d is the last child, so placing the new element before it puts c between b and
  // d.
  cniSetElementName(&rc, cniCreateElementBefore(&rc, cniLastChild(nullptr, root)), u"c");
  EXPECT_EQ(names(root), "a,b,c,d");

  CciElement *d = cniLastChild(&rc, root);
  EXPECT_EQ(nameOf(cniPreviousSibling(&rc, d)), "c");
  EXPECT_EQ(cniParent(&rc, d), root);
  // Running off the tree gives null but is no error: after the root's parent and the last child's
  // next sibling are asked for, rc is still CCI_SUCCESS. Callers can therefore loop until null
  // without checking the status.
  EXPECT_EQ(cniParent(&rc, root), nullptr);
  EXPECT_EQ(cniNextSibling(&rc, d), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);

  // A root has no siblings to be placed beside.
  EXPECT_EQ(cniCreateElementAfter(&rc, root), nullptr);
  EXPECT_EQ(rc, CCI_NOT_ATTACHED);
}

// Each kind of call answers a null handle with CCI_INVALID_ARGUMENT and a neutral result: null for
// navigation, the unknown type for the type reader, and nothing returned by a setter. The last
// call passes a null message instead of a null element.
TEST(Tree, NullHandlesAreRejected) {
  int rc = -1;
  EXPECT_EQ(cniFirstChild(&rc, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  EXPECT_EQ(cniElementType(&rc, nullptr), CCI_ELEMENT_TYPE_UNKNOWN);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  cniSetElementIntegerValue(&rc, nullptr, 1);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  EXPECT_EQ(cniRootElement(&rc, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

// The returned size counts the terminator, so "Order" gives 5 + 1 = 6 whatever the buffer holds. A
// buffer of 4 receives three units and a terminator. This differs from the text value readers,
// which fill the whole area and leave the terminator out when it does not fit.
TEST(Tree, ElementNameReportsItsSizeAndCutsToTheBuffer) {
  Message m;
  CciElement *e = child(m.root(), u"Order", CCI_ELEMENT_TYPE_NAME);
  // Filled with x so that the terminator found after "Ord" must have been written by the call.
  CciChar buffer[4] = {u'x', u'x', u'x', u'x'};
  int rc = -1;
  EXPECT_EQ(cniElementName(&rc, e, buffer, 4), 6);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(buffer), u"Ord");
  CciChar full[6];
  EXPECT_EQ(cniElementName(&rc, e, full, 6), 6);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(std::u16string(full), u"Order");
}

// Children: folder A, field A, XML body "XML", field B.
struct SearchCase {
  const char *name;
  // Selects whether name, type or both must match; the field that the mode leaves out is ignored.
  int mode;
  // Not compared in name mode: the case "nameOnly" asks for a value type and still finds the XML
  // body.
  int type;
  // Not compared in type mode: "typeOnly" passes an empty name and still finds the child called
  // XML.
  const char16_t *searched;
  int expectedIndex;  // -1: no match
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure. It has
// to stay in the same namespace as SearchCase, or the parameter is printed as raw bytes.
void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

// Holds no state; it only binds the parameter type for TEST_P.
class Search : public ::testing::TestWithParam<SearchCase> {};

// Builds the same four children for every case and compares the handle found with the one at the
// expected index.
TEST_P(Search, FindsTheFirstMatchingChild) {
  const SearchCase &c = GetParam();
  Message m;
  // A braced list is evaluated from left to right, so the children are created in index order and
  // all[i] is the i-th child of the root. Two children share the name A, which leaves the type to
  // tell them apart.
  CciElement *all[] = {child(m.root(), u"A", CCI_ELEMENT_TYPE_NAME), child(m.root(), u"A", CCI_ELEMENT_TYPE_NAME_VALUE),
                       child(m.root(), u"XML", CCI_ELEMENT_TYPE_XML_BODY),
                       child(m.root(), u"B", CCI_ELEMENT_TYPE_NAME_VALUE)};
  int rc = -1;
  CciElement *found = cniSearchFirstChild(&rc, m.root(), c.mode, c.type, c.searched);
  // The status is success for the cases without a match too: finding nothing is reported by the
  // null result alone.
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(found, c.expectedIndex < 0 ? nullptr : all[c.expectedIndex]);
}

// Types match by kind and not only by equality: asking for a name finds the XML body, and asking
// for a value finds a named value but passes over a folder. The reverse does not hold, as
// "typeOnly" asks for the XML body type and skips both the folder and the fields before it. "XMZ"
// and "XM" would match XML if a comparison looked only at the length and first unit, or only at
// the searched units.
INSTANTIATE_TEST_SUITE_P(
    Modes, Search,
    ::testing::Values(SearchCase{"folderByNameAndType", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"A", 0},
                      SearchCase{"fieldByNameAndType", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, u"A", 1},
                      SearchCase{"xmlBodyIsAFolder", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"XML", 2},
                      SearchCase{"valueTypeMatchesNamedValue", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_VALUE, u"B", 3},
                      SearchCase{"valueTypeSkipsFolder", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_VALUE, u"A", 1},
                      SearchCase{"missingName", CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"C", -1},
                      SearchCase{"nameOnly", CCI_COMPARE_MODE_NAME, CCI_ELEMENT_TYPE_VALUE, u"XML", 2},
                      SearchCase{"sameLengthAndFirstUnit", CCI_COMPARE_MODE_NAME, 0, u"XMZ", -1},
                      SearchCase{"prefixOfAName", CCI_COMPARE_MODE_NAME, 0, u"XM", -1},
                      SearchCase{"emptyName", CCI_COMPARE_MODE_NAME, 0, u"", -1},
                      SearchCase{"typeOnly", CCI_COMPARE_MODE_TYPE, CCI_ELEMENT_TYPE_XML_BODY, u"", 2}));

// The search starts behind the given element. From the first D it passes E and reaches the second
// D; from the second D it finds nothing, although that element itself would match.
TEST(Tree, SearchNextSiblingContinuesAfterTheElement) {
  Message m;
  CciElement *first = child(m.root(), u"D", CCI_ELEMENT_TYPE_NAME);
  child(m.root(), u"E", CCI_ELEMENT_TYPE_NAME);
  CciElement *second = child(m.root(), u"D", CCI_ELEMENT_TYPE_NAME);
  int rc = -1;
  EXPECT_EQ(cniSearchNextSibling(&rc, first, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"D"), second);
  EXPECT_EQ(cniSearchNextSibling(&rc, second, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"D"), nullptr);
  // An unknown mode also gives null, so only the status tells it from a search without a match,
  // which reports success.
  EXPECT_EQ(cniSearchFirstChild(&rc, m.root(), 3, CCI_ELEMENT_TYPE_NAME, u"D"), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST(Tree, DetachTakesTheSubtreeOutAndCopyIsDeep) {
  Message m;
  child(m.root(), u"MQMD", CCI_ELEMENT_TYPE_NAME);
  CciElement *body = child(m.root(), u"Body", CCI_ELEMENT_TYPE_NAME);
  CciElement *field = child(body, u"F", CCI_ELEMENT_TYPE_NAME_VALUE);
  cniSetElementIntegerValue(nullptr, field, 7);

  Message copy;
  int rc = -1;
  // The source's children are copied under the target, not the source element itself: the render
  // below shows one Root with MQMD and Body directly beneath it.
  cniCopyElementTree(&rc, m.root(), copy.root());
  ASSERT_EQ(rc, CCI_SUCCESS);
  cniSetElementIntegerValue(nullptr, field, 8);  // the copy keeps its own value
  EXPECT_EQ(copy.render(), "Root\n  MQMD\n  Body\n    F = 7\n");

  // Detaching unlinks the body from its parent but frees nothing. Its field can still be read
  // through the old handle, and it shows 8, the value set after the copy was made.
  cniDetach(&rc, body);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(names(m.root()), "MQMD");
  EXPECT_EQ(cniParent(&rc, body), nullptr);
  EXPECT_EQ(cniElementIntegerValue(&rc, field), 8);  // still readable until the message goes
  // The body has no parent any more, so a second detach is refused instead of being ignored.
  cniDetach(&rc, body);
  EXPECT_EQ(rc, CCI_NOT_ATTACHED);

  // With the body detached, MQMD is the root's first child and so lies inside the tree being
  // copied.
  cniCopyElementTree(&rc, m.root(), cniFirstChild(nullptr, m.root()));  // into its own subtree
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

// Elements and values are kept in the message's own memory: a tree far larger than its first
// block, values larger than any block and values that change type all read back whole, in the
// message and in a copy of it.
TEST(Tree, LargeTreesAndValuesOutgrowTheMessagesBlocks) {
  const std::u16string longText(100'000, u'x');
  const std::vector<CciByte> bytes(150'000, 0xAB);
  Message m;
  CciElement *folder = child(m.root(), u"AFolderWithANameLongerThanAShortString", CCI_ELEMENT_TYPE_NAME);
  for (int i = 0; i < 2000; ++i) {
    CciElement *e = child(folder, u"FieldWithALongerName", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementIntegerValue(nullptr, e, i);
  }
  CciElement *text = child(m.root(), u"Text", CCI_ELEMENT_TYPE_NAME_VALUE);
  // One element takes a short text, then an integer, then 100,000 units of text, so its storage
  // has to change both type and size.
  cniSetElementCharacterValue(nullptr, text, u"short", 5);
  cniSetElementIntegerValue(nullptr, text, 1);
  cniSetElementCharacterValue(nullptr, text, longText.data(), static_cast<CciSize>(longText.size()));
  CciElement *blob = child(m.root(), u"Bytes", CCI_ELEMENT_TYPE_NAME_VALUE);
  // CciByteArray has a non-const pointer because readers write through the same struct. The cast
  // is only for the setter, which copies the bytes and leaves the vector unchanged.
  CciByteArray value{const_cast<CciByte *>(bytes.data()), static_cast<CciSize>(bytes.size())};
  cniSetElementByteArrayValue(nullptr, blob, &value);

  Message copy;
  cniCopyElementTree(nullptr, m.root(), copy.root());
  // Made after the copy, so from here on only the copy holds the long text. That is why the loop
  // checks what both trees share, and the two texts are checked separately below it.
  cniSetElementCharacterValue(nullptr, text, u"changed", 7);  // the copy keeps its own value
  for (const Message *tree : {&m, &copy}) {
    CciElement *f = cniFirstChild(nullptr, tree->root());
    EXPECT_EQ(nameOf(f), "AFolderWithANameLongerThanAShortString");
    int count = 0;
    // count advances together with e, so it is both the element's position and the integer stored
    // there. The total is checked after the loop because a list that ended early would pass every
    // comparison inside it.
    for (CciElement *e = cniFirstChild(nullptr, f); e; e = cniNextSibling(nullptr, e), ++count)
      ASSERT_EQ(cniElementIntegerValue(nullptr, e), count);
    EXPECT_EQ(count, 2000);
    // The children are the folder, Text and Bytes, in that order, so the last one holds the byte
    // array.
    CciElement *b = cniLastChild(nullptr, tree->root());
    std::vector<CciByte> read(bytes.size());
    CciByteArray area{read.data(), static_cast<CciSize>(read.size())};
    EXPECT_EQ(cniElementByteArrayValue(nullptr, b, &area), static_cast<CciSize>(bytes.size()));
    EXPECT_EQ(read, bytes);
  }
  // One unit more than the text, as the reader also writes a terminator and counts it: 100,001 in
  // all. The comparison below takes a substring to leave the terminator out.
  std::u16string copied(longText.size() + 1, u'\0');
  CciElement *copiedText = cniPreviousSibling(nullptr, cniLastChild(nullptr, copy.root()));
  EXPECT_EQ(cniElementCharacterValue(nullptr, copiedText, copied.data(), static_cast<CciSize>(copied.size())),
            static_cast<CciSize>(longText.size()) + 1);
  EXPECT_EQ(copied.substr(0, longText.size()), longText);
  CciChar changed[8] = {};
  cniElementCharacterValue(nullptr, text, changed, 8);
  EXPECT_EQ(std::u16string(changed), u"changed");
}

// A message created through a context has its own root but shares the environment of that
// context's other messages. A separately built Message has another environment.
TEST(Tree, EnvironmentIsSharedByTheMessagesOfAContext) {
  Message m;
  int rc = -1;
  CciMessage *created = cniCreateMessage(&rc, cniGetMessageContext(&rc, m.get()));
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniGetEnvironmentMessage(&rc, created), cniGetEnvironmentMessage(&rc, m.get()));
  EXPECT_NE(cniRootElement(&rc, created), m.root());
  // Only the message made by cniCreateMessage is accepted here. The environment and the host's
  // message are refused with CCI_INVALID_ARGUMENT, so node code cannot free what the host owns.
  cniDeleteMessage(&rc, created);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniDeleteMessage(&rc, m.environment());
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  cniDeleteMessage(&rc, m.get());  // the host frees its own messages
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  Message other;
  EXPECT_NE(other.environment(), m.environment());
}

// ---- Values ----

TEST(Values, FixedSizeTypesRoundTrip) {
  // One element is used for all the types, so each setter must replace both the value and the type
  // left by the one before.
  Message m;
  CciElement *e = child(m.root(), u"v", CCI_ELEMENT_TYPE_NAME_VALUE);
  int rc = -1;
  // Any nonzero input is expected to be stored as 1, so 5 reads back as 1.
  cniSetElementBooleanValue(&rc, e, 5);
  EXPECT_EQ(cniElementValueType(&rc, e), CCI_VALUE_TYPE_BOOL);
  EXPECT_EQ(cniElementBooleanValue(&rc, e), 1);
  // Too large for 32 bits, so a value narrowed on the way in or out would not compare equal.
  cniSetElementIntegerValue(&rc, e, -5000000000LL);
  EXPECT_EQ(cniElementIntegerValue(&rc, e), -5000000000LL);
  // The comparison is exact, which holds only while the double is stored as it is and not passed
  // through shortened text.
  cniSetElementRealValue(&rc, e, 0.1);
  EXPECT_EQ(cniElementRealValue(&rc, e), 0.1);
  CciTime t{9, 5, 7.5f};
  cniSetElementTimeValue(&rc, e, &t);
  CciTime tr = cniElementTimeValue(&rc, e);
  EXPECT_EQ(std::make_tuple(tr.hour, tr.minute, tr.seconds), std::make_tuple(9, 5, 7.5f));
  cniSetElementGmtTimeValue(&rc, e, &t);
  EXPECT_EQ(cniElementGmtTimeValue(&rc, e).minute, 5);
  CciDate d{2003, 7, 4};
  cniSetElementDateValue(&rc, e, &d);
  CciDate dr = cniElementDateValue(&rc, e);
  EXPECT_EQ(std::make_tuple(dr.year, dr.month, dr.day), std::make_tuple(2003, 7, 4));
  CciTimestamp ts{d, t};
  cniSetElementTimestampValue(&rc, e, &ts);
  EXPECT_EQ(cniElementTimestampValue(&rc, e).time.hour, 9);
  cniSetElementGmtTimestampValue(&rc, e, &ts);
  EXPECT_EQ(cniElementGmtTimestampValue(&rc, e).date.year, 2003);
  EXPECT_EQ(cniElementValueType(&rc, e), CCI_VALUE_TYPE_GMTTIMESTAMP);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

// Readers do not convert. An element never given a value reports CCI_NO_VALUE, and one holding
// another type reports CCI_WRONG_VALUE_TYPE.
TEST(Values, ReadersRefuseAnotherTypeAndAMissingValue) {
  Message m;
  CciElement *e = child(m.root(), u"v", CCI_ELEMENT_TYPE_NAME_VALUE);
  int rc = -1;
  cniElementIntegerValue(&rc, e);
  EXPECT_EQ(rc, CCI_NO_VALUE);
  cniSetElementIntegerValue(&rc, e, 1);
  cniElementTimestampValue(&rc, e);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);
  CciChar buffer[8];
  // Zero means that no text was read. An empty text returns 1 instead, since its terminator is
  // counted.
  EXPECT_EQ(cniElementCharacterValue(&rc, e, buffer, 8), 0);
  EXPECT_EQ(rc, CCI_WRONG_VALUE_TYPE);
}

// Variable-length values: the full length comes back even when the area is too small.
TEST(Values, ByteAndBitArraysReportTheirFullLength) {
  Message m;
  CciElement *e = child(m.root(), u"id", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciByte source[24];
  // Each byte equals its index, so an expected value can be read off its position.
  for (int i = 0; i < 24; ++i) source[i] = CciByte(i);
  CciByteArray in{source, 24};
  int rc = -1;
  cniSetElementByteArrayValue(&rc, e, &in);
  source[0] = 0xFF;  // the setter copied

  // The area takes two of the 24 bytes, and the return value still gives the full 24 for a retry.
  // Byte 1 is the one checked because byte 0 would be zero even if nothing had been copied.
  CciByte small[2] = {0, 0};
  CciByteArray area{small, 2};
  EXPECT_EQ(cniElementByteArrayValue(&rc, e, &area), 24);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[1], 1);
  CciByte full[24];
  CciByteArray fullArea{full, 24};
  EXPECT_EQ(cniElementByteArrayValue(&rc, e, &fullArea), 24);
  EXPECT_EQ(rc, CCI_SUCCESS);
  // Still 0 although source[0] was changed to 0xFF after the set, which shows that the element
  // does not refer to the caller's array.
  EXPECT_EQ(full[0], 0);
  EXPECT_EQ(full[23], 23);

  // source[0] is 0xFF by now, so reading 0xFF back shows that the bit array replaced the byte
  // array stored earlier.
  CciBitArray bits{source, 3};
  cniSetElementBitArrayValue(&rc, e, &bits);
  CciByte out[3];
  CciBitArray bitArea{out, 3};
  EXPECT_EQ(cniElementBitArrayValue(&rc, e, &bitArea), 3);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(out[0], 0xFF);

  // The pointer is valid, so the negative size alone causes the refusal.
  CciByteArray negative{source, -1};
  cniSetElementByteArrayValue(&rc, e, &negative);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST(Values, TextReadersCountTheTerminatorAndCutToTheArea) {
  Message m;
  CciElement *e = child(m.root(), u"q", CCI_ELEMENT_TYPE_NAME_VALUE);
  std::u16string text = u"QUEUE";
  int rc = -1;
  cniSetElementCharacterValue(&rc, e, text.data(), 5);
  text[0] = u'X';  // the setter copied
  CciChar small[3] = {u'x', u'x', u'x'};
  // Five units and the terminator make 6, reported even though only three fit. All three places
  // take text, so the result must be read with an explicit length and not as a terminated string.
  EXPECT_EQ(cniElementCharacterValue(&rc, e, small, 3), 6);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(small, 3), u"QUE");  // no room for the terminator
  CciChar full[6];
  EXPECT_EQ(cniElementCharacterValue(&rc, e, full, 6), 6);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(std::u16string(full), u"QUEUE");

  cniSetElementDecimalValue(&rc, e, u"-12.50");
  EXPECT_EQ(cniElementValueType(&rc, e), CCI_VALUE_TYPE_DECIMAL);
  // The seven units are the six of "-12.50" and a terminator. The trailing zero is therefore kept:
  // "-12.5" would give 6 and would fit.
  EXPECT_EQ(cniElementDecimalValue(&rc, e, full, 6), 7);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  cniSetElementDecimalValue(&rc, e, u"12a");
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
  // A null pointer is accepted together with length 0. The element then holds an empty text, not a
  // missing value, and reading it gives 1 for the terminator.
  cniSetElementCharacterValue(&rc, e, nullptr, 0);  // the empty text
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniElementCharacterValue(&rc, e, full, 6), 1);
}

// Seconds are written without padding, so 7.0 becomes 7 while the minute 5 becomes 05. Bytes
// appear as lower-case hex, a value without a name starts with the equals sign, and an element of
// a special type shows that type in brackets.
TEST(Values, RenderShowsEachTypeInItsTextForm) {
  Message m;
  CciElement *f = child(m.root(), u"F", CCI_ELEMENT_TYPE_NAME);
  cniSetElementIntegerValue(nullptr, child(f, u"i", CCI_ELEMENT_TYPE_NAME_VALUE), -42);
  cniSetElementRealValue(nullptr, child(f, u"r", CCI_ELEMENT_TYPE_NAME_VALUE), 1e20);
  cniSetElementBooleanValue(nullptr, child(f, u"b", CCI_ELEMENT_TYPE_NAME_VALUE), 1);
  CciTimestamp ts{{2003, 7, 4}, {9, 5, 7.0f}};
  cniSetElementTimestampValue(nullptr, child(f, u"t", CCI_ELEMENT_TYPE_NAME_VALUE), &ts);
  CciByte bytes[] = {0x00, 0xFF};
  CciByteArray ba{bytes, 2};
  cniSetElementByteArrayValue(nullptr, child(f, u"x", CCI_ELEMENT_TYPE_NAME_VALUE), &ba);
  cniSetElementCharacterValue(nullptr, child(f, nullptr, CCI_ELEMENT_TYPE_VALUE), u"\u00e9", 1);
  child(m.root(), u"XML", CCI_ELEMENT_TYPE_XML_BODY);
  EXPECT_EQ(m.render(),
            "Root\n  F\n    i = -42\n    r = 1e+20\n    b = TRUE\n    t = 2003-07-04 09:05:7\n"
            "    x = x'00ff'\n    = '\u00e9'\n  XML (0x01000010)\n");
}

}  // namespace
