// Marks inside a unit of work, beside the MQI calls of qmgr/mqi.h: a program that takes many
// messages under one syncpoint backs out one message's share of the unit and commits the rest.
// Every call answers with a reason code from mqi.h, MQRC_NONE on success.
#ifndef QMGR_UNIT_HPP
#define QMGR_UNIT_HPP

#include "qmgr/mqi.h"

namespace qmgr {

// Marks the connection's unit of work as it is now.
MQLONG markUnit(MQHCONN hconn);

// Undoes what the unit did since the last mark (since it began when there is none): messages
// got under syncpoint since then return to their queues with BackoutCount raised by one, messages
// put under syncpoint since then are discarded; the rest of the unit stays for MQCMIT. A store
// that cannot answers MQRC_FUNCTION_NOT_SUPPORTED (and markUnit too), and nothing changes.
MQLONG backoutToMark(MQHCONN hconn);

}  // namespace qmgr

#endif
