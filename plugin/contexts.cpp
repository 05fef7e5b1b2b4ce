// Node contexts: creation (broker names, flow list, attributes, terminals, deployed record, defaults,
// alarm thread start) and deletion (the node's timers; with the last node, both threads and both
// segments). The attribute table is plugin.cpp's, the meaning of settings settings.cpp's.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/alarm.h"
#include "engine/journal.h"
#include "plugin/plugin.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"
#include "shared/shmem.h"
#include "store/store.h"

deployedTimer_t timerAnchor = [] {
  deployedTimer_t anchor{};
  anchor.scope = SCOPE_EXECUTION_GROUP;
  anchor.localInstanceAnchor.scope = SCOPE_EXECUTION_GROUP;
  return anchor;
}();
deployedTimer_t *const timerAnchorP = &timerAnchor;
deployedTimerCancel_t timerCancelAnchor = {nullptr, 0, 0, SCOPE_EXECUTION_GROUP, nullptr, nullptr};
deployedTimerCancel_t *const timerCancelAnchorP = &timerCancelAnchor;
int32_t numTimerCreateNodes = 0;
int32_t numTimerCancelNodes = 0;
messageFlow_t messageFlowAnchor = {nullptr, nullptr, nullptr};


namespace {

// Units of each name buffer handed to cniGetBrokerInfo.
constexpr int BROKER_INFO_UNITS = 300;
constexpr int LABEL_SIZE = 257;  // narrow label in the deletion notice: 256 bytes and the terminator

struct attributeDeclaration {
  const CciChar *name;
  int type;
  int isCustom;
  const CciChar *defaultValue;  // null: no default is set
};

constexpr attributeDeclaration timerCreateAttributes[] = {
    {ATTR_TIMER_NAME_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, u""},
    {ATTR_MESSAGE_DATA_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, u""},
    {ATTR_MESSAGE_DATA_TYPE_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, u"BLOB"},
    {ATTR_INTERVAL_SECONDS_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, u"15"},
    {ATTR_TIMER_POP_COUNT_VAL, CCI_VALUE_TYPE_INTEGER, 1, u"1"},
    {ATTR_MESSAGE_EXPIRY_VAL, CCI_VALUE_TYPE_INTEGER, 1, u"0"},
    {ATTR_TIMER_SCOPE_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, SCOPE_VALUE_EG_VAL},
    {ATTR_TIMER_QUEUE_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, nullptr},
};
constexpr attributeDeclaration timerCancelAttributes[] = {
    {ATTR_TIMER_NAME_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, u""},
    {ATTR_MATCH_ON_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, MATCH_CORRELID_TO_MSGID_VAL},
    {ATTR_TIMER_SCOPE_VAL, CCI_VALUE_TYPE_BYTEARRAY, 1, SCOPE_VALUE_EG_VAL},
};
// The broker's attributes, declared after each class's own.
constexpr attributeDeclaration commonAttributes[] = {
    {ATTR_LABEL_VAL, CCI_VALUE_TYPE_BYTEARRAY, 0, nullptr},
    {ATTR_USER_TRACE_LEVEL_VAL, CCI_VALUE_TYPE_BYTEARRAY, 0, nullptr},
    {ATTR_TRACE_LEVEL_VAL, CCI_VALUE_TYPE_BYTEARRAY, 0, nullptr},
    {ATTR_USER_TRACE_FILTER_VAL, CCI_VALUE_TYPE_BYTEARRAY, 0, nullptr},
    {ATTR_TRACE_FILTER_VAL, CCI_VALUE_TYPE_BYTEARRAY, 0, nullptr},
};

constexpr const CciChar *timerCreateOutputs[] = {TERMINAL_OUT_VAL, TERMINAL_FAILURE_VAL};
constexpr const CciChar *timerCancelOutputs[] = {TERMINAL_OUT_VAL, TERMINAL_FAILURE_VAL, TERMINAL_NO_MATCH_VAL};

struct nodeClass {
  const CciChar *className;
  int32_t nodeType;
  std::span<const attributeDeclaration> attributes;
  std::span<const CciChar *const> outputTerminals;
};

constexpr nodeClass nodeClasses[] = {
    {TIMER_CREATE_NODE_VAL, NODE_TYPE_TIMER_CREATE, timerCreateAttributes, timerCreateOutputs},
    {TIMER_CANCEL_NODE_VAL, NODE_TYPE_TIMER_CANCEL, timerCancelAttributes, timerCancelOutputs},
};

const nodeClass *findNodeClass(const CciChar *className) {
  for (const nodeClass &candidate : nodeClasses) {
    if (UCcmp(className, candidate.className) == 0) return &candidate;
  }
  return nullptr;
}

// Doubly linked chains behind a static anchor: deployed records and message flows.
template <typename T>
void linkAfter(T *anchorP, T *recordP) {
  recordP->nextP = anchorP->nextP;
  recordP->previousP = anchorP;
  if (anchorP->nextP) anchorP->nextP->previousP = recordP;
  anchorP->nextP = recordP;
}

template <typename T>
void unlink(T *recordP) {
  recordP->previousP->nextP = recordP->nextP;
  if (recordP->nextP) recordP->nextP->previousP = recordP->previousP;
}

// Asks the broker for its names; registers the node's message flow and, for the first context
// of the process, fills the narrow broker names. Returns the flow name the context points at.
const CciChar *registerBrokerInfo(CciNode *nodeObject) {
  TRACE_FUNCTION("registerBrokerInfo");
  TRACE_ENTER("nodeObject=%p", static_cast<void *>(nodeObject));
  std::vector<CciChar> broker(BROKER_INFO_UNITS), group(BROKER_INFO_UNITS), flow(BROKER_INFO_UNITS),
      queueManager(BROKER_INFO_UNITS);
  CciBrokerInfo info = {broker.data(), BROKER_INFO_UNITS, group.data(),        BROKER_INFO_UNITS,
                        flow.data(),   BROKER_INFO_UNITS, queueManager.data(), BROKER_INFO_UNITS};
  cniGetBrokerInfo(nullptr, nodeObject, &info);
  for (std::vector<CciChar> *nameP : {&broker, &group, &flow, &queueManager}) nameP->back() = 0;

  MutexGuard chainLock(timerChainMutex);
  messageFlow_t *flowP = findMessageFlow(flow.data(), &messageFlowAnchor);
  if (flowP == nullptr) {
    flowP = static_cast<messageFlow_t *>(calloc(1, sizeof(messageFlow_t)));
    if (flowP != nullptr && (flowP->name = UCdup(flow.data())) == nullptr) {
      free(flowP);
      flowP = nullptr;
    }
    if (flowP != nullptr) {
      linkAfter(&messageFlowAnchor, flowP);
      TRACE_MID_INFO("New message flow '%S' added", flowP->name);
    }
  }
  if (!brokerInfoObtained) {
    UCsprintf(brokerName, sizeof brokerName, "%S", broker.data());
    UCsprintf(executionGroupName, sizeof executionGroupName, "%S", group.data());
    UCsprintf(queueManagerName, sizeof queueManagerName, "%S", queueManager.data());
    brokerInfoObtained = 1;
    TRACE_MID_INFO("Broker '%s', execution group '%s', queue manager '%s'", brokerName, executionGroupName,
                   queueManagerName);
  }
  chainLock.unlock();
  // A flow entry that could not be made leaves the context with an empty flow name.
  const CciChar *nameP = flowP ? flowP->name : u"";
  TRACE_EXIT_TYPE(1, "void *", &nameP);
  return nameP;
}

// Frees what a context that is being discarded owns.
void discardContext(nodeContext_t *contextP) {
  deleteAttributeTableEntries(contextP);
  deleteAllTerminalListEntries(contextP);
  free(contextP->nodeName);
  free(contextP->nodeLabel);
  free(contextP);
}

void declareAttributes(nodeContext_t *contextP, std::span<const attributeDeclaration> attributes) {
  for (const attributeDeclaration &attribute : attributes) {
    insertAttributeTableEntry(contextP, contextP->nodeName, attribute.isCustom, attribute.name, attribute.type);
  }
}

// Links a new deployed record of the context's class into its chain; false when out of memory.
bool deployNode(nodeContext_t *contextP) {
  if (contextP->nodeType == NODE_TYPE_TIMER_CREATE) {
    auto *deployedP = static_cast<deployedTimer_t *>(calloc(1, sizeof(deployedTimer_t)));
    if (deployedP == nullptr) return false;
    MutexGuard chainLock(timerChainMutex);
    linkAfter(timerAnchorP, deployedP);
    deployedP->contextP = contextP;
    contextP->deployedP = deployedP;
    ++numTimerCreateNodes;
  } else {
    auto *deployedP = static_cast<deployedTimerCancel_t *>(calloc(1, sizeof(deployedTimerCancel_t)));
    if (deployedP == nullptr) return false;
    MutexGuard chainLock(timerChainMutex);
    linkAfter(timerCancelAnchorP, deployedP);
    contextP->deployedP = deployedP;
    ++numTimerCancelNodes;
  }
  return true;
}

// Frees the node's timers (shared ones under their segment's lock) and its deployed record.
// The caller holds timerChainMutex.
void undeployNode(nodeContext_t *contextP) {
  if (contextP->nodeType == NODE_TYPE_TIMER_CREATE) {
    auto *deployedP = static_cast<deployedTimer_t *>(contextP->deployedP);
    removeAllTimersOf(&deployedP->localInstanceAnchor);
    unlink(deployedP);
    free(deployedP->timerName);
    free(deployedP->messageData);
    free(deployedP->intervalSecondsPath);
    free(deployedP);
    --numTimerCreateNodes;
  } else {
    auto *deployedP = static_cast<deployedTimerCancel_t *>(contextP->deployedP);
    unlink(deployedP);
    free(deployedP->timerName);
    free(deployedP);
    --numTimerCancelNodes;
  }
  contextP->deployedP = nullptr;
}

// A background thread's state flags, as stopping it needs them.
struct backgroundThread {
  const char *name;
  int32_t &shuttingDown;
  int32_t &shutdownRequested;
  int32_t &created;
  int32_t &initialised;
  threadHandle_t &handle;
  condVarHandle_t &workCondVar;
  mutexHandle_t wakeMutex;  // the work condition variable's mutex; null when it is timerChainMutex
};

// Asks a running thread to end and joins it with timerChainMutex released; after a successful
// join the thread counts as never started, a failed join leaves its flags set. chainLock holds
// timerChainMutex on entry and on return.
void stopThread(const backgroundThread &thread, std::optional<MutexGuard> &chainLock) {
  if (thread.shuttingDown || !thread.initialised) return;
  thread.shuttingDown = 1;
  // The request is written under the mutex the thread reads it under, as its wake-up is sent.
  if (thread.wakeMutex == nullptr) {
    thread.shutdownRequested = 1;
    threadCondSignal(thread.workCondVar);
  }
  chainLock.reset();
  if (thread.wakeMutex != nullptr) {
    MutexGuard wakeLock(thread.wakeMutex);
    thread.shutdownRequested = 1;
    threadCondSignal(thread.workCondVar);
  }
  const int rc = threadJoin(thread.handle);
  chainLock.emplace(timerChainMutex);
  TRACE_MID_INFO("%s joined with rc=%d", thread.name, rc);
  if (rc == 0) {
    thread.shutdownRequested = 0;
    thread.created = 0;
    thread.initialised = 0;
    thread.shuttingDown = 0;
    thread.handle = 0;
  }
}

// Leaves one scope's segment: the execution group's registration first, then the segment.
void detachSegment(int scopeIsBroker, int32_t &attached, void *&controlBlockP) {
  if (!attached) return;
  // Without the lock the registration stays, as that of an ended process would.
  if (SegmentLockGuard segmentLock(scopeIsBroker); segmentLock.locked())
    removeExecutionGroupFromGlobalStorage(scopeIsBroker);
  else
    logSegmentLockFailure("timer", __LINE__, "deleteNodeContext()", scopeIsBroker);
  shmDetach(currentPID, scopeIsBroker);  // a failed detach is not reported: the segment counts as left
  attached = 0;
  controlBlockP = nullptr;
}

bool noNodesLeft() { return numTimerCreateNodes == 0 && numTimerCancelNodes == 0; }

// With the last node of the process gone: stops both threads and leaves both segments.
// chainLock holds timerChainMutex on entry and on return; it is released while joining.
void stopProcessResources(std::optional<MutexGuard> &chainLock) {
  TRACE_FUNCTION("stopProcessResources");
  TRACE_ENTER("numTimerCreateNodes=%d, numTimerCancelNodes=%d", numTimerCreateNodes, numTimerCancelNodes);
  if (noNodesLeft()) {
    stopThread({"Alarm thread", alarmThreadShuttingDown, shutdownAlarmRequested, alarmThreadCreated,
                alarmThreadInitialised, alarmThreadHandle, alarmThreadWorkCondVar, nullptr},
               chainLock);
  }
  if (noNodesLeft()) {
    stopThread({"Garbage collection thread", shmemThreadShuttingDown, shutdownShmemRequested, shmemThreadCreated,
                shmemThreadInitialised, shmemThreadHandle, shmemThreadWorkCondVar, shmemThreadWorkMutex},
               chainLock);
  }
  if (noNodesLeft() && (sharedMemoryAttached_Broker || sharedMemoryAttached_Platform)) {
    MutexGuard initTermLock(shmemInitTermMutex);
    detachSegment(1, sharedMemoryAttached_Broker, sharedMemoryCBP_Broker);
    detachSegment(0, sharedMemoryAttached_Platform, sharedMemoryCBP_Platform);
  }
  TRACE_EXIT_VOID(1);
}

}  // namespace

