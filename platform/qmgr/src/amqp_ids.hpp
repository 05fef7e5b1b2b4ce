// Message ids as AMQP text, both ways: the 24 bytes an id has in a descriptor and the text of a
// message-id or correlation-id property. Which descriptor fields carry ids is amqp_message.cpp's.
#ifndef QMGR_AMQP_IDS_HPP
#define QMGR_AMQP_IDS_HPP

#include <string>
#include <string_view>

#include "qmgr/mqi.h"

namespace qmgr::detail {

// The 24 bytes of an id that arrived as text: 48 hex digits (either case) are those bytes; other
// text of at most 24 bytes is itself, NUL padded; longer text is the first 24 bytes of its
// SHA-256 digest, so that two long ids never share bytes unless they are equal. A text that
// idText would not give back for those bytes (uppercase hex, a long id, bytes that are not
// printable) is remembered by this process, so that the id goes out again as it came in.
void readIdText(std::string_view text, MQBYTE *id);

// The text of an id: the text it arrived as when this process remembers one; printable ASCII
// followed by NULs only as that text; anything else as 48 lowercase hex digits.
std::string idText(const MQBYTE *id);

}  // namespace qmgr::detail

#endif
