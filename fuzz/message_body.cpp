// Fuzz target: a message body from outside (XML, or bytes for the BLOB parser) goes through a
// TimerCreate node that takes the timer's name, interval and data from element paths, and the
// data kept with the timer is rendered as the timer event message would carry it. Input: the
// first byte picks the parser (bit 0) and the node's paths (the rest); the body follows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "fuzz/support.h"
#include "message/utilities.h"

namespace {

using Attributes = std::vector<std::pair<const char *, const char *>>;

// Path sets: XML elements, the whole message, and the BLOB parser's folder.
const Attributes pathSets[] = {
    {{"TimerName", "Root.XML.Request.Name"},
     {"IntervalSeconds", "Root.XML.Request.Wait"},
     {"MessageData", "Root.XML.Request.Data"}},
    {{"TimerName", "Root.XML.Request"}, {"MessageData", "Root"}, {"TimerPopCount", "3"}},
    {{"IntervalSeconds", "Root.XML.Request.Wait"}, {"MessageData", "Root.XML"}, {"MessageDataType", "XML"}},
    {{"TimerName", "Root.BLOB.BLOB"}, {"MessageData", "Root.BLOB"}},
};

void renderSavedData(const timerInstance_t *timerP) {
  if (!timerP || timerP->savedDataLength <= 0) return;
  char *xml = nullptr;
  int32_t length = 0;
  buildXMLFromSerialisedTree(reinterpret_cast<const char *>(savedDataOf(timerP)), timerP->savedDataLength, &xml,
                             &length);
  std::free(xml);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadPluginOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const unsigned choice = data[0];
  const Attributes &paths = pathSets[(choice >> 1) % std::size(pathSets)];
  broker::MessageDraft draft;
  draft.mqmd.msgId.fill('M');
  draft.mqmd.correlId.fill('C');
  draft.parser = (choice & 1) ? "none" : "XML";
  draft.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  {
    broker::Flow flow("fuzzFlow");
    broker::Node &create = flow.create("TimerCreateNode");
    bool dataIsPath = false;
    for (const auto &[name, value] : paths) {
      create.setAttribute(name, value);
      if (std::string(name) == "MessageData") dataIsPath = true;
    }
    for (const char *terminal : {"out", "failure"})
      flow.connect(create, terminal, flow.capture(std::string("create.") + terminal));
    try {
      broker::Message message = broker::Message::build(draft);
      flow.deliver(create, message);
    } catch (const broker::Exception &) {
      // A body the parser refuses, or an evaluation that raised: both are error paths.
    }
    auto *contextP = static_cast<nodeContext_t *>(create.context());
    auto *deployedP = static_cast<deployedTimer_t *>(contextP->deployedP);
    if (dataIsPath) renderSavedData(instanceChainNext(&deployedP->localInstanceAnchor));
    broker::clearLog();
  }
  if (localIndexLength(INDEX_NAME) + localIndexLength(INDEX_BOTH) != 0) {
    std::fprintf(stderr, "message body fuzz: timers outlived their flow\n");
    std::abort();
  }
  return 0;
}
