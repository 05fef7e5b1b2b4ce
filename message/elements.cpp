// The element helpers of elements.h, over the broker's navigation, name and value calls; the
// value readers ask for the length first and then read the whole value.
#include "message/elements.h"

#include "runtime/retcodes.h"

#include <cstdint>

// The return code is dropped, so a failed search and a missing child both reach the caller as
// null.
CciElement *searchChild(CciElement *parent, int32_t elementType, const CciChar *name) {
  int rc = CCI_SUCCESS;
  return cniSearchFirstChild(&rc, parent, CCI_COMPARE_MODE_NAME_TYPE, elementType, name);
}

std::u16string elementName(CciElement *element) {
  int rc = CCI_SUCCESS;
  CciChar small[64];
  // The reported size counts the terminator: "MQMD" gives 5 and is cut to 4 units. A name of up to
  // 63 units therefore fits the local buffer, while one of 64 reports 65 and needs the second
  // read.
  const CciSize size = cniElementName(&rc, element, small, 64);
  if (size <= 1) return {};
  if (size <= 64) return std::u16string(small, static_cast<size_t>(size - 1));
  std::u16string name(static_cast<size_t>(size), u'\0');
  const CciSize again = cniElementName(&rc, element, name.data(), size);
  // A second read that reports nothing, or more than the buffer holds, gives an empty name and not
  // a partial one.
  name.resize(again > 0 && again <= size ? static_cast<size_t>(again - 1) : 0);
  return name;
}

std::u16string fixedWidthField(const CciChar *text, int32_t width) {
  std::u16string field;
  // A null text ends the loop at once and gives a field of blanks only. With width 8, "ABC"
  // becomes "ABC" and five blanks.
  for (int32_t i = 0; text != nullptr && i < width && text[i] != u'\0'; ++i) field += text[i];
  field.resize(static_cast<size_t>(width), u' ');
  return field;
}

bool toUtf8(const std::u16string &text, std::string *out) {
  // One UTF-16 unit needs at most 3 UTF-8 bytes (a surrogate pair takes 4 for its two units), so
  // the buffer gets 3 bytes a unit and one for the terminator. The limit keeps that size within a
  // CciSize; 10 units give 31 bytes.
  if (text.size() > (INT32_MAX - 1) / 3) {
    out->clear();
    return false;
  }
  out->assign(3 * text.size() + 1, '\0');
  int rc = CCI_SUCCESS;
  const CciSize length = cciUcsToMbs(&rc, text.c_str(), out->data(), static_cast<CciSize>(out->size()),
                                     CCI_CODEPAGE_UTF8);
  if (rc != CCI_SUCCESS || length < 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(length));
  return true;
}

int32_t readWideValue(CciElement *element, bool decimal, std::u16string *value) {
  int rc = CCI_SUCCESS;
  auto read = [&](CciChar *buffer, CciSize size) {
    return decimal ? cniElementDecimalValue(&rc, element, buffer, size)
                   : cniElementCharacterValue(&rc, element, buffer, size);
  };
  // The broker reports the text's length with its terminator.
  CciChar probe[2];
  const CciSize length = read(probe, 2);
  // A buffer that is too small is expected here, as the probe is only meant to learn the length. A
  // length below 1 cannot even hold the terminator, so it counts as a failure.
  if ((rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) || length < 1) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  value->assign(static_cast<size_t>(length), u'\0');
  // Clears the code the probe may have left, so the check below judges the second read alone.
  rc = CCI_SUCCESS;
  // Both reads must agree on the length. For "ABC" the probe reports 4, the second read must
  // report 4 again, and the terminator is then cut off to leave 3 units.
  if (read(value->data(), length) != length || rc != CCI_SUCCESS) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  value->resize(static_cast<size_t>(length - 1));
  if (value->find(u'\0') != std::u16string::npos) return TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER;
  return TT_SUCCESS;
}

int32_t readByteValue(CciElement *element, bool bits, std::string *value) {
  int rc = CCI_SUCCESS;
  auto read = [&](CciByte *buffer, CciSize size) {
    // The two value types differ only in the area struct and the call, so one lambda lets the
    // probe and the full read share the same steps.
    if (bits) {
      const CciBitArray area{buffer, size};
      return cniElementBitArrayValue(&rc, element, &area);
    }
    const CciByteArray area{buffer, size};
    return cniElementByteArrayValue(&rc, element, &area);
  };
  CciByte probe[2];
  const CciSize length = read(probe, 2);
  if ((rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) || length < 0) return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  value->assign(static_cast<size_t>(length), '\0');
  // A value this short already lies whole in the probe, so no second read is made. This also
  // covers a value of length 0, which gives an empty string and success.
  if (length <= 2) {
    value->assign(reinterpret_cast<const char *>(probe), static_cast<size_t>(length));
    return TT_SUCCESS;
  }
  rc = CCI_SUCCESS;
  if (read(reinterpret_cast<CciByte *>(value->data()), length) != length || rc != CCI_SUCCESS)
    return TT_ELEMENT_VALUE_NOT_RETRIEVED;
  return TT_SUCCESS;
}
