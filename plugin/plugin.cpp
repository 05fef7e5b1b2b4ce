// A node's attribute table: declaration, storage by type, the broker's get/set/name entries and
// the typed readers. What a stored value means is processAttribute's (settings.cpp); the
// terminal lists are message/terminals.cpp's; failures here are return codes only.
#include "plugin/plugin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/journal.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"

namespace {

// A boolean is held as an int32_t, and these two texts are its only outward form. Storing compares
// with FALSE_VAL, while getBooleanAttribute compares the text it reads back with TRUE_VAL, so both
// must stay in step with attributeText.
constexpr CciChar TRUE_VAL[] = u"true";
constexpr CciChar FALSE_VAL[] = u"false";
constexpr CciChar EMPTY_VAL[] = u"";

// Longest hexadecimal text convertNameFromHex accepts, in digits.
constexpr int MAX_HEX_DIGITS = 256;

// A null context or name counts as not found, which is what lets setAttribute and getAttribute
// answer a null context with CCI_ATTRIBUTE_UNKNOWN. The search starts at the newest entry, so of
// two entries with one name the later declared wins.
attributeTableEntry_t *findAttribute(nodeContext_t *contextP, const CciChar *attributeName) {
  if (contextP == nullptr || attributeName == nullptr) return nullptr;
  for (attributeTableEntry_t *entryP = contextP->attributeTableAnchorP; entryP; entryP = entryP->nextP) {
    if (UCcmp(entryP->attributeName, attributeName) == 0) return entryP;
  }
  return nullptr;
}

// The stored value as text; "" for a byte array that holds none.
const CciChar *attributeText(const attributeTableEntry_t *entryP) {
  // For integers and byte arrays the result points into the entry itself, so it holds only until
  // the attribute is next set or the table is deleted. The first two cases need no null check
  // because insertAttributeTableEntry never links such an entry without storage.
  switch (entryP->type) {
    case CCI_VALUE_TYPE_BOOL:
      return *static_cast<const int32_t *>(entryP->valueP) ? TRUE_VAL : FALSE_VAL;
    // Integers are kept as the text they were set with, so a reader gets that text back and the
    // conversion waits for getIntegerAttribute.
    case CCI_VALUE_TYPE_INTEGER:
      return static_cast<const CciChar *>(entryP->valueP);
    default:
      return entryP->valueP ? static_cast<const CciChar *>(entryP->valueP) : EMPTY_VAL;
  }
}



// Units of the buffer the integer and boolean readers read a value into.
constexpr int SHORT_VALUE_UNITS = 200;

// The value's text for the typed readers: 0, or 1 when getAttribute failed.
int readShortAttribute(nodeContext_t *contextP, const CciChar *attributeName, CciChar (&text)[SHORT_VALUE_UNITS]) {
  TRACE_FUNCTION("readShortAttribute");
  TRACE_ENTER("attributeName=%S", attributeName);
  // An unknown name, a value never set and a text of 200 units or more all end here as 1. The
  // longest text that fits is 199 units plus the terminator.
  if (getAttribute(contextP, attributeName, text, SHORT_VALUE_UNITS) != CCI_SUCCESS) {
    TRACE_MID_ERROR("attribute '%S' not found", attributeName);
    TRACE_EXIT_INT(1, 1);
    return 1;
  }
  TRACE_EXIT_INT(2, 0);
  return 0;
}

// strchr also finds the terminator of the digit list, so without the first test a zero character
// would pass as a digit.
bool isHexDigit(char c) { return c != '\0' && strchr("0123456789abcdefABCDEF", c) != nullptr; }

}  // namespace

// Adds an entry that has no value yet: isSet stays 0 from calloc, and getAttribute reports it as
// unknown until a value is stored. Returns null, with nothing linked, when memory runs out.
attributeTableEntry_t *insertAttributeTableEntry(nodeContext_t *contextP, const CciChar *nodeName, int isCustom,
                                                 const CciChar *attributeName, int type) {
  TRACE_FUNCTION("insertAttributeTableEntry");
  TRACE_ENTER("nodeName=%S, isCustom=%d, attributeName=%S, type=%d", nodeName, isCustom, attributeName, type);
  auto *entryP = static_cast<attributeTableEntry_t *>(calloc(1, sizeof(attributeTableEntry_t)));
  if (entryP == nullptr) {
    TRACE_EXIT_TYPE(1, "void *", &entryP);
    return nullptr;
  }
  entryP->type = type;
  entryP->isCustom = isCustom;
  // Fixed-size types get their storage now and keep it for life, so setting them later cannot run
  // out of memory. A byte array starts with a null valueP and gets a new copy on each set.
  if (type == CCI_VALUE_TYPE_BOOL) {
    entryP->valueP = calloc(1, sizeof(int32_t));
  } else if (type == CCI_VALUE_TYPE_INTEGER) {
    entryP->valueP = calloc(INTEGER_VALUE_UNITS, sizeof(CciChar));
  }
  if ((type == CCI_VALUE_TYPE_BOOL || type == CCI_VALUE_TYPE_INTEGER) && entryP->valueP == nullptr) {
    free(entryP);
    entryP = nullptr;
    TRACE_EXIT_TYPE(2, "void *", &entryP);
    return nullptr;
  }
  UCncpy(entryP->attributeName, attributeName, ATTRIBUTE_NAME_UNITS - 1);
  // Entries go in at the front, so the table runs in reverse order of declaration. The indexes of
  // getAttributeName follow from this.
  entryP->nextP = contextP->attributeTableAnchorP;
  contextP->attributeTableAnchorP = entryP;
  TRACE_EXIT_TYPE(3, "void *", &entryP);
  return entryP;
}

