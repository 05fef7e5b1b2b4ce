// The host API of broker/host.hpp: plug-in loading, host-owned messages built from a descriptor and
// a body, tree rendering, flows with their nodes, capture nodes and connections, and delivery.
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <stdexcept>

#include "internal.hpp"

using namespace broker::detail;

namespace broker {

// ---- Wide strings ----

std::u16string wide(std::string_view utf8) {
  std::u16string out;
  if (!toUtf16(utf8, out)) throw std::invalid_argument("malformed UTF-8: " + std::string(utf8));
  return out;
}

std::string narrow(std::u16string_view ucs) {
  std::string out;
  if (!toUtf8(ucs, out)) throw std::invalid_argument("malformed UTF-16 text");
  return out;
}

// The null test comes first because a string view cannot be built from a null pointer.
std::string narrow(const CciChar *ucs) { return ucs ? narrow(std::u16string_view(ucs)) : std::string(); }

// ---- Plug-ins ----

CciFactory *loadPlugin(const std::string &path) {
  // RTLD_NOW makes a plug-in with unresolved symbols fail here instead of at a later call.
  // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later, so several
  // plug-ins can export the same entry point name.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error("cannot load the plug-in " + path + ": " + dlerror());
  auto entry = reinterpret_cast<CniGetFactoryFn>(dlsym(library, CNI_FACTORY_ENTRY_POINT));
  if (!entry) throw std::runtime_error("the plug-in " + path + " has no entry point " CNI_FACTORY_ENTRY_POINT);
  // The library is left open, because the factory and the functions reached through it may live in
  // its code.
  return entry();
}

// ---- Messages ----

namespace {

// The descriptor is built straight into the tree: the parent is the host's own live element.
CciElement *addNamed(CciElement *parent, std::u16string_view name, int type) {
  CciElement *element = newElement(parent->owner, name);
  element->type = type;
  insertLastChild(parent, element);
  return element;
}

void addText(CciElement *mqmd, std::u16string_view name, const std::string &value) {
  CciElement *element = addNamed(mqmd, name, CCI_ELEMENT_TYPE_NAME_VALUE);
  element->valueType = CCI_VALUE_TYPE_CHARACTER;
  // ASCII (the usual field) is widened straight into the message's memory.
  if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    setAsciiTextValue(element, value);
  } else {
    setTextValue(element, wide(value));
  }
}

void addInteger(CciElement *mqmd, std::u16string_view name, std::int32_t value) {
  CciElement *element = addNamed(mqmd, name, CCI_ELEMENT_TYPE_NAME_VALUE);
  element->valueType = CCI_VALUE_TYPE_INTEGER;
  element->value = static_cast<CciInt>(value);
}

void addId(CciElement *mqmd, std::u16string_view name, const MessageId &id) {
  CciElement *element = addNamed(mqmd, name, CCI_ELEMENT_TYPE_NAME_VALUE);
  element->valueType = CCI_VALUE_TYPE_BYTEARRAY;
  setBytesValue(element, id.data(), id.size());
}

// The descriptor's fields, in descriptor order, each with its member.
template <typename Fields, typename Visit>
void mqmdFields(Fields &m, Visit &&visit) {
  visit(u"Report", m.report);
  visit(u"MsgType", m.msgType);
  visit(u"Expiry", m.expiry);
  visit(u"Feedback", m.feedback);
  visit(u"Encoding", m.encoding);
  visit(u"CodedCharSetId", m.codedCharSetId);
  visit(u"Format", m.format);
  visit(u"Priority", m.priority);
  visit(u"Persistence", m.persistence);
  visit(u"MsgId", m.msgId);
  visit(u"CorrelId", m.correlId);
  visit(u"BackoutCount", m.backoutCount);
  visit(u"ReplyToQ", m.replyToQ);
  visit(u"ReplyToQMgr", m.replyToQMgr);
  visit(u"PutApplName", m.putApplName);
}

struct FieldWriter {
  CciElement *mqmd;
  void operator()(std::u16string_view name, std::int32_t v) { addInteger(mqmd, name, v); }
  void operator()(std::u16string_view name, const std::string &v) { addText(mqmd, name, v); }
  void operator()(std::u16string_view name, const MessageId &v) { addId(mqmd, name, v); }
};

struct FieldReader {
  CciElement *mqmd;
  CciElement *field(const char16_t *name) {
    return cniSearchFirstChild(nullptr, mqmd, CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME_VALUE, name);
  }
  void operator()(const char16_t *name, std::int32_t &v) {
    int rc = 0;
    CciInt value = cniElementIntegerValue(&rc, field(name));
    if (rc == CCI_SUCCESS) v = static_cast<std::int32_t>(value);
  }
  void operator()(const char16_t *name, std::string &v) {
    CciElement *e = field(name);
    if (e && e->valueType == CCI_VALUE_TYPE_CHARACTER) toUtf8(std::get<Text>(e->value), v);
  }
  void operator()(const char16_t *name, MessageId &v) {
    CciByteArray bytes{v.data(), static_cast<CciSize>(v.size())};
    cniElementByteArrayValue(nullptr, field(name), &bytes);
  }
};

// Writes an element, then its children one level deeper, two spaces per level. At depth 2 a
// name-value element "Format" holding the text XML gives four spaces and then Format = 'XML'.
void renderInto(std::string &out, const CciElement *element, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  std::string name;
  if (!toUtf8(element->name, name)) name = "?";
  out += name;
  int type = element->type;
  // The three generic types are left out of the text; any other type is shown as eight hex digits.
  // With brackets and prefix that is 12 characters, which fits the buffer with its terminator.
  if (type != CCI_ELEMENT_TYPE_NAME && type != CCI_ELEMENT_TYPE_VALUE && type != CCI_ELEMENT_TYPE_NAME_VALUE) {
    char code[16];
    std::snprintf(code, sizeof code, "(0x%08x)", static_cast<unsigned>(type));
    out += (name.empty() ? "" : " ") + std::string(code);
  }
  if (element->valueType != CCI_VALUE_TYPE_UNKNOWN) {
    std::string text;
    if (!valueText(element, text)) text = "?";
    // An indented element with neither name nor type code already ends in a space, so this avoids
    // a second one. After a type code the line ends in a bracket and the space is needed.
    out += name.empty() && out.back() == ' ' ? "= " : " = ";
    switch (element->valueType) {
      case CCI_VALUE_TYPE_CHARACTER: out += "'" + text + "'"; break;
      case CCI_VALUE_TYPE_BYTEARRAY:
      case CCI_VALUE_TYPE_BITARRAY: out += "x'" + text + "'"; break;
      default: out += text;
    }
  }
  out += '\n';
  for (const CciElement *c = element->firstChild; c; c = c->next) renderInto(out, c, depth + 1);
}

}  // namespace

