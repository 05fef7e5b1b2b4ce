// Renders a serialised syntax tree written in text mode as XML: named elements become tags, values
// become escaped text. Record decoding is in record.cpp, buffer growth in buffer.cpp.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/buffer.h"
#include "message/elements.h"
#include "message/record.h"
#include "message/traceret.h"
#include "message/utilities.h"

namespace {

bool isNameStartChar(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The XML name written for an element name: characters that may not appear in an XML name become
// "_", a name that may not start as it does gets a leading "_", and an empty name is "_".
std::string xmlNameFromElementName(const std::u16string &name) {
  std::u16string safe;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      units = 2;
    }
    const bool valid = safe.empty() ? isNameStartChar(c) : isNameChar(c);
    if (!valid && !(safe.empty() && isNameChar(c))) {
      safe += u'_';
    } else {
      if (!valid) safe += u'_';
      safe.append(name, i, units);
    }
    i += units - 1;
  }
  if (safe.empty()) safe.push_back(u'_');
  std::string out;
  toUtf8(safe, &out);
  return out;
}

// Element text with the three characters that would end it or start markup replaced by entities;
// in an attribute value also the quote and the white space that attribute reading would change.
std::string xmlEscapeText(const char *text, size_t length, bool inAttribute = false) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += inAttribute ? "&quot;" : "\""; break;
      case '\n': out += inAttribute ? "&#10;" : "\n"; break;
      case '\t': out += inAttribute ? "&#9;" : "\t"; break;
      case '\r': out += inAttribute ? "&#13;" : "\r"; break;
      default: out += text[i];
    }
  }
  return out;
}

// The zero-terminated text value at `position`: its length, or false when no terminator lies
// before endPos.
bool valueLength(const char *position, const char *endPos, size_t *lengthP) {
  const void *terminator = std::memchr(position, '\0', static_cast<size_t>(endPos - position));
  if (terminator == nullptr) return false;
  *lengthP = static_cast<size_t>(static_cast<const char *>(terminator) - position);
  return true;
}

}  // namespace

int32_t processXMLTagEntry(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, const xmlTagEntry_t *tagEntryP) {
  TRACE_FUNCTION("processXMLTagEntry");
  TRACE_ENTER("*XMLP=%p, *XMLLengthP=%d, *currentXMLP=%p, tag='%s'", static_cast<void *>(*XMLP), *XMLLengthP,
              static_cast<void *>(*currentXMLP), tagEntryP->name.c_str());
  bufferCursor_t out{XMLP, currentXMLP, XMLLengthP};
  const std::string endTag = "</" + tagEntryP->name + ">";
  if (!out.append(endTag.data(), endTag.size())) RETURN_INT(1, TT_FAILED);
  RETURN_INT(2, TT_SUCCESS);
}

int32_t processXMLTagList(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, xmlTagList_t *tagListP,
                          int32_t fromDepth) {
  TRACE_FUNCTION("processXMLTagList");
  TRACE_ENTER("*XMLP=%p, *XMLLengthP=%d, *currentXMLP=%p, tags=%d, fromDepth=%d", static_cast<void *>(*XMLP),
              *XMLLengthP, static_cast<void *>(*currentXMLP), static_cast<int>(tagListP->size()), fromDepth);
  while (!tagListP->empty() && tagListP->back().depth >= fromDepth) {
    const int32_t rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, &tagListP->back());
    if (rc != TT_SUCCESS) RETURN_INT(1, rc);
    tagListP->pop_back();
  }
  RETURN_INT(2, TT_SUCCESS);
}

