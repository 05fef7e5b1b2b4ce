// Element paths: resolving Root and Environment paths, creating what is missing (bodies included),
// and reading a value by path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "message/utilities.h"
#include "trees.h"

namespace {

// Trees are built with the helpers from trees.h, then searched by a dotted path, and the result is
// compared by pointer, type, name or rendering. Lookups go through locateElementInMessage, whose
// third argument permits creation, whose fourth may select the element type and whose fifth, if
// not null, reports whether something was created. Values are read through getValueFromSyntaxTree
// by way of readValue, which also takes care of the returned buffer. The variable below is a
// shared slot for return codes that are not inspected.
int rcIgnored = CCI_SUCCESS;

CciElement *environmentRoot(const broker::Message &message) {
  return cniRootElement(&rcIgnored, message.environment());
}

TEST(LocateElement, PrefixesChooseTheTree) {
  broker::Message message = xmlMessage("<A/>");
  CciElement *a = addFolder(message.root(), u"A");
  EXPECT_EQ(locateElementInMessage(message.get(), u"Root", 0, nullptr, nullptr), message.root());
  EXPECT_EQ(locateElementInMessage(message.get(), u"Environment", 0, nullptr, nullptr), environmentRoot(message));
  // A first segment that names neither tree gives null, even though an element A exists under the
  // root.
  EXPECT_EQ(locateElementInMessage(message.get(), u"Other.A", 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(locateElementInMessage(message.get(), u"Root.A", 0, nullptr, nullptr), a);
  // When a dot follows, the first segment need only begin with Root: RootX.A finds the same
  // element as Root.A. Without a dot, RootA finds nothing.
  EXPECT_EQ(locateElementInMessage(message.get(), u"RootX.A", 0, nullptr, nullptr), a);
  EXPECT_EQ(locateElementInMessage(message.get(), u"RootA", 0, nullptr, nullptr), nullptr);
}

TEST(LocateElement, EnvironmentPaths) {
  broker::Message message = xmlMessage("<A/>");
  CciElement *name = addField(addFolder(environmentRoot(message), u"Variables"), u"TimerName", u"T1");
  EXPECT_EQ(locateElementInMessage(message.get(), u"Environment.Variables.TimerName", 0, nullptr, nullptr), name);
}

TEST(LocateElement, MissingElementIsNotCreatedWithoutTheFlag) {
  broker::Message message;
  addFolder(message.root(), u"MQMD");
  CciElement *body = addElement(message.root(), CCI_ELEMENT_TYPE_XML_BODY, u"XML");
  addFolder(body, u"A");
  const std::string before = message.render();
  // Starts at 7 so that the 0 expected below proves the function wrote the flag on failure too.
  int32_t created = 7;
  EXPECT_EQ(locateElementInMessage(message.get(), u"Root.XML.A.B", 0, nullptr, &created), nullptr);
  EXPECT_EQ(created, 0);
  // A and its parents exist and only B is missing, so an equal rendering shows that the failed
  // lookup left nothing behind.
  EXPECT_EQ(message.render(), before);
}

TEST(LocateElement, CreatingUnderRootReplacesTheBody) {
  broker::Message message = blobMessage("abc");
  int32_t created = 0;
  CciElement *b = locateElementInMessage(message.get(), u"Root.XML.A.B", 1, nullptr, &created);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(created, 1);
  CciElement *mqmd = firstChild(message.root());
  EXPECT_EQ(nameOf(mqmd), u"MQMD");
  CciElement *body = nextSibling(mqmd);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(nextSibling(body), nullptr);  // the BLOB body is gone
  EXPECT_EQ(typeOf(body), CCI_ELEMENT_TYPE_XML_BODY);
  CciElement *a = firstChild(body);
  EXPECT_EQ(nameOf(a), u"A");
  // With no selector, a step on the way becomes a name folder, while the last step becomes a
  // name-value element ready to take a value.
  EXPECT_EQ(typeOf(a), CCI_ELEMENT_TYPE_NAME);
  EXPECT_EQ(firstChild(a), b);
  EXPECT_EQ(nameOf(b), u"B");
  EXPECT_EQ(typeOf(b), CCI_ELEMENT_TYPE_NAME_VALUE);

  // The same path now resolves to the element already there, and the flag goes from 1 back to 0
  // although creation is still permitted.
  EXPECT_EQ(locateElementInMessage(message.get(), u"Root.XML.A.B", 1, nullptr, &created), b);
  EXPECT_EQ(created, 0);
}

TEST(LocateElement, BlobBodyIsCreatedWithTheNoneParser) {
  broker::Message message = xmlMessage("<A/>");
  CciElement *blob = locateElementInMessage(message.get(), u"Root.BLOB", 1, nullptr, nullptr);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(lastChild(message.root()), blob);
  // The message began with an XML body, so this shows that the new BLOB element took over as the
  // body.
  EXPECT_EQ(messageBodyIsXML(message.get()), 0);
}

TEST(LocateElement, SelectorTypesEveryCreatedElement) {
  broker::Message message = xmlMessage("<A/>");
  // The selector is passed by address because a null pointer stands for the default choice of
  // types.
  const int32_t value = ELEMENT_TYPE_VALUE;
  CciElement *created = locateElementInMessage(message.get(), u"Root.Folder.V", 1, &value, nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(typeOf(created), CCI_ELEMENT_TYPE_VALUE);
  // The segment V is not kept as a name when the selector asks for a value element.
  EXPECT_EQ(nameOf(created), u"");
  const int32_t name = ELEMENT_TYPE_NAME;
  // G is the last step and would be a name-value element by default, as B is above; the selector
  // makes it a plain name.
  CciElement *folder = locateElementInMessage(message.get(), u"Root.F2.G", 1, &name, nullptr);
  EXPECT_EQ(typeOf(folder), CCI_ELEMENT_TYPE_NAME);
}

TEST(LocateElement, XmlUnderTheEnvironmentLeavesTheMessageBody) {
  broker::Message message = xmlMessage("<A>1</A>");
  const std::string before = message.render();
  CciElement *a = locateElementInMessage(message.get(), u"Environment.XML.A", 1, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(message.render(), before);
  CciElement *xml = firstChild(environmentRoot(message));
  EXPECT_EQ(nameOf(xml), u"XML");
  // Below the environment, XML is an ordinary folder, whereas the same segment directly below Root
  // gets the XML body type.
  EXPECT_EQ(typeOf(xml), CCI_ELEMENT_TYPE_NAME);
}

TEST(LocateElement, OverlongPathIsRefused) {
  broker::Message message;
  const std::u16string path = u"Root." + std::u16string(257, u'a');
  EXPECT_EQ(locateElementInMessage(message.get(), path.c_str(), 1, nullptr, nullptr), nullptr);
  // Creation was permitted, so an empty root shows that the refusal comes before the first element
  // is made.
  EXPECT_EQ(firstChild(message.root()), nullptr);
}

struct valueRead {
  int32_t rc;
  std::string text;
  int32_t length;
};

// Copies the returned text into a string and frees the buffer, so callers own no raw memory. A
// null text leaves the string empty, and freeing null does nothing.
valueRead readValue(const broker::Message &message, const char16_t *path, bool_t lookForChild) {
  char *text = nullptr;
  int32_t length = 0;
  // Braced initialisers are evaluated left to right, so the call has filled length before the last
  // member copies it.
  valueRead result{getValueFromSyntaxTree(message.get(), path, lookForChild, &text, &length), "", length};
  if (text != nullptr) result.text = text;
  std::free(text);
  return result;
}

TEST(GetValueFromSyntaxTree, ReadsTheValueChildOfAFolder) {
  broker::Message message;
  CciElement *order = addFolder(addElement(message.root(), CCI_ELEMENT_TYPE_XML_BODY, u"XML"), u"Order");
  addText(addFolder(order, u"Interval"), u"30");
  // Nested has a folder as its first child and text only after it; reading its value must fail
  // even when children are looked at.
  CciElement *nested = addFolder(order, u"Nested");
  addFolder(nested, u"Inner");
  addText(nested, u"late text");
  addField(order, u"Field", u"F");

  valueRead r = readValue(message, u"Root.XML.Order.Interval", 1);
  EXPECT_EQ(r.rc, TT_SUCCESS);
  EXPECT_EQ(r.text, "30");
  // The length counts the terminator: two digits plus one byte.
  EXPECT_EQ(r.length, 3);
  // The text sits in a child of Interval, so without lookForChild the folder itself has no value
  // to give.
  EXPECT_EQ(readValue(message, u"Root.XML.Order.Interval", 0).rc, TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(readValue(message, u"Root.XML.Order.Nested", 1).rc, TT_ELEMENT_HAS_NO_VALUE);
  EXPECT_EQ(readValue(message, u"Root.XML.Order.Missing", 1).rc, TT_ELEMENT_NOT_FOUND);
  EXPECT_EQ(readValue(message, u"Root.XML.Order", 1).rc, TT_ELEMENT_HAS_NO_VALUE);
}

TEST(GetValueFromSyntaxTree, OtherElementTypesHaveNoValue) {
  broker::Message message;
  CciElement *body = addElement(message.root(), CCI_ELEMENT_TYPE_XML_BODY, u"XML");
  char *text = nullptr;
  int32_t length = 0;
  // A body element is neither a name, a value nor a name-value element. The error leaves text
  // null, so there is nothing to free.
  EXPECT_EQ(retrieveElementValue(body, 1, &text, &length), TT_UNKNOWN_ELEMENT_TYPE);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
