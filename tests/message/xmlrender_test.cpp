// Rendering of serialised trees as XML: the shapes of the rendered tags, escaping of text and
// names, growth of the caller's buffer, and damaged or unrenderable input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "message/record.h"
#include "message/utilities.h"
#include "records.h"
#include "trees.h"

namespace {

// Checks the XML made from serialised trees. The records builder, or serialiseSyntaxElements on a
// parsed message, supplies the bytes; render passes them to buildXMLFromSerialisedTree and returns
// the result code with the text, so that a failure can be checked together with what was written
// before it. Other tests call convertSyntaxElementsToXML directly, to watch the buffer, read
// position and depth that it shares with its caller.
struct rendering {
  int32_t rc;
  std::string xml;
};

// The renderer hands over a malloc'ed buffer that the caller must free. The text is copied by its
// length before that, so a zero byte inside it would show in a comparison.
rendering render(const std::string &data) {
  char *xml = nullptr;
  int32_t length = 0;
  const int32_t rc = buildXMLFromSerialisedTree(data.data(), static_cast<int32_t>(data.size()), &xml, &length);
  rendering result{rc, std::string(xml, static_cast<size_t>(length))};
  std::free(xml);
  return result;
}

struct renderCase {
  const char *name;
  // The first number in each folder, field or value call is the record's depth; the tree's shape
  // follows from these depths and the order of the records.
  records data;
  const char *xml;
};

// Has to stay in the namespace of renderCase, where GoogleTest looks it up to name a failing case.
void PrintTo(const renderCase &c, std::ostream *os) { *os << c.name; }

class RenderShapes : public testing::TestWithParam<renderCase> {};

TEST_P(RenderShapes, RendersTheTreesShape) {
  const rendering r = render(GetParam().data.bytes());
  EXPECT_EQ(r.rc, TT_SUCCESS);
  EXPECT_EQ(r.xml, GetParam().xml);
}

// End tags follow from a fall in depth. In DepthFallsBackSeveralLevels, d at depth 3 is followed
// by e at depth 1, so C and B are closed before e is opened, and A after the last record. Names
// are repaired rather than refused: a character that is not allowed becomes an underscore, as in
// a_b, and one is put in front of a leading digit, as in _1st.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderShapes,
    testing::Values(
        renderCase{"FieldsInAFolder", records().folder(0, u"X").field(1, u"A", "1").field(1, u"B", "TRUE"),
                   "<X><A>1</A><B>TRUE</B></X>"},
        renderCase{"FolderWithText", records().folder(0, u"Order").value(1, "abc"), "<Order>abc</Order>"},
        renderCase{"FoldersWithText", records().folder(0, u"P").folder(1, u"Q").value(2, "1").folder(1, u"R").value(2, "2"),
                   "<P><Q>1</Q><R>2</R></P>"},
        renderCase{"EmptyField", records().field(0, u"A", ""), "<A></A>"},
        // A later sibling is rendered beside an earlier folder, not inside it.
        renderCase{"SiblingFoldersOfFields",
                   records().folder(0, u"P").folder(1, u"Q").field(2, u"a", "x").folder(1, u"R").field(2, u"b", "y"),
                   "<P><Q><a>x</a></Q><R><b>y</b></R></P>"},
        renderCase{"ChildlessFolders", records().folder(0, u"P").folder(1, u"Q", false).folder(1, u"R", false),
                   "<P><Q></Q><R></R></P>"},
        renderCase{"DepthFallsBackSeveralLevels",
                   records().folder(0, u"A").folder(1, u"B").folder(2, u"C").field(3, u"d", "1").field(1, u"e", "2"),
                   "<A><B><C><d>1</d></C></B><e>2</e></A>"},
        renderCase{"FieldWithChildren", records().field(0, u"A", "t").field(1, u"B", "u"), "<A>t<B>u</B></A>"},
        renderCase{"TextIsEscaped", records().folder(0, u"A").value(1, "a<b>&c"), "<A>a&lt;b&gt;&amp;c</A>"},
        renderCase{"MarkupInAFieldStaysText", records().field(0, u"A", "</A><evil/>"),
                   "<A>&lt;/A&gt;&lt;evil/&gt;</A>"},
        renderCase{"NamesAreMadeValid", records().folder(0, u"a b").field(1, u"1st", "x").field(1, u"<x>", "y"),
                   "<a_b><_1st>x</_1st><_x_>y</_x_></a_b>"},
        renderCase{"EmptyNameBecomesUnderscore", records().folder(0, u"").value(1, "v"), "<_>v</_>"},
        renderCase{"NonAsciiNamesStay", records().field(0, u"caf\u00e9", "\xc3\xa9"), "<caf\xc3\xa9>\xc3\xa9</caf\xc3\xa9>"},
        renderCase{"EmptyBuffer", records(), ""}),
    [](const testing::TestParamInfo<renderCase> &info) { return std::string(info.param.name); });

