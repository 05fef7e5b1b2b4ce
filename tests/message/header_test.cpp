// Header access on message trees: the elements of each match type, MQMD field reads and swaps,
// removing the body, the body's format, sibling searches and hex text, copies and sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "message/utilities.h"
#include "trees.h"

namespace {

// Gives an id with the same byte in every position, so two ids differ everywhere and a partial
// copy or swap shows up in a comparison.
broker::MessageId filledId(CciByte byte) {
  broker::MessageId id;
  id.fill(byte);
  return id;
}

// The two ids have different fill bytes so that a swap is visible, and the reply names are shorter
// than their fields. There is no Destination folder, which the failure cases below depend on.
broker::Message standardMessage() {
  broker::Mqmd mqmd;
  mqmd.msgId = filledId(0x01);
  mqmd.correlId = filledId(0x02);
  mqmd.replyToQ = "REPLY.Q";
  mqmd.replyToQMgr = "REPLY.QM";
  mqmd.putApplName = "APP";
  return xmlMessage("<A>1</A>", mqmd);
}

struct elementCase {
  int32_t matchType;
  const char16_t *name;  // null: no element
};

// Found by GoogleTest through the argument type; a failing case is then reported by its match type
// instead of as raw bytes.
void PrintTo(const elementCase &c, std::ostream *os) { *os << "match type " << c.matchType; }

class GetMessageElement : public testing::TestWithParam<elementCase> {};

// Checks the element by name, or expects null where the case has none. The ASSERT stops the test
// before nameOf would be given a null element.
TEST_P(GetMessageElement, FindsTheElementOfTheMatchType) {
  const broker::Message message = standardMessage();
  CciElement *element = getMessageElement(message.get(), GetParam().matchType);
  if (GetParam().name == nullptr) {
    EXPECT_EQ(element, nullptr);
  } else {
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(nameOf(element), GetParam().name);
  }
}

// The destination types give null because standardMessage builds no Destination folder; the trees
// below cover the case where one exists. The bare 11 must give null as well.
INSTANTIATE_TEST_SUITE_P(Cases, GetMessageElement,
                         testing::Values(elementCase{MESSAGE_ID, u"MsgId"}, elementCase{CORREL_ID, u"CorrelId"},
                                         elementCase{REPLY_TO_QUEUE, u"ReplyToQ"},
                                         elementCase{REPLY_TO_QUEUE_MANAGER, u"ReplyToQMgr"},
                                         elementCase{MQMD_FOLDER, u"MQMD"}, elementCase{BODY, u"XML"},
                                         elementCase{PUT_APPL_NAME, u"PutApplName"},
                                         elementCase{DESTINATION, nullptr}, elementCase{DESTINATION_DATA, nullptr},
                                         elementCase{11, nullptr}));

TEST(GetMessageElementTrees, DestinationDataIsTheFirstOfSeveral) {
  broker::Message message;
  // Builds Destination, MQDestinationList and three DestinationData folders by hand. As all three
  // have the same name, only comparing the pointer shows that the first was returned.
  CciElement *list = addFolder(addFolder(message.root(), u"Destination"), u"MQDestinationList");
  CciElement *first = addFolder(list, u"DestinationData");
  addFolder(list, u"DestinationData");
  addFolder(list, u"DestinationData");
  EXPECT_EQ(getMessageElement(message.get(), DESTINATION_DATA), first);
  EXPECT_EQ(getMessageElement(message.get(), MQ_DESTINATION_LIST), list);
}

TEST(GetMessageElementTrees, BodyIsTheNamedLastChild) {
  broker::Message message;
  CciElement *mqmd = addFolder(message.root(), u"MQMD");
  // The body is found by position alone: with nothing after it, even the MQMD counts. Once an
  // unnamed element is last the result is null, and the search does not fall back to the named
  // sibling before it.
  EXPECT_EQ(getMessageElement(message.get(), BODY), mqmd);
  addElement(message.root(), CCI_ELEMENT_TYPE_NAME);
  EXPECT_EQ(getMessageElement(message.get(), BODY), nullptr);
}

TEST(GetMessageElementTrees, NoMqmdGivesNoMqmdFields) {
  broker::MessageDraft draft;
  // Without an MQMD the lookup of a field inside it must also end in null instead of failing on
  // the absent folder.
  draft.withMqmd = false;
  draft.body = "<A/>";
  const broker::Message message = broker::Message::build(draft);
  EXPECT_EQ(getMessageElement(message.get(), MQMD_FOLDER), nullptr);
  EXPECT_EQ(getMessageElement(message.get(), MESSAGE_ID), nullptr);
}

TEST(GetMessageCharArrayValue, ReadsIdsAndQueueNames) {
  const broker::Message message = standardMessage();
  CciByte id[24];
  // The length goes in as the capacity of the buffer, in bytes for an id and in characters for
  // text. The element pointer is optional, as the null in the second read shows.
  int32_t length = 24;
  CciElement *element = nullptr;
  ASSERT_EQ(getMessageCharArrayValue(message.get(), MESSAGE_ID, id, &length, &element), TT_SUCCESS);
  EXPECT_EQ(length, 24);
  EXPECT_EQ(std::memcmp(id, filledId(0x01).data(), 24), 0);
  EXPECT_EQ(element, getMessageElement(message.get(), MESSAGE_ID));

  CciChar queue[100] = {};
  length = 100;
  ASSERT_EQ(getMessageCharArrayValue(message.get(), REPLY_TO_QUEUE, queue, &length, nullptr), TT_SUCCESS);
  EXPECT_EQ(length, 100);
  // Only the seven characters of the name are compared, so whatever padding follows it in the
  // field does not matter.
  EXPECT_EQ(std::u16string(queue).substr(0, 7), u"REPLY.Q");
}

TEST(GetMessageCharArrayValue, Failures) {
  const broker::Message message = standardMessage();
  CciByte id[24];
  int32_t length = 24;
  // Each call fails at a different stage: a folder has no value to read, the destination is not in
  // this tree, and a capacity of 10 is too small for a 24-byte CorrelId.
  EXPECT_EQ(getMessageCharArrayValue(message.get(), MQMD_FOLDER, id, &length, nullptr), TT_INVALID_ELEMENT_TYPE_SPECIFIED);
  EXPECT_EQ(getMessageCharArrayValue(message.get(), DESTINATION, id, &length, nullptr), TT_ELEMENT_NOT_FOUND);
  length = 10;
  EXPECT_EQ(getMessageCharArrayValue(message.get(), CORREL_ID, id, &length, nullptr), TT_ELEMENT_VALUE_NOT_RETRIEVED);
}

TEST(SwapMessageIdAndCorrelId, ExchangesTheIds) {
  const broker::Message message = standardMessage();
  ASSERT_EQ(swapMessageIdAndCorrelId(message.get()), TT_SUCCESS);
  // Read back through the MQMD structure and not through the element lookup the swap itself may
  // use. The fills 0x01 and 0x02 must have changed places.
  EXPECT_EQ(message.mqmd()->msgId, filledId(0x02));
  EXPECT_EQ(message.mqmd()->correlId, filledId(0x01));
}

TEST(SwapMessageIdAndCorrelId, MissingIds) {
  broker::Message message;
  CciElement *mqmd = addFolder(message.root(), u"MQMD");
  // Both ids are missing here, and the code for the CorrelId is the one returned, so it is looked
  // up first. Adding only a CorrelId then brings out the code for the missing MsgId.
  EXPECT_EQ(swapMessageIdAndCorrelId(message.get()), TT_CORRELID_NOT_FOUND);
  CciElement *correlId = addElement(mqmd, CCI_ELEMENT_TYPE_NAME_VALUE, u"CorrelId");
  int rc = CCI_SUCCESS;
  CciByte bytes[24] = {};
  const CciByteArray value{bytes, 24};
  cniSetElementByteArrayValue(&rc, correlId, &value);
  EXPECT_EQ(swapMessageIdAndCorrelId(message.get()), TT_MESSAGE_ID_NOT_FOUND);
}

// Returns the text up to the first zero character. Trailing blanks are kept, which lets the
// callers check the exact padding.
std::u16string fieldText(const broker::Message &message, int32_t matchType) {
  CciChar text[100] = {};
  int32_t length = 100;
  EXPECT_EQ(getMessageCharArrayValue(message.get(), matchType, text, &length, nullptr), TT_SUCCESS);
  return text;
}

TEST(SwapMessageReplyDetails, SavesTheOldValuesAndSetsBlankPaddedNewOnes) {
  const broker::Message message = standardMessage();
  CciChar oldQueue[100] = {};
  CciChar oldManager[100] = {};
  ASSERT_EQ(swapMessageReplyDetails(message.get(), u"NEW.Q", u"NEW.QM", oldQueue, 100, oldManager, 100), TT_SUCCESS);
  EXPECT_EQ(std::u16string(oldQueue).substr(0, 7), u"REPLY.Q");
  EXPECT_EQ(std::u16string(oldManager).substr(0, 8), u"REPLY.QM");
  // The fields are 48 characters wide: 5 for NEW.Q plus 43 blanks, and 6 for NEW.QM plus 42.
  EXPECT_EQ(fieldText(message, REPLY_TO_QUEUE), u"NEW.Q" + std::u16string(43, u' '));
  EXPECT_EQ(fieldText(message, REPLY_TO_QUEUE_MANAGER), u"NEW.QM" + std::u16string(42, u' '));
  // Null buffers with length 0 mean that the old values are not wanted. The shorter Q2 plus 46
  // blanks also shows that nothing of NEW.Q is left behind.
  ASSERT_EQ(swapMessageReplyDetails(message.get(), u"Q2", u"QM2", nullptr, 0, nullptr, 0), TT_SUCCESS);
  EXPECT_EQ(fieldText(message, REPLY_TO_QUEUE), u"Q2" + std::u16string(46, u' '));
}

TEST(DeleteMessageBody, RemovesEverythingAfterTheMqmd) {
  broker::Message message;
  // Properties stands before the MQMD and must survive, while both the MQRFH2 header and the XML
  // body after it must go.
  addFolder(message.root(), u"Properties");
  addFolder(message.root(), u"MQMD");
  addFolder(message.root(), u"MQRFH2");
  addFolder(message.root(), u"XML");
  ASSERT_EQ(deleteMessageBody(message.get()), TT_SUCCESS);
  CciElement *first = firstChild(message.root());
  EXPECT_EQ(nameOf(first), u"Properties");
  EXPECT_EQ(nameOf(nextSibling(first)), u"MQMD");
  EXPECT_EQ(nextSibling(nextSibling(first)), nullptr);
}

TEST(DeleteMessageBody, NeedsAnMqmd) {
  broker::Message message;
  addFolder(message.root(), u"XML");
  // The MQMD marks where deletion starts, so without one the call fails and leaves the XML folder
  // in place.
  EXPECT_EQ(deleteMessageBody(message.get()), TT_FAILED_TO_GET_MESSAGE_MQMD);
  EXPECT_NE(firstChild(message.root()), nullptr);
}

TEST(MessageBody, IsXmlOnlyForAnXmlBody) {
  EXPECT_EQ(messageBodyIsXML(xmlMessage("<A/>").get()), 1);
  EXPECT_EQ(messageBodyIsXML(blobMessage().get()), 0);
  // A message with no children answers 0, the same as a body of another format, and not an error
  // code.
  EXPECT_EQ(messageBodyIsXML(broker::Message().get()), 0);
}

TEST(MessageBody, FormatIsSetAsEightCharacters) {
  const broker::Message message = standardMessage();
  ASSERT_EQ(setMessageFormat(message.get(), u"MQHRF2  "), TT_SUCCESS);
  EXPECT_EQ(message.mqmd()->format.substr(0, 6), "MQHRF2");
  // A format shorter than eight characters is padded with blanks. The element is read directly
  // afterwards so that the padding itself can be checked: 8 characters and the terminator make 9.
  ASSERT_EQ(setMessageFormat(message.get(), u"AB"), TT_SUCCESS);
  int rc = CCI_SUCCESS;
  CciElement *format = cniSearchFirstChild(&rc, getMessageElement(message.get(), MQMD_FOLDER),
                                           CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, u"Format");
  CciChar text[20] = {};
  EXPECT_EQ(cniElementCharacterValue(&rc, format, text, 20), 9);  // with the terminator
  EXPECT_EQ(std::u16string(text), u"AB      ");

  // The two failures are kept apart: an MQMD without a Format field gives one code, a message
  // without any MQMD another.
  broker::Message bare;
  addFolder(bare.root(), u"MQMD");
  EXPECT_EQ(setMessageFormat(bare.get(), u"MQSTR   "), TT_FAILED_TO_GET_MESSAGE_FORMAT);
  EXPECT_EQ(setMessageFormat(broker::Message().get(), u"MQSTR   "), TT_FAILED_TO_GET_MESSAGE_MQMD);
}

TEST(Searches, FindChildWalksTheSiblings) {
  broker::Message message;
  CciElement *a = addFolder(message.root(), u"A");
  addFolder(message.root(), u"B");
  CciElement *c = addFolder(message.root(), u"C");
  addFolder(a, u"D");
  // The search starts at the given element and only moves to later siblings. D is a child of A and
  // is not found, nor is A when the search starts at B.
  EXPECT_EQ(findChild(a, u"C"), c);
  EXPECT_EQ(findChild(a, u"D"), nullptr);
  EXPECT_EQ(findChild(nextSibling(a), u"A"), nullptr);
}

TEST(Searches, FindElementInTreeLooksBeneathTheSiblings) {
  broker::Message message;
  CciElement *a = addFolder(message.root(), u"A");
  CciElement *b = addFolder(message.root(), u"B");
  CciElement *deep = addFolder(addFolder(addFolder(b, u"X"), u"Y"), u"Z");
  addFolder(a, u"W");
  // B matches as a sibling, and Z is found three levels beneath B although the search starts at A.
  // Each search goes down and to later siblings, never back to earlier ones.
  EXPECT_EQ(findElementInTree(a, u"B"), b);
  EXPECT_EQ(findElementInTree(a, u"Z"), deep);
  EXPECT_EQ(findElementInTree(b, u"W"), nullptr);  // W lies under an earlier sibling
  EXPECT_EQ(findElementInTree(a, u"Q"), nullptr);
}

TEST(DispHex, TwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  // Two digits for each of the 3 bytes and the terminator make 7.
  char out[7];
  dispHex(bytes, 3, out);
  EXPECT_STREQ(out, "00ab7f");
  // With no bytes to convert the terminator must still be written, or the text of the first call
  // would remain.
  dispHex(bytes, 0, out);
  EXPECT_STREQ(out, "");
}

TEST(Copies, CopyAndNewMessageHoldTheSameTree) {
  const broker::Message message = standardMessage();
  broker::Message target;
  ASSERT_EQ(copyMessage(target.get(), message.get()), TT_SUCCESS);
  EXPECT_EQ(target.render(), message.render());

  // The new message is a bare handle with no wrapper to release it, so the test deletes it once
  // its tree has been compared.
  CciMessage *created = createNewMessage(message.get());
  ASSERT_NE(created, nullptr);
  int rc = CCI_SUCCESS;
  EXPECT_EQ(broker::render(cniRootElement(&rc, created)), message.render());
  cniDeleteMessage(&rc, created);
}

TEST(Copies, MessageLengthOfATreeWithoutBitStream) {
  broker::Message message;
  CciElement *mqmd = addFolder(message.root(), u"MQMD");
  addField(mqmd, u"Format", u"MQSTR   ");
  // The expected size comes from the bytes of a copy, so the tree being measured is not itself
  // turned into a bit stream first.
  const broker::Message reference = broker::Message::copyOf(message.get());
  const std::string expected = reference.bytes();
  int32_t length = -1;
  ASSERT_EQ(getMessageLength(message.get(), &length), TT_SUCCESS);
  EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
  // Has no result to check; the call only has to come through on a tree that was built by hand.
  traceMessageBuffer(message.get());
}

}  // namespace
