/*
 * The broker's plug-in interface: the C functions a node plug-in calls (cni... for nodes,
 * terminals, messages and elements; cci... for exceptions, the log and code-page conversion),
 * the node function table a plug-in registers, and the types they share. The implementation
 * lives in libbroker; the C++ host API for programs and tests is in broker/host.hpp.
 *
 * Conventions: functions whose first argument is `int *returnCode` store CCI_SUCCESS (0) or an
 * error code there (the pointer may be null when the caller does not want it). CCI_EXCEPTION (64)
 * means a broker exception is pending for the calling thread. Handles belong to the broker; a null
 * handle means "none". Lengths of CciChar buffers count 16-bit units, lengths of byte buffers bytes.
 */
#ifndef BROKER_CNI_H
#define BROKER_CNI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t CciChar;
#else
#include <uchar.h>
typedef char16_t CciChar; /* 16-bit unsigned code unit */
#endif

typedef unsigned char CciByte;
typedef int32_t CciBool;
typedef int64_t CciInt;
typedef double CciReal;
typedef int32_t CciSize;

/* Opaque handles owned by the broker. */
typedef struct CciFactory CciFactory;
typedef struct CciNode CciNode;
typedef struct CciTerminal CciTerminal;
typedef struct CciMessage CciMessage;
typedef struct CciMessageContext CciMessageContext;
typedef struct CciElement CciElement;
/* The plug-in's own per-node record; the broker only passes it back. */
typedef void CciContext;

/* Return codes. */
enum {
  CCI_SUCCESS = 0,
  CCI_FAILURE = 1,
  CCI_INVALID_ARGUMENT = 2,   /* a null or dead handle, a negative size */
  CCI_WRONG_VALUE_TYPE = 3,   /* the element holds a value of another type */
  CCI_NO_VALUE = 4,           /* the element holds no value */
  CCI_PARSE_ERROR = 5,        /* a bit stream could not be parsed */
  CCI_UNKNOWN_PARSER = 6,     /* no parser of that name */
  CCI_NOT_ATTACHED = 7,       /* the element is not in a tree, or the terminal has no connection */
  CCI_CONVERSION_ERROR = 8,   /* malformed UTF-8 or UTF-16 input */
  CCI_UNKNOWN_CLASS = 9,      /* no node class of that name */
  CCI_DUPLICATE = 10,         /* a factory or class of that name already exists */
  CCI_BUFFER_TOO_SMALL = 22,  /* the value did not fit the caller's area; its full length is returned */
  CCI_EXCEPTION = 64,         /* a broker exception is pending */
  CCI_ATTRIBUTE_UNKNOWN = 65, /* the node has no attribute of that name (or it is not set) */
  CCI_ATTRIBUTE_INVALID = 68  /* the node rejected the attribute's value */
};

/* Element type codes: the high byte says folder, value or named value; the low bits give the
 * parser's own refinement (0x01000010 is the body element of the XML parser). */
#define CCI_ELEMENT_TYPE_UNKNOWN 0x00000000
#define CCI_ELEMENT_TYPE_NAME 0x01000000
#define CCI_ELEMENT_TYPE_VALUE 0x02000000
#define CCI_ELEMENT_TYPE_NAME_VALUE 0x03000000
#define CCI_ELEMENT_TYPE_XML_BODY 0x01000010

/* Value type codes. */
#define CCI_VALUE_TYPE_UNKNOWN 0
#define CCI_VALUE_TYPE_BOOL 1
#define CCI_VALUE_TYPE_INTEGER 2
#define CCI_VALUE_TYPE_REAL 3
#define CCI_VALUE_TYPE_DECIMAL 4
#define CCI_VALUE_TYPE_CHARACTER 5
#define CCI_VALUE_TYPE_TIME 6
#define CCI_VALUE_TYPE_GMTTIME 7
#define CCI_VALUE_TYPE_DATE 8
#define CCI_VALUE_TYPE_TIMESTAMP 9
#define CCI_VALUE_TYPE_GMTTIMESTAMP 10
#define CCI_VALUE_TYPE_INTERVAL 11 /* reserved: no reader or setter */
#define CCI_VALUE_TYPE_BYTEARRAY 12
#define CCI_VALUE_TYPE_BITARRAY 13

