// The body parsers: XML read into folders, values and attributes and written back escaped, BLOB
// bytes in and out, the MQMD folder built from a descriptor, and the errors of both directions.
#include <gtest/gtest.h>

#include "broker/host.hpp"
#include "src/internal.hpp"

namespace {

using broker::Message;
using broker::MessageDraft;

// Leaves out the MQMD folder, so the tree holds nothing but the body. The parser keeps its
// default, which reads the body as XML.
MessageDraft xml(std::string body) {
  MessageDraft draft;
  draft.withMqmd = false;
  draft.body = std::move(body);
  return draft;
}

TEST(Xml, ParsesFoldersTextAndAttributes) {
  // Attributes become named values ahead of the element's content, and text becomes a value
  // without a name. References are already decoded in the tree, and the line break with spaces
  // between Item and Empty leaves no element behind.
  Message m = Message::build(xml("<Order id=\"7\" kind='a&amp;b'><Item>x &lt; y</Item>\n  <Empty/></Order>"));
  EXPECT_EQ(m.render(),
            "Root\n"
            "  XML (0x01000010)\n"
            "    Order\n"
            "      id = '7'\n"
            "      kind = 'a&b'\n"
            "      Item\n"
            "        = 'x < y'\n"
            "      Empty\n");
  int rc = -1;
  CciElement *body = cniLastChild(&rc, m.root());
  EXPECT_EQ(cniElementType(&rc, body), CCI_ELEMENT_TYPE_XML_BODY);
  // The body has its own type, yet a search for a plain name finds it, so callers can look it up
  // like any folder.
  EXPECT_EQ(cniSearchFirstChild(&rc, m.root(), CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"XML"), body);
}

// The document is already in the writer's own form, with double quotes around attributes and a
// short tag for the empty element, or the bytes would not compare equal. The line break in y must
// be written back as a reference, because XML parsers turn a raw one in an attribute into a space.
TEST(Xml, RoundTripKeepsAttributesTextNestingAndEscapes) {
  const std::string doc =
      "<a x=\"1 &lt;2&gt; &amp; &quot;q&quot;\"><b>t&amp;u &lt;v&gt;</b><c><d y=\"&#10;\">\u00e9</d></c>"
      "<e/>mixed</a>";
  Message m = Message::build(xml(doc));
  EXPECT_EQ(m.bytes(), doc);
  Message again = Message::build(xml(m.bytes()));
  EXPECT_EQ(again.render(), m.render());
}

// Changing the tree does not by itself rebuild the buffer; cniWriteBuffer does. The input has 8
// bytes, and replacing "1" by "22" makes 9.
TEST(Xml, BufferIsTheInputUntilWrittenAgain) {
  Message m = Message::build(xml("<a>1</a>"));
  int rc = -1;
  EXPECT_EQ(cniBufferSize(&rc, m.get()), 8);
  // Steps from the root to the XML body, then to the element a, then to its text value.
  CciElement *text = cniFirstChild(&rc, cniFirstChild(&rc, cniLastChild(&rc, m.root())));
  cniSetElementCharacterValue(&rc, text, u"22", 2);
  // Must come before the pointer is fetched below, so that the pointer refers to the newly written
  // bytes.
  EXPECT_EQ(cniWriteBuffer(&rc, m.get()), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cniBufferPointer(&rc, m.get())), 9), "<a>22</a>");
}

struct MalformedCase {
  const char *name;
  std::string body;
  // Only a part of the expected trace text. It is searched for, so the rest of the wording may
  // change.
  std::string message;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

// Opens tags without closing them. With 1001 levels the depth limit is reported before the missing
// end tags can be.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  return s;
}

class MalformedXml : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedXml, GivesTheParsersMessage) {
  // FAIL returns from the test and throws nothing, so the handler cannot catch it. An exception of
  // another type is not caught here and fails the test as well.
  try {
    Message::build(xml(GetParam().body));
    FAIL() << "parsed";
  } catch (const broker::Exception &e) {
    EXPECT_NE(e.report().traceText.find(GetParam().message), std::string::npos) << e.report().traceText;
  }
}

