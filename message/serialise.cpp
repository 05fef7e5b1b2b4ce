// The writer of the serialised syntax tree: one record per element in document order, each value
// either as its text form (for rendering as XML) or in the broker's binary form (for rebuilding).
// The record layout is in record.h; the reader is inflate.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/buffer.h"
#include "message/elements.h"
#include "message/record.h"
#include "message/traceret.h"
#include "message/utilities.h"

// Turns an element and its descendants into one contiguous heap buffer. serialiseSyntaxElements
// allocates the buffer and owns it during the walk, deflateAllSyntaxElements visits the elements
// and keeps the depth, and deflateSyntaxElement writes a header and, where there is one, a value.
// The buffer's start, write position and allocated size are passed down by address, so that each
// record continues where the previous one ended, even if the buffer has moved. An error code from
// any level ends the walk, and the partly filled buffer is then freed.
static_assert(sizeof(CciTime) == 12 && sizeof(CciDate) == 12 && sizeof(CciTimestamp) == 24,
              "binary time values are stored as 12 and 24 bytes");

namespace {

// Appends a length-prefixed value: its 32-bit byte count, then the bytes.
bool appendCounted(bufferCursor_t &out, const void *data, size_t length) {
  // The narrowed count is used only after the length check in the next statement, which fails
  // before anything is appended. Five bytes of data take nine in the buffer.
  const auto count = static_cast<int32_t>(length);
  return length <= static_cast<size_t>(INT32_MAX) && out.append(&count, sizeof count) && out.append(data, length);
}

// Copies the value's bytes as they lie in memory, without a length, since the size follows from
// the value type in the header. This is why the sizes of the time structures are asserted above.
template <typename T>
bool appendFixed(bufferCursor_t &out, const T &value) {
  return out.append(&value, sizeof value);
}

// Values take one of three shapes: fixed size, zero-terminated text for CHARACTER, or a count
// followed by data for DECIMAL and the byte and bit arrays. The value type in the header tells
// them apart, so a change of shape here must be matched by the reader.
int32_t appendBinaryValue(CciElement *element, int32_t valueType, bufferCursor_t &out) {
  int rc = CCI_SUCCESS;
  bool written = true;
  switch (valueType) {
    // The cast to CciByte makes the stored size that of a CciByte, whatever integer type the
    // broker call returns.
    case CCI_VALUE_TYPE_BOOL: written = appendFixed(out, static_cast<CciByte>(cniElementBooleanValue(&rc, element))); break;
    case CCI_VALUE_TYPE_INTEGER: written = appendFixed(out, cniElementIntegerValue(&rc, element)); break;
    case CCI_VALUE_TYPE_REAL: written = appendFixed(out, cniElementRealValue(&rc, element)); break;
    case CCI_VALUE_TYPE_TIME: written = appendFixed(out, cniElementTimeValue(&rc, element)); break;
    case CCI_VALUE_TYPE_GMTTIME: written = appendFixed(out, cniElementGmtTimeValue(&rc, element)); break;
    case CCI_VALUE_TYPE_DATE: written = appendFixed(out, cniElementDateValue(&rc, element)); break;
    case CCI_VALUE_TYPE_TIMESTAMP: written = appendFixed(out, cniElementTimestampValue(&rc, element)); break;
    case CCI_VALUE_TYPE_GMTTIMESTAMP: written = appendFixed(out, cniElementGmtTimestampValue(&rc, element)); break;
    case CCI_VALUE_TYPE_CHARACTER:
    case CCI_VALUE_TYPE_DECIMAL: {
      std::u16string text;
      const int32_t code = readWideValue(element, valueType == CCI_VALUE_TYPE_DECIMAL, &text);
      if (code != TT_SUCCESS) return code;
      // For "12.5" this is 2 * (4 + 1) = 10 bytes. As a DECIMAL it takes 14 with its count, as a
      // CHARACTER just the 10.
      const size_t bytes = 2 * (text.size() + 1);  // with the zero unit
      written = valueType == CCI_VALUE_TYPE_DECIMAL ? appendCounted(out, text.c_str(), bytes)
                                                    : out.append(text.c_str(), bytes);
      break;
    }
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: {
      TRACE_MID_INFO("Saving space in buffer for length value");
      std::string bytes;
      // The bytes are fetched in full before anything is appended, so their count is known and can
      // go out ahead of them.
      const int32_t code = readByteValue(element, valueType == CCI_VALUE_TYPE_BITARRAY, &bytes);
      if (code != TT_SUCCESS) return code;
      written = appendCounted(out, bytes.data(), bytes.size());
      break;
    }
    // A value type without a case adds nothing after the header and still returns TT_SUCCESS.
    default: break;
  }
  return written ? TT_SUCCESS : TT_FAILED;
}

int32_t appendTextValue(CciElement *element, bufferCursor_t &out) {
  int32_t length = 0;
  // The first call has no buffer and only asks for the length; the second one formats into a
  // string of that size.
  int32_t rc = formatDataValueForXML(element, nullptr, 0, &length);
  if (rc != TT_SUCCESS) {
    TRACE_MID_ERROR("Error formatting data");
    return rc;
  }
  // One byte more than the length, already zero, becomes the terminator. A text of 5 bytes is
  // therefore written as 6.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  rc = formatDataValueForXML(element, text.data(), length, &length);
  if (rc != TT_SUCCESS) return rc;
  return out.append(text.data(), static_cast<size_t>(length) + 1) ? TT_SUCCESS : TT_FAILED;
}

// A named value under a folder that lies inside an XML body is that folder's attribute, as the
// XML parser made it; one directly under the body is an element of its own.
bool isXmlAttribute(CciElement *elementP, int32_t elementType) {
  int rc = CCI_SUCCESS;
  CciElement *parent = cniParent(&rc, elementP);
  // The parent has to be a plain folder. The body has a type of its own, so a named value directly
  // under it stops here.
  if (elementType != CCI_ELEMENT_TYPE_NAME_VALUE || parent == nullptr || cniElementType(&rc, parent) != CCI_ELEMENT_TYPE_NAME)
    return false;
  // The search starts above the parent and may run up to the root. For an Id in an Order under the
  // body, the first ancestor tried is the body and the answer is true.
  for (CciElement *ancestor = cniParent(&rc, parent); ancestor != nullptr; ancestor = cniParent(&rc, ancestor))
    if (cniElementType(&rc, ancestor) == CCI_ELEMENT_TYPE_XML_BODY) return true;
  return false;
}

}  // namespace

