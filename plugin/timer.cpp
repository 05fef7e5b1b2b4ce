// The plug-in's entry point. Until the node classes are defined here, the entry point reports
// that it has no factory, which the broker treats as a plug-in that offers no nodes.
#include "broker/cni.h"

extern "C" __attribute__((visibility("default"))) CciFactory *bipGetMessageflowNodeFactory() {
  return nullptr;
}