// Columns count from one. In the mismatched document the closing tag starts at column 7, and
// column 9 is the name after its slash.
INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedXml,
    ::testing::Values(MalformedCase{"mismatchedTag", "<a><b></a>", "line 1, column 9: mismatched tag"},
                      MalformedCase{"unclosed", "<a>", "no element found"},
                      MalformedCase{"empty", "", "no element found"},
                      MalformedCase{"badEntity", "<a>&nope;</a>", "undefined entity"},
                      MalformedCase{"tooDeep", nested(1001), "nested too deeply"}));

// A thread parses every document with the same parser: one that failed, or was stopped part way,
// leaves nothing behind for the next.
TEST(Xml, ADocumentAfterARefusedOneParsesAlone) {
  // The three bad documents end the parser in different ways: a mismatched tag, a stop at the
  // depth limit and an undefined entity. The good one follows each of them directly on the same
  // thread, so open elements or an error left over would show in its tree or make it fail.
  for (const std::string &bad : {std::string("<a><b></a>"), nested(1001), std::string("<a>&nope;</a>")}) {
    EXPECT_THROW(Message::build(xml(bad)), broker::Exception) << bad;
    Message good = Message::build(xml("<b k=\"v\">t</b>"));
    EXPECT_EQ(good.render(), "Root\n  XML (0x01000010)\n    b\n      k = 'v'\n      = 't'\n");
  }
}

TEST(Xml, ParserOnTheCniPathReportsUnknownParsers) {
  Message m;
  int rc = -1;
  CciElement *body = cniCreateElementAsLastChildUsingParser(&rc, m.root(), u"XML");
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniElementType(&rc, body), CCI_ELEMENT_TYPE_XML_BODY);
  // An unknown parser name gives null and its own status, with no fallback to a default parser.
  EXPECT_EQ(cniCreateElementAsLastChildUsingParser(&rc, m.root(), u"JSON"), nullptr);
  EXPECT_EQ(rc, CCI_UNKNOWN_PARSER);

  // A tree built by hand is written as XML; a value child is text, a named value an attribute.
  CciElement *folder = cniCreateElementAsLastChild(&rc, body);
  cniSetElementName(&rc, folder, u"TimerEventData");
  cniSetElementType(&rc, folder, CCI_ELEMENT_TYPE_NAME);
  CciElement *attribute = cniCreateElementAsLastChild(&rc, folder);
  cniSetElementName(&rc, attribute, u"n");
  cniSetElementType(&rc, attribute, CCI_ELEMENT_TYPE_NAME_VALUE);
  // Attributes may hold values that are not text; the integer is written as "3".
  cniSetElementIntegerValue(&rc, attribute, 3);
  CciElement *text = cniCreateElementAsLastChild(&rc, folder);
  cniSetElementType(&rc, text, CCI_ELEMENT_TYPE_VALUE);
  // The quote stays as it is in text, while the round trip test shows it escaped inside an
  // attribute.
  cniSetElementCharacterValue(&rc, text, u"a\"b", 3);
  EXPECT_EQ(m.bytes(), "<TimerEventData n=\"3\">a\"b</TimerEventData>");
}

// Plain documents are read without expat and every other by expat; either way a document gives
// the tree, or the refusal, that expat alone gives it.
struct ReaderCase {
  const char *name;
  std::string body;
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.name; }