/* Search modes of cniSearchFirstChild / cniSearchNextSibling. */
#define CCI_COMPARE_MODE_TYPE 1      /* element type contains every bit of the given type */
#define CCI_COMPARE_MODE_NAME 2      /* name equal */
#define CCI_COMPARE_MODE_NAME_TYPE 4 /* both of the above */

/* Log and exception types. */
#define CCI_LOG_ERROR 0
#define CCI_LOG_WARNING 1
#define CCI_LOG_INFORMATION 2

/* Code page of UTF-8. */
#define CCI_CODEPAGE_UTF8 1208

/* Typed values. A reader fills at most `size` bytes of `pointer` and returns the value's full
 * length; a setter copies `size` bytes from `pointer`. */
typedef struct CciByteArray {
  CciByte *pointer;
  CciSize size;
} CciByteArray;

typedef struct CciBitArray {
  CciByte *pointer;
  CciSize size; /* in bytes */
} CciBitArray;

typedef struct CciDate {
  int32_t year, month, day;
} CciDate;

typedef struct CciTime {
  int32_t hour, minute;
  float seconds;
} CciTime;

typedef struct CciTimestamp {
  CciDate date;
  CciTime time;
} CciTimestamp;

/* The names cniGetBrokerInfo fills: each buffer receives a zero-terminated name cut to its size
 * (in units). A null buffer is skipped. */
typedef struct CciBrokerInfo {
  CciChar *brokerName;
  CciSize brokerNameLength;
  CciChar *executionGroupName;
  CciSize executionGroupNameLength;
  CciChar *messageFlowName;
  CciSize messageFlowNameLength;
  CciChar *queueManagerName;
  CciSize queueManagerNameLength;
} CciBrokerInfo;

/* What cciGetLastExceptionData reports of the exception pending for the thread. */
typedef struct CciExceptionData {
  int32_t type;
  char file[64];
  int32_t line;
  char function[128];
  CciChar messageSource[64];
  int32_t messageNumber;
  char traceText[1024];
} CciExceptionData;

/* The node function table a plug-in passes to cniDefineNodeClass. */
typedef CciContext *(*CniCreateNodeContextFn)(CciFactory *factoryObject, const CciChar *nodeClassName,
                                                CciNode *nodeObject);
typedef void (*CniDeleteNodeContextFn)(CciContext *context);
typedef int (*CniGetAttributeNameFn)(CciContext *context, int index, CciChar *buffer, int bufferSize);
typedef int (*CniSetAttributeFn)(CciContext *context, const CciChar *name, const CciChar *value);
typedef int (*CniGetAttributeFn)(CciContext *context, const CciChar *name, CciChar *buffer, int bufferSize);
typedef void (*CniEvaluateFn)(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList,
                              CciMessage *message);

typedef struct CniNodeFunctionTable {
  char eyecatcher[4]; /* "NVFT" */
  int32_t version;    /* 1 */
  CniCreateNodeContextFn createNodeContext;
  CniDeleteNodeContextFn deleteNodeContext;
  CniGetAttributeNameFn getAttributeName;
  CniSetAttributeFn setAttribute;
  CniGetAttributeFn getAttribute;
  CniEvaluateFn evaluate;
  void (*reserved)(void); /* slot 7: must be null */
} CniNodeFunctionTable;

#define CNI_VFT_EYECATCHER "NVFT"
#define CNI_VFT_VERSION 1

/* The one symbol a plug-in exports. */
typedef CciFactory *(*CniGetFactoryFn)(void);
#define CNI_FACTORY_ENTRY_POINT "bipGetMessageflowNodeFactory"

/* ---- Registration ---- */
CciFactory *cniCreateNodeFactory(int *returnCode, const CciChar *factoryName);
void cniDefineNodeClass(int *returnCode, CciFactory *factory, const CciChar *nodeClassName,
                        CniNodeFunctionTable *functionTable);
CciTerminal *cniCreateInputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *terminalName);
CciTerminal *cniCreateOutputTerminal(int *returnCode, CciNode *nodeObject, const CciChar *terminalName);
void cniGetBrokerInfo(int *returnCode, CciNode *nodeObject, CciBrokerInfo *info);

/* ---- Propagation ---- */
int cniIsTerminalAttached(int *returnCode, CciTerminal *terminal);
/* Hands the message to the evaluate of every node attached to the terminal, in order, and returns 1;
 * an unattached terminal gives 0 and CCI_NOT_ATTACHED. An exception raised downstream ends the
 * propagation: it stays pending, the result is 0 and *returnCode is CCI_EXCEPTION. */
