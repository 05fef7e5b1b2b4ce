// The TimerCancel evaluation: picks the key (a timer name, from the settings or the message, or
// the ids the node's pairing names), cancels every match under timerChainMutex and routes the
// message. The searching itself is instances'; element reading and propagation are message/'s.
#include "engine/cancel.h"

#include <cstdlib>
#include <cstring>

#include "engine/create.h"
#include "engine/deployed.h"
#include "message/node.h"
#include "message/utilities.h"
#include "runtime/process.h"
#include "store/store.h"
#include "runtime/counters.h"
#include "runtime/retcodes.h"
#include "runtime/threads.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"

namespace {

constexpr const char *SOURCE_FILE = "cancel";
constexpr const char *FUNCTION_NAME = "evaluateTimerCancel()";

bool isNullId(const unsigned char *id) {
  static const unsigned char nullId[TIMER_ID_LENGTH] = {};
  return std::memcmp(id, nullId, TIMER_ID_LENGTH) == 0;
}

// The search a pairing makes: which index, and whether the ids it needs are there at all.
// `ids` holds the MsgId followed by the CorrelId; false when no search is to be made.
bool searchForMatch(int matchValue, const unsigned char *ids, int *indexTypeP, const unsigned char **keyP) {
  const unsigned char *msgId = ids;
  const unsigned char *correlId = ids + TIMER_ID_LENGTH;
  switch (matchValue) {
    case MATCH_TYPE_MSGID_MSGID:
      *indexTypeP = INDEX_MSGID, *keyP = msgId;
      return !isNullId(msgId);
    case MATCH_TYPE_MSGID_CORRELID:
      *indexTypeP = INDEX_CORRELID, *keyP = msgId;
      return !isNullId(msgId);
    case MATCH_TYPE_CORRELID_CORRELID:
      *indexTypeP = INDEX_CORRELID, *keyP = correlId;
      return !isNullId(correlId);
    case MATCH_TYPE_CORRELID_MSGID:
      *indexTypeP = INDEX_MSGID, *keyP = correlId;
      return !isNullId(correlId);
    case MATCH_TYPE_BOTH:
      *indexTypeP = INDEX_BOTH, *keyP = msgId;
      return !isNullId(msgId) || !isNullId(correlId);
    default:
      TRACE_MID_INFO("Deployed timer match value is invalid (%d)", matchValue);
      return false;
  }
}

int cancelTimers(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                 CciMessage *message) {
  auto *deployedP = static_cast<deployedTimerCancel_t *>(contextP->deployedP);
  unsigned char ids[TIMER_BOTH_IDS_LENGTH];
  if (const int rc = readMessageIds(message, ids, ids + TIMER_ID_LENGTH); rc != TT_SUCCESS) return rc;

  int count = 0;
  bool failed = false;
  {
    MutexGuard lock(timerChainMutex);
    // Every segment the cancel reaches is locked before anything is cancelled, so a lock that is
    // not had fails the cancel with nothing changed.
    ScopeSegmentLocks segmentLocks(deployedP->scope, SOURCE_FILE, __LINE__, FUNCTION_NAME);
    if (!segmentLocks.locked()) {
      failed = true;
    } else if (deployedP->timerName != nullptr && deployedP->timerName[0] != 0) {
      char *name = nullptr;
      if (deployedP->retrieveTimerNameFromTree) {
        int32_t length = 0;
        int rc = getValueFromSyntaxTree(message, deployedP->timerName, 1, &name, &length);
        if (rc != TT_SUCCESS) {
          std::free(name);
          name = nullptr;
          logElementFailure(SOURCE_FILE, __LINE__, FUNCTION_NAME, rc, "TimerName", deployedP->timerName);
          failed = true;
        }
      } else {
        name = narrowCopy(deployedP->timerName, nullptr);
      }
      if (name != nullptr) failed = searchIndexAndCancel(name, INDEX_NAME, deployedP->scope, &count) != TT_SUCCESS;
      std::free(name);
    } else {
      int indexType = 0;
      const unsigned char *key = nullptr;
      if (searchForMatch(deployedP->matchValue, ids, &indexType, &key))
        failed = searchIndexAndCancel(key, indexType, deployedP->scope, &count) != TT_SUCCESS;
    }
  }
  countTimers(timerCounters().cancelled, static_cast<uint64_t>(count));
  const CciChar *terminal = failed ? TERMINAL_FAILURE_VAL : count == 0 ? TERMINAL_NO_MATCH_VAL : TERMINAL_OUT_VAL;
  return propagateTo(contextP, terminal, message, destinationList, exceptionList);
}

}  // namespace

int evaluateTimerCancel(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message) {
  TRACE_FUNCTION("evaluateTimerCancel");
  TRACE_ENTER("contextP=%p, destinationList=%p, exceptionList=%p, message=%p", static_cast<void *>(contextP),
              static_cast<void *>(destinationList), static_cast<void *>(exceptionList), static_cast<void *>(message));
  int rc = cancelTimers(contextP, destinationList, exceptionList, message);
  TRACE_EXIT_INT(1, rc);
  return rc;
}
