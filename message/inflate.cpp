// The reader of the serialised syntax tree: rebuilds elements from one record at a time, with their
// binary values. Every length in the buffer is checked before it is used, so a damaged buffer gives
// an error code and is never read past its end.
#include <cstring>
#include <string>

#include "message/record.h"
#include "message/traceret.h"
#include "message/utilities.h"

namespace {

template <typename T>
bool readFixed(const char *position, const char *end, T *value) {
  return readRecordBytes(position, end, value, sizeof *value);
}

// Reads a 32-bit length and the bytes after it; *nextP is the first byte after them.
bool readCounted(const char *position, const char *end, std::string *bytes, const char **nextP) {
  int32_t length = 0;
  if (!readFixed(position, end, &length) || length < 0 || end - (position + 4) < length) return false;
  bytes->assign(position + 4, static_cast<size_t>(length));
  *nextP = position + 4 + length;
  return true;
}

// A CciChar text ending in a zero unit inside [bytes, bytes + length).
bool wideText(const char *bytes, size_t length, std::u16string *text) {
  text->clear();
  for (size_t i = 0; i + 1 < length; i += 2) {
    CciChar unit;
    std::memcpy(&unit, bytes + i, 2);
    if (unit == u'\0') return true;
    *text += unit;
  }
  return false;
}

// A binary value taken out of a record, checked before any element is created for it.
struct binaryValue_t {
  int32_t valueType = 0;
  CciByte boolean = 0;
  CciInt integer = 0;
  CciReal real = 0;
  CciTime time{};
  CciDate date{};
  CciTimestamp timestamp{};
  std::u16string text;
  std::string bytes;
};

// Decodes the value of the given type at `position`; *nextP is the first byte after it. False when
// the value does not lie whole before `end`.
bool decodeBinaryValue(int32_t valueType, const char *position, const char *end, binaryValue_t *value,
                       const char **nextP) {
  value->valueType = valueType;
  *nextP = position;
  auto fixed = [&](auto *field) {
    if (!readFixed(position, end, field)) return false;
    *nextP = position + sizeof *field;
    return true;
  };
  switch (valueType) {
    case CCI_VALUE_TYPE_BOOL: return fixed(&value->boolean);
    case CCI_VALUE_TYPE_INTEGER: return fixed(&value->integer);
    case CCI_VALUE_TYPE_REAL: return fixed(&value->real);
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME: return fixed(&value->time);
    case CCI_VALUE_TYPE_DATE: return fixed(&value->date);
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP: return fixed(&value->timestamp);
    case CCI_VALUE_TYPE_CHARACTER:
      if (!wideText(position, static_cast<size_t>(end - position), &value->text)) return false;
      *nextP = position + 2 * (value->text.size() + 1);
      return true;
    case CCI_VALUE_TYPE_DECIMAL:
      return readCounted(position, end, &value->bytes, nextP) &&
             wideText(value->bytes.data(), value->bytes.size(), &value->text);
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: return readCounted(position, end, &value->bytes, nextP);
    default: return true;
  }
}

// The broker's return codes of the setters are not examined: the element was just created.
void setBinaryValue(CciElement *element, binaryValue_t &value) {
  int rc = CCI_SUCCESS;
  auto *data = reinterpret_cast<CciByte *>(value.bytes.data());
  const auto size = static_cast<CciSize>(value.bytes.size());
  switch (value.valueType) {
    case CCI_VALUE_TYPE_BOOL: cniSetElementBooleanValue(&rc, element, value.boolean); break;
    case CCI_VALUE_TYPE_INTEGER: cniSetElementIntegerValue(&rc, element, value.integer); break;
    case CCI_VALUE_TYPE_REAL: cniSetElementRealValue(&rc, element, value.real); break;
    case CCI_VALUE_TYPE_TIME: cniSetElementTimeValue(&rc, element, &value.time); break;
    case CCI_VALUE_TYPE_GMTTIME: cniSetElementGmtTimeValue(&rc, element, &value.time); break;
    case CCI_VALUE_TYPE_DATE: cniSetElementDateValue(&rc, element, &value.date); break;
    case CCI_VALUE_TYPE_TIMESTAMP: cniSetElementTimestampValue(&rc, element, &value.timestamp); break;
    case CCI_VALUE_TYPE_GMTTIMESTAMP: cniSetElementGmtTimestampValue(&rc, element, &value.timestamp); break;
    case CCI_VALUE_TYPE_CHARACTER:
      cniSetElementCharacterValue(&rc, element, value.text.c_str(), static_cast<CciSize>(value.text.size()));
      break;
    case CCI_VALUE_TYPE_DECIMAL: cniSetElementDecimalValue(&rc, element, value.text.c_str()); break;
    case CCI_VALUE_TYPE_BYTEARRAY: {
      const CciByteArray array{data, size};
      cniSetElementByteArrayValue(&rc, element, &array);
      break;
    }
    case CCI_VALUE_TYPE_BITARRAY: {
      const CciBitArray array{data, size};
      cniSetElementBitArrayValue(&rc, element, &array);
      break;
    }
    default: break;
  }
}

}  // namespace

