// A node plug-in built against an installed broker interface: class "RelayNode", which passes each
// message on from "in" to "out" unchanged. The install test builds it with find_package.
#include "broker/cni.h"

namespace {

CciContext *create(CciFactory *, const CciChar *, CciNode *node) {
  cniCreateInputTerminal(nullptr, node, u"in");
  return cniCreateOutputTerminal(nullptr, node, u"out");  // the context is the "out" terminal
}
void remove(CciContext *) {}
int attributeName(CciContext *, int, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }
int setAttribute(CciContext *, const CciChar *, const CciChar *) { return CCI_ATTRIBUTE_UNKNOWN; }
int getAttribute(CciContext *, const CciChar *, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }
void evaluate(CciContext *context, CciMessage *destinations, CciMessage *exceptions, CciMessage *message) {
  int rc = 0;
  cniPropagate(&rc, static_cast<CciTerminal *>(context), destinations, exceptions, message);
  if (rc == CCI_EXCEPTION) cciRethrowLastException(nullptr);  // an exception downstream goes on up
}

CniNodeFunctionTable table = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, create, remove, attributeName,
                              setAttribute, getAttribute, evaluate, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) CciFactory *bipGetMessageflowNodeFactory() {
  int rc = 0;
  CciFactory *factory = cniCreateNodeFactory(&rc, u"RelayPlugInFactory");
  if (factory) cniDefineNodeClass(&rc, factory, u"RelayNode", &table);
  return factory;
}
