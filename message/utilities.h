// The message tree services the timer nodes call: header access and propagation, element paths and
// value texts, the serialised syntax tree (writer, reader, buffer growth) and its XML rendering.
// The broker's element interface is broker/cni.h; terminals and node contexts belong to the plug-in.
#ifndef MESSAGE_UTILITIES_H
#define MESSAGE_UTILITIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "broker/cni.h"
#include "runtime/retcodes.h"

struct nodeContext_t;

// 1 for true, 0 for false.
typedef int bool_t;

/* ---- Header access and propagation ---- */

// Match types of getMessageElement and getMessageCharArrayValue. The MQMD folder's selector is
// MQMD_FOLDER because MQMD is the queue manager's message descriptor type.
enum : int32_t {
  MESSAGE_ID = 0,
  CORREL_ID = 1,
  REPLY_TO_QUEUE = 2,
  REPLY_TO_QUEUE_MANAGER = 3,
  MQMD_FOLDER = 4,
  BODY = 5,
  DESTINATION = 6,
  MQ_DESTINATION_LIST = 7,
  DESTINATION_DATA = 8,
  PUT_APPL_NAME = 9
};

// Element type of the XML parser's DTD header.
#define CCI_ELEMENT_TYPE_DTD_HEADER 0x05000018

inline constexpr int32_t MESSAGE_ID_LENGTH = 24;  // MsgId and CorrelId bytes
inline constexpr int32_t REPLY_TO_FIELD_LENGTH = 48;
inline constexpr int32_t FORMAT_FIELD_LENGTH = 8;

extern const CciChar U_MQMD_VAL[];
extern const CciChar U_MSG_ID_VAL[];
extern const CciChar U_CORREL_ID_VAL[];
extern const CciChar U_REPLY_TO_Q_VAL[];
extern const CciChar U_REPLY_TO_Q_MGR_VAL[];
extern const CciChar U_PUT_APPL_NAME_VAL[];
extern const CciChar U_FORMAT_VAL[];
extern const CciChar U_DESTINATION_VAL[];
extern const CciChar U_MQ_DESTINATION_LIST_VAL[];
extern const CciChar U_DESTINATION_DATA_VAL[];
extern const CciChar U_NULL_STRING_VAL[];

CciElement *getMessageElement(CciMessage *message, int32_t matchType);
// bufferLengthP: in, the buffer's size (bytes for the ids, units for the queue names); out, the
// number of id bytes read (left alone for the queue names).
int32_t getMessageCharArrayValue(CciMessage *message, int32_t matchType, void *buffer, int32_t *bufferLengthP,
                                 CciElement **elementP);
int32_t copyMessage(CciMessage *newMsg, CciMessage *oldMsg);
CciMessage *createNewMessage(CciMessage *message);
int32_t propagateMessage(nodeContext_t *contextP, const CciChar *terminalName, CciMessage *message,
                         CciMessage *destinationList, CciMessage *exceptionList, bool_t newMessage);
// Reads the 24 bytes of the message's MsgId and of its CorrelId from one lookup of its MQMD, a
// shorter id padded with zeros: TT_SUCCESS, or TT_MESSAGE_ID_NOT_FOUND or TT_CORRELID_NOT_FOUND
// for the first of them that is missing or holds no byte array.
int32_t readMessageIds(CciMessage *message, CciByte *msgId, CciByte *correlId);
int32_t swapMessageIdAndCorrelId(CciMessage *message);
int32_t swapMessageReplyDetails(CciMessage *message, const CciChar *newReplyToQueue,
                                const CciChar *newReplyToQueueManager, CciChar *oldReplyToQueue,
                                int32_t oldReplyToQueueLength, CciChar *oldReplyToQueueManager,
                                int32_t oldReplyToQueueManagerLength);
int32_t getMessageLength(CciMessage *message, int32_t *lengthP);
void traceMessageBuffer(CciMessage *message);
int32_t deleteMessageBody(CciMessage *message);
bool_t messageBodyIsXML(CciMessage *message);
int32_t setMessageFormat(CciMessage *message, const CciChar *format);
CciElement *findChild(CciElement *currentElementP, const CciChar *elementName);
CciElement *findElementInTree(CciElement *currentElementP, const CciChar *elementName);
// out must hold 2 * length + 1 bytes.
void dispHex(const void *bytes, int32_t length, char *out);

/* ---- Element paths and values ---- */

// Element type selectors of the locating operations.
enum : int32_t { ELEMENT_TYPE_NAME = 1, ELEMENT_TYPE_VALUE = 2, ELEMENT_TYPE_NAME_VALUE = 3 };

