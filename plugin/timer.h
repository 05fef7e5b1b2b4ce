// The node frame's own state and names: the chains of deployed records, the node counts, the
// message-flow list, class names and keywords, and the entry points of the node function table.
// Defined in timer.cpp, contexts.cpp and settings.cpp; attributes are plugin.h's. What lower
// layers share lives with them (runtime/process.h, message/node.h, engine/deployed.h, store/).
#ifndef PLUGIN_TIMER_H
#define PLUGIN_TIMER_H

#include <cstdint>

#include "broker/cni.h"
#include "engine/alarm.h"
#include "engine/deployed.h"
#include "message/node.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "store/store.h"

// ---- Names and keywords (CciChar, zero-terminated) ----
inline constexpr CciChar TIMER_PLUGIN_FACTORY_VAL[] = u"TimerPlugInFactory";
inline constexpr CciChar TIMER_CREATE_NODE_VAL[] = u"TimerCreateNode";
inline constexpr CciChar TIMER_CANCEL_NODE_VAL[] = u"TimerCancelNode";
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

// One message flow seen by this process; entries are added, never removed.
struct messageFlow_t {
  CciChar *name;                  // owned; the flow's node contexts point at it
  messageFlow_t *nextP;
  messageFlow_t *previousP;
};

// Chains of deployed records behind static anchors that are never members; timerChainMutex.
extern deployedTimer_t timerAnchor;
extern deployedTimer_t *const timerAnchorP;
extern deployedTimerCancel_t timerCancelAnchor;
extern deployedTimerCancel_t *const timerCancelAnchorP;
extern int32_t numTimerCreateNodes;
extern int32_t numTimerCancelNodes;
extern messageFlow_t messageFlowAnchor;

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