// Frees the entries and their values but not contextP->nodeLabel, which is a separate copy that
// the context's own cleanup frees. The anchor is cleared at the end, so a second call finds an
// empty table.
void deleteAttributeTableEntries(nodeContext_t *contextP) {
  TRACE_FUNCTION("deleteAttributeTableEntries");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  attributeTableEntry_t *entryP = contextP->attributeTableAnchorP;
  while (entryP) {
    attributeTableEntry_t *nextP = entryP->nextP;
    free(entryP->valueP);
    free(entryP);
    entryP = nextP;
  }
  contextP->attributeTableAnchorP = nullptr;
  TRACE_EXIT_VOID(1);
}

// Only stores the value and marks it set; setAttribute adds the processing of its meaning. The
// name must have been declared before, as no entry is created here.
int commonSetAttribute(nodeContext_t *contextP, const CciChar *attributeName, const CciChar *attributeValue) {
  TRACE_FUNCTION("commonSetAttribute");
  TRACE_ENTER("attributeName=%S, attributeValue=%S", attributeName, attributeValue);
  attributeTableEntry_t *entryP = findAttribute(contextP, attributeName);
  if (entryP == nullptr) {
    TRACE_MID_ERROR("Attribute '%S' not found", attributeName);
    TRACE_EXIT_INT(1, CCI_ATTRIBUTE_UNKNOWN);
    return CCI_ATTRIBUTE_UNKNOWN;
  }
  const CciChar *valueP = attributeValue ? attributeValue : EMPTY_VAL;
  switch (entryP->type) {
    // Only the exact text of FALSE_VAL stores 0. Other text stores 1, and so does a null value,
    // which was turned into empty text above.
    case CCI_VALUE_TYPE_BOOL:
      *static_cast<int32_t *>(entryP->valueP) = UCcmp(valueP, FALSE_VAL) == 0 ? 0 : 1;
      break;
    case CCI_VALUE_TYPE_INTEGER:
      // The last unit is left out of the copy and stays zero from calloc, so a longer text is cut
      // short but still ends properly.
      UCncpy(static_cast<CciChar *>(entryP->valueP), valueP, INTEGER_VALUE_UNITS - 1);
      break;
    default: {
      // The copy is made before the old value is freed, so a failed allocation leaves the previous
      // value in place, and attributeValue may even point at the old text.
      CciChar *copyP = UCdup(valueP);
      if (copyP == nullptr) {
        TRACE_MID_ERROR("No memory to store attribute '%S'", attributeName);
        TRACE_EXIT_INT(2, CCI_ATTRIBUTE_INVALID);
        return CCI_ATTRIBUTE_INVALID;
      }
      free(entryP->valueP);
      entryP->valueP = copyP;
      // The context keeps its own copy of the label, apart from the table's, so that code such as
      // the deletion notice can read it without a lookup.
      if (UCcmp(attributeName, ATTR_LABEL_VAL) == 0) {
        free(contextP->nodeLabel);
        contextP->nodeLabel = UCdup(valueP);
      }
      break;
    }
  }
  entryP->isSet = 1;
  TRACE_EXIT_INT(3, CCI_SUCCESS);
  return CCI_SUCCESS;
}

extern "C" int setAttribute(CciContext *contextP, const CciChar *attributeName, const CciChar *attributeValue) {
  TRACE_FUNCTION("setAttribute");
  TRACE_ENTER("attributeName=%S, attributeValue=%S", attributeName, attributeValue);
  auto *nodeContextP = static_cast<nodeContext_t *>(contextP);
  int rc = commonSetAttribute(nodeContextP, attributeName, attributeValue);
  if (rc != CCI_SUCCESS) {
    TRACE_EXIT_INT(1, rc);
    return rc;
  }
  // The value is already in the table at this point, so one that processAttribute rejects can
  // still be read back with getAttribute. Note that it receives the caller's pointer, which may be
  // null, and not the stored text.
  if (processAttribute(nodeContextP, attributeName, attributeValue) != 0) {
    TRACE_EXIT_INT(2, CCI_ATTRIBUTE_INVALID);
    return CCI_ATTRIBUTE_INVALID;
  }
  // A node is known by its label: durable timers of that node come back now.
  if (UCcmp(attributeName, ATTR_LABEL_VAL) == 0) journalNodeLabelled(nodeContextP);
  TRACE_EXIT_INT(3, CCI_SUCCESS);
  return CCI_SUCCESS;
}