// The well-formed counterpart of nested: as many closing tags as opening ones.
std::string closed(int depth) {
  std::string s = nested(depth);
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

class XmlReaders : public ::testing::TestWithParam<ReaderCase> {};

// Reads the same document twice, once through Message::build, which picks the reader, and once by
// expat directly. Both must agree on acceptance, and for an accepted document also on the rendered
// tree.
TEST_P(XmlReaders, GiveExpatsTreeOrRefusal) {
  std::string built;
  bool builtOk = true;
  try {
    built = Message::build(xml(GetParam().body)).render();
  } catch (const broker::Exception &) {
    builtOk = false;
  }
  Message reference;
  // The expat call fills an existing body, so one is created first under an empty root. This gives
  // the reference the same outline as the built message.
  CciElement *body = broker::detail::createBody(reference.root(), broker::detail::Parser::xml);
  std::string error;
  ASSERT_EQ(builtOk, broker::detail::parseXmlWithExpat(body, GetParam().body, error)) << error;
  if (builtOk) {
    EXPECT_EQ(built, reference.render());
  }
}

// Many cases sit at the edge of what a simple reader could get wrong. XML turns both \r\n and a
// lone \r into one line feed and a raw tab in an attribute into a space, and it refuses a repeated
// attribute and "]]>" in text. closed(1000) stays one level below the depth that MalformedXml
// shows to be refused.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlReaders,
    ::testing::Values(ReaderCase{"plain", "<Request><Id>1</Id></Request>"},
                      ReaderCase{"layoutAndAttributes", "\n<a x=\"1\" y = '2' >\n  <b/>\n  <c z=\"&gt;\">t</c>\n</a>\n"},
                      ReaderCase{"mixedContent", "<a>one<b/>two<c/> </a>"},
                      ReaderCase{"nameCharacters", "<a.b-c_1 _x-1.y=\"v\"></a.b-c_1 >"},
                      ReaderCase{"reference", "<a>x &amp; y</a>"},
                      ReaderCase{"declarationAndComment", "<?xml version=\"1.0\"?><!-- c --><a>t</a>"},
                      ReaderCase{"carriageReturns", "<a>x\r\ny\r</a>"},
                      ReaderCase{"tabInAttribute", "<a b=\"t\tu\"/>"},
                      ReaderCase{"nonAscii", "<a>\u00e9</a>"},
                      ReaderCase{"repeatedAttribute", "<a x=\"1\" x=\"2\"/>"},
                      ReaderCase{"attributesRunTogether", "<a x=\"1\"y=\"2\"/>"},
                      ReaderCase{"ltInAttribute", "<a x=\"<\"/>"},
                      ReaderCase{"sectionEndInText", "<a>]]></a>"},
                      ReaderCase{"mismatched", "<a><b></a></b>"},
                      ReaderCase{"junkAfterRoot", "<a/>junk"},
                      ReaderCase{"twoRoots", "<a/><b/>"},
                      ReaderCase{"digitFirst", "<1a/>"},
                      ReaderCase{"unclosed", "<a>"},
                      ReaderCase{"deepestAllowed", closed(1000)},
                      ReaderCase{"tooDeep", nested(1001)}));

TEST(Xml, TreesThatCannotBeXmlAreRefused) {
  Message m;
  int rc = -1;
  CciElement *body = cniCreateElementAsLastChildUsingParser(&rc, m.root(), u"XML");
  CciElement *folder = cniCreateElementAsLastChild(&rc, body);
  // The setter takes a name with a space; the refusal comes when the tree is written. The cni call
  // reports it as size 0 with CCI_FAILURE, and Message::bytes throws.
  cniSetElementName(&rc, folder, u"bad name");
  cniSetElementType(&rc, folder, CCI_ELEMENT_TYPE_NAME);
  EXPECT_EQ(cniWriteBuffer(&rc, m.get()), 0);
  EXPECT_EQ(rc, CCI_FAILURE);
  EXPECT_THROW(m.bytes(), broker::Exception);

  // Gives the folder a valid name, so that the control character in the text is the only reason
  // left to refuse the tree. XML 1.0 cannot hold that character even as a reference.
  cniSetElementName(&rc, folder, u"ok");
  CciElement *text = cniCreateElementAsLastChild(&rc, folder);
  cniSetElementType(&rc, text, CCI_ELEMENT_TYPE_VALUE);
  cniSetElementCharacterValue(&rc, text, u"\x01", 1);
  try {
    m.bytes();
    FAIL() << "written";
  } catch (const broker::Exception &e) {
    EXPECT_EQ(e.report().traceText, "the character U+0001 cannot be written as XML");
  }
}

