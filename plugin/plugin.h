// A node's attribute table: the three attribute entries of the node function
// table, the typed readers the library uses, and the terminal lookups propagation relies on.
// Interpreting a stored value into the deployed record is processAttribute's (timer.h).
#ifndef PLUGIN_PLUGIN_H
#define PLUGIN_PLUGIN_H

#include <cstdint>

#include "broker/cni.h"
#include "plugin/timer.h"

// ---- Attribute names ----
inline constexpr CciChar ATTR_TIMER_NAME_VAL[] = u"TimerName";
inline constexpr CciChar ATTR_MESSAGE_DATA_VAL[] = u"MessageData";
inline constexpr CciChar ATTR_MESSAGE_DATA_TYPE_VAL[] = u"MessageDataType";
inline constexpr CciChar ATTR_INTERVAL_SECONDS_VAL[] = u"IntervalSeconds";
inline constexpr CciChar ATTR_TIMER_POP_COUNT_VAL[] = u"TimerPopCount";
inline constexpr CciChar ATTR_MESSAGE_EXPIRY_VAL[] = u"MessageExpiry";
inline constexpr CciChar ATTR_TIMER_SCOPE_VAL[] = u"TimerScope";
inline constexpr CciChar ATTR_TIMER_QUEUE_VAL[] = u"TimerQueue";
inline constexpr CciChar ATTR_MATCH_ON_VAL[] = u"MatchOn";
// The broker's common attributes, declared by both classes and never reported by getAttributeName.
inline constexpr CciChar ATTR_LABEL_VAL[] = u"label";
inline constexpr CciChar ATTR_USER_TRACE_LEVEL_VAL[] = u"userTraceLevel";
inline constexpr CciChar ATTR_TRACE_LEVEL_VAL[] = u"traceLevel";
inline constexpr CciChar ATTR_USER_TRACE_FILTER_VAL[] = u"userTraceFilter";
inline constexpr CciChar ATTR_TRACE_FILTER_VAL[] = u"traceFilter";

// Units of the fixed stores.
constexpr int ATTRIBUTE_NAME_UNITS = 128;
constexpr int INTEGER_VALUE_UNITS = 128;  // 127 characters and the terminator

// One declared attribute. valueP: a 32-bit 1/0 for CCI_VALUE_TYPE_BOOL, a buffer of
// INTEGER_VALUE_UNITS for CCI_VALUE_TYPE_INTEGER, an owned CciChar string (null until the first
// set) for CCI_VALUE_TYPE_BYTEARRAY.
struct attributeTableEntry_t {
  void *valueP;
  int32_t type;
  CciChar attributeName[ATTRIBUTE_NAME_UNITS];
  int32_t isSet;
  int32_t isCustom;  // the node's own attribute, reported by getAttributeName
  attributeTableEntry_t *nextP;
};

// ---- Slots 3 to 5 of the node function table (broker codes 0, 22, 65, 68) ----
extern "C" {
// The index-th set custom attribute, counted from the table's head: 0; 65 past the end; 22 when
// the name does not fit bufferSize units.
int getAttributeName(CciContext *contextP, int index, CciChar *buffer, int bufferSize);
// Stores and interprets the value: 0; 65 for an undeclared name; 68 when interpretation failed.
int setAttribute(CciContext *contextP, const CciChar *attributeName, const CciChar *attributeValue);
// The value's text: 0; 65 undeclared or never set; 22 when it does not fit bufferSize units.
int getAttribute(CciContext *contextP, const CciChar *attributeName, CciChar *buffer, int bufferSize);
}

// ---- The table inside the library ----
// Declares an attribute at the head of the table; null when memory ran out (nothing is added).
// nodeName serves the trace only.
attributeTableEntry_t *insertAttributeTableEntry(nodeContext_t *contextP, const CciChar *nodeName, int isCustom,
                                                 const CciChar *attributeName, int type);
void deleteAttributeTableEntries(nodeContext_t *contextP);
// Stores the value only: 0, or 65 when no entry has that name.
int commonSetAttribute(nodeContext_t *contextP, const CciChar *attributeName, const CciChar *attributeValue);
// Typed readers: 0, or 1 when getAttribute failed.
int getIntegerAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *valueOut);
int getBooleanAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *valueOut);
// lengthInOut: the buffer's capacity in units on entry, the value's length on return.
int getStringAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *lengthInOut, CciChar *buffer);
// Reads a hexadecimal attribute and stores the characters it encodes; lengthInOut as above, the
// number of bytes decoded on return.
int getHexAttribute(nodeContext_t *contextP, const CciChar *attributeName, int *lengthInOut, CciChar *buffer);
// Decodes at most 256 hexadecimal digits (pairs, an odd last digit alone) into UTF-8 bytes and
// stores them as CciChar in buffer (lengthInOut units on entry; bytes decoded on return): 0 or 1.
int convertNameFromHex(const CciChar *hexString, int *lengthInOut, CciChar *buffer);

#endif  // PLUGIN_PLUGIN_H
