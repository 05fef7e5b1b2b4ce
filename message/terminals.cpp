// A node's input and output terminal lists: made on the broker's node object, looked up by
// name for propagation, freed with the node. Propagation itself is propagate.cpp's.
#include <cstdlib>

#include "message/node.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"

namespace {

// Keeps two singly linked lists per node context, one for input and one for output terminals, each
// entry pairing a name with the broker's handle. The insert functions create the broker terminal
// and link its entry at the head, the get functions search by name, and the delete functions free
// the entries. Both directions share insertTerminalListEntry and findTerminal and differ in the
// anchor they use. The context's nodeObject has to be set before the first insertion.
terminalListEntry_t *insertTerminalListEntry(nodeContext_t *contextP, const CciChar *terminalName, bool isInput) {
  auto *entryP = static_cast<terminalListEntry_t *>(calloc(1, sizeof(terminalListEntry_t)));
  if (entryP == nullptr) return nullptr;
  // calloc has zeroed the entry, so copying at most 255 units leaves the last one as terminator. A
  // longer name would be cut here, while the broker gets it in full.
  UCncpy(entryP->terminalName, terminalName, TERMINAL_NAME_UNITS - 1);
  int rc = 0;
  if (isInput) {
    // The entry is linked whatever handle comes back, so a non-null result speaks for the memory
    // only.
    entryP->terminalHandle = cniCreateInputTerminal(&rc, contextP->nodeObject, terminalName);
    entryP->nextP = contextP->inputTerminalAnchorP;
    contextP->inputTerminalAnchorP = entryP;
  } else {
    entryP->terminalHandle = cniCreateOutputTerminal(&rc, contextP->nodeObject, terminalName);
    entryP->nextP = contextP->outputTerminalAnchorP;
    contextP->outputTerminalAnchorP = entryP;
  }
  return entryP;
}

// The first match wins, and with insertion at the head that is the newest entry of a name.
CciTerminal *findTerminal(terminalListEntry_t *entryP, const CciChar *terminalName) {
  for (; entryP; entryP = entryP->nextP) {
    if (UCcmp(entryP->terminalName, terminalName) == 0) return entryP->terminalHandle;
  }
  return nullptr;
}

}  // namespace

terminalListEntry_t *insertInputTerminalListEntry(nodeContext_t *contextP, const CciChar *terminalName) {
  TRACE_FUNCTION("insertInputTerminalListEntry");
  TRACE_ENTER("terminalName=%S", terminalName);
  terminalListEntry_t *entryP = insertTerminalListEntry(contextP, terminalName, true);
  TRACE_EXIT_TYPE(1, "void *", &entryP);
  return entryP;
}

terminalListEntry_t *insertOutputTerminalListEntry(nodeContext_t *contextP, const CciChar *terminalName) {
  TRACE_FUNCTION("insertOutputTerminalListEntry");
  TRACE_ENTER("terminalName=%S", terminalName);
  terminalListEntry_t *entryP = insertTerminalListEntry(contextP, terminalName, false);
  TRACE_EXIT_TYPE(1, "void *", &entryP);
  return entryP;
}

CciTerminal *getInputTerminalHandle(nodeContext_t *contextP, const CciChar *terminalName) {
  TRACE_FUNCTION("getInputTerminalHandle");
  TRACE_ENTER("terminalName=%S", terminalName);
  CciTerminal *terminalP = contextP ? findTerminal(contextP->inputTerminalAnchorP, terminalName) : nullptr;
  TRACE_EXIT_TYPE(1, "void *", &terminalP);
  return terminalP;
}

CciTerminal *getOutputTerminalHandle(nodeContext_t *contextP, const CciChar *terminalName) {
  TRACE_FUNCTION("getOutputTerminalHandle");
  TRACE_ENTER("terminalName=%S", terminalName);
  // A null context gives the same null as an unknown name; propagateMessage reports both as a
  // terminal that does not exist.
  CciTerminal *terminalP = contextP ? findTerminal(contextP->outputTerminalAnchorP, terminalName) : nullptr;
  TRACE_EXIT_TYPE(1, "void *", &terminalP);
  return terminalP;
}

// Accepts an empty list. The caller's anchor still points to the freed entries afterwards, so the
// caller has to clear it.
void deleteTerminalListEntries(terminalListEntry_t *anchorP) {
  TRACE_FUNCTION("deleteTerminalListEntries");
  TRACE_ENTER("anchorP=%p", static_cast<void *>(anchorP));
  while (anchorP) {
    // The link is read before its entry is freed.
    terminalListEntry_t *nextP = anchorP->nextP;
    free(anchorP);
    anchorP = nextP;
  }
  TRACE_EXIT_VOID(1);
}

void deleteAllTerminalListEntries(nodeContext_t *contextP) {
  TRACE_FUNCTION("deleteAllTerminalListEntries");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  deleteTerminalListEntries(contextP->inputTerminalAnchorP);
  // Clearing each anchor makes a later lookup or a second deletion see an empty list.
  contextP->inputTerminalAnchorP = nullptr;
  deleteTerminalListEntries(contextP->outputTerminalAnchorP);
  contextP->outputTerminalAnchorP = nullptr;
  TRACE_EXIT_VOID(1);
}