int cniPropagate(int *returnCode, CciTerminal *terminal, CciMessage *destinationList,
                 CciMessage *exceptionList, CciMessage *message);

/* ---- Messages ---- */
CciMessageContext *cniGetMessageContext(int *returnCode, CciMessage *message);
CciMessage *cniCreateMessage(int *returnCode, CciMessageContext *context);
void cniDeleteMessage(int *returnCode, CciMessage *message);
CciElement *cniRootElement(int *returnCode, CciMessage *message);
/* The Environment tree that travels with the message (shared by its copies within one flow run). */
CciMessage *cniGetEnvironmentMessage(int *returnCode, CciMessage *message);
/* Copies the children of `source` (deeply) as the last children of `target`. */
void cniCopyElementTree(int *returnCode, CciElement *source, CciElement *target);
/* Serialises the message's tree into its bit stream: the body by its parser (XML written as text,
 * BLOB as its bytes); header folders such as the MQMD stay in the tree. Returns the size of the bit
 * stream (0 and CCI_FAILURE when the tree cannot be written). A parsed message's bit stream is its
 * input until cniWriteBuffer; a created one has none. */
CciSize cniWriteBuffer(int *returnCode, CciMessage *message);
CciSize cniBufferSize(int *returnCode, CciMessage *message);
const CciByte *cniBufferPointer(int *returnCode, CciMessage *message);

/* ---- Navigation ---- */
CciElement *cniFirstChild(int *returnCode, CciElement *element);
CciElement *cniLastChild(int *returnCode, CciElement *element);
CciElement *cniNextSibling(int *returnCode, CciElement *element);
CciElement *cniPreviousSibling(int *returnCode, CciElement *element);
CciElement *cniParent(int *returnCode, CciElement *element);
CciElement *cniSearchFirstChild(int *returnCode, CciElement *element, int mode, int elementType,
                                const CciChar *name);
CciElement *cniSearchNextSibling(int *returnCode, CciElement *element, int mode, int elementType,
                                 const CciChar *name);

/* ---- Element properties ---- */
/* Copies the name (cut to bufferLength - 1 units and terminated) and returns its size in units
 * including the terminator. */
CciSize cniElementName(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength);
int cniElementType(int *returnCode, CciElement *element);
int cniElementValueType(int *returnCode, CciElement *element);
void cniSetElementName(int *returnCode, CciElement *element, const CciChar *name);
void cniSetElementType(int *returnCode, CciElement *element, int elementType);

/* ---- Value readers: each returns the value's full length (bytes, or for text units including the
 * terminator, as cniElementName) even when the caller's area is too small; then *returnCode is
 * CCI_BUFFER_TOO_SMALL and the area holds what fitted. Text is zero-terminated when there is room
 * for the terminator. ---- */
CciSize cniElementByteArrayValue(int *returnCode, CciElement *element, const CciByteArray *value);
CciSize cniElementBitArrayValue(int *returnCode, CciElement *element, const CciBitArray *value);
CciSize cniElementCharacterValue(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength);
CciSize cniElementDecimalValue(int *returnCode, CciElement *element, CciChar *buffer, CciSize bufferLength);
CciBool cniElementBooleanValue(int *returnCode, CciElement *element);
CciInt cniElementIntegerValue(int *returnCode, CciElement *element);
CciReal cniElementRealValue(int *returnCode, CciElement *element);
CciTime cniElementTimeValue(int *returnCode, CciElement *element);
CciTime cniElementGmtTimeValue(int *returnCode, CciElement *element);
CciDate cniElementDateValue(int *returnCode, CciElement *element);
CciTimestamp cniElementTimestampValue(int *returnCode, CciElement *element);
CciTimestamp cniElementGmtTimestampValue(int *returnCode, CciElement *element);

