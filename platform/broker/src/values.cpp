// Typed element values: the cniElement…Value readers and cniSetElement…Value setters, and the
// text form of a value used by the XML writer and the tree rendering.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "internal.hpp"

using namespace broker::detail;

namespace {

// The element's value when it is of the wanted type; otherwise null and the reason in *returnCode.
template <typename T>
const T *valueOf(int *returnCode, CciElement *element, int valueType) {
  if (!liveElement(element)) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  // Tested before the type comparison, so an element without a value reports CCI_NO_VALUE and not
  // a wrong type.
  if (element->valueType == CCI_VALUE_TYPE_UNKNOWN) {
    setRc(returnCode, CCI_NO_VALUE);
    return nullptr;
  }
  if (element->valueType != valueType) {
    setRc(returnCode, CCI_WRONG_VALUE_TYPE);
    return nullptr;
  }
  setRc(returnCode, CCI_SUCCESS);
  // std::get throws if the variant holds another alternative, so whoever sets valueType must store
  // the matching value with it. The pointer is good only until the element's value is next
  // changed.
  return &std::get<T>(element->value);
}

// On failure the result is a zero value, which may equal a real one; only the return code tells
// the difference.
template <typename T>
T fixedValue(int *returnCode, CciElement *element, int valueType) {
  const T *value = valueOf<T>(returnCode, element, valueType);
  return value ? *value : T{};
}

template <typename T>
void setValue(int *returnCode, CciElement *element, int valueType, T value) {
  if (!liveElement(element)) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  // valueType is stored beside the value because the variant alone is not enough: local and GMT
  // times, for instance, are both held as CciTime.
  element->valueType = valueType;
  element->value = std::move(value);
  setRc(returnCode, CCI_SUCCESS);
}

// A null value is refused before the handle is looked at, and the element keeps its old value.
template <typename T>
void setFromPointer(int *returnCode, CciElement *element, int valueType, const T *value) {
  if (!value) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  setValue(returnCode, element, valueType, *value);
}

// Copies what fits of the bytes into the caller's area and returns the full length.
CciSize bytesValue(int *returnCode, CciElement *element, int valueType, CciByte *area, CciSize size) {
  // For a value of 5 bytes, an area of 3 receives the first 3 and the call returns 5 with
  // CCI_BUFFER_TOO_SMALL; an area of 5 succeeds.
  const auto *bytes = valueOf<Bytes>(returnCode, element, valueType);
  if (!bytes) return 0;
  CciSize length = static_cast<CciSize>(bytes->size());
  // A null area or a size of zero or less counts as no room, which turns the call into a question
  // for the length. An empty value then still succeeds, as 0 is not less than 0.
  CciSize room = (area && size > 0) ? size : 0;
  // An empty value has no storage to copy from (its data() may be null).
  if (room > 0 && length > 0) std::memcpy(area, bytes->data(), static_cast<std::size_t>(std::min(room, length)));
  if (room < length) setRc(returnCode, CCI_BUFFER_TOO_SMALL);
  return length;
}

// Text readers return the length in units including the terminator, as cniElementName does.
CciSize textValue(int *returnCode, CciElement *element, int valueType, CciChar *buffer, CciSize bufferLength) {
  const auto *text = valueOf<Text>(returnCode, element, valueType);
  if (!text) return 0;
  // The terminator is counted, so even an empty text has length 1 and a call without a buffer
  // always gets CCI_BUFFER_TOO_SMALL.
  CciSize length = static_cast<CciSize>(text->size()) + 1;
  CciSize room = (buffer && bufferLength > 0) ? bufferLength : 0;
  // The terminator is left out of the copy and written separately: "abc" in a buffer of 4 copies 3
  // units and sets buffer[3] to 0.
  CciSize copied = std::min(room, length - 1);
  if (copied > 0) std::memcpy(buffer, text->data(), static_cast<std::size_t>(copied) * sizeof(CciChar));
  if (copied < room) buffer[copied] = 0;
  if (room < length) setRc(returnCode, CCI_BUFFER_TOO_SMALL);
  return length;
}

void setBytes(int *returnCode, CciElement *element, int valueType, const CciByte *pointer, CciSize size) {
  // A null pointer is accepted with size 0 and stores an empty value. Negative sizes must be
  // stopped here, before the cast to an unsigned size below turns them into huge ones.
  if (size < 0 || (size > 0 && !pointer)) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  if (!liveElement(element)) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  // Set together with the bytes, so that valueOf finds the alternative that the type promises.
  element->valueType = valueType;
  setBytesValue(element, pointer, static_cast<std::size_t>(size));
  setRc(returnCode, CCI_SUCCESS);
}

// Serves both character and decimal values, which are held as Text and told apart by valueType
// alone.
void setText(int *returnCode, CciElement *element, int valueType, std::u16string_view text) {
  if (!liveElement(element)) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  element->valueType = valueType;
  setTextValue(element, text);
  setRc(returnCode, CCI_SUCCESS);
}

// A decimal number: an optional sign, digits with at most one point, at least one digit.
bool isDecimal(std::u16string_view text) {
  // Skips one leading sign. So "-12.5", ".5" and "5." pass, while "", "-", "." and "1e3" do not.
  std::size_t i = (!text.empty() && (text[0] == u'-' || text[0] == u'+')) ? 1 : 0;
  bool digit = false, point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= u'0' && text[i] <= u'9') {
      digit = true;
    } else if (text[i] == u'.' && !point) {
      // A second point fails the condition above and falls through to the refusal.
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The arguments must match the pattern, as for printf.
std::string format(const char *pattern, auto... args) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  // snprintf returns the length the full text would have had, so it is capped at the 127
  // characters the buffer can hold; an error gives an empty string.
  return std::string(buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Declared ahead because valueText uses it before its definition further down.
std::string text(const CciElement *element);

}  // namespace

namespace broker::detail {

// Two lower-case digits per byte, high half first: the bytes 0x0F 0xA0 give "0fa0".
std::string hex(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (CciByte b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Replaces what `out` held. Character and decimal values come back empty from text() and are then
// converted by toUtf8, the only step that can make this return false. An element without a value
// gives an empty string and true.
bool valueText(const CciElement *element, std::string &out) {
  out = text(element);
  return element->valueType != CCI_VALUE_TYPE_CHARACTER && element->valueType != CCI_VALUE_TYPE_DECIMAL
             ? true
             : toUtf8(std::get<Text>(element->value), out);
}

}  // namespace broker::detail

namespace {

// Picks the variant alternative by valueType, so the two must agree or std::get throws.
std::string text(const CciElement *element) {
  const Value &v = element->value;
  switch (element->valueType) {
    case CCI_VALUE_TYPE_BOOL: return std::get<CciBool>(v) ? "TRUE" : "FALSE";
    // The cast makes the argument the exact type that PRId64 expects.
    case CCI_VALUE_TYPE_INTEGER: return format("%" PRId64, static_cast<std::int64_t>(std::get<CciInt>(v)));
    // %g keeps six significant digits and may use an exponent: 1234567 becomes 1.23457e+06.
    case CCI_VALUE_TYPE_REAL: return format("%g", std::get<CciReal>(v));
    case CCI_VALUE_TYPE_TIME:
    case CCI_VALUE_TYPE_GMTTIME: {
      const CciTime &t = std::get<CciTime>(v);
      // Seconds are printed with %g because they can have a fraction: 9 hours, 5 minutes and 30.5
      // seconds give "09:05:30.5".
      return format("%.2d:%.2d:%g", t.hour, t.minute, static_cast<double>(t.seconds));
    }
    case CCI_VALUE_TYPE_DATE: {
      const CciDate &d = std::get<CciDate>(v);
      // Padded with zeros, so year 2024, month 3, day 7 gives "2024-03-07".
      return format("%.4d-%.2d-%.2d", d.year, d.month, d.day);
    }
    case CCI_VALUE_TYPE_TIMESTAMP:
    case CCI_VALUE_TYPE_GMTTIMESTAMP: {
      const CciTimestamp &s = std::get<CciTimestamp>(v);
      return format("%.4d-%.2d-%.2d %.2d:%.2d:%g", s.date.year, s.date.month, s.date.day, s.time.hour,
                    s.time.minute, static_cast<double>(s.time.seconds));
    }
    case CCI_VALUE_TYPE_BYTEARRAY:
    case CCI_VALUE_TYPE_BITARRAY: return hex(std::get<Bytes>(v));
    // Character and decimal values end here too, and valueText fills in their text.
    default: return {};
  }
}

}  // namespace

extern "C" {

// The descriptor is only read: the bytes go to the area it points to, its size is not updated, and
// the full length is the return value. A null descriptor just asks for the length.
CciSize cniElementByteArrayValue(int *returnCode, CciElement *element, const CciByteArray *value) {
  return bytesValue(returnCode, element, CCI_VALUE_TYPE_BYTEARRAY, value ? value->pointer : nullptr,
                    value ? value->size : 0);
}

CciSize cniElementBitArrayValue(int *returnCode, CciElement *element, const CciBitArray *value) {
  return bytesValue(returnCode, element, CCI_VALUE_TYPE_BITARRAY, value ? value->pointer : nullptr,
                    value ? value->size : 0);
}

CciSize cniElementCharacterValue(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength) {
  return textValue(returnCode, element, CCI_VALUE_TYPE_CHARACTER, buffer, bufferLength);
}

// A decimal is kept as the text it was set with, so "+1.50" is read back with its sign and its
// last zero.
CciSize cniElementDecimalValue(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength) {
  return textValue(returnCode, element, CCI_VALUE_TYPE_DECIMAL, buffer, bufferLength);
}

// A failed read also gives 0, the same as a stored false; look at the return code.
CciBool cniElementBooleanValue(int *returnCode, CciElement *element) {
  return fixedValue<CciBool>(returnCode, element, CCI_VALUE_TYPE_BOOL);
}

CciInt cniElementIntegerValue(int *returnCode, CciElement *element) {
  return fixedValue<CciInt>(returnCode, element, CCI_VALUE_TYPE_INTEGER);
}

CciReal cniElementRealValue(int *returnCode, CciElement *element) {
  return fixedValue<CciReal>(returnCode, element, CCI_VALUE_TYPE_REAL);
}

CciTime cniElementTimeValue(int *returnCode, CciElement *element) {
  return fixedValue<CciTime>(returnCode, element, CCI_VALUE_TYPE_TIME);
}

// Shares its structure with the local time, but the two readers are not interchangeable: reading a
// GMT time with cniElementTimeValue gives CCI_WRONG_VALUE_TYPE.
CciTime cniElementGmtTimeValue(int *returnCode, CciElement *element) {
  return fixedValue<CciTime>(returnCode, element, CCI_VALUE_TYPE_GMTTIME);
}

CciDate cniElementDateValue(int *returnCode, CciElement *element) {
  return fixedValue<CciDate>(returnCode, element, CCI_VALUE_TYPE_DATE);
}

CciTimestamp cniElementTimestampValue(int *returnCode, CciElement *element) {
  return fixedValue<CciTimestamp>(returnCode, element, CCI_VALUE_TYPE_TIMESTAMP);
}

CciTimestamp cniElementGmtTimestampValue(int *returnCode, CciElement *element) {
  return fixedValue<CciTimestamp>(returnCode, element, CCI_VALUE_TYPE_GMTTIMESTAMP);
}

// Only the descriptor is checked here; setBytes judges the pointer and size inside it.
void cniSetElementByteArrayValue(int *returnCode, CciElement *element, const CciByteArray *value) {
  if (!value) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  setBytes(returnCode, element, CCI_VALUE_TYPE_BYTEARRAY, value->pointer, value->size);
}

void cniSetElementBitArrayValue(int *returnCode, CciElement *element, const CciBitArray *value) {
  if (!value) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  setBytes(returnCode, element, CCI_VALUE_TYPE_BITARRAY, value->pointer, value->size);
}

// The length is given, so the text needs no terminator and may contain null units. A null pointer
// with length 0 stores an empty text.
void cniSetElementCharacterValue(int *returnCode, CciElement *element, const CciChar *value, CciSize length) {
  if (length < 0 || (length > 0 && !value)) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  setText(returnCode, element, CCI_VALUE_TYPE_CHARACTER,
          std::u16string_view(value ? value : u"", static_cast<std::size_t>(length)));
}

// Takes text up to its terminator, unlike the character setter. It is checked before anything is
// stored, so a refused number leaves the old value in place.
void cniSetElementDecimalValue(int *returnCode, CciElement *element, const CciChar *value) {
  if (!value || !isDecimal(value)) return setRc(returnCode, CCI_INVALID_ARGUMENT);
  setText(returnCode, element, CCI_VALUE_TYPE_DECIMAL, value);
}

void cniSetElementBooleanValue(int *returnCode, CciElement *element, CciBool value) {
  // Any nonzero input is stored as 1. The cast also makes setValue deduce CciBool instead of int,
  // so the right alternative is stored.
  setValue(returnCode, element, CCI_VALUE_TYPE_BOOL, static_cast<CciBool>(value ? 1 : 0));
}

void cniSetElementIntegerValue(int *returnCode, CciElement *element, CciInt value) {
  setValue(returnCode, element, CCI_VALUE_TYPE_INTEGER, value);
}

void cniSetElementRealValue(int *returnCode, CciElement *element, CciReal value) {
  setValue(returnCode, element, CCI_VALUE_TYPE_REAL, value);
}

// The structure is copied into the element, so the caller's own may go away after the call.
void cniSetElementTimeValue(int *returnCode, CciElement *element, const CciTime *value) {
  setFromPointer(returnCode, element, CCI_VALUE_TYPE_TIME, value);
}

void cniSetElementGmtTimeValue(int *returnCode, CciElement *element, const CciTime *value) {
  setFromPointer(returnCode, element, CCI_VALUE_TYPE_GMTTIME, value);
}

void cniSetElementDateValue(int *returnCode, CciElement *element, const CciDate *value) {
  setFromPointer(returnCode, element, CCI_VALUE_TYPE_DATE, value);
}

void cniSetElementTimestampValue(int *returnCode, CciElement *element, const CciTimestamp *value) {
  setFromPointer(returnCode, element, CCI_VALUE_TYPE_TIMESTAMP, value);
}

void cniSetElementGmtTimestampValue(int *returnCode, CciElement *element, const CciTimestamp *value) {
  setFromPointer(returnCode, element, CCI_VALUE_TYPE_GMTTIMESTAMP, value);
}

}  // extern "C"
