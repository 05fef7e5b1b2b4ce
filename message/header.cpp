// Header access on a message tree: the standard header elements by match type, the MQMD fields the
// nodes read and swap, the body's removal and format, sibling searches and hex text. Propagation
// is in propagate.cpp, copies and bit-stream sizes in copy.cpp.
#include <cstdio>
#include <cstring>
#include <string>

#include "message/elements.h"
#include "message/traceret.h"
#include "message/utilities.h"
#include "runtime/unicode.h"

// These names are compared with the names in the tree through searchChild, so their spelling
// decides whether an element is found.
const CciChar U_MQMD_VAL[] = u"MQMD";
const CciChar U_MSG_ID_VAL[] = u"MsgId";
const CciChar U_CORREL_ID_VAL[] = u"CorrelId";
const CciChar U_REPLY_TO_Q_VAL[] = u"ReplyToQ";
const CciChar U_REPLY_TO_Q_MGR_VAL[] = u"ReplyToQMgr";
const CciChar U_PUT_APPL_NAME_VAL[] = u"PutApplName";
const CciChar U_FORMAT_VAL[] = u"Format";
const CciChar U_DESTINATION_VAL[] = u"Destination";
const CciChar U_MQ_DESTINATION_LIST_VAL[] = u"MQDestinationList";
const CciChar U_DESTINATION_DATA_VAL[] = u"DestinationData";
const CciChar U_NULL_STRING_VAL[] = u"";

namespace {

// Used for trace text only. An unlisted type still gives a printable string, so the %s in the
// callers' trace lines has something to print.
const char *matchTypeName(int32_t matchType) {
  switch (matchType) {
    case MESSAGE_ID: return "MESSAGE_ID";
    case CORREL_ID: return "CORREL_ID";
    case REPLY_TO_QUEUE: return "REPLY_TO_QUEUE";
    case REPLY_TO_QUEUE_MANAGER: return "REPLY_TO_QUEUE_MANAGER";
    case MQMD_FOLDER: return "MQMD";
    case BODY: return "BODY";
    case DESTINATION: return "DESTINATION";
    case MQ_DESTINATION_LIST: return "MQ_DESTINATION_LIST";
    case DESTINATION_DATA: return "DESTINATION_DATA";
    case PUT_APPL_NAME: return "PUT_APPL_NAME";
    default: return "UNKNOWN";
  }
}

// Lists just the MQMD fields that can be asked for by match type. Format is not among them, which
// is why setMessageFormat searches for it itself.
const CciChar *mqmdFieldName(int32_t matchType) {
  switch (matchType) {
    case MESSAGE_ID: return U_MSG_ID_VAL;
    case CORREL_ID: return U_CORREL_ID_VAL;
    case PUT_APPL_NAME: return U_PUT_APPL_NAME_VAL;
    case REPLY_TO_QUEUE: return U_REPLY_TO_Q_VAL;
    case REPLY_TO_QUEUE_MANAGER: return U_REPLY_TO_Q_MGR_VAL;
    default: return U_NULL_STRING_VAL;
  }
}

// Walks down from the root through Destination and MQDestinationList to DestinationData, and stops
// at the level asked for. MQ_DESTINATION_LIST, for instance, takes two searches and
// DESTINATION_DATA three.
CciElement *destinationElement(CciElement *root, int32_t matchType) {
  CciElement *destination = searchChild(root, CCI_ELEMENT_TYPE_NAME, U_DESTINATION_VAL);
  if (destination == nullptr) TRACE_MID_ERROR("Destination not found in message");
  // One return serves two cases: the level is missing, so null goes back, or it is the level the
  // caller wanted.
  if (destination == nullptr || matchType == DESTINATION) return destination;
  CciElement *list = searchChild(destination, CCI_ELEMENT_TYPE_NAME, U_MQ_DESTINATION_LIST_VAL);
  if (list == nullptr) TRACE_MID_ERROR("MQDestinationList not found in message");
  if (list == nullptr || matchType == MQ_DESTINATION_LIST) return list;
  CciElement *data = searchChild(list, CCI_ELEMENT_TYPE_NAME, U_DESTINATION_DATA_VAL);
  if (data == nullptr) TRACE_MID_ERROR("DestinationData not found in message");
  return data;
}

// Reads the 24 id bytes of a MsgId or CorrelId field; false when the field is missing or unread.
bool readMessageId(CciMessage *message, int32_t matchType, CciByte *id, CciElement **elementP) {
  *elementP = getMessageElement(message, matchType);
  if (*elementP == nullptr) return false;
  int rc = CCI_SUCCESS;
  // The area only describes the caller's buffer, so id must have room for MESSAGE_ID_LENGTH bytes.
  // The element is handed back as well, so that the caller can write to it later without another
  // search.
  const CciByteArray value{id, MESSAGE_ID_LENGTH};
  cniElementByteArrayValue(&rc, *elementP, &value);
  return rc == CCI_SUCCESS;
}

// One id field of the descriptor, a shorter id padded with zeros, so that it is compared and
// indexed as the same 24 bytes wherever it is read.
bool readIdField(CciElement *mqmd, const CciChar *name, CciByte *id) {
  CciElement *field = searchChild(mqmd, CCI_ELEMENT_TYPE_NAME_VALUE, name);
  if (field == nullptr) {
    TRACE_MID_ERROR("%S not found in MQMD", name);
    return false;
  }
  std::memset(id, 0, MESSAGE_ID_LENGTH);
  int rc = CCI_SUCCESS;
  const CciByteArray value{id, MESSAGE_ID_LENGTH};
  cniElementByteArrayValue(&rc, field, &value);
  return rc == CCI_SUCCESS;
}

// Writes exactly MESSAGE_ID_LENGTH bytes whatever they hold: an id is binary, and a zero byte does
// not end it.
bool setMessageId(CciElement *element, CciByte *id) {
  int rc = CCI_SUCCESS;
  const CciByteArray value{id, MESSAGE_ID_LENGTH};
  cniSetElementByteArrayValue(&rc, element, &value);
  return rc == CCI_SUCCESS;
}

bool setFixedWidthField(CciElement *element, const CciChar *text, int32_t width) {
  int rc = CCI_SUCCESS;
  const std::u16string field = fixedWidthField(text, width);
  // The full width is passed as the length, so the padding blanks are stored too and a shorter new
  // value leaves nothing of a longer old one behind.
  cniSetElementCharacterValue(&rc, element, field.data(), width);
  return rc == CCI_SUCCESS;
}

}  // namespace

