// Element helpers shared by the message tree services: the search by name and type, whole names
// and text or byte values, fixed-width fields and UTF-8 copies. Only the files of message/ use it.
#ifndef MESSAGE_ELEMENTS_H
#define MESSAGE_ELEMENTS_H

#include <cstdint>
#include <string>

#include "broker/cni.h"

// The first child of `parent` with that name and element type (compare mode 4), or null.
CciElement *searchChild(CciElement *parent, int32_t elementType, const CciChar *name);

// The element's whole name (empty when it has none or cannot be read).
std::u16string elementName(CciElement *element);

// `width` units: the text up to its terminator, cut at width and padded with blanks.
std::u16string fixedWidthField(const CciChar *text, int32_t width);

// The UTF-8 form of a CciChar text; false (out empty) when the text is not valid UTF-16.
bool toUtf8(const std::u16string &text, std::string *out);

// The whole text of a CHAR or DECIMAL value (`decimal`), without terminator. A TT_ code: a value
// holding a zero unit gives TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER, since every stored form of
// it ends at its first zero unit.
int32_t readWideValue(CciElement *element, bool decimal, std::u16string *value);

// The whole bytes of a BYTEARRAY or BITARRAY value (`bits`). A TT_ code.
int32_t readByteValue(CciElement *element, bool bits, std::string *value);

#endif
