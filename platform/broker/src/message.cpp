// Messages and message contexts: creation and deletion, the root, the Environment tree shared by
// the messages of one context, and the bit stream written back from the tree by the body parsers.
#include <algorithm>

#include "internal.hpp"

using namespace broker::detail;

namespace {

bool check(int *returnCode, const CciMessage *message) {
  bool ok = liveMessage(message);
  setRc(returnCode, ok ? CCI_SUCCESS : CCI_INVALID_ARGUMENT);
  return ok;
}

CciElement *newRoot(CciMessage *message, const char16_t *name) {
  CciElement *root = newElement(message, std::u16string_view(name));
  root->type = CCI_ELEMENT_TYPE_NAME;
  return root;
}

// Which parser writes a child of the root: the one that built it, else what its name and type say.
Parser bodyParser(const CciElement *element) {
  if (element->parser != Parser::none) return element->parser;
  if (element->type == CCI_ELEMENT_TYPE_XML_BODY || element->name == u"XML") return Parser::xml;
  if (element->name == u"BLOB") return Parser::blob;
  return Parser::none;
}

}  // namespace

namespace broker::detail {

bool liveMessage(const CciMessage *message) { return message && message->magic == Magic::message; }

std::unique_ptr<CciMessageContext> newContext() {
  auto context = std::make_unique<CciMessageContext>();
  context->messages.reserve(2);  // most often one message and its Environment
  return context;
}

CciMessage *environmentOf(CciMessageContext *context) {
  if (!context->environment) {
    context->environment = newMessage(context);
    context->environment->root->name = u"Environment";
  }
  return context->environment;
}

CciMessage *newMessage(CciMessageContext *context) {
  context->messages.push_back(std::make_unique<CciMessage>());
  CciMessage *message = context->messages.back().get();
  message->context = context;
  message->root = newRoot(message, u"Root");
  return message;
}

void freeContext(CciMessageContext *context) {
  // Let the records be recognised as dead while their memory is still ours.
  for (auto &message : context->messages) {
    markElementsDead(message.get());
    message->magic = Magic{};
  }
  context->magic = Magic{};
  delete context;
}

CciMessageContext *contextOf(CciMessage *message) { return message->context; }

bool serialise(CciMessage *message, std::string &error) {
  std::string out;
  for (const CciElement *child = message->root->firstChild; child; child = child->next) {
    Parser parser = bodyParser(child);
    if (parser != Parser::none && !writeBody(child, parser, out, error)) return false;
  }
  message->bitstream.assign(out.begin(), out.end());
  return true;
}

}  // namespace broker::detail

extern "C" {

CciMessageContext *cniGetMessageContext(int *returnCode, CciMessage *message) {
  return check(returnCode, message) ? message->context : nullptr;
}

CciMessage *cniCreateMessage(int *returnCode, CciMessageContext *context) {
  if (!context || context->magic != Magic::context) {
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return nullptr;
  }
  setRc(returnCode, CCI_SUCCESS);
  return newMessage(context);
}

void cniDeleteMessage(int *returnCode, CciMessage *message) {
  if (!check(returnCode, message)) return;
  CciMessageContext *context = message->context;
  if (message == context->environment || message->hostOwned) {  // these live as long as their context
    setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  auto &messages = context->messages;
  auto it = std::find_if(messages.begin(), messages.end(), [&](auto &m) { return m.get() == message; });
  markElementsDead(message);
  message->magic = Magic{};
  messages.erase(it);
}

CciElement *cniRootElement(int *returnCode, CciMessage *message) {
  return check(returnCode, message) ? message->root : nullptr;
}

CciMessage *cniGetEnvironmentMessage(int *returnCode, CciMessage *message) {
  return check(returnCode, message) ? environmentOf(message->context) : nullptr;
}

CciSize cniWriteBuffer(int *returnCode, CciMessage *message) {
  if (!check(returnCode, message)) return 0;
  std::string error;
  if (!serialise(message, error)) {
    setRc(returnCode, CCI_FAILURE);
    return 0;
  }
  return static_cast<CciSize>(message->bitstream.size());
}

CciSize cniBufferSize(int *returnCode, CciMessage *message) {
  return check(returnCode, message) ? static_cast<CciSize>(message->bitstream.size()) : 0;
}

const CciByte *cniBufferPointer(int *returnCode, CciMessage *message) {
  return check(returnCode, message) ? message->bitstream.data() : nullptr;
}

}  // extern "C"
