// The TimerCancel node's evaluation: cancels every timer that matches the message by name or by
// the node's MsgId/CorrelId pairing, then routes the message to "out", "noMatch" or "failure".
#ifndef ENGINE_CANCEL_H
#define ENGINE_CANCEL_H

#include "broker/cni.h"

struct nodeContext_t;

int evaluateTimerCancel(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message);

#endif
