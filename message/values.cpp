// The text form of an element's value (what the nodes read from a message and what the text mode
// of the serialised tree stores), and reading a value by path. Paths are resolved in paths.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/elements.h"
#include "message/traceret.h"
#include "message/utilities.h"
#include "runtime/unicode.h"

namespace {

// Turns the value of a message element into text, from path lookup down to the choice of format.
// getValueFromSyntaxTree finds the element and hands it to retrieveElementValue, which settles
// which element holds the value and calls formatDataValueForXML twice: once for the length, once
// to fill the block it allocates. Both calls build the text afresh through valueText, so the
// element has to stay unchanged between them. No state is kept between calls, and failures travel
// back up as return codes.
std::string formatted(const char *format, auto... values) {
  char text[128];
  // snprintf returns the length it wanted, which may exceed the array, so the result is clamped to
  // the 127 characters that can have been stored. A negative return gives an empty string.
  const int length = std::snprintf(text, sizeof text, format, values...);
  return std::string(text, length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), sizeof text - 1));
}

// Hour and minute are padded to two digits, while the seconds go through %g and keep a fraction if
// there is one: 9, 5 and 7.25 give "09:05:7.25".
std::string timeText(const CciTime &t) {
  return formatted("%.2d:%.2d:%g", t.hour, t.minute, static_cast<double>(t.seconds));
}

std::string timestampText(const CciTimestamp &t) {
  return formatted("%.4d-%.2d-%.2d %.2d:%.2d:%g", t.date.year, t.date.month, t.date.day, t.time.hour, t.time.minute,
                   static_cast<double>(t.time.seconds));
}

// Serves both CHARACTER and DECIMAL values, which are read as UTF-16 and then converted. A failed
// read leaves the text untouched and passes its own code on; a failed conversion counts as a value
// that could not be retrieved.
int32_t wideValueText(CciElement *element, bool decimal, std::string *text) {
  std::u16string value;
  const int32_t rc = readWideValue(element, decimal, &value);
  if (rc != TT_SUCCESS) return rc;
  return toUtf8(value, text) ? TT_SUCCESS : TT_ELEMENT_VALUE_NOT_RETRIEVED;
}

int32_t hexValueText(CciElement *element, bool bits, std::string *text) {
  std::string bytes;
  const int32_t rc = readByteValue(element, bits, &bytes);
  if (rc != TT_SUCCESS) return rc;
  // dispHex needs two digits per byte plus one more byte, so the string is made that long and the
  // extra byte is dropped afterwards. Three bytes take 7 characters here and leave 6; an empty
  // value leaves an empty string.
  text->assign(2 * bytes.size() + 1, '\0');
  dispHex(bytes.data(), static_cast<int32_t>(bytes.size()), text->data());
  text->pop_back();
  return TT_SUCCESS;
}

// The value's text form by its value type; TT_ELEMENT_HAS_NO_VALUE for a type without one.
int32_t valueText(CciElement *element, std::string *text) {
  int rc = CCI_SUCCESS;
  switch (cniElementValueType(&rc, element)) {
    case CCI_VALUE_TYPE_BOOL: *text = cniElementBooleanValue(&rc, element) ? "TRUE" : "FALSE"; return TT_SUCCESS;
    case CCI_VALUE_TYPE_INTEGER:
      *text = formatted("%lld", static_cast<long long>(cniElementIntegerValue(&rc, element)));
      return TT_SUCCESS;
    // %g keeps six significant digits and may switch to an exponent: 1234567.0 becomes
    // "1.23457e+06".
    case CCI_VALUE_TYPE_REAL: *text = formatted("%g", cniElementRealValue(&rc, element)); return TT_SUCCESS;
    case CCI_VALUE_TYPE_DECIMAL: return wideValueText(element, true, text);
    case CCI_VALUE_TYPE_CHARACTER: return wideValueText(element, false, text);
    case CCI_VALUE_TYPE_TIME: *text = timeText(cniElementTimeValue(&rc, element)); return TT_SUCCESS;
    case CCI_VALUE_TYPE_GMTTIME: *text = timeText(cniElementGmtTimeValue(&rc, element)); return TT_SUCCESS;
    case CCI_VALUE_TYPE_DATE: {
      // Year, month and day are zero-padded, so 2024, 3 and 9 give "2024-03-09"; the text is
      // limited to ten characters.
      const CciDate d = cniElementDateValue(&rc, element);
      *text = formatted("%.4d-%.2d-%.2d", d.year, d.month, d.day).substr(0, 10);
      return TT_SUCCESS;
    }
    case CCI_VALUE_TYPE_TIMESTAMP: *text = timestampText(cniElementTimestampValue(&rc, element)); return TT_SUCCESS;
    case CCI_VALUE_TYPE_GMTTIMESTAMP:
      *text = timestampText(cniElementGmtTimestampValue(&rc, element));
      return TT_SUCCESS;
    case CCI_VALUE_TYPE_BYTEARRAY: return hexValueText(element, false, text);
    case CCI_VALUE_TYPE_BITARRAY: return hexValueText(element, true, text);
    default: return TT_ELEMENT_HAS_NO_VALUE;
  }
}

}  // namespace

