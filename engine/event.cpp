// The timer event message: opening a timer's queue once per connection (again after a put found
// it deleted), building the body from the timer's saved data, filling the descriptor and
// options, and the put. The alarm loop and its
// connection are alarm.cpp's; rendering a saved tree as XML is the message services'.
#include "engine/event.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/deployed.h"
#include "message/utilities.h"
#include "runtime/clock.h"
#include "runtime/process.h"
#include "runtime/trace.h"
#include "runtime/unicode.h"

queueHandleEntry_t *queueHandleTable = nullptr;
int32_t numQueueHandleSlots = 0;
int32_t numQueueHandleEntries = 0;

namespace {

constexpr int32_t BODY_INITIAL_SIZE = 1024;
constexpr char OPEN_TAG[] = "<TimerEventData>";
constexpr char CLOSE_TAG[] = "</TimerEventData>";
constexpr char EMPTY_ELEMENT[] = "<TimerEventData/>";
// Logged when a saved tree cannot be rendered: inserts broker, the timer's MsgId, the code.
constexpr int UNRENDERED_DATA_MESSAGE = 30;
template <size_t N>
constexpr int32_t textLength(const char (&)[N]) {
  return N - 1;
}

// Output, set all context (the descriptor carries every context field), fail if quiescing.
constexpr MQLONG OPEN_OPTIONS = MQOO_OUTPUT | MQOO_SET_ALL_CONTEXT | MQOO_FAIL_IF_QUIESCING;
static_assert(OPEN_OPTIONS == 0x2810);

// ---- What a timer record says about its queue and data, local or global ----

// A global record keeps both in its segment; a local one takes them from the node that created it.
bool timerQueueOf(const timerInstance_t *timerInstanceP, CciChar (&queue)[TIMER_QUEUE_UNITS]) {
  if (timerInstanceP->isGlobal) return globalTimerQueue(timerInstanceP, queue);
  const deployedTimer_t *deployedP = deployedTimerOf(timerInstanceP);
  if (deployedP == nullptr) return false;
  std::memcpy(queue, deployedP->timerQueue, sizeof queue - sizeof(CciChar));
  return true;
}

bool dataIsTree(const timerInstance_t *timerInstanceP) {
  if (timerInstanceP->isGlobal) return globalDataIsTree(timerInstanceP);
  const deployedTimer_t *deployedP = deployedTimerOf(timerInstanceP);
  return deployedP != nullptr && deployedP->messageDataIsPath;
}

// The queue's 8-bit name; false when the record names none or it does not fit.
bool queueNameOf(const timerInstance_t *timerInstanceP, char (&name)[QUEUE_NAME_BUFFER_SIZE]) {
  CciChar queue[TIMER_QUEUE_UNITS] = {};
  if (!timerQueueOf(timerInstanceP, queue)) return false;
  return UCToStr(queue, name, sizeof name, nullptr) != nullptr;
}

// ---- The queue-handle table ----

MQHOBJ findQueueHandle(const char *queueName) {
  for (int32_t i = 0; i < numQueueHandleEntries; i++)
    if (std::strcmp(queueHandleTable[i].queueName, queueName) == 0) return queueHandleTable[i].queueHandle;
  return 0;
}

bool cacheQueueHandle(const char *queueName, MQHOBJ queueHandle) {
  if (numQueueHandleSlots == numQueueHandleEntries) {
    int32_t slots = numQueueHandleSlots + QUEUE_HANDLE_TABLE_INCREMENT;
    auto *tableP =
        static_cast<queueHandleEntry_t *>(std::realloc(queueHandleTable, sizeof(queueHandleEntry_t) * slots));
    if (tableP == nullptr) return false;
    queueHandleTable = tableP;
    numQueueHandleSlots = slots;
  }
  char *nameCopy = strdup(queueName);
  if (nameCopy == nullptr) return false;
  queueHandleTable[numQueueHandleEntries++] = {nameCopy, queueHandle};
  return true;
}

// Closes a cached handle and drops it from the table, so that the next put opens the queue anew.
void forgetQueueHandle(MQHCONN qmConn, const char *queueName) {
  for (int32_t i = 0; i < numQueueHandleEntries; i++) {
    if (std::strcmp(queueHandleTable[i].queueName, queueName) != 0) continue;
    MQLONG completionCode = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    MQCLOSE(qmConn, &queueHandleTable[i].queueHandle, MQCO_NONE, &completionCode, &reason);
    std::free(queueHandleTable[i].queueName);
    queueHandleTable[i] = queueHandleTable[--numQueueHandleEntries];
    return;
  }
}

// Opens the queue for output and caches its handle; 0 when it could not be opened or cached. A
// name longer than the descriptor's field is refused rather than cut to another queue's name.
MQHOBJ openQueue(MQHCONN qmConn, const char *queueName) {
  TRACE_FUNCTION("openQueue");
  size_t nameLength = std::strlen(queueName);
  if (nameLength > MQ_Q_NAME_LENGTH) {
    TRACE_MID_ERROR("Queue name '%s' is longer than %d bytes", queueName, MQ_Q_NAME_LENGTH);
    return 0;
  }
  MQOD objectDescriptor = MQOD_DEFAULT;
  std::memcpy(objectDescriptor.ObjectName, queueName, nameLength);
  MQHOBJ queueHandle = MQHO_NONE;
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQOPEN(qmConn, &objectDescriptor, OPEN_OPTIONS, &queueHandle, &completionCode, &reason);
  if (completionCode == MQCC_FAILED) {
    TRACE_MID_ERROR("MQOPEN for '%s' failed with reason code %ld", queueName, static_cast<long>(reason));
    return 0;
  }
  if (!cacheQueueHandle(queueName, queueHandle)) {
    TRACE_MID_ERROR("No storage to keep the handle of '%s'", queueName);
    MQCLOSE(qmConn, &queueHandle, MQCO_NONE, &completionCode, &reason);
    return 0;
  }
  TRACE_MID_INFO("Queue '%s' opened, handle %d", queueName, static_cast<int>(queueHandle));
  return queueHandle;
}

// ---- The body ----

// A malloc'ed block grown by extendBufferIfRequired, released with the object.
struct eventBody_t {
  char *startP = nullptr;
  char *positionP = nullptr;
  int32_t allocatedLength = 0;

