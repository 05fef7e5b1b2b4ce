// Interpretation of a node's stored attribute values into its deployed record: literal or element
// path, keywords to scope and match codes, 0 to INFINITE, and the shared segment a Broker or
// Platform scope needs. Storing the text is the attribute table's (plugin.cpp).
#include <cstdlib>

#include "plugin/plugin.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"

namespace {

// Capacity, in units, of the buffers string values are read into.
constexpr int STRING_VALUE_UNITS = 257;

// "Root." followed by at least one character.
bool startsWithRootDot(const CciChar *valueP) { return UClen(valueP) > 5 && UCncmp(valueP, ROOT_DOT_VAL, 5) == 0; }

// A MessageData or IntervalSeconds value naming a message element: "Root" or "Root.<path>".
bool isElementPath(const CciChar *valueP) { return UCcmp(valueP, ROOT_VAL) == 0 || startsWithRootDot(valueP); }

// Replaces an owned string by a copy of valueP; on lack of memory the old value stays.
void replaceString(CciChar *&stringP, const CciChar *valueP) {
  CciChar *copyP = UCdup(valueP);
  if (copyP == nullptr) return;
  free(stringP);
  stringP = copyP;
}

int32_t infiniteIfZero(int value) { return value == 0 ? INFINITE : value; }

// Reads a string attribute into value; false when it is missing or too long to be taken.
bool readString(nodeContext_t *contextP, const CciChar *attributeName, CciChar *value, int capacity, int &length) {
  length = capacity;
  return getStringAttribute(contextP, attributeName, &length, value) == 0;
}

// TimerName of either class: an empty value changes nothing; "Root.<path>" names an element.
void setTimerName(nodeContext_t *contextP, CciChar *&timerName, int32_t &retrieveTimerNameFromTree) {
  TRACE_FUNCTION("setTimerName");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  CciChar value[STRING_VALUE_UNITS];
  int length = 0;
  if (readString(contextP, ATTR_TIMER_NAME_VAL, value, STRING_VALUE_UNITS, length) && length > 0) {
    replaceString(timerName, value);
    retrieveTimerNameFromTree = startsWithRootDot(value) ? 1 : 0;
    if (retrieveTimerNameFromTree) {
      TRACE_MID_INFO("Timer name value interpreted as a syntax element path");
    } else {
      TRACE_MID_INFO("Timer name value interpreted as a literal value");
    }
  }
  TRACE_EXIT_VOID(1);
}

// TimerScope of either class: the code, and whether a shared segment must be attached.
bool setScope(nodeContext_t *contextP, int32_t &scope) {
  TRACE_FUNCTION("setScope");
  TRACE_ENTER("contextP=%p", static_cast<void *>(contextP));
  CciChar value[STRING_VALUE_UNITS];
  int length = 0;
  if (!readString(contextP, ATTR_TIMER_SCOPE_VAL, value, STRING_VALUE_UNITS, length)) {
    TRACE_EXIT_INT(1, 0);
    return false;
  }
  if (UCcmp(value, SCOPE_VALUE_EG_VAL) == 0) {
    scope = SCOPE_EXECUTION_GROUP;
  } else if (UCcmp(value, SCOPE_VALUE_BROKER_VAL) == 0) {
    scope = SCOPE_BROKER;
  } else {
    scope = SCOPE_PLATFORM;
  }
  TRACE_MID_INFO("scope set to %d", scope);
  const bool attach = scope != SCOPE_EXECUTION_GROUP;
  TRACE_EXIT_INT(2, attach);
  return attach;
}

// One attribute of a TimerCreate node; returns the scope to attach, or 0.
int32_t processTimerCreateAttribute(nodeContext_t *contextP, deployedTimer_t *deployedP, const CciChar *attributeName) {
  TRACE_FUNCTION("processTimerCreateAttribute");
  TRACE_ENTER("attributeName=%S", attributeName);
  CciChar value[STRING_VALUE_UNITS];
  int length = 0;
  int number = 0;
  int32_t attachScope = 0;
  if (UCcmp(attributeName, ATTR_TIMER_NAME_VAL) == 0) {
    setTimerName(contextP, deployedP->timerName, deployedP->retrieveTimerNameFromTree);
  } else if (UCcmp(attributeName, ATTR_TIMER_QUEUE_VAL) == 0) {
    if (readString(contextP, attributeName, value, TIMER_QUEUE_UNITS, length)) UCcpy(deployedP->timerQueue, value);
  } else if (UCcmp(attributeName, ATTR_MESSAGE_DATA_VAL) == 0) {
    if (readString(contextP, attributeName, value, STRING_VALUE_UNITS, length)) {
      if (length == 0) {
        TRACE_MID_INFO("No MessageData specified");
      } else {
        deployedP->messageDataIsPath = isElementPath(value) ? 1 : 0;
        replaceString(deployedP->messageData, value);
      }
    }
  } else if (UCcmp(attributeName, ATTR_TIMER_SCOPE_VAL) == 0) {
    if (setScope(contextP, deployedP->scope)) attachScope = deployedP->scope;
  } else if (UCcmp(attributeName, ATTR_INTERVAL_SECONDS_VAL) == 0) {
    if (readString(contextP, attributeName, value, STRING_VALUE_UNITS, length)) {
      if (length == 0) {
        TRACE_MID_INFO("No %S value specified", attributeName);
      } else if (isElementPath(value)) {
        deployedP->intervalIsPath = 1;
        replaceString(deployedP->intervalSecondsPath, value);
      } else {
        if (!UCisNumeric(value)) TRACE_MID_INFO("%S value '%S' is not all digits", attributeName, value);
        deployedP->intervalIsPath = 0;
        deployedP->intervalSeconds = infiniteIfZero(UCToInt(value));
      }
    }
  } else if (UCcmp(attributeName, ATTR_TIMER_POP_COUNT_VAL) == 0) {
    if (getIntegerAttribute(contextP, attributeName, &number) == 0) deployedP->timerPopCount = infiniteIfZero(number);
  } else if (UCcmp(attributeName, ATTR_MESSAGE_EXPIRY_VAL) == 0) {
    if (getIntegerAttribute(contextP, attributeName, &number) == 0) deployedP->messageExpiry = infiniteIfZero(number);
  }
  TRACE_EXIT_INT(1, attachScope);
  return attachScope;
}

struct matchKeyword {
  const CciChar *keyword;
  int32_t matchValue;
  const char *name;
};

constexpr matchKeyword matchKeywords[] = {
    {MATCH_CORRELID_TO_MSGID_VAL, MATCH_TYPE_CORRELID_MSGID, "MATCH_TYPE_CORRELID_MSGID"},
    {MATCH_MSGID_TO_MSGID_VAL, MATCH_TYPE_MSGID_MSGID, "MATCH_TYPE_MSGID_MSGID"},
    {MATCH_CORRELID_TO_CORRELID_VAL, MATCH_TYPE_CORRELID_CORRELID, "MATCH_TYPE_CORRELID_CORRELID"},
    {MATCH_MSGID_TO_CORRELID_VAL, MATCH_TYPE_MSGID_CORRELID, "MATCH_TYPE_MSGID_CORRELID"},
};

// One attribute of a TimerCancel node; returns the scope to attach, or 0.
int32_t processTimerCancelAttribute(nodeContext_t *contextP, deployedTimerCancel_t *deployedP,
                                    const CciChar *attributeName) {
  TRACE_FUNCTION("processTimerCancelAttribute");
  TRACE_ENTER("attributeName=%S", attributeName);
  int32_t attachScope = 0;
  if (UCcmp(attributeName, ATTR_TIMER_NAME_VAL) == 0) {
    setTimerName(contextP, deployedP->timerName, deployedP->retrieveTimerNameFromTree);
  } else if (UCcmp(attributeName, ATTR_TIMER_SCOPE_VAL) == 0) {
    if (setScope(contextP, deployedP->scope)) attachScope = deployedP->scope;
  } else if (UCcmp(attributeName, ATTR_MATCH_ON_VAL) == 0) {
    CciChar value[STRING_VALUE_UNITS];
    int length = 0;
    if (readString(contextP, attributeName, value, STRING_VALUE_UNITS, length)) {
      int32_t matchValue = MATCH_TYPE_BOTH;
      const char *matchName = "MATCH_TYPE_BOTH";
      for (const matchKeyword &entry : matchKeywords) {
        if (UCcmp(value, entry.keyword) == 0) {
          matchValue = entry.matchValue;
          matchName = entry.name;
          break;
        }
      }
      deployedP->matchValue = matchValue;
      TRACE_MID_INFO("matchValue set to %s", matchName);
    }
  }
  TRACE_EXIT_INT(1, attachScope);
  return attachScope;
}

}  // namespace

