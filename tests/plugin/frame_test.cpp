// Tests of the frame's internals, linked with the plug-in's core rather than loaded as the .so:
// hexadecimal names, dispatch of an unknown class, the flow list, deployed chains, thread stop.
#include <gtest/gtest.h>

#include <string>

#include "broker/host.hpp"
#include "fresh_process.h"
#include "plugin/plugin.h"
#include "plugin/timer.h"

namespace {

TEST(ConvertNameFromHex, Cases) {
  const struct {
    const char *title;
    std::u16string hex;
    int result;
    std::u16string decoded;  // when result is 0
    int length;
  } cases[] = {
      {"three pairs", u"414243", 0, u"ABC", 3},
      {"upper and lower case digits", u"4a4B", 0, u"JK", 2},
      {"odd count: the last digit stands alone", u"414", 0, u"A\u0004", 2},
      {"empty text", u"", 0, u"", 0},
      {"UTF-8 pair decodes to one character", u"c3a9", 0, u"\u00e9", 2},
      {"a letter g", u"41g2", 1, u"", 0},
      {"a blank", u"41 42", 1, u"", 0},
      {"non-ASCII character", u"41\u00e9", 1, u"", 0},
      {"256 digits", std::u16string(256, u'4'), 0, std::u16string(128, u'D'), 128},
      {"257 digits", std::u16string(257, u'4'), 1, u"", 0},
      {"bytes that are not UTF-8", u"ff41", 1, u"", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    CciChar buffer[300] = {u'#', 0};
    int length = 300;
    ASSERT_EQ(convertNameFromHex(c.hex.c_str(), &length, buffer), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::u16string(buffer), c.decoded);
      EXPECT_EQ(length, c.length);
    }
  }
  int length = 4;
  EXPECT_EQ(convertNameFromHex(nullptr, &length, nullptr), 1);
}

TEST(Evaluate, UnknownClassRaisesMessage4) {
  inFreshProcess([] {
    broker::setLogToStderr(false);
    ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
    CciChar className[] = u"TimerWaitNode";
    nodeContext_t context{};
    context.nodeName = className;
    try {
      evaluate(&context, nullptr, nullptr, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const broker::Exception &raised) {
      const broker::Report &report = raised.report();
      EXPECT_EQ(report.type, CCI_LOG_ERROR);
      EXPECT_EQ(report.file, "timer");
      EXPECT_EQ(report.function, "evaluate");
      EXPECT_EQ(report.messageSource, "KELPIE_timer");
      EXPECT_EQ(report.messageNumber, 4);
      EXPECT_EQ(report.traceText, "Unrecognised node ('TimerWaitNode') passed to evaluate()");
      // No node context has filled the broker name yet.
      EXPECT_EQ(report.inserts, (std::vector<std::string>{"", "'TimerWaitNode'"}));
    }
  });
}

std::vector<std::string> messageFlowNames() {
  std::vector<std::string> names;
  for (messageFlow_t *flowP = messageFlowAnchor.nextP; flowP; flowP = flowP->nextP) {
    names.push_back(broker::narrow(flowP->name));
    EXPECT_EQ(flowP->previousP->nextP, flowP);
  }
  return names;
}

// One entry per flow, the newest first after the anchor; entries stay when their nodes go.
TEST(MessageFlows, OneEntryPerFlowNewestFirst) {
  inFreshProcess([] {
    broker::setLogToStderr(false);
    ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
    broker::Flow one("FlowOne");
    broker::Flow two("FlowTwo");
    broker::Node &a = one.create("TimerCreateNode");
    broker::Node &b = one.create("TimerCancelNode");
    EXPECT_EQ(messageFlowNames(), std::vector<std::string>{"FlowOne"});
    broker::Node &c = two.create("TimerCreateNode");
    EXPECT_EQ(messageFlowNames(), (std::vector<std::string>{"FlowTwo", "FlowOne"}));
    EXPECT_EQ(static_cast<nodeContext_t *>(a.context())->messageFlowName, messageFlowAnchor.nextP->nextP->name);
    EXPECT_EQ(static_cast<nodeContext_t *>(b.context())->messageFlowName, messageFlowAnchor.nextP->nextP->name);
    EXPECT_EQ(static_cast<nodeContext_t *>(c.context())->messageFlowName, messageFlowAnchor.nextP->name);
    one.remove(a);
    one.remove(b);
    two.remove(c);
    EXPECT_EQ(messageFlowNames(), (std::vector<std::string>{"FlowTwo", "FlowOne"}));
    EXPECT_EQ(numTimerCreateNodes, 0);
    EXPECT_EQ(numTimerCancelNodes, 0);
  });
}

// Deployed records are chained newest first behind their class's anchor while their node lives.
TEST(NodeContext, DeployedRecordsChainedPerClass) {
  inFreshProcess([] {
    broker::setLogToStderr(false);
    ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
    broker::Flow flow("F1");
    broker::Node &first = flow.create("TimerCreateNode");
    broker::Node &second = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    auto deployed = [](broker::Node &node) { return static_cast<nodeContext_t *>(node.context())->deployedP; };
    EXPECT_EQ(numTimerCreateNodes, 2);
    EXPECT_EQ(numTimerCancelNodes, 1);
    EXPECT_EQ(timerAnchorP->nextP, deployed(second));
    EXPECT_EQ(timerAnchorP->nextP->nextP, deployed(first));
    EXPECT_EQ(timerAnchorP->nextP->nextP->nextP, nullptr);
    EXPECT_EQ(timerCancelAnchorP->nextP, deployed(cancel));
    flow.remove(second);
    EXPECT_EQ(timerAnchorP->nextP, deployed(first));
    EXPECT_EQ(timerAnchorP->nextP->previousP, timerAnchorP);
    EXPECT_EQ(numTimerCreateNodes, 1);
    flow.remove(cancel);
    EXPECT_EQ(timerCancelAnchorP->nextP, nullptr);
    EXPECT_EQ(numTimerCancelNodes, 0);
  });
}

// Stand-ins for the two background threads: each sleeps on its work condition variable until
// asked to end, as the real threads do.
void *sleepUntilAlarmShutdown(void *) {
  MutexGuard chainLock(timerChainMutex);
  while (!shutdownAlarmRequested) threadCondWait(alarmThreadWorkCondVar);
  return nullptr;
}
void *sleepUntilShmemShutdown(void *) {
  MutexGuard workLock(shmemThreadWorkMutex);
  while (!shutdownShmemRequested) threadCondWait(shmemThreadWorkCondVar);
  return nullptr;
}

// Both threads run until the last node of either class is gone, then are stopped and joined,
// and their flags cleared so that a later node starts them again.
TEST(NodeContext, LastNodeStopsBothThreads) {
  inFreshProcess([] {
    broker::setLogToStderr(false);
    ASSERT_NE(bipGetMessageflowNodeFactory(), nullptr);
    broker::Flow flow("F1");
    broker::Node &create = flow.create("TimerCreateNode");
    broker::Node &cancel = flow.create("TimerCancelNode");
    {
      // The stand-ins take the place of threads the nodes did not start themselves.
      MutexGuard chainLock(timerChainMutex);
      if (!alarmThreadInitialised) {
        ASSERT_EQ(threadCreateThread(sleepUntilAlarmShutdown, nullptr, &alarmThreadHandle), 0);
        alarmThreadCreated = alarmThreadInitialised = 1;
      }
      if (!shmemThreadInitialised) {
        ASSERT_EQ(threadCreateThread(sleepUntilShmemShutdown, nullptr, &shmemThreadHandle), 0);
        shmemThreadCreated = shmemThreadInitialised = 1;
      }
    }
    flow.remove(create);
    {
      MutexGuard chainLock(timerChainMutex);
      EXPECT_EQ(alarmThreadCreated, 1);
      EXPECT_EQ(shutdownAlarmRequested, 0);
      EXPECT_EQ(shmemThreadCreated, 1);
      EXPECT_EQ(shutdownShmemRequested, 0);
    }
    flow.remove(cancel);  // returns only once both threads have been joined
    MutexGuard chainLock(timerChainMutex);
    for (int32_t flag : {alarmThreadCreated, alarmThreadInitialised, alarmThreadShuttingDown, shutdownAlarmRequested,
                         shmemThreadCreated, shmemThreadInitialised, shmemThreadShuttingDown, shutdownShmemRequested}) {
      EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(alarmThreadHandle, 0u);
    EXPECT_EQ(shmemThreadHandle, 0u);
  });
}

}  // namespace