// An attribute without a value gives the same code as an undeclared one; only the trace tells them
// apart. The caller's buffer is written only on success.
extern "C" int getAttribute(CciContext *contextP, const CciChar *attributeName, CciChar *buffer, int bufferSize) {
  TRACE_FUNCTION("getAttribute");
  TRACE_ENTER("attributeName=%S, bufferSize=%d", attributeName, bufferSize);
  attributeTableEntry_t *entryP = findAttribute(static_cast<nodeContext_t *>(contextP), attributeName);
  if (entryP == nullptr) {
    TRACE_MID_ERROR("Attribute '%S' not found", attributeName);
    TRACE_EXIT_INT(1, CCI_ATTRIBUTE_UNKNOWN);
    return CCI_ATTRIBUTE_UNKNOWN;
  }
  if (!entryP->isSet) {
    TRACE_MID_INFO("Value is not set");
    TRACE_EXIT_INT(2, CCI_ATTRIBUTE_UNKNOWN);
    return CCI_ATTRIBUTE_UNKNOWN;
  }
  const CciChar *textP = attributeText(entryP);
  // bufferSize counts units and must include the terminator: the value "15" needs 3.
  if (buffer == nullptr || bufferSize < UClen(textP) + 1) {
    TRACE_MID_ERROR("Value of %d characters does not fit %d units", UClen(textP), bufferSize);
    TRACE_EXIT_INT(3, CCI_BUFFER_TOO_SMALL);
    return CCI_BUFFER_TOO_SMALL;
  }
  UCcpy(buffer, textP);
  TRACE_EXIT_INT(4, CCI_SUCCESS);
  return CCI_SUCCESS;
}

// Numbers only custom attributes that have a value, so an index can shift when another attribute
// is set. A new TimerCreate context has no timer queue value, so index 0 is the timer scope; once
// the queue is set, it takes index 0 and the scope moves to 1.
extern "C" int getAttributeName(CciContext *contextP, int index, CciChar *buffer, int bufferSize) {
  TRACE_FUNCTION("getAttributeName");
  TRACE_ENTER("index=%d, bufferSize=%d", index, bufferSize);
  auto *nodeContextP = static_cast<nodeContext_t *>(contextP);
  int count = 0;
  for (attributeTableEntry_t *entryP = nodeContextP ? nodeContextP->attributeTableAnchorP : nullptr; entryP;
       entryP = entryP->nextP) {
    if (!entryP->isSet || !entryP->isCustom) continue;
    // The count moves on only for entries that passed the test above, so index 2 means the third
    // match and a negative index matches nothing.
    if (count++ != index) continue;
    if (buffer == nullptr || bufferSize < UClen(entryP->attributeName) + 1) {
      TRACE_EXIT_INT(1, CCI_BUFFER_TOO_SMALL);
      return CCI_BUFFER_TOO_SMALL;
    }
    UCcpy(buffer, entryP->attributeName);
    TRACE_EXIT_INT(2, CCI_SUCCESS);
    return CCI_SUCCESS;
  }
  TRACE_EXIT_INT(3, CCI_ATTRIBUTE_UNKNOWN);
  return CCI_ATTRIBUTE_UNKNOWN;
}

// On failure *valueOut is left alone, so a caller can load it with a default first. The attribute
// may be of another type, since the conversion works on its text.
int getIntegerAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *valueOut) {
  TRACE_FUNCTION("getIntegerAttribute");
  TRACE_ENTER("attributeName=%S", attributeName);
  CciChar text[SHORT_VALUE_UNITS] = {};
  const int rc = readShortAttribute(contextP, attributeName, text);
  if (rc == 0) *valueOut = UCToInt(text);
  TRACE_EXIT_INT(1, rc);
  return rc;
}

int getBooleanAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *valueOut) {
  TRACE_FUNCTION("getBooleanAttribute");
  TRACE_ENTER("attributeName=%S", attributeName);
  CciChar text[SHORT_VALUE_UNITS] = {};
  const int rc = readShortAttribute(contextP, attributeName, text);
  if (rc == 0) *valueOut = UCcmp(text, TRUE_VAL) == 0 ? 1 : 0;
  TRACE_EXIT_INT(1, rc);
  return rc;
}