bool_t isElementDTD(CciElement *elementP) {
  TRACE_FUNCTION("isElementDTD");
  TRACE_ENTER("elementP=%p", static_cast<void *>(elementP));
  int rc = CCI_SUCCESS;
  bool_t isDTD = cniElementType(&rc, elementP) == CCI_ELEMENT_TYPE_DTD_HEADER ? 1 : 0;
  if (isDTD) TRACE_MID_INFO("element type is DTD header");
  RETURN_TYPE(1, "bool_t", isDTD);
}

// Writes one record and does not go into the children. *depthP is only read here; the walk in
// deflateAllSyntaxElements moves it.
int32_t deflateSyntaxElement(CciElement *elementP, bool_t storeAsXML, char **bufferStartPP, char **positionPP,
                             int32_t *allocatedLengthP, int32_t *depthP) {
  TRACE_FUNCTION("deflateSyntaxElement");
  TRACE_ENTER("elementP=%p, storeAsXML=%s, *bufferStartPP=%p, *positionPP=%p, *allocatedLengthP=%d, *depthP=%d",
              static_cast<void *>(elementP), storeAsXML ? "TRUE" : "FALSE", static_cast<void *>(*bufferStartPP),
              static_cast<void *>(*positionPP), *allocatedLengthP, *depthP);
  int rc = CCI_SUCCESS;
  const int32_t elementType = cniElementType(&rc, elementP);
  const std::u16string name = elementName(elementP);
  // Taken from the tree itself, so the flag is also set when the only children are DTD headers
  // that the walk leaves out.
  const bool hasChildren = cniFirstChild(&rc, elementP) != nullptr;
  bool hasValue = false;
  switch (elementType) {
    case CCI_ELEMENT_TYPE_VALUE:
    case CCI_ELEMENT_TYPE_NAME_VALUE: hasValue = true; break;
    case CCI_ELEMENT_TYPE_NAME:
    case CCI_ELEMENT_TYPE_XML_BODY:
    case CCI_ELEMENT_TYPE_DTD_HEADER: break;
    // Element types not listed above are accepted only with a character value; others are refused
    // before any byte is written.
    default:
      if (cniElementValueType(&rc, elementP) != CCI_VALUE_TYPE_CHARACTER) {
        TRACE_MID_ERROR("UNKNOWN element type with non CHAR value");
        RETURN_INT(1, TT_UNKNOWN_ELEMENT_TYPE);
      }
      hasValue = true;
  }
  const int32_t valueType = hasValue ? cniElementValueType(&rc, elementP) : 0;

  // The name "Id" takes 2 * (2 + 1) = 6 bytes with its zero unit, giving a header length of 26. An
  // empty name takes none, and readRecordHeader reads a length of 20 as no name.
  const size_t nameBytes = name.empty() ? 0 : 2 * (name.size() + 1);
  // Keeps the header length computed next from overflowing 32 bits.
  if (nameBytes > static_cast<size_t>(INT32_MAX - RECORD_FIXED_HEADER_LENGTH)) RETURN_INT(2, TT_FAILED);
  // The order must match readRecordHeader: length, depth, flags, element type, value type. A
  // childless named attribute in a text tree gets the flags 1 + 2 + 8 = 11. In a binary tree
  // storeAsXML is false, which also spares the climb through the ancestors.
  const int32_t fields[5] = {RECORD_FIXED_HEADER_LENGTH + static_cast<int32_t>(nameBytes), *depthP,
                             (name.empty() ? 0 : RECORD_FLAG_HAS_NAME) | (hasValue ? RECORD_FLAG_HAS_VALUE : 0) |
                                 (hasChildren ? RECORD_FLAG_HAS_CHILDREN : 0) |
                                 (storeAsXML && isXmlAttribute(elementP, elementType) ? RECORD_FLAG_XML_ATTRIBUTE : 0),
                             elementType, valueType};
  std::string header(sizeof fields + nameBytes, '\0');
  std::memcpy(header.data(), fields, sizeof fields);
  std::memcpy(header.data() + sizeof fields, name.c_str(), nameBytes);
  bufferCursor_t out{bufferStartPP, positionPP, allocatedLengthP};
  if (!out.append(header.data(), header.size())) RETURN_INT(3, TT_FAILED);
  if (!hasValue) RETURN_INT(4, TT_SUCCESS);
  RETURN_INT(5, storeAsXML ? appendTextValue(elementP, out) : appendBinaryValue(elementP, valueType, out));
}

