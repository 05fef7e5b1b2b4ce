// The plug-in's process-wide state and records shared by every subsystem: start-up mutexes and
// condition variables, node contexts and deployed settings with their chains, broker names, thread
// flags, codes and keywords. Defined in timer.cpp, contexts.cpp and settings.cpp; attributes are plugin.h's.
#ifndef PLUGIN_TIMER_H
#define PLUGIN_TIMER_H

#include <cstdint>

#include "broker/cni.h"
#include "engine/instances.h"
#include "runtime/threads.h"

struct attributeTableEntry_t;
struct terminalListEntry_t;

// ---- Codes ----
constexpr int32_t SCOPE_EXECUTION_GROUP = 1;
constexpr int32_t SCOPE_BROKER = 2;
constexpr int32_t SCOPE_PLATFORM = 3;

constexpr int32_t MATCH_TYPE_MSGID_MSGID = 1;
constexpr int32_t MATCH_TYPE_MSGID_CORRELID = 2;
constexpr int32_t MATCH_TYPE_CORRELID_CORRELID = 3;
constexpr int32_t MATCH_TYPE_CORRELID_MSGID = 4;
constexpr int32_t MATCH_TYPE_BOTH = 5;

// An interval, pop count or expiry without limit.
constexpr int32_t INFINITE = 0x7fffffff;

// nodeContext_t::nodeType
constexpr int32_t NODE_TYPE_TIMER_CREATE = 1;
constexpr int32_t NODE_TYPE_TIMER_CANCEL = 2;

// ---- Names and keywords (CciChar, zero-terminated) ----
inline constexpr CciChar TIMER_PLUGIN_FACTORY_VAL[] = u"TimerPlugInFactory";
inline constexpr CciChar TIMER_CREATE_NODE_VAL[] = u"TimerCreateNode";
inline constexpr CciChar TIMER_CANCEL_NODE_VAL[] = u"TimerCancelNode";
// The message catalogue every log entry and exception of the plug-in names as its source.
inline constexpr CciChar PLUGIN_MESSAGE_CATALOGUE_VAL[] = u"KELPIE_timer";

inline constexpr CciChar SCOPE_VALUE_EG_VAL[] = u"ExecutionGroup";
inline constexpr CciChar SCOPE_VALUE_BROKER_VAL[] = u"Broker";
inline constexpr CciChar MATCH_CORRELID_TO_MSGID_VAL[] = u"CorrelId=OldMsgId";
inline constexpr CciChar MATCH_MSGID_TO_MSGID_VAL[] = u"MsgId=OldMsgId";
inline constexpr CciChar MATCH_CORRELID_TO_CORRELID_VAL[] = u"CorrelId=OldCorrelId";
inline constexpr CciChar MATCH_MSGID_TO_CORRELID_VAL[] = u"MsgId=OldCorrelId";
// Spells the fall-through match choice; compared only to tell it from a typo (settings.cpp).
inline constexpr CciChar MATCH_BOTHIDS_VAL[] = u"MsgId+CorrelId=OldMsgId+OldCorrelId";
inline constexpr CciChar ROOT_VAL[] = u"Root";
inline constexpr CciChar ROOT_DOT_VAL[] = u"Root.";

// ---- Records ----

// The library's record of one node, from createNodeContext to deleteNodeContext.
struct nodeContext_t {
  CciNode *nodeObject;                          // the broker's object; terminals are made on it
  attributeTableEntry_t *attributeTableAnchorP;
  terminalListEntry_t *inputTerminalAnchorP;
  terminalListEntry_t *outputTerminalAnchorP;
  CciChar *nodeName;                            // owned copy of the class name; evaluate dispatches on it
  CciChar *nodeLabel;                           // owned copy of the last "label" value; null until set
  const CciChar *messageFlowName;               // the flow's entry in the message-flow list owns it
  int32_t nodeType;                             // NODE_TYPE_TIMER_CREATE or NODE_TYPE_TIMER_CANCEL
  void *deployedP;                              // deployedTimer_t or deployedTimerCancel_t
};

constexpr int TIMER_QUEUE_UNITS = 49;  // 48 characters and the terminator

// The deployed settings of a TimerCreate node; changed only under timerChainMutex.
struct deployedTimer_t {
  CciChar *timerName;             // owned; null until a non-empty value is set
  CciChar *messageData;           // owned; null until a non-empty value is set
  CciChar *intervalSecondsPath;   // owned; the interval's element path when intervalIsPath
  CciChar timerQueue[TIMER_QUEUE_UNITS];
  int32_t messageDataIsPath;
  int32_t retrieveTimerNameFromTree;
  int32_t intervalIsPath;
  int32_t intervalSeconds;        // INFINITE: never pops
  int32_t timerPopCount;          // INFINITE: unlimited
  int32_t messageExpiry;          // seconds; INFINITE: no expiry
  int32_t scope;
  timerInstance_t localInstanceAnchor;  // heads the chain of this node's timers (newest first)
  deployedTimer_t *nextP;
  deployedTimer_t *previousP;
};