// The anchor *elementPP is the element placed last (or the target) and *treeDepthP its depth. Each
// record goes after the last element of its depth, so siblings keep their document order.
int32_t inflateSyntaxElement(CciElement **elementPP, const char *buffer, int32_t bufferLength,
                             const char **positionPP, int32_t *treeDepthP, bool_t firstElement,
                             bool_t includeFirstElement) {
  TRACE_FUNCTION("inflateSyntaxElement");
  TRACE_ENTER("*elementPP=%p, buffer=%p, bufferLength=%d, *positionPP=%p, *treeDepthP=%d, firstElement=%s, "
              "includeFirstElement=%s",
              static_cast<void *>(*elementPP), static_cast<const void *>(buffer), bufferLength,
              static_cast<const void *>(*positionPP), *treeDepthP, firstElement ? "TRUE" : "FALSE",
              includeFirstElement ? "TRUE" : "FALSE");
  if (buffer == nullptr || bufferLength < 0 || *positionPP < buffer || *positionPP > buffer + bufferLength)
    RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  const char *end = buffer + bufferLength;
  const char *position = *positionPP;
  recordHeader_t header;
  std::u16string name;
  if (!readRecordHeader(position, end, &header, &name) || header.depth < 0 ||
      static_cast<int64_t>(header.depth) > static_cast<int64_t>(*treeDepthP) + 1) {
    TRACE_MID_ERROR("Damaged record at offset %d", static_cast<int>(position - buffer));
    RETURN_INT(2, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  }
  if ((header.flags & RECORD_FLAG_HAS_NAME) == 0) name.clear();
  switch (header.elementType) {
    case CCI_ELEMENT_TYPE_NAME:
    case CCI_ELEMENT_TYPE_VALUE:
    case CCI_ELEMENT_TYPE_NAME_VALUE:
    case CCI_ELEMENT_TYPE_XML_BODY:
    case CCI_ELEMENT_TYPE_DTD_HEADER: break;
    default: TRACE_MID_INFO("element type is (default) UNKNOWN (0x%.8x)", static_cast<unsigned>(header.elementType));
  }

  const bool hasValue = (header.flags & RECORD_FLAG_HAS_VALUE) != 0;
  binaryValue_t value;
  const char *next = position + header.headerLength;
  if (hasValue && !decodeBinaryValue(header.valueType, next, end, &value, &next)) {
    TRACE_MID_ERROR("Damaged value in record at offset %d", static_cast<int>(position - buffer));
    RETURN_INT(3, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
  }

  CciElement *element = *elementPP;
  if (!(firstElement && !includeFirstElement)) {
    int rc = CCI_SUCCESS;
    if (header.depth > *treeDepthP) {
      element = createChildElement(*elementPP, name.c_str(), header.elementType);
      TRACE_MID_INFO("treeDepth increased to %d", header.depth);
    } else {
      CciElement *anchor = *elementPP;
      for (int32_t depth = *treeDepthP; depth > header.depth; --depth) {
        anchor = cniParent(&rc, anchor);
        if (anchor == nullptr) RETURN_INT(4, TT_FAILED_TO_GET_PARENT_ELEMENT);
        TRACE_MID_INFO("Parent element is %p, tree level decremented to %d", static_cast<void *>(anchor), depth - 1);
      }
      element = createSiblingElement(anchor, name.c_str(), header.elementType);
    }
    if (element == nullptr) RETURN_INT(5, TT_FAILED_TO_CREATE_NEW_ELEMENT);
  }
  if (hasValue) setBinaryValue(element, value);
  *elementPP = element;
  *treeDepthP = header.depth;
  *positionPP = next;
  TRACE_MID_INFO("*elementPP set to %p", static_cast<void *>(element));
  RETURN_INT(6, TT_SUCCESS);
}
