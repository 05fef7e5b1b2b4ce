// A minimal node plug-in for the loader tests: its entry point defines one class, "SampleNode",
// on the factory "SamplePlugInFactory" and logs that it loaded.
#include "broker/cni.h"

namespace {

CciContext *create(CciFactory *, const CciChar *, CciNode *node) {
  cniCreateInputTerminal(nullptr, node, u"in");
  return node;
}
void remove(CciContext *) {}
int attributeName(CciContext *, int, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }
int setAttribute(CciContext *, const CciChar *, const CciChar *) { return CCI_ATTRIBUTE_UNKNOWN; }
int getAttribute(CciContext *, const CciChar *, CciChar *, int) { return CCI_ATTRIBUTE_UNKNOWN; }
void evaluate(CciContext *, CciMessage *, CciMessage *, CciMessage *) {}

CniNodeFunctionTable table = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, create, remove, attributeName,
                              setAttribute, getAttribute, evaluate, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) CciFactory *bipGetMessageflowNodeFactory() {
  int rc = 0;
  CciFactory *factory = cniCreateNodeFactory(&rc, u"SamplePlugInFactory");
  if (!factory) return nullptr;
  cniDefineNodeClass(&rc, factory, u"SampleNode", &table);
  cciLog(&rc, CCI_LOG_INFORMATION, "sample", __LINE__, "bipGetMessageflowNodeFactory", u"SAMPLE", 1,
         "sample loading", "SamplePlugInFactory", nullptr);
  return factory;
}
