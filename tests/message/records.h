// Builds serialised syntax tree records by hand for the tests: the fixed header, the name and a
// value, laid out as the writer lays them out, so expected buffers read as lists of records.
#ifndef TESTS_MESSAGE_RECORDS_H
#define TESTS_MESSAGE_RECORDS_H

#include <cstdint>
#include <cstring>
#include <string>

#include "broker/cni.h"

class records {
 public:
  // A record with the given fields; `value` is the raw bytes after the header.
  records &add(int32_t depth, int32_t flags, int32_t elementType, int32_t valueType, const std::u16string &name,
               const std::string &value = {}) {
    const int32_t headerLength = 20 + (name.empty() ? 0 : 2 * static_cast<int32_t>(name.size() + 1));
    for (int32_t field : {headerLength, depth, flags, elementType, valueType}) raw(&field, 4);
    if (!name.empty()) raw(name.c_str(), 2 * (name.size() + 1));
    bytes_ += value;
    return *this;
  }
  // Records of a text-mode tree: flags follow from the name, the text and `children`.
  records &folder(int32_t depth, const std::u16string &name, bool children = true) {
    return add(depth, (name.empty() ? 0 : 1) | (children ? 4 : 0), CCI_ELEMENT_TYPE_NAME, 0, name);
  }
  records &field(int32_t depth, const std::u16string &name, const std::string &text,
                 int32_t valueType = CCI_VALUE_TYPE_CHARACTER) {
    return add(depth, 3, CCI_ELEMENT_TYPE_NAME_VALUE, valueType, name, text + '\0');
  }
  records &value(int32_t depth, const std::string &text) {
    return add(depth, 2, CCI_ELEMENT_TYPE_VALUE, CCI_VALUE_TYPE_CHARACTER, u"", text + '\0');
  }

  const std::string &bytes() const { return bytes_; }

  static std::string int32(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
  static std::string wide(const std::u16string &s) {
    return std::string(reinterpret_cast<const char *>(s.c_str()), 2 * (s.size() + 1));
  }

 private:
  void raw(const void *p, size_t n) { bytes_.append(static_cast<const char *>(p), n); }
  std::string bytes_;
};

#endif