// A named value flagged as an XML attribute goes into its folder's start tag while nothing else
// has been written into the element; after content it is an element of its own.
TEST(RenderAttributes, GoIntoTheStartTagAndAreEscapedForIt) {
  const int32_t attribute = 3 | RECORD_FLAG_XML_ATTRIBUTE;
  // The explicit counts keep the terminating zero in the stored values: "y" takes 2 bytes, and q's
  // five characters take 6. None of these zeros may reach the XML.
  const rendering r = render(records()
                                 .folder(0, u"B")
                                 .add(1, attribute, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHARACTER, u"x", std::string("y\0", 2))
                                 .add(1, attribute, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHARACTER, u"q",
                                      std::string("a\"<&\n\0", 6))
                                 .value(1, "two")
                                 .add(1, attribute, CCI_ELEMENT_TYPE_NAME_VALUE, CCI_VALUE_TYPE_CHARACTER, u"late", std::string("z\0", 2))
                                 .bytes());
  EXPECT_EQ(r.rc, TT_SUCCESS);
  // The line feed has to be written as &#10; because an XML parser turns a raw one in an attribute
  // value into a blank. The attribute named late follows the text "two", when the start tag is
  // already closed, so it becomes an element.
  EXPECT_EQ(r.xml, "<B x=\"y\" q=\"a&quot;&lt;&amp;&#10;\">two<late>z</late></B>");
}

TEST(RenderFailures, AnUnknownRecordEndsTheRenderingAndKeepsWhatWasWritten) {
  const rendering r =
      render(records().folder(0, u"A").field(1, u"B", "1").add(1, 1, CCI_ELEMENT_TYPE_DTD_HEADER, 0, u"D").bytes());
  EXPECT_EQ(r.rc, TT_UNKNOWN_ELEMENT_TYPE);
  // B is complete but A has no end tag: rendering stops at the unknown record without closing what
  // is open, so the text is not well-formed after this error.
  EXPECT_EQ(r.xml, "<A><B>1</B>");
}

