// The TimerCreate node's evaluation: a message becomes one timer instance (local or in a shared
// segment), replaces the timers with the same identity, is armed and indexed, and the message
// goes on to "out" or, when its content does not make a timer, to "failure".
#ifndef ENGINE_CREATE_H
#define ENGINE_CREATE_H

#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "store/store.h"

struct nodeContext_t;

int evaluateTimerCreate(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message);
// The global record of the finished local one, in the segment of its scope, with the node's
// flow name, queue and data kind; null, with the allocation's code in *rcP, when the segment has
// no room for it.
timerInstance_t *makeGlobalTimer(const timerInstance_t *localP, const deployedTimer_t *deployedP,
                                 const nodeContext_t *contextP, int *rcP);
// 1 when every byte of the text is one of the ten digits (the empty text too), else 0.
int isNumeric(const char *text);

// ---- Shared by both evaluations ----
// The 8-bit form of a CciChar string in a malloc'ed block (a UTF-16 unit takes at most three
// bytes), its length in *lengthP when asked; null when the text cannot be converted.
char *narrowCopy(const CciChar *text, size_t *lengthP);
// Propagates the unchanged message; re-raises an exception raised downstream, and turns any other
// failure (already logged) into TT_PROPAGATION_ERROR.
int propagateTo(nodeContext_t *contextP, const CciChar *terminalName, CciMessage *message,
                CciMessage *destinationList, CciMessage *exceptionList);
// Writes the log entry for a message element named by a setting that
// could not be read (messages 12, 21, 22 and 23, chosen by the element reader's code).
void logElementFailure(const char *file, int line, const char *function, int rc, const char *attributeName,
                       const CciChar *path);

#endif