// Works in two steps for callers that don't know the size: a null buffer yields only the length, a
// second call with a buffer copies the text. The length is stored before the buffer is checked, so
// it is also set when the buffer turns out too small. If the value has no text form, it is left
// alone.
int32_t formatDataValueForXML(CciElement *elementP, char *buffer, int32_t bufferLength, int32_t *lengthP) {
  TRACE_FUNCTION("formatDataValueForXML");
  TRACE_ENTER("elementP=%p, buffer=%p, bufferLength=%d, lengthP=%p", static_cast<void *>(elementP),
              static_cast<void *>(buffer), bufferLength, static_cast<void *>(lengthP));
  std::string text;
  const int32_t rc = valueText(elementP, &text);
  if (rc == TT_ELEMENT_HAS_NO_VALUE) TRACE_MID_ERROR("element value type is (default) UNKNOWN");
  if (rc != TT_SUCCESS) RETURN_INT(1, rc);
  // The length is reported as a 32-bit integer, so a longer text has to be refused before the
  // cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) RETURN_INT(2, TT_BUFFER_TOO_SMALL);
  const auto length = static_cast<int32_t>(text.size());
  *lengthP = length;
  if (buffer == nullptr) {
    TRACE_MID_INFO("Returning length %d to caller", length);
    RETURN_INT(3, TT_SUCCESS);
  }
  // An exact fit is accepted, because no terminator is written.
  if (bufferLength < length) {
    TRACE_MID_ERROR("Buffer size (%d) too small to return data (%d)", bufferLength, length);
    RETURN_INT(4, TT_BUFFER_TOO_SMALL);
  }
  std::memcpy(buffer, text.data(), text.size());
  TRACE_MID_INFO("value is '%.*s'", length, text.c_str());
  RETURN_INT(5, TT_SUCCESS);
}

// On success the caller gets a block to free; on every failure both output parameters keep their
// old contents. A name element carries no value itself, so its first child is tried if the caller
// asked for that. Later children are not searched.
int32_t retrieveElementValue(CciElement *elementP, bool_t lookForChildValueElement, char **valueP,
                             int32_t *valueLengthP) {
  TRACE_FUNCTION("retrieveElementValue");
  TRACE_ENTER("elementP=%p, lookForChildValueElement=%s, valueP=%p, valueLengthP=%p", static_cast<void *>(elementP),
              lookForChildValueElement ? "TRUE" : "FALSE", static_cast<void *>(valueP),
              static_cast<void *>(valueLengthP));
  int rc = CCI_SUCCESS;
  const int type = cniElementType(&rc, elementP);
  if (type == CCI_ELEMENT_TYPE_NAME) {
    TRACE_MID_INFO("Element has no value");
    if (!lookForChildValueElement) RETURN_INT(1, TT_ELEMENT_HAS_NO_VALUE);
    CciElement *child = cniFirstChild(&rc, elementP);
    if (child == nullptr) {
      TRACE_MID_ERROR("Node has no VALUE type child node");
      RETURN_INT(2, TT_ELEMENT_HAS_NO_VALUE);
    }
    if (cniElementType(&rc, child) != CCI_ELEMENT_TYPE_VALUE) {
      TRACE_MID_ERROR("Child node is not a VALUE type");
      RETURN_INT(3, TT_ELEMENT_HAS_NO_VALUE);
    }
    // The child is known to be of type VALUE here, so this call goes straight to the formatting
    // part and cannot recurse further.
    RETURN_INT(4, retrieveElementValue(child, 0, valueP, valueLengthP));
  }
  if (type != CCI_ELEMENT_TYPE_VALUE && type != CCI_ELEMENT_TYPE_NAME_VALUE) {
    TRACE_MID_ERROR("element type is (default) UNKNOWN");
    RETURN_INT(5, TT_UNKNOWN_ELEMENT_TYPE);
  }

  int32_t length = 0;
  const int32_t code = formatDataValueForXML(elementP, nullptr, 0, &length);
  if (code != TT_SUCCESS) RETURN_INT(6, code);
  // One byte is added for the terminator below, which would overflow at this length.
  if (length == INT32_MAX) RETURN_INT(7, TT_BUFFER_TOO_SMALL);
  // calloc zeroes the block, and that supplies the terminator which the formatting call does not
  // write. The text "TRUE" has length 4, so 5 bytes are allocated and 5 is reported.
  char *block = static_cast<char *>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (block == nullptr) {
    TRACE_MID_ERROR("Failed to allocate %d bytes for the value", length + 1);
    RETURN_INT(8, TT_FAILED);
  }
  const int32_t filled = formatDataValueForXML(elementP, block, length + 1, &length);
  // Ownership passes to the caller only on success, so the block must be released here.
  if (filled != TT_SUCCESS) {
    std::free(block);
    RETURN_INT(9, filled);
  }
  *valueP = block;
  *valueLengthP = length + 1;
  TRACE_MID_INFO("Returning %d bytes of data", length + 1);
  RETURN_INT(10, TT_SUCCESS);
}

int32_t getValueFromSyntaxTree(CciMessage *message, const CciChar *elementName, bool_t lookForChildValueElement,
                               char **valueP, int32_t *valueLengthP) {
  TRACE_FUNCTION("getValueFromSyntaxTree");
  TRACE_ENTER("message=%p, elementName='%s', lookForChildValueElement=%s, valueP=%p, valueLengthP=%p",
              static_cast<void *>(message), UCToString(elementName).c_str(), lookForChildValueElement ? "TRUE" : "FALSE",
              static_cast<void *>(valueP), static_cast<void *>(valueLengthP));
  // Passing 0 for createElement keeps this a pure lookup: a missing path gives
  // TT_ELEMENT_NOT_FOUND instead of a new element.
  CciElement *element = locateElementInMessage(message, elementName, 0, nullptr, nullptr);
  if (element == nullptr) {
    TRACE_MID_ERROR("Failed to locate specified element in tree");
    RETURN_INT(1, TT_ELEMENT_NOT_FOUND);
  }
  RETURN_INT(2, retrieveElementValue(element, lookForChildValueElement, valueP, valueLengthP));
}