// Each kind of damage must give the same error code, whether the lengths in the records or the
// size of the buffer is wrong.
TEST(RenderFailures, DamagedBuffersGiveAnErrorAndNoReadPastTheEnd) {
  const std::string whole = records().folder(0, u"A").field(1, u"B", "text").bytes();
  struct damage {
    const char *name;
    std::string bytes;
  };
  std::string headerTooLong = whole;
  const int32_t huge = 100000;
  // The first four bytes of a record hold its header length. Overwriting them leaves the rest of
  // the buffer intact, so the error can come from the length alone.
  std::memcpy(headerTooLong.data(), &huge, 4);
  std::string headerTooShort = whole;
  const int32_t tiny = 8;
  std::memcpy(headerTooShort.data(), &tiny, 4);
  std::string oddName = records().add(0, 1, CCI_ELEMENT_TYPE_NAME, 0, u"").bytes();
  const int32_t odd = 23;
  // Names are made of two-byte characters, so a header length that leaves an odd number of bytes
  // for the name cannot be right. The three bytes added below keep this from being a plain cut in
  // the header.
  std::memcpy(oddName.data(), &odd, 4);
  oddName += "abc";
  // Builds each damaged buffer in turn; the name is printed on failure, since the cases share one
  // assertion.
  for (const damage &d : {damage{"cut in a header", whole.substr(0, 30)},
                          damage{"cut in a value", whole.substr(0, whole.size() - 1)},
                          damage{"header length past the end", headerTooLong},
                          damage{"header length below the fixed part", headerTooShort},
                          damage{"name of odd size", oddName},
                          damage{"name without terminator", records().add(0, 1, CCI_ELEMENT_TYPE_NAME, 0, u"").bytes() + "ab"}}) {
    // A copy in a block of exactly its size, so that a read past its end is caught by sanitisers.
    char *exact = static_cast<char *>(std::malloc(d.bytes.size()));
    std::memcpy(exact, d.bytes.data(), d.bytes.size());
    // Starting from null keeps the free below valid when the failed call hands out no buffer; if
    // it does hand one out, the test still owns it.
    char *xml = nullptr;
    int32_t length = 0;
    EXPECT_EQ(buildXMLFromSerialisedTree(exact, static_cast<int32_t>(d.bytes.size()), &xml, &length),
              TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE)
        << d.name;
    std::free(xml);
    std::free(exact);
  }
}

// The renderer continues a text its caller has begun, and may move the buffer while doing so.
// Start, length and write position are therefore passed by address and have to be read again after
// the call.
TEST(RenderIntoCallersBuffer, AppendsAfterTheCallersTextAndGrowsInKilobytes) {
  records data;
  data.folder(0, u"Data");
  // One field renders to 6 + 40 + 7 = 53 bytes, so the 40 fields take 2120, more than the buffer
  // first holds.
  for (int i = 0; i < 40; ++i) data.field(1, u"Item", std::string(40, 'x'));
  const std::string &bytes = data.bytes();

  int32_t length = ONE_KBYTE;
  char *start = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
  // Copies the 16 characters of the tag without a terminator; the write position, not a zero byte,
  // marks the end of the text.
  std::memcpy(start, "<TimerEventData>", 16);
  char *current = start + 16;
  const char *position = bytes.data();
  int32_t depth = 0;
  ASSERT_EQ(convertSyntaxElementsToXML(&start, &length, &current, bytes.data(), static_cast<int32_t>(bytes.size()),
                                       &position, bytes.data() + bytes.size(), &depth),
            TT_SUCCESS);
  const std::string item = "<Item>" + std::string(40, 'x') + "</Item>";
  std::string expected = "<TimerEventData><Data>";
  for (int i = 0; i < 40; ++i) expected += item;
  expected += "</Data>";
  // Measured from the updated pointers, because the old block may be gone after growth.
  EXPECT_EQ(std::string(start, static_cast<size_t>(current - start)), expected);
  // The text has 16 + 6 + 2120 + 7 = 2149 bytes. With 1024 bytes to a kilobyte, these three checks
  // leave 3072 as the one possible size: whole kilobytes, large enough, and less than one to
  // spare.
  EXPECT_EQ(length % ONE_KBYTE, 0);
  EXPECT_GE(length, static_cast<int32_t>(expected.size()));
  EXPECT_LT(length, static_cast<int32_t>(expected.size()) + ONE_KBYTE);
  // The read position ends behind the last record and the depth is back at its starting value, so
  // a caller can tell that the input is used up.
  EXPECT_EQ(position, bytes.data() + bytes.size());
  EXPECT_EQ(depth, 0);
  std::free(start);
}

