// How qm shows and reads message parts: ids in hex, bodies as text when they are text (XML
// included) and as a hex dump otherwise, and the descriptor fields worth a glance. The commands
// are in main.cpp.
#ifndef TOOLS_QM_FORMAT_HPP
#define TOOLS_QM_FORMAT_HPP

#include <string>
#include <string_view>

#include "qmgr/mqi.h"

namespace qm {

std::string toHex(const MQBYTE *bytes, std::size_t size);

// Reads up to 2 * size hex digits into bytes, padding the rest with zeros; false with a reason
// for odd lengths, other characters or too many digits.
bool parseHex(std::string_view text, MQBYTE *bytes, std::size_t size, std::string &error);

// How the programs take a MsgId or CorrelId on their command lines, for their help texts.
inline constexpr const char *ID_FORM = "hex, 48 digits at most, shorter ones padded with zeros";

// Reads the id given to a command-line option (ID_FORM) into size bytes; false with the message
// to show, such as "--msgid 'zz' has a character that is not a hex digit".
bool parseIdOption(std::string_view option, std::string_view text, MQBYTE *id, std::size_t size,
                   std::string &message);

// True when the body is UTF-8 text without control characters other than tab and line ends,
// so it can go to a terminal as it is.
bool isText(std::string_view body);

// The body under a heading that says how it is shown: "xml", "text" or "hex".
std::string renderBody(std::string_view body);

// The descriptor's main fields and the body, one field per line.
std::string describeMessage(const MQMD &md, std::string_view body);

// The same as one line of JSON: msgId, correlId (hex), format, msgType, priority, persistence,
// expiry, backoutCount, replyToQ, putApplName, putDate, putTime, length, and "body" for a text
// body or "bodyHex" for any other.
std::string messageJson(const MQMD &md, std::string_view body);

}  // namespace qm

#endif