  eventBody_t() {
    startP = static_cast<char *>(std::malloc(BODY_INITIAL_SIZE));
    positionP = startP;
    if (startP != nullptr) allocatedLength = BODY_INITIAL_SIZE;
  }
  ~eventBody_t() { std::free(startP); }
  eventBody_t(const eventBody_t &) = delete;
  eventBody_t &operator=(const eventBody_t &) = delete;

  bool append(const void *bytes, int32_t length) {
    if (startP == nullptr ||
        extendBufferIfRequired(length, &startP, &positionP, &allocatedLength) == BUFFER_EXTEND_FAILED)
      return false;
    std::memcpy(positionP, bytes, length);
    positionP += length;
    return true;
  }
  int32_t length() const { return static_cast<int32_t>(positionP - startP); }
};

void logUnrenderedData(const timerInstance_t *timerInstanceP, int32_t rc) {
  char msgId[2 * TIMER_ID_LENGTH + 1];
  for (int i = 0; i < TIMER_ID_LENGTH; i++) std::snprintf(msgId + 2 * i, 3, "%02x", timerInstanceP->msgId[i]);
  char code[16];
  std::snprintf(code, sizeof code, "%d", static_cast<int>(rc));
  char traceText[256];
  std::snprintf(traceText, sizeof traceText,
                "The data of the timer with MsgId %s could not be rendered as XML (return code %s); its timer "
                "event message carries no data",
                msgId, code);
  TRACE_MID_ERROR("%s", traceText);
  int logRc = 0;
  cciLog(&logRc, CCI_LOG_ERROR, "event", __LINE__, "generateTimerEventMessage()", PLUGIN_MESSAGE_CATALOGUE_VAL,
         UNRENDERED_DATA_MESSAGE, traceText, brokerName, msgId, code, static_cast<const char *>(nullptr));
}

// "<TimerEventData/>" without data; otherwise the data between the two tags, a saved tree
// rendered as XML (which escapes its values), literal data byte for byte.
bool buildBody(const timerInstance_t *timerInstanceP, eventBody_t &body) {
  if (timerInstanceP->savedDataLength == 0) return body.append(EMPTY_ELEMENT, textLength(EMPTY_ELEMENT));
  const auto *dataP = reinterpret_cast<const char *>(savedDataOf(timerInstanceP));
  if (dataP == nullptr || !body.append(OPEN_TAG, textLength(OPEN_TAG))) return false;
  if (dataIsTree(timerInstanceP)) {
    const char *readP = dataP;
    int32_t treeDepth = 0;
    const int32_t rc = convertSyntaxElementsToXML(&body.startP, &body.allocatedLength, &body.positionP, dataP,
                                                  timerInstanceP->savedDataLength, &readP,
                                                  dataP + timerInstanceP->savedDataLength, &treeDepth);
    // A rendering that stopped part-way would leave its tags open: the event goes out without
    // the data, and the log says why.
    if (rc != TT_SUCCESS) {
      logUnrenderedData(timerInstanceP, rc);
      body.positionP = body.startP;
      return body.append(EMPTY_ELEMENT, textLength(EMPTY_ELEMENT));
    }
  } else if (!body.append(dataP, timerInstanceP->savedDataLength)) {
    return false;
  }
  return body.append(CLOSE_TAG, textLength(CLOSE_TAG));
}

// ---- The descriptor ----

// Tenths of a second; an expiry too long for the field is as good as unlimited.
MQLONG expiryInTenths(int32_t messageExpiry) {
  if (messageExpiry == INFINITE) return MQEI_UNLIMITED;
  int64_t tenths = int64_t(messageExpiry) * 10;
  if (tenths > INT32_MAX) return MQEI_UNLIMITED;
  return tenths < INT32_MIN ? INT32_MIN : static_cast<MQLONG>(tenths);
}

void fillDescriptor(const timerInstance_t *timerInstanceP, MQMD &descriptor) {
  descriptor.MsgType = MQMT_DATAGRAM;
  descriptor.Expiry = expiryInTenths(timerInstanceP->messageExpiry);
  descriptor.Encoding = MQENC_NATIVE;
  descriptor.CodedCharSetId = MQCCSI_Q_MGR;
  descriptor.Priority = MQPRI_PRIORITY_AS_Q_DEF;
  descriptor.Persistence = MQPER_PERSISTENT;
  std::memset(descriptor.MsgId, 0, sizeof descriptor.MsgId);
  std::memcpy(descriptor.CorrelId, timerInstanceP->msgId, sizeof descriptor.CorrelId);
  descriptor.PutApplType = MQAT_UNIX;
  std::memset(descriptor.PutApplName, ' ', sizeof descriptor.PutApplName);
  std::memcpy(descriptor.PutApplName, TIMER_EVENT_PUT_APPL_NAME, textLength(TIMER_EVENT_PUT_APPL_NAME));
  char date[9];
  char time[9];
  genGMTDateAndTime(date, time);
  std::memcpy(descriptor.PutDate, date, sizeof descriptor.PutDate);
  std::memcpy(descriptor.PutTime, time, sizeof descriptor.PutTime);
}

}  // namespace

