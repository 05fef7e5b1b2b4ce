// Fuzz target: bytes taken as a serialised syntax tree are rendered as XML and rebuilt into a
// message tree; a tree that was rebuilt is serialised and rendered again. The first input byte
// chooses whether the first record itself is rebuilt and whether the rewrite stores text as XML.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "broker/host.hpp"
#include "message/utilities.h"

namespace {

void render(const char *bytes, int32_t length) {
  char *xml = nullptr;
  int32_t xmlLength = 0;
  buildXMLFromSerialisedTree(bytes, length, &xml, &xmlLength);
  if (xmlLength < 0) std::abort();
  std::free(xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const unsigned options = data[0];
  // An exact-size copy, so that a read past the records' end is caught.
  const int32_t length = int32_t(size - 1);
  std::vector<char> bytes(data + 1, data + size);
  const char *buffer = bytes.data();
  render(buffer, length);

  broker::Message message;
  CciElement *anchor = message.root();
  const char *position = buffer;
  int32_t depth = 0;
  int32_t rc = TT_SUCCESS;
  for (bool first = true; rc == TT_SUCCESS && position != buffer + length; first = false)
    rc = inflateSyntaxElement(&anchor, buffer, length, &position, &depth, first, options & 1);
  if (position < buffer || position > buffer + length) std::abort();
  if (rc != TT_SUCCESS) return 0;

  int error = CCI_SUCCESS;
  CciElement *top = cniFirstChild(&error, message.root());
  if (!top) return 0;
  char *rewritten = nullptr;
  int32_t rewrittenLength = 0;
  if (serialiseSyntaxElements(top, (options >> 1) & 1, (options >> 2) & 1, &rewritten, &rewrittenLength) ==
      TT_SUCCESS)
    render(rewritten, rewrittenLength);
  std::free(rewritten);
  return 0;
}