TEST(Blob, KeepsTheBytesBothWays) {
  MessageDraft draft;
  draft.withMqmd = false;
  draft.parser = "none";
  // The length is given because the second byte is zero and would otherwise end the string after
  // "a". The six bytes are 61 00 3c 62 3e 26 in hex, and the markup among them is not interpreted.
  draft.body = std::string("a\0<b>&", 6);
  Message m = Message::build(draft);
  EXPECT_EQ(m.render(), "Root\n  BLOB\n    BLOB = x'61003c623e26'\n");
  EXPECT_EQ(m.bytes(), draft.body);

  Message built;
  int rc = -1;
  CciElement *body = cniCreateElementAsLastChildUsingParser(&rc, built.root(), u"none");
  // Creating the body by parser name adds no value, so the BLOB child that holds the bytes must be
  // added by hand before writing.
  EXPECT_EQ(broker::render(body), "BLOB\n");
  CciElement *blob = cniCreateElementAsLastChild(&rc, body);
  cniSetElementName(&rc, blob, u"BLOB");
  cniSetElementType(&rc, blob, CCI_ELEMENT_TYPE_NAME_VALUE);
  CciByte bytes[] = {1, 2, 3};
  CciByteArray value{bytes, 3};
  cniSetElementByteArrayValue(&rc, blob, &value);
  EXPECT_EQ(built.bytes(), "\x01\x02\x03");
}

TEST(Mqmd, FolderHoldsTheDescriptorFieldsAndReadsBack) {
  MessageDraft draft;
  // Different fill bytes for the two identifiers, so that swapping them would show in the check of
  // correlId below.
  draft.mqmd.msgId.fill(0x01);
  draft.mqmd.correlId.fill(0x02);
  draft.mqmd.replyToQ = "REPLY.Q";
  draft.mqmd.putApplName = "app";
  draft.mqmd.priority = 4;
  draft.body = "<a/>";
  Message m = Message::build(draft);
  int rc = -1;
  CciElement *mqmd = cniSearchFirstChild(&rc, m.root(), CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"MQMD");
  ASSERT_NE(mqmd, nullptr);
  CciElement *msgId = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, u"MsgId");
  // An area of size zero only asks for the length: the call returns 24 and has nowhere to copy to.
  CciByteArray none{nullptr, 0};
  EXPECT_EQ(cniElementByteArrayValue(&rc, msgId, &none), 24);
  CciElement *q = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, u"ReplyToQ");
  EXPECT_EQ(cniElementValueType(&rc, q), CCI_VALUE_TYPE_CHARACTER);
  CciElement *priority =
      cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, u"Priority");
  EXPECT_EQ(cniElementIntegerValue(&rc, priority), 4);
  // The only sibling after MQMD that matches is also the last child, so the body follows the
  // descriptor.
  EXPECT_EQ(cniSearchNextSibling(&rc, mqmd, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"XML"),
            cniLastChild(&rc, m.root()));

  // Built back from the tree's folder. The check that it holds a value must stop the test before
  // the fields are read.
  std::optional<broker::Mqmd> back = m.mqmd();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->correlId, draft.mqmd.correlId);
  EXPECT_EQ(back->replyToQ, "REPLY.Q");
  EXPECT_EQ(back->putApplName, "app");
  // Not set by this test, so it is the draft's default, filled with spaces to eight characters.
  // The queue and application names come back without padding.
  EXPECT_EQ(back->format, "MQSTR   ");
  EXPECT_EQ(back->priority, 4);
  EXPECT_EQ(m.bytes(), "<a/>");  // headers stay in the tree, the bit stream is the body
}

}  // namespace