int generateTimerEventMessage(MQHCONN qmConn, timerInstance_t *timerInstanceP) {
  TRACE_FUNCTION("generateTimerEventMessage");
  TRACE_ENTER("qmConn=%d, timerInstanceP=%p", static_cast<int>(qmConn), static_cast<void *>(timerInstanceP));
  char queueName[QUEUE_NAME_BUFFER_SIZE];
  if (!queueNameOf(timerInstanceP, queueName)) {
    TRACE_MID_ERROR("The timer's queue name could not be read");
    TRACE_EXIT_INT(1, TT_FAILED);
    return TT_FAILED;
  }
  MQHOBJ queueHandle = findQueueHandle(queueName);
  if (queueHandle == 0) queueHandle = openQueue(qmConn, queueName);
  if (queueHandle == 0) {
    TRACE_EXIT_INT(2, TT_FAILED);
    return TT_FAILED;
  }

  eventBody_t body;
  if (!buildBody(timerInstanceP, body)) {
    TRACE_MID_ERROR("No storage to build the timer event message for '%s'", queueName);
    TRACE_EXIT_INT(3, TT_FAILED);
    return TT_FAILED;
  }
  TRACE_DUMP(body.startP, body.length());

  MQMD descriptor = MQMD_DEFAULT;
  fillDescriptor(timerInstanceP, descriptor);
  MQPMO putOptions = MQPMO_DEFAULT;
  // Under syncpoint, so that the alarm thread commits a batch of messages with one flush.
  putOptions.Options = MQPMO_SET_ALL_CONTEXT | MQPMO_SYNCPOINT;
  MQLONG completionCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQPUT(qmConn, queueHandle, &descriptor, &putOptions, body.length(), body.startP, &completionCode, &reason);
  if (completionCode != MQCC_OK) {
    TRACE_MID_ERROR("MQPUT for '%s' failed with reason code %ld", queueName, static_cast<long>(reason));
    // The queue was deleted since it was opened: a queue defined under its name later is found
    // by opening it again at the next pop.
    if (reason == MQRC_UNKNOWN_OBJECT_NAME) forgetQueueHandle(qmConn, queueName);
    TRACE_EXIT_INT(4, TT_FAILED);
    return TT_FAILED;
  }
  TRACE_EXIT_INT(5, TT_SUCCESS);
  return TT_SUCCESS;
}

