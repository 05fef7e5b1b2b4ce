// The TimerCreate evaluation: takes a new timer's ids, name, interval and data from the settings
// or the message, builds its record (process memory or shared segment), chains, arms and indexes
// it, and routes the message. Records and indexes are the store's; element reading is message/'s.
#include "engine/create.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/alarm.h"
#include "engine/deployed.h"
#include "message/node.h"
#include "message/utilities.h"
#include "runtime/process.h"
#include "runtime/counters.h"
#include "runtime/retcodes.h"
#include "runtime/threads.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"
#include "shared/control.h"
#include "store/store.h"

namespace {

constexpr const char *SOURCE_FILE = "create";
constexpr const char *FUNCTION_NAME = "evaluateTimerCreate()";
constexpr size_t PATH_TEXT_SIZE = 257;

// A local record under construction: freed with what it owns unless it is released.
struct timerDeleter_t {
  void operator()(timerInstance_t *timerInstanceP) const { freeTimer(timerInstanceP); }
};
using localTimer_t = std::unique_ptr<timerInstance_t, timerDeleter_t>;

struct mallocDeleter_t {
  void operator()(void *p) const { std::free(p); }
};
using mallocBuffer_t = std::unique_ptr<char, mallocDeleter_t>;

// The interval given as decimal digits; false for any other text, and for digits beyond the
// signed 32-bit range, which are not taken as a wrapped number.
bool parseInterval(const char *text, int32_t *intervalP) {
  if (!isNumeric(text)) return false;
  int64_t value = 0;
  for (const char *p = text; *p != '\0'; p++) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  *intervalP = static_cast<int32_t>(value);
  return true;
}

// A path as it appears in log inserts: at most 256 bytes, always terminated.
void pathText(const CciChar *path, char (&buffer)[PATH_TEXT_SIZE]) {
  buffer[0] = '\0';
  if (UCToStr(path, buffer, sizeof buffer, nullptr) == nullptr) buffer[sizeof buffer - 1] = '\0';
}

// ---- Building the record in a shared segment ----

// The log entry of a shared allocation that failed: message 17 when the segment is full, 18
// for any other failure of the segment. The create then fails; the process goes on.
void logSharedStorageFailure(int rc) {
  TRACE_FUNCTION("logSharedStorageFailure");
  const char *insert = platformIsUnix ? brokerName : nullptr;
  if (rc == TT_INSUFFICIENT_GLOBAL_STORAGE) {
    TRACE_MID_ERROR("Insufficient global storage available");
    cciLog(nullptr, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, FUNCTION_NAME, PLUGIN_MESSAGE_CATALOGUE_VAL, 17,
           "No available global storage", insert, nullptr);
    return;
  }
  TRACE_MID_ERROR("Error detected in shared memory: %s", RetCodeToString(rc));
  cciLog(nullptr, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, FUNCTION_NAME, PLUGIN_MESSAGE_CATALOGUE_VAL, 18,
         "Fatal error in shared memory function", insert, nullptr);
}

}  // namespace

timerInstance_t *makeGlobalTimer(const timerInstance_t *localP, const deployedTimer_t *deployedP,
                                 const nodeContext_t *contextP, int *rcP) {
  const char *name = timerNameOf(localP);
  const int32_t size = globalTimerSize(std::strlen(executionGroupName), static_cast<size_t>(UClen(contextP->messageFlowName)),
                                       localP->savedDataLength, name == nullptr ? -1L : static_cast<long>(std::strlen(name)));
  void *recordP = allocateSegmentRecord(size, localP->scope, rcP);
  if (recordP == nullptr) return nullptr;
  return buildGlobalTimer(recordP, size, localP, contextP->messageFlowName, deployedP->timerQueue,
                          deployedP->messageDataIsPath);
}