messageFlow_t *findMessageFlow(const CciChar *name, messageFlow_t *anchorP) {
  TRACE_FUNCTION("findMessageFlow");
  TRACE_ENTER("name=%S", name);
  messageFlow_t *flowP = anchorP->nextP;
  while (flowP && UCcmp(flowP->name, name) != 0) flowP = flowP->nextP;
  TRACE_EXIT_TYPE(1, "void *", &flowP);
  return flowP;
}

extern "C" CciContext *createNodeContext(CciFactory *factoryObject, const CciChar *nodeName, CciNode *nodeObject) {
  TRACE_FUNCTION("createNodeContext");
  TRACE_ENTER("factoryObject=%p, nodeObject=%p", static_cast<void *>(factoryObject), static_cast<void *>(nodeObject));
  const CciChar *messageFlowName = registerBrokerInfo(nodeObject);

  auto *contextP = static_cast<nodeContext_t *>(calloc(1, sizeof(nodeContext_t)));
  if (contextP == nullptr) {
    TRACE_EXIT_TYPE(1, "void *", &contextP);
    return nullptr;
  }
  contextP->nodeObject = nodeObject;
  contextP->messageFlowName = messageFlowName;

  const nodeClass *classP = findNodeClass(nodeName);
  if (classP == nullptr) {
    free(contextP);
    const CciChar *shownP = nodeName ? nodeName : u"";
    const std::string traceText = UCsprintfString("Unrecognised node ('%S') passed to createContext()", shownP);
    const std::string quotedClass = UCsprintfString("'%S'", shownP);
    TRACE_MID_ERROR("Unrecognised node");
    cciThrowException(CCI_LOG_ERROR, "timer", __LINE__, "createNodeContext()", PLUGIN_MESSAGE_CATALOGUE_VAL, 5,
                      traceText.c_str(), brokerName, quotedClass.c_str(), static_cast<const char *>(nullptr));
  }

  contextP->nodeType = classP->nodeType;
  contextP->nodeName = UCdup(nodeName);
  if (contextP->nodeName == nullptr) {
    discardContext(contextP);
    contextP = nullptr;
    TRACE_EXIT_TYPE(2, "void *", &contextP);
    return nullptr;
  }
  declareAttributes(contextP, classP->attributes);
  declareAttributes(contextP, commonAttributes);
  insertInputTerminalListEntry(contextP, TERMINAL_IN_VAL);
  for (const CciChar *terminalName : classP->outputTerminals) insertOutputTerminalListEntry(contextP, terminalName);
  if (!deployNode(contextP)) {
    discardContext(contextP);
    contextP = nullptr;
    TRACE_EXIT_TYPE(3, "void *", &contextP);
    return nullptr;
  }
  for (const attributeDeclaration &attribute : classP->attributes) {
    if (attribute.defaultValue != nullptr) setAttribute(contextP, attribute.name, attribute.defaultValue);
  }

  bool startAlarmThread = false;
  {
    MutexGuard chainLock(timerChainMutex);
    startAlarmThread = !alarmThreadCreated;
  }
  if (startAlarmThread) createAlarmThread(contextP);
  TRACE_EXIT_TYPE(4, "void *", &contextP);
  return contextP;
}

