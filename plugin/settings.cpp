// Interpretation of a node's stored attribute values into its deployed record: literal or element
// path, keywords to scope and match codes, 0 to INFINITE, and the shared segment a Broker or
// Platform scope needs, and a warning in the broker log for a value that is most likely a typo
// (it keeps its meaning). Storing the text is the attribute table's (plugin.cpp).
#include <cctype>
#include <cstdlib>
#include <string>

#include "plugin/plugin.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"
#include "store/store.h"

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

// ---- Warnings for unusual values ----

// The scope every other text also selects, as users write it.
constexpr CciChar SCOPE_VALUE_PLATFORM_VAL[] = u"Platform";
// Message 27 and 28 are the segments' (shared/control.h).
constexpr int UNUSUAL_VALUE_MESSAGE = 29;

// Logs that attributeName's value will be taken as `meaning` says, naming the flow and the node
// (its label): "TimerScope 'Brokr' is neither ExecutionGroup nor Broker: timers will be ...".
void warnUnusualValue(const nodeContext_t *contextP, const CciChar *attributeName, const CciChar *value,
                      const std::string &meaning) {
  const std::string attribute = UCToString(attributeName);
  const std::string text = attribute + " '" + UCToString(value) + "' " + meaning;
  const std::string flow = UCToString(contextP->messageFlowName);
  const std::string node = UCToString(contextP->nodeLabel);
  TRACE_MID_INFO("%s", text.c_str());
  cciLog(nullptr, CCI_LOG_WARNING, "timer", __LINE__, "processAttribute", PLUGIN_MESSAGE_CATALOGUE_VAL,
         UNUSUAL_VALUE_MESSAGE, text.c_str(), brokerName, flow.c_str(), node.c_str(), attribute.c_str(),
         UCToString(value).c_str(), static_cast<const char *>(nullptr));
}

// A literal number given as text: anything but plain digits is converted by its leading digits.
// `whenZero` says what a value that converts to 0 means, `whenNegative` what a negative one does.
void warnIfNotWholeNumber(const nodeContext_t *contextP, const CciChar *attributeName, const CciChar *value,
                          const char *whenZero, const char *whenNegative) {
  const int number = UCToInt(value);
  if (number < 0) {
    warnUnusualValue(contextP, attributeName, value, std::string("is negative: ") + whenNegative);
  } else if (!UCisNumeric(value)) {
    warnUnusualValue(contextP, attributeName, value,
                     "is not a whole number: " +
                         (number == 0 ? std::string(whenZero) : "it is read as " + std::to_string(number)));
  }
}

// A TimerName or MessageData that looks like an element path but is taken as literal text:
// paths start with "Root." (case matters), and a name is never the path "Root" itself.
void warnIfLiteralLooksLikePath(const nodeContext_t *contextP, const CciChar *attributeName, const CciChar *value,
                                bool isPath) {
  if (isPath) return;
  const std::string text = UCToString(value);
  std::string head = text.substr(0, 5);
  for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head == "root." || head == "root")
    warnUnusualValue(contextP, attributeName, value,
                     "is taken as literal text: an element path starts with 'Root.' (case matters) and names an "
                     "element after it");
}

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
    warnIfLiteralLooksLikePath(contextP, ATTR_TIMER_NAME_VAL, value, retrieveTimerNameFromTree);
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
    if (UCcmp(value, SCOPE_VALUE_PLATFORM_VAL) != 0)
      warnUnusualValue(contextP, ATTR_TIMER_SCOPE_VAL, value,
                       "is neither ExecutionGroup nor Broker: timers will be machine-wide (Platform scope)");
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
        warnIfLiteralLooksLikePath(contextP, attributeName, value, deployedP->messageDataIsPath);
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
        warnIfNotWholeNumber(contextP, attributeName, value, "the timer will never pop",
                             "the timer will pop at once and then every second");
        deployedP->intervalIsPath = 0;
        deployedP->intervalSeconds = infiniteIfZero(UCToInt(value));
      }
    }
  } else if (UCcmp(attributeName, ATTR_TIMER_POP_COUNT_VAL) == 0) {
    if (getIntegerAttribute(contextP, attributeName, &number) == 0) deployedP->timerPopCount = infiniteIfZero(number);
    if (readString(contextP, attributeName, value, STRING_VALUE_UNITS, length))
      warnIfNotWholeNumber(contextP, attributeName, value, "the timer will pop until it is cancelled",
                           "the timer will pop once");
  } else if (UCcmp(attributeName, ATTR_MESSAGE_EXPIRY_VAL) == 0) {
    if (getIntegerAttribute(contextP, attributeName, &number) == 0) deployedP->messageExpiry = infiniteIfZero(number);
    if (readString(contextP, attributeName, value, STRING_VALUE_UNITS, length))
      warnIfNotWholeNumber(contextP, attributeName, value, "timer event messages will never expire",
                           "the queue manager refuses timer event messages with it (MQRC_EXPIRY_ERROR)");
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
      if (matchValue == MATCH_TYPE_BOTH && UCcmp(value, MATCH_BOTHIDS_VAL) != 0)
        warnUnusualValue(contextP, attributeName, value,
                         "is none of CorrelId=OldMsgId, MsgId=OldMsgId, CorrelId=OldCorrelId, MsgId=OldCorrelId: "
                         "timers will be matched on both ids (MsgId+CorrelId=OldMsgId+OldCorrelId)");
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