extern const CciChar U_ROOT_VAL[];
extern const CciChar U_ENVIRONMENT_VAL[];
extern const CciChar U_XML_VAL[];
extern const CciChar U_NONE_VAL[];
extern const CciChar U_BLOB_VAL[];
extern const CciChar U_PATH_SEPARATOR_VAL[];

inline constexpr int32_t ELEMENT_PATH_LENGTH = 256;  // units of a path after its prefix

CciElement *locateElementInMessage(CciMessage *message, const CciChar *elementName, bool_t createElement,
                                   const int32_t *elementTypeP, int32_t *createdP);
CciElement *locateElementInTree(CciMessage *message, CciElement *currentElement, const CciChar *elementNameAndPath,
                                bool_t createElement, const int32_t *elementType, bool_t firstElementUnderRoot,
                                int32_t *createdP);
CciElement *createChildElement(CciElement *parentElementP, const CciChar *elementName, int32_t elementType);
CciElement *createSiblingElement(CciElement *elementP, const CciChar *elementName, int32_t elementType);
// The value text is a zero-terminated block the caller frees with free(); the length counts the
// terminator.
int32_t getValueFromSyntaxTree(CciMessage *message, const CciChar *elementName, bool_t lookForChildValueElement,
                               char **valueP, int32_t *valueLengthP);
int32_t retrieveElementValue(CciElement *elementP, bool_t lookForChildValueElement, char **valueP,
                             int32_t *valueLengthP);
// Writes the value's text form, without a terminator, into buffer (null: only the length).
int32_t formatDataValueForXML(CciElement *elementP, char *buffer, int32_t bufferLength, int32_t *lengthP);

/* ---- Serialised syntax tree ---- */

inline constexpr int32_t ONE_KBYTE = 1024;
// extendBufferIfRequired's result when the buffer could not be grown; the buffer is then unchanged.
inline constexpr int32_t BUFFER_EXTEND_FAILED = -1;

// The buffer is allocated with malloc; on success the caller owns it and frees it with free().
int32_t serialiseSyntaxElements(CciElement *copyFromElement, bool_t storeAsXML, bool_t ignoreDTD, char **bufferP,
                                int32_t *bufferLengthP);
int32_t deflateAllSyntaxElements(CciElement *elementP, bool_t storeAsXML, bool_t ignoreDTD, char **bufferStartPP,
                                 char **positionPP, int32_t *allocatedLengthP, int32_t *depthP);
int32_t deflateSyntaxElement(CciElement *elementP, bool_t storeAsXML, char **bufferStartPP, char **positionPP,
                             int32_t *allocatedLengthP, int32_t *depthP);
bool_t isElementDTD(CciElement *elementP);
// Rebuilds the record at *positionPP under or after the anchor *elementPP (depth *treeDepthP) and
// moves the position past it; a record that does not lie whole inside the buffer gives
// TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE and the position stays.
int32_t inflateSyntaxElement(CciElement **elementPP, const char *buffer, int32_t bufferLength,
                             const char **positionPP, int32_t *treeDepthP, bool_t firstElement,
                             bool_t includeFirstElement);
// Makes room for storageRequired bytes at *positionPP, growing a malloc'ed buffer in whole kilobytes.
// Returns 1 when it grew the buffer, 0 when there was room, BUFFER_EXTEND_FAILED when it could not.
int32_t extendBufferIfRequired(int32_t storageRequired, char **bufferStartPP, char **positionPP,
                               int32_t *allocatedLengthP);

/* ---- XML rendering of serialised trees ---- */

// A start tag still open during a rendering: the depth of its record and its name as written.
struct xmlTagEntry_t {
  int32_t depth;
  std::string name;
};
using xmlTagList_t = std::vector<xmlTagEntry_t>;

int32_t convertSyntaxElementsToXML(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, const char *buffer,
                                   int32_t bufferLength, const char **currentPosP, const char *endPos,
                                   int32_t *treeDepthP);
// The XML text is allocated with malloc and returned whatever the result; the caller frees it.
int32_t buildXMLFromSerialisedTree(const char *serialisedData, int32_t serialisedDataLength, char **XMLOut,
                                   int32_t *XMLLengthOut);
// Writes the end tags of the open tags of depth fromDepth or deeper, newest first, and drops them.
int32_t processXMLTagList(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, xmlTagList_t *tagListP,
                          int32_t fromDepth);
int32_t processXMLTagEntry(char **XMLP, int32_t *XMLLengthP, char **currentXMLP, const xmlTagEntry_t *tagEntryP);

#endif