/* ---- Value setters: each copies the value and sets the element's value type. ---- */
void cniSetElementByteArrayValue(int *returnCode, CciElement *element, const CciByteArray *value);
void cniSetElementBitArrayValue(int *returnCode, CciElement *element, const CciBitArray *value);
/* `length` units of `value` (a terminator is not required). */
void cniSetElementCharacterValue(int *returnCode, CciElement *element, const CciChar *value, CciSize length);
/* A zero-terminated decimal number such as "-12.50". */
void cniSetElementDecimalValue(int *returnCode, CciElement *element, const CciChar *value);
void cniSetElementBooleanValue(int *returnCode, CciElement *element, CciBool value);
void cniSetElementIntegerValue(int *returnCode, CciElement *element, CciInt value);
void cniSetElementRealValue(int *returnCode, CciElement *element, CciReal value);
void cniSetElementTimeValue(int *returnCode, CciElement *element, const CciTime *value);
void cniSetElementGmtTimeValue(int *returnCode, CciElement *element, const CciTime *value);
void cniSetElementDateValue(int *returnCode, CciElement *element, const CciDate *value);
void cniSetElementTimestampValue(int *returnCode, CciElement *element, const CciTimestamp *value);
void cniSetElementGmtTimestampValue(int *returnCode, CciElement *element, const CciTimestamp *value);

/* ---- Tree changes ---- */
CciElement *cniCreateElementAsFirstChild(int *returnCode, CciElement *parent);
CciElement *cniCreateElementAsLastChild(int *returnCode, CciElement *parent);
CciElement *cniCreateElementBefore(int *returnCode, CciElement *sibling);
CciElement *cniCreateElementAfter(int *returnCode, CciElement *sibling);
/* Creates the body element of a parser ("XML" or "none") as the last child of `parent`. */
CciElement *cniCreateElementAsLastChildUsingParser(int *returnCode, CciElement *parent, const CciChar *parserName);
/* Takes the element (and its subtree) out of its tree; the broker frees it with the message. */
void cniDetach(int *returnCode, CciElement *element);

/* ---- Reporting ---- */
/* Raise a broker exception: `inserts` are narrow strings ended by a null pointer. Does not return. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void cciThrowException(int type, const char *file, int line, const char *function, const CciChar *messageSource,
                       int messageNumber, const char *traceText, ...);
/* Write a broker log entry; the inserts as for cciThrowException. */
void cciLog(int *returnCode, int type, const char *file, int line, const char *function,
            const CciChar *messageSource, int messageNumber, const char *traceText, ...);
void cciGetLastExceptionData(int *returnCode, CciExceptionData *data);
/* Raise the exception pending for the thread again. Does not return when one is pending. */
void cciRethrowLastException(int *returnCode);

/* ---- Control requests ----
 * Operators' tools reach a running execution group through the broker's control channel, which
 * only the broker's own user (or root) may use. A plug-in registers a handler for a topic; a
 * request "TOPIC ARGUMENTS" (one line) is handed to that topic's handler with ARGUMENTS, and what
 * the handler writes with cniWriteControlReply is the reply. Handlers run on the broker's control
 * thread, one request at a time, and never while a broker exception is pending. Registering a
 * topic again replaces its handler (CCI_DUPLICATE is not reported). */
typedef struct CciControlReply CciControlReply;
typedef void (*CciControlHandler)(void *handlerContext, const char *arguments, CciControlReply *reply);
void cniRegisterControlHandler(int *returnCode, const char *topic, CciControlHandler handler,
                               void *handlerContext);
/* Sends `length` bytes of the reply: CCI_SUCCESS, or CCI_FAILURE once the requester has gone (the
 * handler should then stop early; what it writes afterwards is dropped). */
int cniWriteControlReply(CciControlReply *reply, const char *data, CciSize length);

/* ---- Code-page conversion (UTF-8, code page 1208) ----
 * cciMbsToUcs converts the zero-terminated narrow string `mbs` into at most ucsLength units of
 * `ucs`, terminator included, and returns the number of units written before the terminator.
 * cciUcsToMbs converts the zero-terminated `ucs` into at most mbsLength bytes of `mbs`, terminator
 * included, and returns the number of bytes written before the terminator. Malformed input gives
 * CCI_CONVERSION_ERROR, an output that does not fit CCI_BUFFER_TOO_SMALL (what fitted is written and
 * terminated), another code page CCI_INVALID_ARGUMENT; each then returns -1, except the too-small
 * case, which returns the length the whole conversion needs. */
CciSize cciMbsToUcs(int *returnCode, const char *mbs, CciChar *ucs, CciSize ucsLength, int codepage);
CciSize cciUcsToMbs(int *returnCode, const CciChar *ucs, char *mbs, CciSize mbsLength, int codepage);

#ifdef __cplusplus
}
#endif

#endif /* BROKER_CNI_H */
