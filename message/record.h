// Layout of one record of a serialised syntax tree, and the bounded reader that the renderer and the
// tree rebuilder share. The writer is serialise.cpp; nothing here touches the broker.
#ifndef MESSAGE_RECORD_H
#define MESSAGE_RECORD_H

#include <cstdint>
#include <string>

#include "broker/cni.h"

// Fixed part of a record: header length, depth, flags, element type, value type (32 bits each).
inline constexpr int32_t RECORD_FIXED_HEADER_LENGTH = 20;

inline constexpr int32_t RECORD_FLAG_HAS_NAME = 1;
inline constexpr int32_t RECORD_FLAG_HAS_VALUE = 2;
inline constexpr int32_t RECORD_FLAG_HAS_CHILDREN = 4;
// Set, in a tree written as text, on a named value that is an attribute of an XML element of the
// body (a named value under a folder of the XML body): the renderer writes it into the start tag.
inline constexpr int32_t RECORD_FLAG_XML_ATTRIBUTE = 8;

struct recordHeader_t {
  int32_t headerLength;
  int32_t depth;
  int32_t flags;
  int32_t elementType;
  int32_t valueType;
};

// Copies the fixed header of the record at `position` out of [position, endPos) and, when the header
// is longer than its fixed part, the name that follows it into `name`. Returns false when the header
// does not fit, its length is below 20 or past endPos, or the name part is not whole units ending in
// a zero unit; nothing is read outside [position, endPos).
bool readRecordHeader(const char *position, const char *endPos, recordHeader_t *headerP, std::u16string *name);

// The depth of the record at `position`, when its fixed header lies before endPos.
bool peekRecordDepth(const char *position, const char *endPos, int32_t *depthP);

// Reads `count` bytes at `position` into `out` when they lie before endPos.
bool readRecordBytes(const char *position, const char *endPos, void *out, int32_t count);

#endif