// The lookup shared by the readers and setters here. The result is an element inside the message's
// tree and not a copy, so writing to it changes the message. Null means the root or an element on
// the way was not found, and the reason is traced.
CciElement *getMessageElement(CciMessage *message, int32_t matchType) {
  TRACE_FUNCTION("getMessageElement");
  TRACE_ENTER("message=%p, matchType=%s", static_cast<void *>(message), matchTypeName(matchType));
  int rc = CCI_SUCCESS;
  CciElement *root = cniRootElement(&rc, message);
  if (root == nullptr) {
    TRACE_MID_ERROR("Failed to address message root (cniRootElement rc=%d)", rc);
    RETURN_TYPE(1, "CciElement *", static_cast<CciElement *>(nullptr));
  }

  switch (matchType) {
    case DESTINATION:
    case MQ_DESTINATION_LIST:
    case DESTINATION_DATA:
      RETURN_TYPE(2, "CciElement *", destinationElement(root, matchType));
    case BODY: {
      // The body is found by position alone, as the last child of the root: with Properties, MQMD
      // and XMLNSC in that order, it is XMLNSC.
      CciElement *body = cniLastChild(&rc, root);
      if (body == nullptr) {
        TRACE_MID_ERROR("Failed to address last child (cniLastChild rc=%d)", rc);
        RETURN_TYPE(3, "CciElement *", body);
      }
      // elementName gives an empty name both for a nameless element and for one whose name cannot
      // be read; either way the body is refused.
      if (elementName(body).empty()) {
        TRACE_MID_ERROR("Element has no name");
        RETURN_TYPE(4, "CciElement *", static_cast<CciElement *>(nullptr));
      }
      RETURN_TYPE(5, "CciElement *", body);
    }
    default: {
      // Every match type not handled above is taken as the MQMD folder or one of its fields. The
      // folder is searched for as a name element, its fields as name-value elements.
      CciElement *mqmd = searchChild(root, CCI_ELEMENT_TYPE_NAME, U_MQMD_VAL);
      if (mqmd == nullptr) TRACE_MID_ERROR("MQMD not found in message");
      if (mqmd == nullptr || matchType == MQMD_FOLDER) RETURN_TYPE(6, "CciElement *", mqmd);
      CciElement *field = searchChild(mqmd, CCI_ELEMENT_TYPE_NAME_VALUE, mqmdFieldName(matchType));
      if (field == nullptr) TRACE_MID_ERROR("%S not found in MQMD", mqmdFieldName(matchType));
      RETURN_TYPE(7, "CciElement *", field);
    }
  }
}

