// Fuzz target: an XML body from outside is read as a message is built, by the plain-document
// reader where it takes the document, and by expat alone; both must accept or refuse it alike and
// give the same tree. Input: the document's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "broker/host.hpp"
#include "src/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const std::string document(reinterpret_cast<const char *>(data), size);
  broker::MessageDraft draft;
  draft.withMqmd = false;
  draft.body = document;
  std::string built;
  bool builtOk = true;
  try {
    built = broker::Message::build(draft).render();
  } catch (const broker::Exception &) {
    builtOk = false;
  }
  broker::Message reference;
  CciElement *body = broker::detail::createBody(reference.root(), broker::detail::Parser::xml);
  std::string error;
  const bool referenceOk = broker::detail::parseXmlWithExpat(body, document, error);
  if (builtOk != referenceOk || (builtOk && built != reference.render())) {
    std::fprintf(stderr, "xml readers differ on a document (built %s, expat %s)\n%s---\n%s", builtOk ? "ok" : "refused",
                 referenceOk ? "ok" : "refused", built.c_str(), reference.render().c_str());
    std::abort();
  }
  return 0;
}