int32_t convertSyntaxElementsToXML(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, const char *buffer,
                                   int32_t bufferLength, const char **currentPosP, const char *endPos,
                                   int32_t *treeDepthP) {
  TRACE_FUNCTION("convertSyntaxElementsToXML");
  TRACE_ENTER("*XMLP=%p, *XMLLengthP=%d, *currentXMLP=%p, buffer=%p, bufferLength=%d, *currentPosP=%p, endPos=%p, "
              "*treeDepthP=%d",
              static_cast<void *>(*XMLP), *XMLLengthP, static_cast<void *>(*currentXMLP),
              static_cast<const void *>(buffer), bufferLength, static_cast<const void *>(*currentPosP),
              static_cast<const void *>(endPos), *treeDepthP);
  if (bufferLength < 0 || (buffer == nullptr && bufferLength != 0) || endPos < buffer ||
      endPos - buffer > bufferLength || *currentPosP < buffer || *currentPosP > endPos)
    RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);

  bufferCursor_t out{XMLP, currentXMLP, XMLLengthP};
  const int32_t level = *treeDepthP;
  // Tags still open, outermost first; each is closed once every record below it has been rendered,
  // so that a later sibling never ends up inside an earlier one. The newest start tag is left
  // open ("<name") while the element's attributes follow it, and ended (">") by whatever comes
  // next.
  xmlTagList_t openTags;
  bool startTagOpen = false;
  auto endStartTag = [&] {
    if (!startTagOpen) return true;
    startTagOpen = false;
    return out.append(">", 1);
  };
  auto closeTagsFrom = [&](int32_t depth) -> int32_t {
    if (!endStartTag()) return TT_FAILED;
    return processXMLTagList(XMLP, XMLLengthP, currentXMLP, &openTags, depth);
  };
  recordHeader_t header;
  std::u16string name;
  while (*currentPosP != endPos) {
    const char *position = *currentPosP;
    if (!readRecordHeader(position, endPos, &header, &name)) {
      TRACE_MID_ERROR("Damaged record at offset %d", static_cast<int>(position - buffer));
      RETURN_INT(2, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    const bool isName = header.elementType == CCI_ELEMENT_TYPE_NAME;
    const bool isValue = header.elementType == CCI_ELEMENT_TYPE_VALUE;
    const bool isNameValue = header.elementType == CCI_ELEMENT_TYPE_NAME_VALUE;
    // An XML body holds the message's own tree: its elements are rendered where it stands, the
    // body itself adds no tag.
    const bool isBody = header.elementType == CCI_ELEMENT_TYPE_XML_BODY;
    if (!isName && !isValue && !isNameValue && !isBody) {
      TRACE_MID_ERROR("element type is (default) UNKNOWN");
      RETURN_INT(3, TT_UNKNOWN_ELEMENT_TYPE);
    }
    if (header.depth < level) {
      TRACE_MID_INFO("Rewinding tree - return to caller");
      break;
    }
    position += header.headerLength;

    const bool isAttribute = isNameValue && (header.flags & RECORD_FLAG_XML_ATTRIBUTE) != 0 && startTagOpen &&
                             openTags.back().depth == header.depth - 1;
    if (isAttribute) {
      size_t textLength = 0;
      if (!valueLength(position, endPos, &textLength)) {
        TRACE_MID_ERROR("Value without terminator at offset %d", static_cast<int>(position - buffer));
        RETURN_INT(4, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
      }
      const std::string attribute =
          " " + xmlNameFromElementName(name) + "=\"" + xmlEscapeText(position, textLength, true) + "\"";
      if (!out.append(attribute.data(), attribute.size())) RETURN_INT(5, TT_FAILED);
      *currentPosP = position + textLength + 1;
      continue;
    }

    int32_t rc = closeTagsFrom(header.depth);
    if (rc != TT_SUCCESS) RETURN_INT(6, rc);
    if (isName || isNameValue) {
      xmlTagEntry_t tag{header.depth, xmlNameFromElementName(name)};
      const std::string startTag = "<" + tag.name;
      if (!out.append(startTag.data(), startTag.size())) RETURN_INT(7, TT_FAILED);
      startTagOpen = true;
      openTags.push_back(std::move(tag));
      TRACE_MID_INFO("Tag added to stack");
    }
    if (isValue || isNameValue) {
      size_t textLength = 0;
      if (!valueLength(position, endPos, &textLength)) {
        TRACE_MID_ERROR("Value without terminator at offset %d", static_cast<int>(position - buffer));
        RETURN_INT(8, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
      }
      const std::string text = xmlEscapeText(position, textLength);
      if (!endStartTag() || !out.append(text.data(), text.size())) RETURN_INT(9, TT_FAILED);
      position += textLength + 1;
    }
    *currentPosP = position;

    // A tag whose element has no records below it is closed at once.
    int32_t nextDepth = 0;
    const bool nextIsBelow = peekRecordDepth(position, endPos, &nextDepth) && nextDepth > header.depth;
    if (nextIsBelow) TRACE_MID_INFO("Recursing down one more level");
    if ((isName || isNameValue) && !nextIsBelow) {
      rc = closeTagsFrom(header.depth);
      if (rc != TT_SUCCESS) RETURN_INT(10, rc);
    }
  }
  if (*currentPosP == endPos) TRACE_MID_INFO("End of serialised buffer reached");
  RETURN_INT(11, closeTagsFrom(INT32_MIN));
}

int32_t buildXMLFromSerialisedTree(const char *serialisedData, int32_t serialisedDataLength, char **XMLOut,
                                   int32_t *XMLLengthOut) {
  TRACE_FUNCTION("buildXMLFromSerialisedTree");
  TRACE_ENTER("serialisedData=%p, serialisedDataLength=%d, XMLOut=%p, XMLLengthOut=%p",
              static_cast<const void *>(serialisedData), serialisedDataLength, static_cast<void *>(XMLOut),
              static_cast<void *>(XMLLengthOut));
  *XMLOut = nullptr;
  *XMLLengthOut = 0;
  char *XMLP = static_cast<char *>(std::malloc(ONE_KBYTE));
  if (XMLP == nullptr) RETURN_INT(1, TT_FAILED);
  int32_t XMLLength = ONE_KBYTE;
  char *currentXMLP = XMLP;
  const char *currentPos = serialisedData;
  int32_t treeDepth = 0;
  const int32_t rc = convertSyntaxElementsToXML(&XMLP, &XMLLength, &currentXMLP, serialisedData, serialisedDataLength,
                                                &currentPos, serialisedData + serialisedDataLength, &treeDepth);
  *XMLOut = XMLP;
  *XMLLengthOut = static_cast<int32_t>(currentXMLP - XMLP);
  RETURN_INT(2, rc);
}