namespace {

// ---- Steps that may route the message to "failure" ----

// Each step below returns TT_SUCCESS, or a failure it has already logged.
int deriveTimerName(CciMessage *message, const deployedTimer_t *deployedP, timerInstance_t *recordP) {
  if (deployedP->retrieveTimerNameFromTree) {
    char *value = nullptr;
    int32_t length = 0;
    int rc = getValueFromSyntaxTree(message, deployedP->timerName, 1, &value, &length);
    if (rc != TT_SUCCESS) {
      std::free(value);
      logElementFailure(SOURCE_FILE, __LINE__, FUNCTION_NAME, rc, "TimerName", deployedP->timerName);
      return rc;
    }
    return adoptLocalTimerName(recordP, value);
  }
  if (deployedP->timerName != nullptr) {
    char *name = narrowCopy(deployedP->timerName, nullptr);
    if (name == nullptr) return TT_FAILED;
    return adoptLocalTimerName(recordP, name);
  }
  static const unsigned char nullId[TIMER_ID_LENGTH] = {};
  if (std::memcmp(recordP->msgId, nullId, TIMER_ID_LENGTH) == 0 &&
      std::memcmp(recordP->correlId, nullId, TIMER_ID_LENGTH) == 0) {
    int logRc = CCI_SUCCESS;
    cciLog(&logRc, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, FUNCTION_NAME, PLUGIN_MESSAGE_CATALOGUE_VAL, 25,
           "Attempt to create a timer with no identifiers has failed.  Timer has no name, MsgId or CorrelId values",
           brokerName, nullptr);
    return TT_FAILED;
  }
  return TT_SUCCESS;
}

int deriveInterval(CciMessage *message, const deployedTimer_t *deployedP, timerInstance_t *recordP) {
  int32_t interval = deployedP->intervalSeconds;
  if (deployedP->intervalIsPath) {
    char *value = nullptr;
    int32_t length = 0;
    int rc = getValueFromSyntaxTree(message, deployedP->intervalSecondsPath, 1, &value, &length);
    mallocBuffer_t text(value);
    if (rc != TT_SUCCESS) {
      logElementFailure(SOURCE_FILE, __LINE__, FUNCTION_NAME, rc, "IntervalSeconds", deployedP->intervalSecondsPath);
      return rc;
    }
    if (!parseInterval(text.get(), &interval)) {
      char path[PATH_TEXT_SIZE];
      pathText(deployedP->intervalSecondsPath, path);
      char traceText[1024];
      std::snprintf(traceText, sizeof traceText,
                    "The value extracted from the syntax element specified for the '%s' attribute in message contains "
                    "non-numeric data.  The element path is '%s', data is '%s'.",
                    "IntervalSeconds", path, text.get());
      int logRc = CCI_SUCCESS;
      cciLog(&logRc, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, FUNCTION_NAME, PLUGIN_MESSAGE_CATALOGUE_VAL, 24, traceText,
             brokerName, "IntervalSeconds", path, text.get(), nullptr);
      return TT_FAILED;
    }
  }
  recordP->intervalSeconds = interval == 0 ? INFINITE : interval;
  return TT_SUCCESS;
}

int deriveMessageData(CciMessage *message, const deployedTimer_t *deployedP, timerInstance_t *recordP) {
  if (deployedP->messageData == nullptr) return TT_SUCCESS;
  if (!deployedP->messageDataIsPath) {
    size_t length = 0;
    char *data = narrowCopy(deployedP->messageData, &length);
    if (data == nullptr) return TT_FAILED;
    return adoptLocalSavedData(recordP, data, static_cast<int32_t>(length));
  }
  CciElement *elementP = locateElementInMessage(message, deployedP->messageData, 0, nullptr, nullptr);
  if (elementP == nullptr) {
    char path[PATH_TEXT_SIZE];
    pathText(deployedP->messageData, path);
    char traceText[512];
    std::snprintf(traceText, sizeof traceText, "Failed to locate specified syntax element '%s' in message", path);
    int logRc = CCI_SUCCESS;
    cciLog(&logRc, CCI_LOG_ERROR, SOURCE_FILE, __LINE__, FUNCTION_NAME, PLUGIN_MESSAGE_CATALOGUE_VAL, 12, traceText,
           brokerName, path, nullptr);
    return TT_ELEMENT_NOT_FOUND;
  }
  char *buffer = nullptr;
  int32_t length = 0;
  int rc = serialiseSyntaxElements(elementP, 1, 0, &buffer, &length);
  if (rc != TT_SUCCESS) {
    std::free(buffer);
    // The element exists, so whatever failed is not "not found".
    logElementFailure(SOURCE_FILE, __LINE__, FUNCTION_NAME, rc == TT_ELEMENT_NOT_FOUND ? TT_FAILED : rc,
                      "MessageData", deployedP->messageData);
    return rc;
  }
  return adoptLocalSavedData(recordP, buffer, length);
}

}  // namespace

