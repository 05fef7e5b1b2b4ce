// For the end-to-end tests of the shared scopes: a child process that loads the real
// libtimernodes.so as one execution group, flows of timer nodes, and an observer that attaches
// the plug-in's segment with the test's own copy of the shared-storage code to look inside.
#ifndef TESTS_SHARED_PLUGINPROCESS_H
#define TESTS_SHARED_PLUGINPROCESS_H

#include "globalfixture.h"

#include <filesystem>

namespace globaltest {

// A directory for the queue-manager data of the test's children, removed with it.
struct dataDirectory {
  std::string path = (std::filesystem::temp_directory_path() / "scopes_test_XXXXXX").string();
  dataDirectory() {
    EXPECT_NE(mkdtemp(path.data()), nullptr);
    setenv("QMGR_DATA_DIR", path.c_str(), 1);
  }
  ~dataDirectory() { std::filesystem::remove_all(path); }
};

inline void loadPluginAs(const std::string &broker, const std::string &executionGroup) {
  broker::setLogToStderr(false);
  broker::setBrokerNames({broker, executionGroup, "QM"});
  broker::loadPlugin(TIMERNODES_SO);
}

inline broker::MessageDraft messageWithMsgId(char fill) {
  broker::MessageDraft draft;
  draft.mqmd.msgId.fill(static_cast<CciByte>(fill));
  draft.body = "<Request/>";
  return draft;
}

// A flow with one TimerCreate node of the scope, never popping, its "out" captured.
struct createFlow {
  broker::Flow flow{"F1"};
  broker::Node &node;
  broker::Capture &out;
  explicit createFlow(const char *scope) : node(flow.create("TimerCreateNode")), out(flow.capture("out")) {
    EXPECT_EQ(node.setAttribute("TimerQueue", "TQ"), CCI_SUCCESS);
    EXPECT_EQ(node.setAttribute("IntervalSeconds", "0"), CCI_SUCCESS);
    EXPECT_EQ(node.setAttribute("TimerScope", scope), CCI_SUCCESS);
    flow.connect(node, "out", out);
  }
};

// The test's own view of a scope's segment, attached beside the plug-in's.
struct observer {
  int scopeIsBroker;
  explicit observer(const std::string &broker, int scope) : scopeIsBroker(scope) {
    currentPID = static_cast<int32_t>(getpid());
    char segmentName[5] = {};
    const uint32_t key = sharedSegmentKey(broker.c_str(), scope);
    std::memcpy(segmentName, &key, sizeof key);
    EXPECT_EQ(shmAttach(segmentName, getSharedSegmentSize("UNSET_VARIABLE", SHARED_SEGMENT_DEFAULT_K),
                        &segmentControlBlockImage(), SEGMENT_CB_LENGTH, currentPID, "observer", scope),
              TT_SUCCESS);
  }
  ~observer() { shmDetach(currentPID, scopeIsBroker); }
};

}  // namespace globaltest

#endif  // TESTS_SHARED_PLUGINPROCESS_H