namespace {

void putDigits(char *out, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

}  // namespace

// Every event of one second carries the same date and time: each thread formats them once a
// second and copies them for the rest of it.
void genGMTDateAndTime(char *dateOut, char *timeOut) {
  TRACE_FUNCTION("genGMTDateAndTime");
  TRACE_ENTER("dateOut=%p, timeOut=%p", static_cast<void *>(dateOut), static_cast<void *>(timeOut));
  thread_local time_t formattedSecond = -1;
  thread_local char date[9] = "00000000";
  thread_local char time[9] = "00000000";
  const time_t now = static_cast<time_t>(clockSeconds());
  if (now != formattedSecond) {
    struct tm gmt;
    if (gmtime_r(&now, &gmt) == nullptr) {
      // A time the C library cannot break down: all digits zero rather than stale bytes.
      std::memcpy(date, "00000000", sizeof date);
      std::memcpy(time, "00000000", sizeof time);
    } else {
      const int year = gmt.tm_year < 90 ? 2000 + gmt.tm_year : 1900 + gmt.tm_year;
      if (year < 0 || year > 9999) TRACE_MID_ERROR("Date cut to 8 characters");
      putDigits(date, year < 0 ? 0 : year % 10000, 4);
      putDigits(date + 4, gmt.tm_mon + 1, 2);
      putDigits(date + 6, gmt.tm_mday, 2);
      putDigits(time, gmt.tm_hour, 2);
      putDigits(time + 2, gmt.tm_min, 2);
      putDigits(time + 4, gmt.tm_sec, 2);
      putDigits(time + 6, 0, 2);
    }
    formattedSecond = now;
  }
  std::memcpy(dateOut, date, sizeof date);
  std::memcpy(timeOut, time, sizeof time);
  TRACE_EXIT_VOID(1);
}

void emptyQueueHandleTable(void) {
  if (numQueueHandleSlots == 0) return;
  for (int32_t i = 0; i < numQueueHandleEntries; i++) std::free(queueHandleTable[i].queueName);
  numQueueHandleEntries = 0;
  numQueueHandleSlots = 0;
  std::free(queueHandleTable);
  queueHandleTable = nullptr;
}
