// The deployed settings of the two node classes, as the evaluations read them and the node
// frame (plugin/settings.cpp) writes them, with the match codes of a TimerCancel node. Changed
// only under timerChainMutex.
#ifndef ENGINE_DEPLOYED_H
#define ENGINE_DEPLOYED_H

#include <cstdint>

#include "broker/cni.h"
#include "message/node.h"
#include "shared/layout.h"

constexpr int32_t MATCH_TYPE_MSGID_MSGID = 1;
constexpr int32_t MATCH_TYPE_MSGID_CORRELID = 2;
constexpr int32_t MATCH_TYPE_CORRELID_CORRELID = 3;
constexpr int32_t MATCH_TYPE_CORRELID_MSGID = 4;
constexpr int32_t MATCH_TYPE_BOTH = 5;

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
  const nodeContext_t *contextP;        // the node's context, whose flow and label inspection shows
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

#endif  // ENGINE_DEPLOYED_H