extern "C" void deleteNodeContext(CciContext *contextP) {
  TRACE_FUNCTION("deleteNodeContext");
  TRACE_ENTER("contextP=%p", contextP);
  auto *nodeContextP = static_cast<nodeContext_t *>(contextP);
  if (nodeContextP == nullptr) {
    TRACE_EXIT_VOID(1);
    return;
  }
  {
    std::optional<MutexGuard> chainLock(std::in_place, timerChainMutex);
    if (nodeContextP->nodeType == NODE_TYPE_TIMER_CREATE)
      journalNodeDeleted(static_cast<deployedTimer_t *>(nodeContextP->deployedP));
    undeployNode(nodeContextP);
    stopProcessResources(chainLock);
  }
  deleteAttributeTableEntries(nodeContextP);
  deleteAllTerminalListEntries(nodeContextP);

  char label[LABEL_SIZE] = "";
  UCsprintf(label, sizeof label, "%S", nodeContextP->nodeLabel ? nodeContextP->nodeLabel : u"");
  const char *className = nodeContextP->nodeType == NODE_TYPE_TIMER_CREATE ? "TimerCreateNode" : "TimerCancelNode";
  free(nodeContextP->nodeName);
  free(nodeContextP->nodeLabel);
  free(nodeContextP);

  char text[LABEL_SIZE + 100];
  snprintf(text, sizeof text, "Successfully deleted node context for %s (%s)", className, label);
  TRACE_MID_INFO("%s", text);
  cciLog(nullptr, CCI_LOG_INFORMATION, "timer", __LINE__, "deleteNodeContext()", PLUGIN_MESSAGE_CATALOGUE_VAL, 10,
         text, brokerName, className, label, static_cast<const char *>(nullptr));
  TRACE_EXIT_VOID(2);
}