// *bufferLengthP is the room in the buffer on entry: bytes for the two ids, CciChar units for the
// two reply-to names. After an id it holds the length the broker reported; for a name it keeps the
// caller's value. elementP may be null when the caller has no use for the element.
int32_t getMessageCharArrayValue(CciMessage *message, int32_t matchType, void *buffer, int32_t *bufferLengthP,
                                 CciElement **elementP) {
  TRACE_FUNCTION("getMessageCharArrayValue");
  TRACE_ENTER("message=%p, matchType=%s, buffer=%p, *bufferLengthP=%d, elementP=%p", static_cast<void *>(message),
              matchTypeName(matchType), buffer, *bufferLengthP, static_cast<void *>(elementP));
  CciElement *element = getMessageElement(message, matchType);
  if (element == nullptr) {
    TRACE_MID_ERROR("Message element not found in message");
    RETURN_INT(1, TT_ELEMENT_NOT_FOUND);
  }

  int rc = CCI_SUCCESS;
  if (matchType == MESSAGE_ID || matchType == CORREL_ID) {
    const CciByteArray value{static_cast<CciByte *>(buffer), *bufferLengthP};
    const CciSize read = cniElementByteArrayValue(&rc, element, &value);
    // The caller's length is replaced only after a good read, so a failure leaves it as passed in.
    if (rc == CCI_SUCCESS) *bufferLengthP = read;
  } else if (matchType == REPLY_TO_QUEUE || matchType == REPLY_TO_QUEUE_MANAGER) {
    cniElementCharacterValue(&rc, element, static_cast<CciChar *>(buffer), *bufferLengthP);
  } else {
    // Reached by types whose element exists but which have no reader here, such as PUT_APPL_NAME
    // or BODY. A missing element of such a type gives TT_ELEMENT_NOT_FOUND instead, as the search
    // comes first.
    TRACE_MID_ERROR("Unknown data type specified, matchType = %d", matchType);
    RETURN_INT(2, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
  }
  if (rc != CCI_SUCCESS) {
    TRACE_MID_ERROR("Failed to extract element value from message (rc=%d)", rc);
    RETURN_INT(3, TT_ELEMENT_VALUE_NOT_RETRIEVED);
  }
  // Handed out only after the value has been read, so on any failure *elementP keeps what the
  // caller had in it.
  if (elementP != nullptr) *elementP = element;
  TRACE_DUMP(buffer, *bufferLengthP);
  RETURN_INT(4, TT_SUCCESS);
}

int32_t readMessageIds(CciMessage *message, CciByte *msgId, CciByte *correlId) {
  CciElement *mqmd = getMessageElement(message, MQMD_FOLDER);
  if (mqmd == nullptr || !readIdField(mqmd, U_MSG_ID_VAL, msgId)) return TT_MESSAGE_ID_NOT_FOUND;
  if (!readIdField(mqmd, U_CORREL_ID_VAL, correlId)) return TT_CORRELID_NOT_FOUND;
  return TT_SUCCESS;
}

// Both ids are read into local buffers before either is written. Writing one field first would
// destroy the value the other still needs.
int32_t swapMessageIdAndCorrelId(CciMessage *message) {
  TRACE_FUNCTION("swapMessageIdAndCorrelId");
  TRACE_ENTER("message=%p", static_cast<void *>(message));
  CciByte msgId[MESSAGE_ID_LENGTH];
  CciByte correlId[MESSAGE_ID_LENGTH];
  CciElement *msgIdElement = nullptr;
  CciElement *correlIdElement = nullptr;
  // A missing or unreadable id returns from here or the next line, before any write, so the
  // message is then unchanged.
  if (!readMessageId(message, CORREL_ID, correlId, &correlIdElement)) RETURN_INT(1, TT_CORRELID_NOT_FOUND);
  if (!readMessageId(message, MESSAGE_ID, msgId, &msgIdElement)) RETURN_INT(2, TT_MESSAGE_ID_NOT_FOUND);
  // The hex text serves only the trace, so the conversion is skipped when that level is off.
  if (TRACE_WANTED(TRACE_INFO)) {
    // Two digits for each byte and the terminator that dispHex adds: 24 bytes need 49 chars.
    char msgIdText[2 * MESSAGE_ID_LENGTH + 1];
    char correlIdText[2 * MESSAGE_ID_LENGTH + 1];
    dispHex(msgId, MESSAGE_ID_LENGTH, msgIdText);
    dispHex(correlId, MESSAGE_ID_LENGTH, correlIdText);
    TraceMidArgs("MsgId is '%s', CorrelId is '%s'", msgIdText, correlIdText);
  }
  // The second write is tried only if the first succeeded, and nothing is rolled back: if the
  // second fails, CorrelId already holds the old MsgId.
  if (!setMessageId(correlIdElement, msgId) || !setMessageId(msgIdElement, correlId))
    RETURN_INT(3, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
  RETURN_INT(4, TT_SUCCESS);
}

// Works in three steps whose order matters: save the old names, find both fields, then write the
// new names. Saving has to come first because the writes replace the values in the tree. The two
// length parameters are passed by value, so the caller does not see any change to them.
int32_t swapMessageReplyDetails(CciMessage *message, const CciChar *newReplyToQueue,
                                const CciChar *newReplyToQueueManager, CciChar *oldReplyToQueue,
                                int32_t oldReplyToQueueLength, CciChar *oldReplyToQueueManager,
                                int32_t oldReplyToQueueManagerLength) {
  TRACE_FUNCTION("swapMessageReplyDetails");
  TRACE_ENTER("message=%p, newReplyToQueue='%s', newReplyToQueueManager='%s', oldReplyToQueue=%p, "
              "oldReplyToQueueLength=%d, oldReplyToQueueManager=%p, oldReplyToQueueManagerLength=%d",
              static_cast<void *>(message), UCToString(newReplyToQueue).c_str(), UCToString(newReplyToQueueManager).c_str(),
              static_cast<void *>(oldReplyToQueue), oldReplyToQueueLength, static_cast<void *>(oldReplyToQueueManager),
              oldReplyToQueueManagerLength);
  // A null buffer means that the caller does not want the old name; the swap goes on without it.
  // The queue manager buffer below is treated the same way, independently of this one.
  if (oldReplyToQueue == nullptr) {
    TRACE_MID_INFO("Old ReplyToQueue name not saved");
  } else if (getMessageCharArrayValue(message, REPLY_TO_QUEUE, oldReplyToQueue, &oldReplyToQueueLength, nullptr) !=
             TT_SUCCESS) {
    RETURN_INT(1, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
  }
  if (oldReplyToQueueManager == nullptr) {
    TRACE_MID_INFO("Old ReplyToQueueManager name not saved");
  } else if (getMessageCharArrayValue(message, REPLY_TO_QUEUE_MANAGER, oldReplyToQueueManager,
                                      &oldReplyToQueueManagerLength, nullptr) != TT_SUCCESS) {
    RETURN_INT(2, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);
  }

  int rc = CCI_SUCCESS;
  // The root itself is not used further; the test gives a message without one its own return code,
  // which would otherwise look like a missing ReplyToQ.
  if (cniRootElement(&rc, message) == nullptr) RETURN_INT(3, TT_FAILED_TO_GET_MESSAGE_ROOT);
  CciElement *replyToQ = getMessageElement(message, REPLY_TO_QUEUE);
  if (replyToQ == nullptr) RETURN_INT(4, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
  // Both fields are located before the first write, so a message that lacks one of them is left
  // unchanged.
  CciElement *replyToQMgr = getMessageElement(message, REPLY_TO_QUEUE_MANAGER);
  if (replyToQMgr == nullptr) RETURN_INT(5, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);

  // The new name is cut or blank-padded to the fixed field length, and a null text becomes all
  // blanks. If the queue manager write below fails, the new queue name stays in place.
  if (!setFixedWidthField(replyToQ, newReplyToQueue, REPLY_TO_FIELD_LENGTH))
    RETURN_INT(6, TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE);
  if (!setFixedWidthField(replyToQMgr, newReplyToQueueManager, REPLY_TO_FIELD_LENGTH))
    RETURN_INT(7, TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE);
  RETURN_INT(8, TT_SUCCESS);
}

// Removes whatever follows the MQMD under the root, so any further headers between it and the body
// go too. The MQMD and the elements before it stay. A message with nothing after the MQMD is a
// success.
int32_t deleteMessageBody(CciMessage *message) {
  TRACE_FUNCTION("deleteMessageBody");
  TRACE_ENTER("message=%p", static_cast<void *>(message));
  CciElement *mqmd = getMessageElement(message, MQMD_FOLDER);
  if (mqmd == nullptr) {
    TRACE_MID_ERROR("Failed to address MQMD element");
    RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_MQMD);
  }
  int rc = CCI_SUCCESS;
  // Each pass asks for the sibling after the MQMD again, because the element just detached no
  // longer leads to the rest. With MQMD, MQRFH2 and XMLNSC, the first pass takes MQRFH2, the
  // second XMLNSC, and the third finds null.
  for (CciElement *next = cniNextSibling(&rc, mqmd); next != nullptr; next = cniNextSibling(&rc, mqmd)) {
    cniDetach(&rc, next);
    // Leaving at the first failure also keeps the loop finite: an element that stays attached
    // would be returned as the next sibling again and again.
    if (rc != CCI_SUCCESS) {
      TRACE_MID_ERROR("Failed to detach sibling element (cniDetach rc=%d)", rc);
      RETURN_INT(2, TT_FAILED_TO_DELETE_MESSAGE_BODY);
    }
  }
  RETURN_INT(3, TT_SUCCESS);
}

bool_t messageBodyIsXML(CciMessage *message) {
  TRACE_FUNCTION("messageBodyIsXML");
  TRACE_ENTER("message=%p", static_cast<void *>(message));
  int rc = CCI_SUCCESS;
  CciElement *root = cniRootElement(&rc, message);
  // Looks at the last child directly and not through getMessageElement, so a body without a name
  // is still judged by its type.
  CciElement *body = root != nullptr ? cniLastChild(&rc, root) : nullptr;
  // The element type decides and the name plays no part. A missing root or body gives 0, the same
  // answer as a body of another type.
  bool_t isXML = body != nullptr && cniElementType(&rc, body) == CCI_ELEMENT_TYPE_XML_BODY ? 1 : 0;
  RETURN_TYPE(1, "bool_t", isXML);
}

int32_t setMessageFormat(CciMessage *message, const CciChar *format) {
  TRACE_FUNCTION("setMessageFormat");
  TRACE_ENTER("message=%p, format='%s'", static_cast<void *>(message), UCToString(format).c_str());
  CciElement *mqmd = getMessageElement(message, MQMD_FOLDER);
  if (mqmd == nullptr) RETURN_INT(1, TT_FAILED_TO_GET_MESSAGE_MQMD);
  // The MQMD must exist and already have a Format field: the field is overwritten, and is not
  // created when missing.
  CciElement *formatElement = searchChild(mqmd, CCI_ELEMENT_TYPE_NAME_VALUE, U_FORMAT_VAL);
  if (formatElement == nullptr) RETURN_INT(2, TT_FAILED_TO_GET_MESSAGE_FORMAT);
  if (!setFixedWidthField(formatElement, format, FORMAT_FIELD_LENGTH)) RETURN_INT(3, TT_FAILED_TO_SET_FORMAT_IN_MESSAGE);
  RETURN_INT(4, TT_SUCCESS);
}

namespace {

// Turns a null name into an empty one, because building a std::u16string from a null pointer is
// undefined. A search for null therefore matches the first element whose name reads as empty.
std::u16string nameOrEmpty(const CciChar *name) { return name != nullptr ? std::u16string(name) : std::u16string(); }

}  // namespace

// The search starts at currentElementP itself and goes on through its later siblings, without
// looking at anything beneath them. To search the children of an element, pass its first child.
CciElement *findChild(CciElement *currentElementP, const CciChar *elementName) {
  TRACE_FUNCTION("findChild");
  TRACE_ENTER("currentElementP=%p, elementName='%s'", static_cast<void *>(currentElementP),
              UCToString(elementName).c_str());
  int rc = CCI_SUCCESS;
  const std::u16string wanted = nameOrEmpty(elementName);
  for (CciElement *e = currentElementP; e != nullptr; e = cniNextSibling(&rc, e))
    if (::elementName(e) == wanted) RETURN_TYPE(1, "CciElement *", e);
  RETURN_TYPE(2, "CciElement *", static_cast<CciElement *>(nullptr));
}

// Pre-order over the run of siblings from currentElementP and everything beneath them, without
// recursion, so that a deep tree cannot exhaust the stack.
CciElement *findElementInTree(CciElement *currentElementP, const CciChar *elementName) {
  TRACE_FUNCTION("findElementInTree");
  TRACE_ENTER("currentElementP=%p, elementName='%s'", static_cast<void *>(currentElementP),
              UCToString(elementName).c_str());
  int rc = CCI_SUCCESS;
  const std::u16string wanted = nameOrEmpty(elementName);
  // Counts the levels below the starting run. The climb stops at 0, so the search never moves up
  // to the parent of currentElementP or on to that parent's siblings.
  int64_t depth = 0;
  CciElement *e = currentElementP;
  while (e != nullptr) {
    if (::elementName(e) == wanted) RETURN_TYPE(1, "CciElement *", e);
    // Children come before siblings, which gives the pre-order and means that a match inside an
    // element is found before one in a later sibling.
    if (CciElement *child = cniFirstChild(&rc, e)) {
      e = child;
      ++depth;
      continue;
    }
    CciElement *next = cniNextSibling(&rc, e);
    // Climbs until a level has a sibling left. For A holding B holding C, with D after A, the end
    // of C at depth 2 leads up through B to A at depth 0, and the search goes on at D. At depth 0
    // without a sibling, next stays null and the outer loop ends.
    while (next == nullptr && depth > 0) {
      e = cniParent(&rc, e);
      --depth;
      next = e != nullptr ? cniNextSibling(&rc, e) : nullptr;
    }
    e = next;
  }
  RETURN_TYPE(2, "CciElement *", static_cast<CciElement *>(nullptr));
}

// out must have room for 2 * length + 1 chars, since the terminator is always written; a length of
// 0 gives an empty string.
void dispHex(const void *bytes, int32_t length, char *out) {
  TRACE_FUNCTION("dispHex");
  TRACE_ENTER("bytes=%p, length=%d, out=%p", bytes, length, static_cast<void *>(out));
  static const char digits[] = "0123456789abcdef";
  // The bytes are read as unsigned so that values from 0x80 up give an index of 0 to 15 and not a
  // negative one: 0xa5 gives 10 and 5, written as "a5".
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (int32_t i = 0; i < length; ++i) {
    *out++ = digits[p[i] >> 4];
    *out++ = digits[p[i] & 0x0f];
  }
  *out = '\0';
  TRACE_EXIT_VOID(1);
}