int processAttribute(nodeContext_t *contextP, const CciChar *attributeName, const CciChar *attributeValue) {
  TRACE_FUNCTION("processAttribute");
  TRACE_ENTER("attributeName=%S, attributeValue=%S", attributeName, attributeValue);
  MutexGuard chainLock(timerChainMutex);
  int32_t attachScope = 0;
  if (contextP->nodeType == NODE_TYPE_TIMER_CREATE) {
    attachScope = processTimerCreateAttribute(contextP, static_cast<deployedTimer_t *>(contextP->deployedP),
                                              attributeName);
  } else if (contextP->nodeType == NODE_TYPE_TIMER_CANCEL) {
    attachScope = processTimerCancelAttribute(contextP, static_cast<deployedTimerCancel_t *>(contextP->deployedP),
                                              attributeName);
  }
  if (attachScope != 0 && attachSharedMemoryIfRequired(contextP, attachScope) != TT_SUCCESS) {
    chainLock.unlock();
    TRACE_MID_ERROR("Failed to attach shared memory segment");
    cciThrowException(CCI_LOG_ERROR, "timer", __LINE__, "processAttribute", PLUGIN_MESSAGE_CATALOGUE_VAL, 19,
                      "Failed to attach shared memory segment", brokerName, static_cast<const char *>(nullptr));
  }
  chainLock.unlock();
  TRACE_EXIT_INT(1, 0);
  return 0;
}
