// The plug-in's entry point and message dispatch: the process-wide mutexes and condition
// variables, the node function table, the factory with its two classes, and evaluate, which hands
// each message to the TimerCreate or TimerCancel evaluation. Node contexts are contexts.cpp's.
#include <unistd.h>

#include <cstdio>

#include "engine/cancel.h"
#include "engine/create.h"
#include "engine/journal.h"
#include "plugin/inspect.h"
#include "plugin/plugin.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"

namespace {

const char *const DASHED_LINE = "<------------------------------------------------------>";
const char *const CREATE_BANNER_LINE = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
const char *const CANCEL_BANNER_LINE = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<";

// Shared by both node classes; the six slots are filled by the entry point, slot 7 stays null.
CniNodeFunctionTable nodeFunctionTable = {{'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, nullptr, nullptr, nullptr,
                                          nullptr,            nullptr,         nullptr, nullptr};

// Pairs a global mutex with its name, so that the loop in createStartupResources can report which
// one failed. The name ends up in the trace and in message 3.
struct startupMutex {
  const char *name;
  mutexHandle_t *mutexP;
};
// The same for a condition variable, plus the mutex it is created with. That mutex must come from
// startupMutexes, because its handle is read when the condition variable is created.
struct startupCondVar {
  const char *name;
  condVarHandle_t *condVarP;
  mutexHandle_t *boundMutexP;
};

constexpr startupMutex startupMutexes[] = {
    {"timerChainMutex", &timerChainMutex},
    {"alarmThreadSyncMutex", &alarmThreadSyncMutex},
    {"shmemInitTermMutex", &shmemInitTermMutex},
    {"shmemThreadWorkMutex", &shmemThreadWorkMutex},
    {"shmemThreadSyncMutex", &shmemThreadSyncMutex},
};
// alarmThreadWorkCondVar has no mutex of its own: it is bound to timerChainMutex, the lock
// processAttribute holds while it changes a deployed record. The other three are each bound to the
// mutex of matching name.
constexpr startupCondVar startupCondVars[] = {
    {"alarmThreadWorkCondVar", &alarmThreadWorkCondVar, &timerChainMutex},
    {"alarmThreadSyncCondVar", &alarmThreadSyncCondVar, &alarmThreadSyncMutex},
    {"shmemThreadWorkCondVar", &shmemThreadWorkCondVar, &shmemThreadWorkMutex},
    {"shmemThreadSyncCondVar", &shmemThreadSyncCondVar, &shmemThreadSyncMutex},
};

// Creates the start-up resources in order; the name of the first that failed, or null.
const char *createStartupResources() {
  TRACE_FUNCTION("createStartupResources");
  TRACE_ENTER("%s", "");
  const char *failedP = nullptr;
  for (const startupMutex &resource : startupMutexes) {
    // Nothing more is attempted after the first failure. If shmemInitTermMutex fails, the two
    // mutexes before it exist, the two after it are not tried, and the second loop stops at its
    // first entry, so the name returned is "shmemInitTermMutex".
    if (failedP) break;
    TRACE_MID_INFO("About to create %s", resource.name);
    if (threadCreateMutex(0, resource.mutexP) != 0) failedP = resource.name;
  }
  for (const startupCondVar &resource : startupCondVars) {
    if (failedP) break;
    TRACE_MID_INFO("About to create %s", resource.name);
    // The bound mutex is dereferenced here, which is why the loop over the mutexes has to come
    // first.
    if (threadCreateCondVar(*resource.boundMutexP, resource.condVarP) != 0) failedP = resource.name;
  }
  TRACE_EXIT_TYPE(1, "char *", &failedP);
  return failedP;
}

// Registers one class with the factory, or throws message 2. The class gets the address of the
// shared nodeFunctionTable, so the entry point must have filled the slots before calling this.
void defineNodeClass(CciFactory *factoryP, const CciChar *className, const char *shortName) {
  TRACE_FUNCTION("defineNodeClass");
  TRACE_ENTER("className=%S", className);
  int rc = CCI_SUCCESS;
  cniDefineNodeClass(&rc, factoryP, className, &nodeFunctionTable);
  if (rc != CCI_SUCCESS) {
    TRACE_MID_ERROR("Failed to create %s node (cniDefineNodeClass rc=%d)", shortName, rc);
    char traceText[100];
    snprintf(traceText, sizeof traceText, "Timer Plugin Factory failed to create %s node", shortName);
    // A named string, so that the pointer passed as an insert stays valid for the whole call.
    const std::string classText = UCToString(className);
    cciThrowException(CCI_LOG_ERROR, "timer", __LINE__, "bipGetMessageflowNodeFactory()",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, 2, traceText, brokerName, "TimerPlugInFactory",
                      classText.c_str(), static_cast<const char *>(nullptr));
  }
  TRACE_EXIT_VOID(1);
}

}  // namespace

// Has C linkage so that its exported name is not mangled. The order matters: synchronisation
// resources, function table slots, factory, classes, control topic. A failure throws or returns
// null before the later steps run.
extern "C" CciFactory *bipGetMessageflowNodeFactory(void) {
  TRACE_FUNCTION("bipGetMessageflowNodeFactory");
  TRACE_ENTER("%s", "");
  currentPID = static_cast<int32_t>(getpid());
  TRACE_MID_INFO("%s", DASHED_LINE);
  TRACE_MID_INFO("<**** Start of timer deployment (pid=%d) ****>", currentPID);
  TRACE_MID_INFO("%s", DASHED_LINE);

  // Must succeed before any node can exist: setting an attribute leads to processAttribute, which
  // locks timerChainMutex straight away.
  if (const char *failedResource = createStartupResources()) {
    char traceText[120];
    // The longest resource name has 22 characters, which makes a text of 69, well inside the
    // buffer; a much longer name would be cut off, not overrun it.
    snprintf(traceText, sizeof traceText, "Timer Plugin Factory failed to create resource %s", failedResource);
    TRACE_MID_ERROR("%s", traceText);
    cciThrowException(CCI_LOG_ERROR, "timer", __LINE__, "bipGetMessageflowNodeFactory()",
                      PLUGIN_MESSAGE_CATALOGUE_VAL, 3, traceText, brokerName, "TimerPlugInFactory", failedResource,
                      static_cast<const char *>(nullptr));
  }

  nodeFunctionTable.createNodeContext = createNodeContext;
  nodeFunctionTable.deleteNodeContext = deleteNodeContext;
  nodeFunctionTable.getAttributeName = getAttributeName;
  nodeFunctionTable.setAttribute = setAttribute;
  nodeFunctionTable.getAttribute = getAttribute;
  nodeFunctionTable.evaluate = evaluate;

  int rc = CCI_SUCCESS;
  CciFactory *factoryP = cniCreateNodeFactory(&rc, TIMER_PLUGIN_FACTORY_VAL);
  // Two ways to fail: with CCI_EXCEPTION the pending broker exception is traced and thrown on,
  // while any other code is only traced and the broker gets a null factory.
  if (factoryP == nullptr) {
    TRACE_MID_ERROR("cniCreateNodeFactory failed with rc=%d", rc);
    if (rc == CCI_EXCEPTION) {
      CciExceptionData exceptionData = {};
      cciGetLastExceptionData(nullptr, &exceptionData);
      TRACE_MID_ERROR("Pending exception: %s", exceptionData.traceText);
      cciRethrowLastException(nullptr);
    }
    TRACE_EXIT_TYPE(1, "void *", &factoryP);
    return nullptr;
  }

  // If this call throws, TimerCancel is not defined and the control topic is not registered.
  defineNodeClass(factoryP, TIMER_CREATE_NODE_VAL, "TimerCreate");
  defineNodeClass(factoryP, TIMER_CANCEL_NODE_VAL, "TimerCancel");
  registerTimersControlTopic();

  cciLog(nullptr, CCI_LOG_INFORMATION, "timer", __LINE__, "bipGetMessageflowNodeFactory()",
         PLUGIN_MESSAGE_CATALOGUE_VAL, 11, "Timer Plugin Factory loading", "TimerPlugInFactory",
         static_cast<const char *>(nullptr));
  TRACE_EXIT_TYPE(2, "void *", &factoryP);
  return factoryP;
}

// Both classes share one function table, so the broker calls this for either kind of node, and the
// nodeType stored in the context decides which evaluation gets the message. The message trees are
// passed through untouched.
extern "C" void evaluate(CciContext *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                         CciMessage *message) {
  TRACE_FUNCTION("evaluate");
  TRACE_ENTER("contextP=%p, destinationList=%p, exceptionList=%p, message=%p", contextP,
              static_cast<void *>(destinationList), static_cast<void *>(exceptionList), static_cast<void *>(message));
  auto *nodeContextP = static_cast<nodeContext_t *>(contextP);
  // Every node of the group exists by its first message.
  journalDropOrphans();
  // The class was matched once, when the context was made.
  const int32_t nodeType = nodeContextP ? nodeContextP->nodeType : 0;
  if (nodeType == NODE_TYPE_TIMER_CREATE) {
    TRACE_MID_INFO("%s", CREATE_BANNER_LINE);
    TRACE_MID_INFO(">>>>>>>>>>> TimerCreate >>>>>>>>>>>>");
    TRACE_MID_INFO("%s", CREATE_BANNER_LINE);
    evaluateTimerCreate(nodeContextP, destinationList, exceptionList, message);
  } else if (nodeType == NODE_TYPE_TIMER_CANCEL) {
    TRACE_MID_INFO("%s", CANCEL_BANNER_LINE);
    TRACE_MID_INFO("<<<<<<<<<<< TimerCancel <<<<<<<<<<<<<");
    TRACE_MID_INFO("%s", CANCEL_BANNER_LINE);
    evaluateTimerCancel(nodeContextP, destinationList, exceptionList, message);
  } else {
    // A null context or a null nodeName is shown as an empty name, giving "Unrecognised node ('')
    // passed to evaluate()".
    const CciChar *shownP = nodeContextP && nodeContextP->nodeName ? nodeContextP->nodeName : u"";
    const std::string traceText = UCsprintfString("Unrecognised node ('%S') passed to evaluate()", shownP);
    const std::string quotedClass = UCsprintfString("'%S'", shownP);
    TRACE_MID_ERROR("%s", traceText.c_str());
    cciThrowException(CCI_LOG_ERROR, "timer", __LINE__, "evaluate", PLUGIN_MESSAGE_CATALOGUE_VAL, 4,
                      traceText.c_str(), brokerName, quotedClass.c_str(), static_cast<const char *>(nullptr));
  }
  TRACE_EXIT_VOID(1);
}