// The deployed settings of a TimerCancel node; changed only under timerChainMutex.
struct deployedTimerCancel_t {
  CciChar *timerName;             // owned; null until a non-empty value is set
  int32_t retrieveTimerNameFromTree;
  int32_t matchValue;             // MATCH_TYPE_...
  int32_t scope;
  deployedTimerCancel_t *nextP;
  deployedTimerCancel_t *previousP;
};

// One message flow seen by this process; entries are added, never removed.
struct messageFlow_t {
  CciChar *name;                  // owned; the flow's node contexts point at it
  messageFlow_t *nextP;
  messageFlow_t *previousP;
};

// ---- Process-wide state ----
extern int32_t currentPID;

// Made by the entry point, never destroyed. Lock order: shmemThreadWorkMutex, timerChainMutex,
// shmemInitTermMutex, then one segment lock.
extern mutexHandle_t timerChainMutex;       // chains, deployed records, counts, flow list, thread flags
extern mutexHandle_t alarmThreadSyncMutex;  // alarm thread start-up handshake
extern mutexHandle_t shmemInitTermMutex;    // attaching and detaching the shared segments
extern mutexHandle_t shmemThreadWorkMutex;  // waking the garbage-collection thread
extern mutexHandle_t shmemThreadSyncMutex;  // garbage-collection thread start-up handshake
extern condVarHandle_t alarmThreadWorkCondVar;  // bound to timerChainMutex
extern condVarHandle_t alarmThreadSyncCondVar;  // bound to alarmThreadSyncMutex
extern condVarHandle_t shmemThreadWorkCondVar;  // bound to shmemThreadWorkMutex
extern condVarHandle_t shmemThreadSyncCondVar;  // bound to shmemThreadSyncMutex

// Chains of deployed records behind static anchors that are never members; timerChainMutex.
extern deployedTimer_t timerAnchor;
extern deployedTimer_t *const timerAnchorP;
extern deployedTimerCancel_t timerCancelAnchor;
extern deployedTimerCancel_t *const timerCancelAnchorP;
extern int32_t numTimerCreateNodes;
extern int32_t numTimerCancelNodes;
extern messageFlow_t messageFlowAnchor;

// Narrow (UTF-8) names, filled once per process by the first node context.
constexpr int BROKER_NAME_SIZE = 257;
constexpr int EXECUTION_GROUP_NAME_SIZE = 257;
constexpr int QUEUE_MANAGER_NAME_SIZE = 49;
extern char brokerName[BROKER_NAME_SIZE];
extern char executionGroupName[EXECUTION_GROUP_NAME_SIZE];
extern char queueManagerName[QUEUE_MANAGER_NAME_SIZE];
extern int32_t brokerInfoObtained;

// Alarm thread state, guarded by timerChainMutex (the handshake by alarmThreadSyncMutex).
extern int32_t alarmThreadCreated;       // started and reported success
extern int32_t alarmThreadInitialised;   // set by the thread once connected
extern char *alarmThreadErrorMessage;    // owned; reason of the most recent failed start
extern int32_t alarmThreadShuttingDown;  // a stop is in progress
extern int32_t shutdownAlarmRequested;   // asks the thread to leave its loop
extern threadHandle_t alarmThreadHandle;

// Garbage-collection thread state.
extern int32_t shmemThreadCreated;       // created and reported ready
extern int32_t shmemThreadInitialised;   // set by the thread as its first act
extern char *shmemThreadErrorMessage;    // reason of a failed start handshake (none is recorded)
extern int32_t shmemThreadShuttingDown;  // a stop is in progress
extern int32_t shutdownShmemRequested;   // asks the thread to end
extern int32_t sharedMemoryGarbageCollectorHasRun;  // set after each pass, cleared by a waker
extern threadHandle_t shmemThreadHandle;

// ---- Operations ----
extern "C" {
// The library's one export: creates the process-wide resources, the factory and both classes.
__attribute__((visibility("default"))) CciFactory *bipGetMessageflowNodeFactory(void);

// Slots 1, 2 and 6 of the node function table.
CciContext *createNodeContext(CciFactory *factoryObject, const CciChar *nodeName, CciNode *nodeObject);
void deleteNodeContext(CciContext *contextP);
void evaluate(CciContext *contextP, CciMessage *destinationList, CciMessage *exceptionList,
              CciMessage *message);
}

// The flow entry after anchorP whose name equals name, or null.
messageFlow_t *findMessageFlow(const CciChar *name, messageFlow_t *anchorP);

// Interprets the stored value of attributeName into the node's deployed record; returns 0. A
// Broker or Platform scope whose segment cannot be attached raises message 19.
int processAttribute(nodeContext_t *contextP, const CciChar *attributeName, const CciChar *attributeValue);

#endif  // PLUGIN_TIMER_H