std::string render(CciElement *element) {
  std::string out;
  // An element that is not live renders as an empty string instead of being walked.
  if (liveElement(element)) renderInto(out, element, 0);
  return out;
}

// Each host message has a context of its own, freed with it, and so its own Environment.
Message::Message() : message_(newMessage(newContext().release())) { message_->hostOwned = true; }

Message Message::build(const MessageDraft &draft) {
  Parser parser = parserNamed(wide(draft.parser));
  if (parser == Parser::none) throw std::invalid_argument("unknown parser '" + draft.parser + "'");
  Message message;
  if (draft.withMqmd) mqmdFields(draft.mqmd, FieldWriter{addNamed(message.root(), u"MQMD", CCI_ELEMENT_TYPE_NAME)});
  std::string error;
  if (parseBody(message.root(), parser, draft.body, error) != CCI_SUCCESS) {
    Report report;
    report.file = "xml";
    report.function = "parseBody";
    report.traceText = error;
    throw Exception(std::move(report));
  }
  message.message_->bitstream.assign(draft.body.begin(), draft.body.end());
  return message;
}

Message::~Message() {
  // The context owns the message and its Environment, so freeing it releases both. A moved-from
  // Message holds null and frees nothing.
  if (message_) freeContext(contextOf(message_));
}

Message::Message(Message &&other) noexcept : message_(std::exchange(other.message_, nullptr)) {}

Message &Message::operator=(Message &&other) noexcept {
  // Without this test a self-move would free the context and then keep a pointer to the freed
  // message.
  if (this != &other) {
    if (message_) freeContext(contextOf(message_));
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}

CciElement *Message::root() const { return message_->root; }
CciMessage *Message::environment() const { return environmentOf(message_->context); }

Message Message::copyOf(CciMessage *message) {
  if (!liveMessage(message)) throw std::invalid_argument("not a live message");
  Message copy;
  copyChildren(message->root, copy.root());
  if (const CciMessage *environment = message->context->environment) {
    copyChildren(environment->root, copy.environment()->root);
  }
  return copy;
}

std::string Message::bytes() const {
  std::string error;
  // Although the method is const, this rewrites the message's stored bit stream, so two threads
  // must not call bytes() on one message at once.
  if (!serialise(message_, error)) {
    Report report;
    report.file = "xml";
    report.function = "cniWriteBuffer";
    report.traceText = error;
    throw Exception(std::move(report));
  }
  return std::string(message_->bitstream.begin(), message_->bitstream.end());
}

std::string Message::render() const { return broker::render(root()); }

std::optional<Mqmd> Message::mqmd() const {
  CciElement *folder = cniSearchFirstChild(nullptr, root(), CCI_COMPARE_MODE_NAME_TYPE, CCI_ELEMENT_TYPE_NAME, u"MQMD");
  // No MQMD folder gives nullopt, which differs from a folder with no fields: that gives an Mqmd
  // with its defaults.
  if (!folder) return std::nullopt;
  Mqmd fields;
  mqmdFields(fields, FieldReader{folder});
  return fields;
}

}  // namespace broker
