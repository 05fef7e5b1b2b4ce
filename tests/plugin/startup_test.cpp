// Failures of the entry point: a start-up mutex or condition variable, a class definition, or the
// factory itself cannot be made. The executable is linked with --wrap for the three creating
// calls, so a test can make the n-th call fail; each case runs in a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/host.hpp"
#include "fresh_process.h"
#include "plugin/timer.h"
#include "runtime/trace.h"

namespace {

// Which call of each kind fails (1-based; 0: none), and how many were made.
struct injectedFailure {
  int failMutexAt = 0;
  int failCondVarAt = 0;
  int failClassAt = 0;
  int mutexCalls = 0;
  int condVarCalls = 0;
  int classCalls = 0;
} injected;

// Sets which calls fail, counting from the entry point's own: tracing, which makes a mutex of its
// own on first use, is set up beforehand.
void injectFailures(int failMutexAt, int failCondVarAt, int failClassAt) {
  TraceInit();
  injected = {failMutexAt, failCondVarAt, failClassAt, 0, 0, 0};
}

}  // namespace

extern "C" {
int __real__Z17threadCreateMutexiPP15pthread_mutex_t(int initiallyLocked, mutexHandle_t *mutexP);
int __real__Z19threadCreateCondVarP15pthread_mutex_tPP13condVarPair_t(mutexHandle_t mutex, condVarHandle_t *condVarP);
void __real_cniDefineNodeClass(int *returnCode, CciFactory *factory, const CciChar *nodeClassName,
                               CniNodeFunctionTable *functionTable);

int __wrap__Z17threadCreateMutexiPP15pthread_mutex_t(int initiallyLocked, mutexHandle_t *mutexP) {
  if (++injected.mutexCalls == injected.failMutexAt) return 1;
  return __real__Z17threadCreateMutexiPP15pthread_mutex_t(initiallyLocked, mutexP);
}
int __wrap__Z19threadCreateCondVarP15pthread_mutex_tPP13condVarPair_t(mutexHandle_t mutex, condVarHandle_t *condVarP) {
  if (++injected.condVarCalls == injected.failCondVarAt) return 1;
  return __real__Z19threadCreateCondVarP15pthread_mutex_tPP13condVarPair_t(mutex, condVarP);
}
void __wrap_cniDefineNodeClass(int *returnCode, CciFactory *factory, const CciChar *nodeClassName,
                               CniNodeFunctionTable *functionTable) {
  if (++injected.classCalls == injected.failClassAt) {
    *returnCode = CCI_FAILURE;
    return;
  }
  __real_cniDefineNodeClass(returnCode, factory, nodeClassName, functionTable);
}
}

namespace {

// Runs the entry point and returns what it raised.
broker::Report raisedByEntryPoint() {
  broker::setLogToStderr(false);
  try {
    bipGetMessageflowNodeFactory();
  } catch (const broker::Exception &raised) {
    return raised.report();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

void expectStartupReport(const broker::Report &report, int messageNumber, const std::string &traceText,
                         const std::string &lastInsert) {
  EXPECT_EQ(report.type, CCI_LOG_ERROR);
  EXPECT_EQ(report.file, "timer");
  EXPECT_EQ(report.function, "bipGetMessageflowNodeFactory()");
  EXPECT_EQ(report.messageSource, "KELPIE_timer");
  EXPECT_EQ(report.messageNumber, messageNumber);
  EXPECT_EQ(report.traceText, traceText);
  // The broker name is still empty: no node context has been created.
  EXPECT_EQ(report.inserts, (std::vector<std::string>{"", "TimerPlugInFactory", lastInsert}));
}

TEST(Startup, ResourceFailureNamesTheResourceAndStops) {
  const struct {
    int failMutexAt;
    int failCondVarAt;
    const char *resource;
    int mutexCalls;
    int condVarCalls;
  } cases[] = {
      {1, 0, "timerChainMutex", 1, 0},
      {4, 0, "shmemThreadWorkMutex", 4, 0},
      {0, 2, "alarmThreadSyncCondVar", 5, 2},
      {0, 4, "shmemThreadSyncCondVar", 5, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.resource);
    inFreshProcess([&] {
      injectFailures(c.failMutexAt, c.failCondVarAt, 0);
      expectStartupReport(raisedByEntryPoint(), 3,
                          std::string("Timer Plugin Factory failed to create resource ") + c.resource, c.resource);
      EXPECT_EQ(injected.mutexCalls, c.mutexCalls);
      EXPECT_EQ(injected.condVarCalls, c.condVarCalls);
      EXPECT_EQ(injected.classCalls, 0);
    });
  }
}

TEST(Startup, ClassDefinitionFailureRaisesMessage2) {
  const struct {
    int failClassAt;
    const char *shortName;
    const char *className;
  } cases[] = {
      {1, "TimerCreate", "TimerCreateNode"},
      {2, "TimerCancel", "TimerCancelNode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.className);
    inFreshProcess([&] {
      injectFailures(0, 0, c.failClassAt);
      expectStartupReport(raisedByEntryPoint(), 2,
                          std::string("Timer Plugin Factory failed to create ") + c.shortName + " node", c.className);
      EXPECT_TRUE(broker::logEntries().empty());  // no "loading" notice
    });
  }
}

// A factory the broker refuses without a pending exception ends the entry point quietly.
TEST(Startup, RefusedFactoryGivesNullQuietly) {
  inFreshProcess([] {
    broker::setLogToStderr(false);
    injectFailures(0, 0, 0);
    int rc = 0;
    ASSERT_NE(cniCreateNodeFactory(&rc, TIMER_PLUGIN_FACTORY_VAL), nullptr);
    EXPECT_EQ(bipGetMessageflowNodeFactory(), nullptr);
    EXPECT_EQ(injected.classCalls, 0);
    EXPECT_TRUE(broker::logEntries().empty());
  });
}

}  // namespace
