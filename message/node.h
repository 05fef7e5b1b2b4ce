// The node context as the message services and the evaluations see it: the library's record of
// one node with its terminal lists, the terminal names, and the list operations. The node
// frame (plugin/) makes and deletes contexts and keeps their attribute tables.
#ifndef MESSAGE_NODE_H
#define MESSAGE_NODE_H

#include <cstdint>

#include "broker/cni.h"

struct attributeTableEntry_t;
struct terminalListEntry_t;

// nodeContext_t::nodeType
constexpr int32_t NODE_TYPE_TIMER_CREATE = 1;
constexpr int32_t NODE_TYPE_TIMER_CANCEL = 2;

// The library's record of one node, from createNodeContext to deleteNodeContext.
struct nodeContext_t {
  CciNode *nodeObject;                          // the broker's object; terminals are made on it
  attributeTableEntry_t *attributeTableAnchorP;
  terminalListEntry_t *inputTerminalAnchorP;
  terminalListEntry_t *outputTerminalAnchorP;
  CciChar *nodeName;                            // owned copy of the class name
  CciChar *nodeLabel;                           // owned copy of the last "label" value; null until set
  const CciChar *messageFlowName;               // the flow's entry in the message-flow list owns it
  int32_t nodeType;                             // NODE_TYPE_TIMER_CREATE or NODE_TYPE_TIMER_CANCEL, for evaluate
  void *deployedP;                              // deployedTimer_t or deployedTimerCancel_t
};

// ---- Terminal names ----
inline constexpr CciChar TERMINAL_IN_VAL[] = u"in";
inline constexpr CciChar TERMINAL_OUT_VAL[] = u"out";
inline constexpr CciChar TERMINAL_FAILURE_VAL[] = u"failure";
inline constexpr CciChar TERMINAL_NO_MATCH_VAL[] = u"noMatch";

constexpr int TERMINAL_NAME_UNITS = 256;

// One terminal of a node; the broker owns the terminal object.
struct terminalListEntry_t {
  terminalListEntry_t *nextP;
  CciTerminal *terminalHandle;
  CciChar terminalName[TERMINAL_NAME_UNITS];
};

// ---- Terminals ----
// Creates the broker terminal on the context's node and puts the entry at the list's head; null
// when memory ran out.
terminalListEntry_t *insertInputTerminalListEntry(nodeContext_t *contextP, const CciChar *terminalName);
terminalListEntry_t *insertOutputTerminalListEntry(nodeContext_t *contextP, const CciChar *terminalName);
// The handle of the terminal with that name, or null.
CciTerminal *getInputTerminalHandle(nodeContext_t *contextP, const CciChar *terminalName);
CciTerminal *getOutputTerminalHandle(nodeContext_t *contextP, const CciChar *terminalName);
// Free the entries (input list first); the broker's terminal objects are not touched.
void deleteAllTerminalListEntries(nodeContext_t *contextP);
void deleteTerminalListEntries(terminalListEntry_t *anchorP);

#endif  // MESSAGE_NODE_H
