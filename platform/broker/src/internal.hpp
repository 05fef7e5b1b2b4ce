// The broker's own records behind the opaque cni handles (elements, messages, contexts, nodes,
// terminals, factories) and the helpers the implementation files share. Not a public header.
#ifndef BROKER_INTERNAL_HPP
#define BROKER_INTERNAL_HPP

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/cni.h"
#include "broker/host.hpp"
#include "treememory.hpp"

namespace broker::detail {

inline void setRc(int *returnCode, int rc) {
  if (returnCode) *returnCode = rc;
}

// Marks live records so that a stray pointer of another kind is refused instead of used.
enum class Magic : std::uint32_t { element = 0x454c454d, message = 0x4d534720, context = 0x43545820,
                                   node = 0x4e4f4445, terminal = 0x5445524d, factory = 0x46414354 };

// The parser that owns a body element and writes it back into the bit stream.
enum class Parser { none, xml, blob };

// Names, texts and byte arrays live in their message's memory (see CciMessage).
using Text = std::pmr::u16string;
using Bytes = std::pmr::vector<CciByte>;
using Value = std::variant<std::monostate, CciBool, CciInt, CciReal, Text, CciTime, CciDate, CciTimestamp, Bytes>;

}  // namespace broker::detail

namespace broker::detail {
// A name known to be ASCII, widened unit for unit as the element is made.
struct AsciiName {
  std::string_view text;
};
}  // namespace broker::detail

struct CciElement {
  explicit CciElement(std::pmr::memory_resource *memory) : name(memory) {}
  CciElement(std::pmr::memory_resource *memory, std::u16string_view named) : name(named, memory) {}
  CciElement(std::pmr::memory_resource *memory, broker::detail::AsciiName named)
      : name(named.text.begin(), named.text.end(), memory) {}
  broker::detail::Magic magic = broker::detail::Magic::element;
  CciMessage *owner = nullptr;
  CciElement *parent = nullptr, *firstChild = nullptr, *lastChild = nullptr;
  CciElement *next = nullptr, *previous = nullptr;
  CciElement *madeBefore = nullptr;  // the element made before this one in the same message
  broker::detail::Text name;
  int type = CCI_ELEMENT_TYPE_UNKNOWN;
  int valueType = CCI_VALUE_TYPE_UNKNOWN;
  broker::detail::Value value;
  broker::detail::Parser parser = broker::detail::Parser::none;
};

struct CciMessageContext {
  broker::detail::Magic magic = broker::detail::Magic::context;
  // Messages created in this context, the Environment among them; all are freed with the context.
  std::vector<std::unique_ptr<CciMessage>> messages;
  // Made when first asked for: most contexts (a delivery's lists) never use theirs.
  CciMessage *environment = nullptr;
};

// A message's elements, with their names and values, live in the message's own memory and are all
// given back in one step when the message goes: building or copying a tree costs a few block
// allocations instead of several heap allocations per element. Every string and byte array of an
// element is made with that memory (never copied in with another allocator), so the elements hold
// nothing outside it and are not destroyed one by one.
struct CciMessage {
  CciMessage() noexcept {}  // user-provided, so that a new message does not zero its first block
  CciMessage(const CciMessage &) = delete;
  CciMessage &operator=(const CciMessage &) = delete;
  broker::detail::Magic magic = broker::detail::Magic::message;
  CciMessageContext *context = nullptr;
  broker::detail::TreeMemory memory;
  CciElement *lastMade = nullptr;  // every element ever made in this message, newest first
  CciElement *root = nullptr;
  std::vector<CciByte> bitstream;
  bool hostOwned = false;  // a host Message frees it; a node must not delete it
};

namespace broker::detail {

// A new element in the message's memory, made with its name when one is given (an
// std::u16string_view or an AsciiName). Tree links are in tree.cpp.
template <typename... Name>
CciElement *newElement(CciMessage *owner, const Name &...name) {
  void *place = owner->memory.take(sizeof(CciElement), alignof(CciElement));
  auto *element = new (place) CciElement(&owner->memory, name...);
  element->owner = owner;
  element->madeBefore = owner->lastMade;
  owner->lastMade = element;
  return element;
}
// Marks every element made in the message dead, so that a stale handle is refused.
void markElementsDead(CciMessage *message);
// Value setters that keep the value in the element's message memory.
void setTextValue(CciElement *element, std::u16string_view text);
// The same for text known to be ASCII, widened unit for unit.
void setAsciiTextValue(CciElement *element, std::string_view ascii);
void setBytesValue(CciElement *element, const CciByte *bytes, std::size_t size);
void copyValue(const CciElement *source, CciElement *target);
void unlink(CciElement *element);
void insertLastChild(CciElement *parent, CciElement *child);
void insertBefore(CciElement *sibling, CciElement *element);
void insertAfter(CciElement *sibling, CciElement *element);
void copyChildren(const CciElement *source, CciElement *target);
bool liveElement(const CciElement *element);
bool liveMessage(const CciMessage *message);

// Messages and contexts (message.cpp).
std::unique_ptr<CciMessageContext> newContext();
CciMessage *newMessage(CciMessageContext *context);
// The context's Environment, made empty on first use.
CciMessage *environmentOf(CciMessageContext *context);
void freeContext(CciMessageContext *context);
// The context of a host-owned message, to free with it.
CciMessageContext *contextOf(CciMessage *message);
// Writes the tree's bodies into the message's bit stream; false with error when one cannot be written.
bool serialise(CciMessage *message, std::string &error);

// Parsers (xml.cpp): build a body under parent from bytes; "XML" or "none".
// Returns CCI_SUCCESS, CCI_UNKNOWN_PARSER or CCI_PARSE_ERROR with a message in error.
Parser parserNamed(std::u16string_view name);
CciElement *createBody(CciElement *parent, Parser parser);
int parseBody(CciElement *parent, Parser parser, std::string_view bytes, std::string &error);
// Reads an XML document under the body with expat alone, as parseBody does for every document its
// own plain-document reader leaves: the reference that reader's trees are checked against.
bool parseXmlWithExpat(CciElement *body, std::string_view bytes, std::string &error);
// Appends the body's bytes to out; false with error when the tree cannot be written.
bool writeBody(const CciElement *body, Parser parser, std::string &out, std::string &error);

// Value text forms shared by the XML writer and the tree rendering (values.cpp).
// The text form of the element's value; false when its text cannot be written as UTF-8.
bool valueText(const CciElement *element, std::string &out);
// Strict UTF-16 -> UTF-8 and back; false on an unpaired surrogate or malformed UTF-8.
bool toUtf8(std::u16string_view in, std::string &out);
bool toUtf16(std::string_view in, std::u16string &out);
std::string hex(const Bytes &bytes);

// Reports (report.cpp).
[[noreturn]] void raise(Report report);
Report reportFrom(int type, const char *file, int line, const char *function, const CciChar *messageSource,
                  int messageNumber, const char *traceText, va_list inserts);
void setPending(Report report);

// Nodes (nodes.cpp): the host's side of node objects.
CciNode *newNodeObject(const NodeClass &cls, std::u16string className, std::string nodeName, std::string flowName);
void setContext(CciNode *node, CciContext *context);
CciContext *contextOfNode(const CciNode *node);
const CniNodeFunctionTable &tableOf(const CciNode *node);
void freeNodeObject(CciNode *node);
CciTerminal *findTerminal(const CciNode *node, std::u16string_view name, bool input);
std::vector<std::string> terminalNames(const CciNode *node, bool input);
void attach(CciTerminal *output, CciTerminal *input);

}  // namespace broker::detail

#endif  // BROKER_INTERNAL_HPP
