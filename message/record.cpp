// The bounded record reader of record.h: every field is copied out, because records start at any
// byte offset, and every length is checked against the end of the data before it is used.
#include "message/record.h"

#include <cstring>

bool readRecordBytes(const char *position, const char *endPos, void *out, int32_t count) {
  if (count < 0 || position > endPos || endPos - position < count) return false;
  std::memcpy(out, position, static_cast<size_t>(count));
  return true;
}

bool peekRecordDepth(const char *position, const char *endPos, int32_t *depthP) {
  if (position > endPos || endPos - position < RECORD_FIXED_HEADER_LENGTH) return false;
  std::memcpy(depthP, position + 4, sizeof *depthP);
  return true;
}

bool readRecordHeader(const char *position, const char *endPos, recordHeader_t *headerP, std::u16string *name) {
  int32_t fields[5];
  if (!readRecordBytes(position, endPos, fields, RECORD_FIXED_HEADER_LENGTH)) return false;
  headerP->headerLength = fields[0];
  headerP->depth = fields[1];
  headerP->flags = fields[2];
  headerP->elementType = fields[3];
  headerP->valueType = fields[4];
  if (headerP->headerLength < RECORD_FIXED_HEADER_LENGTH || endPos - position < headerP->headerLength) return false;

  name->clear();
  const int32_t nameBytes = headerP->headerLength - RECORD_FIXED_HEADER_LENGTH;
  if (nameBytes == 0) return true;
  if (nameBytes % 2 != 0) return false;
  name->resize(static_cast<size_t>(nameBytes / 2));
  std::memcpy(name->data(), position + RECORD_FIXED_HEADER_LENGTH, static_cast<size_t>(nameBytes));
  if (name->back() != u'\0') return false;
  name->pop_back();
  return name->find(u'\0') == std::u16string::npos;
}