// Walks the element and its descendants in pre-order without recursion, so that a deeply nested
// message cannot exhaust the stack; the element's own siblings are not written.
int32_t deflateAllSyntaxElements(CciElement *elementP, bool_t storeAsXML, bool_t ignoreDTD, char **bufferStartPP,
                                 char **positionPP, int32_t *allocatedLengthP, int32_t *depthP) {
  TRACE_FUNCTION("deflateAllSyntaxElements");
  TRACE_ENTER("elementP=%p, storeAsXML=%s, ignoreDTD=%s, *depthP=%d", static_cast<void *>(elementP),
              storeAsXML ? "TRUE" : "FALSE", ignoreDTD ? "TRUE" : "FALSE", *depthP);
  int rc = CCI_SUCCESS;
  // Reaching this depth again while climbing means that the walk is back at its starting element.
  const int32_t topDepth = *depthP;
  CciElement *element = elementP;
  for (;;) {
    // A skipped DTD header takes its descendants with it, because the step down to the children is
    // in the other branch.
    if (ignoreDTD && isElementDTD(element)) {
      TRACE_MID_INFO("Ignoring DTD element");
    } else {
      const int32_t code = deflateSyntaxElement(element, storeAsXML, bufferStartPP, positionPP, allocatedLengthP, depthP);
      if (code != TT_SUCCESS) RETURN_INT(1, code);
      if (CciElement *child = cniFirstChild(&rc, element)) {
        ++*depthP;
        element = child;
        continue;
      }
      TRACE_MID_INFO("Node has no children");
    }
    // Climbs until an element has a next sibling. With A holding B and D, and B holding C, the
    // climb from C (depth 2) finds none, goes up to B (depth 1) and continues at D, still at depth
    // 1.
    for (;;) {
      // Tested before the sibling is looked up, which keeps the starting element's own siblings
      // out. On success *depthP has its initial value again.
      if (*depthP == topDepth) RETURN_INT(2, TT_SUCCESS);
      if (CciElement *next = cniNextSibling(&rc, element)) {
        element = next;
        break;
      }
      element = cniParent(&rc, element);
      if (element == nullptr) RETURN_INT(3, TT_FAILED_TO_GET_PARENT_ELEMENT);
      --*depthP;
    }
  }
}

// On success the caller owns the buffer and releases it with free. On failure *bufferP and
// *bufferLengthP are left as they were.
int32_t serialiseSyntaxElements(CciElement *copyFromElement, bool_t storeAsXML, bool_t ignoreDTD, char **bufferP,
                                int32_t *bufferLengthP) {
  TRACE_FUNCTION("serialiseSyntaxElements");
  TRACE_ENTER("copyFromElement=%p, storeAsXML=%s, ignoreDTD=%s, bufferP=%p, bufferLengthP=%p",
              static_cast<void *>(copyFromElement), storeAsXML ? "TRUE" : "FALSE", ignoreDTD ? "TRUE" : "FALSE",
              static_cast<void *>(bufferP), static_cast<void *>(bufferLengthP));
  char *start = static_cast<char *>(std::malloc(ONE_KBYTE));
  if (start == nullptr) RETURN_INT(1, TT_FAILED);
  char *position = start;
  int32_t allocated = ONE_KBYTE;
  int32_t depth = 0;
  const int32_t rc = deflateAllSyntaxElements(copyFromElement, storeAsXML, ignoreDTD, &start, &position, &allocated,
                                              &depth);
  if (rc != TT_SUCCESS) {
    // Uses start as the walk left it, since the original block may have been replaced.
    std::free(start);
    RETURN_INT(2, rc);
  }
  const auto length = static_cast<int32_t>(position - start);
  TRACE_MID_INFO("Data length is %d", length);
  // A length of 0, as when the starting element is an ignored DTD header, is not passed to
  // realloc, whose result for size 0 varies. If the shrinking fails, the larger block is still
  // valid and is kept.
  if (length > 0 && length < allocated) {
    if (char *trimmed = static_cast<char *>(std::realloc(start, static_cast<size_t>(length)))) start = trimmed;
  }
  *bufferP = start;
  *bufferLengthP = length;
  RETURN_INT(3, TT_SUCCESS);
}