// *lengthInOut is the buffer's capacity in units on entry and the text length without the
// terminator on return. Failure of any kind sets it to 0 and empties the buffer if there is one.
int getStringAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *lengthInOut, CciChar *buffer) {
  TRACE_FUNCTION("getStringAttribute");
  TRACE_ENTER("attributeName=%S, length=%d", attributeName, *lengthInOut);
  if (getAttribute(contextP, attributeName, buffer, *lengthInOut) != CCI_SUCCESS) {
    TRACE_MID_ERROR("attribute '%S' not found", attributeName);
    if (buffer != nullptr && *lengthInOut > 0) buffer[0] = 0;
    *lengthInOut = 0;
    TRACE_EXIT_INT(1, 1);
    return 1;
  }
  *lengthInOut = UClen(buffer);
  TRACE_EXIT_INT(2, 0);
  return 0;
}

int getHexAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *lengthInOut, CciChar *buffer) {
  TRACE_FUNCTION("getHexAttribute");
  TRACE_ENTER("attributeName=%S, length=%d", attributeName, *lengthInOut);
  const int capacity = *lengthInOut;
  std::vector<CciChar> text(2000, 0);
  const bool found = getAttribute(contextP, attributeName, text.data(), static_cast<int>(text.size())) == CCI_SUCCESS;
  // A value that is set but empty is a success with length 0, while a value that cannot be read
  // returns 1. Both leave an empty buffer.
  if (!found || text[0] == 0) {
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    *lengthInOut = 0;
    TRACE_EXIT_INT(1, found ? 0 : 1);
    return found ? 0 : 1;
  }
  // 256 digits decode to at most 128 bytes, so this buffer has room for the longest accepted name.
  CciChar decoded[MAX_HEX_DIGITS + 1] = {};
  int decodedLength = MAX_HEX_DIGITS + 1;
  // The decoded text is only taken when it fits the caller's buffer whole.
  if (convertNameFromHex(text.data(), &decodedLength, decoded) != 0 || buffer == nullptr ||
      UClen(decoded) + 1 > capacity) {
    // Unlike the case above, this failure leaves the caller's buffer and length as they were.
    TRACE_EXIT_INT(2, 1);
    return 1;
  }
  UCcpy(buffer, decoded);
  *lengthInOut = decodedLength;
  TRACE_EXIT_INT(3, 0);
  return 0;
}

// On entry *lengthInOut is the capacity of buffer; on success it becomes the number of decoded
// bytes, which for text beyond ASCII can be more than the units written.
int convertNameFromHex(const CciChar *hexString, int *lengthInOut, CciChar *buffer) {
  TRACE_FUNCTION("convertNameFromHex");
  TRACE_ENTER("hexString=%S, length=%d", hexString, lengthInOut ? *lengthInOut : 0);
  if (hexString == nullptr || lengthInOut == nullptr || buffer == nullptr) {
    TRACE_EXIT_INT(1, 1);
    return 1;
  }
  if (UClen(hexString) > MAX_HEX_DIGITS) {
    TRACE_MID_ERROR("Input string is too long");
    TRACE_EXIT_INT(2, 1);
    return 1;
  }
  char digits[UC_TO_STR_SIZE(MAX_HEX_DIGITS)] = {};
  int digitCount = 0;
  // The digits are counted again after narrowing, because the loops below and the size of bytes
  // rely on this count and not on the number of wide units.
  if (UCToStr(hexString, digits, sizeof digits, &digitCount) == nullptr || digitCount > MAX_HEX_DIGITS) {
    TRACE_MID_ERROR("Input string is too long");
    TRACE_EXIT_INT(3, 1);
    return 1;
  }
  for (int i = 0; i < digitCount; ++i) {
    if (!isHexDigit(digits[i])) {
      TRACE_MID_ERROR("Invalid hex character 0x%.2x in input string", static_cast<unsigned char>(digits[i]));
      TRACE_EXIT_INT(4, 1);
      return 1;
    }
  }
  // Half the digit limit plus one zero byte, which ends the text for strToUC even at full length.
  char bytes[MAX_HEX_DIGITS / 2 + 1] = {};
  int byteCount = 0;
  for (int i = 0; i < digitCount; i += 2) {
    // With an odd number of digits the last one stands alone as a low value: "414" gives the bytes
    // 0x41 and 0x04.
    const char pair[3] = {digits[i], i + 1 < digitCount ? digits[i + 1] : '\0', '\0'};
    bytes[byteCount++] = static_cast<char>(strtol(pair, nullptr, 16));
  }
  // Decoded bytes that are not UTF-8 do not make a name.
  if (strToUC(bytes, *lengthInOut, buffer, nullptr) == nullptr) {
    TRACE_MID_ERROR("Decoded bytes are not a valid UTF-8 text");
    TRACE_EXIT_INT(5, 1);
    return 1;
  }
  *lengthInOut = byteCount;
  TRACE_EXIT_INT(6, 0);
  return 0;
}