// Rendering starts at depth 1 and meets a record at depth 0. That ends the call with success, not
// an error, so the caller must look at the position to see whether records remain.
TEST(RenderIntoCallersBuffer, ARecordAboveTheLevelIsLeftForTheCaller) {
  const std::string bytes = records().field(1, u"A", "1").field(0, u"B", "2").bytes();
  int32_t length = ONE_KBYTE;
  char *start = static_cast<char *>(std::malloc(static_cast<size_t>(length)));
  char *current = start;
  const char *position = bytes.data();
  int32_t depth = 1;
  ASSERT_EQ(convertSyntaxElementsToXML(&start, &length, &current, bytes.data(), static_cast<int32_t>(bytes.size()),
                                       &position, bytes.data() + bytes.size(), &depth),
            TT_SUCCESS);
  EXPECT_EQ(std::string(start, static_cast<size_t>(current - start)), "<A>1</A>");
  // The first record is built alone to learn its size; the position has to stand exactly there, at
  // the start of B.
  EXPECT_EQ(position, bytes.data() + records().field(1, u"A", "1").bytes().size());
  std::free(start);
}

// MessageData paths that reach the body: the message's root (descriptor and body), the body
// itself, and an element with attributes inside it. Each rendering is well-formed XML (the
// broker's parser reads it back) that holds the body as it was sent.
TEST(RenderParsedMessages, TheRootAndTheBodyRenderTheBodysOwnTree) {
  broker::Mqmd mqmd;
  mqmd.msgId.fill('A');
  const broker::Message message = xmlMessage("<Order id=\"7\"><B x=\"y\">two</B><Empty k=\"&quot;\"/></Order>", mqmd);
  // Differs from the XML sent in one place: an empty element comes back as a start and an end tag,
  // not in the short form.
  const std::string body = "<Order id=\"7\"><B x=\"y\">two</B><Empty k=\"&quot;\"></Empty></Order>";
  // The body is the root's last child, behind the message descriptor.
  CciElement *xml = lastChild(message.root());
  const struct {
    const char *path;
    CciElement *element;
    // For the body and the Order element this is the whole body text, as the body element adds no
    // tag of its own; for the root it covers just the opening tags.
    std::string prefix;  // of the rendering, up to the body
  } cases[] = {{"Root", message.root(), "<Root><MQMD>"}, {"Root.XML", xml, body}, {"Root.XML.Order", firstChild(xml), body}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char *data = nullptr;
    int32_t length = 0;
    ASSERT_EQ(serialiseSyntaxElements(c.element, 1, 0, &data, &length), TT_SUCCESS);
    const rendering r = render(std::string(data, static_cast<size_t>(length)));
    std::free(data);
    EXPECT_EQ(r.rc, TT_SUCCESS);
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the prefix.
    EXPECT_EQ(r.xml.rfind(c.prefix, 0), 0u) << r.xml;
    EXPECT_NE(r.xml.find(body), std::string::npos) << r.xml;
    // The outer element gives the parser a single document element. Reading the text back also
    // checks the descriptor's part, which has no expected text here.
    EXPECT_NO_THROW(xmlMessage("<TimerEventData>" + r.xml + "</TimerEventData>")) << r.xml;
  }
}

// The path the timer nodes take: an element of a parsed XML body, serialised as text and rendered.
TEST(RenderParsedMessages, AnXmlElementRendersAsItWasSent) {
  const broker::Message message =
      xmlMessage("<Order><Id>30</Id><Note>fish &amp; chips &lt;hot&gt;</Note><Empty/><Items><Item>1</Item>"
                 "<Item>2</Item></Items><Tail>t</Tail></Order>");
  // The body element stands for the document, so its first child is the Order element.
  CciElement *order = firstChild(lastChild(message.root()));
  char *data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(serialiseSyntaxElements(order, 1, 0, &data, &length), TT_SUCCESS);
  const rendering r = render(std::string(data, static_cast<size_t>(length)));
  std::free(data);
  EXPECT_EQ(r.rc, TT_SUCCESS);
  // Entities make a full round: the parser turns &amp; into a plain ampersand and the renderer
  // escapes it once more. Escaping twice would give &amp;amp; and fail here. Empty is the one
  // element spelled differently from the input.
  EXPECT_EQ(r.xml,
            "<Order><Id>30</Id><Note>fish &amp; chips &lt;hot&gt;</Note><Empty></Empty><Items><Item>1</Item>"
            "<Item>2</Item></Items><Tail>t</Tail></Order>");
}

}  // namespace
