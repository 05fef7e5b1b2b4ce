// Fuzz target: a sequence of attribute settings on a TimerCreate and a TimerCancel node, each
// read back through buffers of the input's chosen size, then one message through each node.
// Input: lines; a line's first byte picks the node (bit 0) and the attribute (the rest), the
// remaining bytes are the value. Afterwards every timer must be gone with its flow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "fuzz/support.h"

namespace {

// Every attribute of each class, the broker's common ones, and a name neither class has.
constexpr const char *createAttributes[] = {"TimerName",    "MessageData",    "MessageDataType", "IntervalSeconds",
                                            "TimerPopCount", "MessageExpiry", "TimerScope",      "TimerQueue",
                                            "label",        "userTraceLevel", "traceLevel",      "userTraceFilter",
                                            "traceFilter",  "NoSuchAttribute"};
constexpr const char *cancelAttributes[] = {"TimerName", "MatchOn", "TimerScope", "label", "traceLevel",
                                            "NoSuchAttribute"};

broker::MessageDraft request() {
  broker::MessageDraft draft;
  draft.mqmd.msgId.fill('A');
  draft.mqmd.correlId.fill('B');
  draft.body = "<Request><Name>N1</Name><Wait>5</Wait><Data><Item>x</Item></Data></Request>";
  return draft;
}

void deliver(broker::Flow &flow, broker::Node &node, const broker::MessageDraft &draft) {
  try {
    flow.deliver(node, draft);
  } catch (const broker::Exception &) {
    // A setting the evaluation cannot use raises a broker exception: that is its error path.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadPluginOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  {
    broker::Flow flow("fuzzFlow");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    for (broker::Node *node : {&create, &cancel})
      for (const char *terminal : {"out", "failure", "noMatch"})
        if (node == &create && std::string_view(terminal) == "noMatch") continue;
        else flow.connect(*node, terminal, flow.capture(node->name() + "." + terminal));

    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (size_t pos = 0; pos < input.size();) {
      size_t end = input.find('\n', pos);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view line = input.substr(pos, end - pos);
      pos = end + 1;
      if (line.empty()) continue;
      const unsigned choice = static_cast<unsigned char>(line[0]);
      const bool onCreate = (choice & 1) == 0;
      const char *name = onCreate ? createAttributes[(choice >> 1) % std::size(createAttributes)]
                                  : cancelAttributes[(choice >> 1) % std::size(cancelAttributes)];
      std::string value(line.substr(1));
      // Any scope but ExecutionGroup attaches a machine-wide shared segment, which the fuzzing
      // process must not leave behind; the shared scopes have their own tests.
      if (std::string_view(name) == "TimerScope") value = "ExecutionGroup";
      broker::Node &node = onCreate ? create : cancel;
      // The host refuses text that is not UTF-8 (std::invalid_argument) before the node sees it,
      // and a value cut inside a character on the way back; a setting may raise a broker exception.
      try {
        node.setAttribute(name, value);
        std::string readBack;
        node.getAttribute(name, readBack, 1 + int(choice % 200));
      } catch (const broker::Exception &) {
      } catch (const std::invalid_argument &) {
      }
    }
    deliver(flow, create, request());
    deliver(flow, cancel, request());
    broker::clearLog();
  }
  if (localIndexLength(INDEX_NAME) + localIndexLength(INDEX_BOTH) != 0 || alarmChainLength() != 0) {
    std::fprintf(stderr, "node attributes fuzz: timers outlived their flow\n");
    std::abort();
  }
  return 0;
}