int isNumeric(const char *text) {
  TRACE_FUNCTION("isNumeric");
  TRACE_ENTER("text=%s", text);
  int numeric = 1;
  for (const char *p = text; *p != '\0' && numeric; p++)
    if (*p < '0' || *p > '9') numeric = 0;
  TRACE_EXIT_INT(1, numeric);
  return numeric;
}

char *narrowCopy(const CciChar *text, size_t *lengthP) {
  size_t size = UC_TO_STR_SIZE(static_cast<size_t>(UClen(text)));
  char *buffer = static_cast<char *>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  int32_t length = 0;
  if (UCToStr(text, buffer, static_cast<int32_t>(size), &length) == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  if (lengthP != nullptr) *lengthP = static_cast<size_t>(length);
  return buffer;
}

int propagateTo(nodeContext_t *contextP, const CciChar *terminalName, CciMessage *message,
                CciMessage *destinationList, CciMessage *exceptionList) {
  int32_t rc = propagateMessage(contextP, terminalName, message, destinationList, exceptionList, 0);
  if (rc == TT_SUCCESS) return TT_SUCCESS;
  if (rc == TT_PROPAGATION_EXCEPTION) {
    TraceSetIndentationValue(0);
    int rethrowRc = CCI_SUCCESS;
    cciRethrowLastException(&rethrowRc);
  }
  return TT_PROPAGATION_ERROR;
}

void logElementFailure(const char *file, int line, const char *function, int rc, const char *attributeName,
                       const CciChar *path) {
  int messageNumber;
  const char *format;
  switch (rc) {
    case TT_ELEMENT_NOT_FOUND:
      messageNumber = 12;
      format = "Failed to locate syntax element specified for the '%s' attribute in message.  The element path is '%s'";
      break;
    case TT_ELEMENT_HAS_NO_VALUE:
      messageNumber = 21;
      format = "Failed to locate any data in syntax element specified for the '%s' attribute in message.  The element "
               "path is '%s'";
      break;
    case TT_ELEMENT_DATA_CONTAINS_NULL_DATA_CHARACTER:
      messageNumber = 22;
      format = "Failed to extract any data from syntax element specified for the '%s' attribute in message because the "
               "data contains one or more null characters.  The element path is '%s'";
      break;
    default:
      messageNumber = 23;
      format = "Error occurred when trying to extract data from syntax element specified for the '%s' attribute in "
               "message.  The element path is '%s'";
      break;
  }
  char pathBuffer[PATH_TEXT_SIZE];
  pathText(path, pathBuffer);
  char traceText[1024];
  std::snprintf(traceText, sizeof traceText, format, attributeName, pathBuffer);
  int logRc = CCI_SUCCESS;
  cciLog(&logRc, CCI_LOG_ERROR, file, line, function, PLUGIN_MESSAGE_CATALOGUE_VAL, messageNumber, traceText,
         brokerName, attributeName, pathBuffer, nullptr);
}

namespace {

// Inserts a new timer (timerChainMutex held, and for a shared one its segments' locks); one
// that cannot be inserted is removed again.
int commitTimer(timerInstance_t *timerP, deployedTimer_t *deployedP) {
  const int rc = insertTimer(timerP, &deployedP->localInstanceAnchor, deployedP, 1);
  if (rc != TT_SUCCESS)
    removeTimer(timerP);
  else if (timerP->intervalSeconds != INFINITE)
    wakeAlarmThreadFor(timerP->timeoutTime);
  return rc;
}

// A shared timer is built in its segment and inserted with every segment lock it reaches held,
// taken before anything is written: a lock not had within its bound fails the create with
// nothing changed. When the segment is full the locks are let go while the collector makes one
// pass, and the allocation is tried once more; a create that still does not fit fails.
int createGlobalTimer(const timerInstance_t *localP, deployedTimer_t *deployedP, nodeContext_t *contextP) {
  for (int attempt = 0;; ++attempt) {
    MutexGuard chainLock(timerChainMutex);
    ScopeSegmentLocks segmentLocks(deployedP->scope, SOURCE_FILE, __LINE__, FUNCTION_NAME);
    if (!segmentLocks.locked()) return TT_FAILED_TO_LOCK_GLOBAL_STORAGE;
    int rc = TT_SUCCESS;
    if (timerInstance_t *timerP = makeGlobalTimer(localP, deployedP, contextP, &rc)) return commitTimer(timerP, deployedP);
    if (rc != TT_INSUFFICIENT_GLOBAL_STORAGE || attempt > 0) {
      logSharedStorageFailure(rc);
      return rc;
    }
    segmentLocks.unlock();
    chainLock.unlock();
    waitForGarbageCollection();
  }
}

int createTimer(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                CciMessage *message) {
  auto *deployedP = static_cast<deployedTimer_t *>(contextP->deployedP);
  localTimer_t record(allocateLocalTimer());
  if (!record) return TT_FAILED;
  if (const int rc = readMessageIds(message, record->msgId, record->correlId); rc != TT_SUCCESS) return rc;
  record->scope = deployedP->scope;
  record->popCount = deployedP->timerPopCount;
  record->messageExpiry = deployedP->messageExpiry;

  if (deriveTimerName(message, deployedP, record.get()) != TT_SUCCESS ||
      deriveInterval(message, deployedP, record.get()) != TT_SUCCESS ||
      deriveMessageData(message, deployedP, record.get()) != TT_SUCCESS) {
    record.reset();
    return propagateTo(contextP, TERMINAL_FAILURE_VAL, message, destinationList, exceptionList);
  }

  // From here the timer belongs to its chains, or is removed when it cannot be made.
  int rc;
  if (deployedP->scope != SCOPE_EXECUTION_GROUP) {
    rc = createGlobalTimer(record.get(), deployedP, contextP);
    record.reset();
  } else {
    MutexGuard chainLock(timerChainMutex);
    rc = commitTimer(record.release(), deployedP);
  }
  if (rc != TT_SUCCESS)
    return propagateTo(contextP, TERMINAL_FAILURE_VAL, message, destinationList, exceptionList);
  countTimers(timerCounters().created);
  return propagateTo(contextP, TERMINAL_OUT_VAL, message, destinationList, exceptionList);
}

}  // namespace

int evaluateTimerCreate(nodeContext_t *contextP, CciMessage *destinationList, CciMessage *exceptionList,
                        CciMessage *message) {
  TRACE_FUNCTION("evaluateTimerCreate");
  TRACE_ENTER("contextP=%p, destinationList=%p, exceptionList=%p, message=%p", static_cast<void *>(contextP),
              static_cast<void *>(destinationList), static_cast<void *>(exceptionList), static_cast<void *>(message));
  int rc = createTimer(contextP, destinationList, exceptionList, message);
  TRACE_EXIT_INT(1, rc);
  return rc;
}
