// How a message descriptor travels on an AMQP 0-9-1 broker: as standard properties and "mq-..."
// headers, so that it comes back from MQGET as it was put and other AMQP applications can read
// and set the fields they know. Sending and receiving are amqp_link.cpp's.
#ifndef QMGR_AMQP_MESSAGE_HPP
#define QMGR_AMQP_MESSAGE_HPP

#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qmgr/mqi.h"

namespace qmgr::detail {

// The properties of one put: MsgId message-id and CorrelId correlation-id (48 hex digits each),
// Expiry expiration, Persistence delivery-mode, Priority priority, the put time timestamp,
// PutApplName app-id, ReplyToQ reply-to; the other fields in headers. They point into the descriptor and into this object, so neither
// may move or go while the properties are in use.
class EncodedProperties {
 public:
  EncodedProperties(const MQMD &md, int64_t putMs);
  EncodedProperties(const EncodedProperties &) = delete;
  EncodedProperties &operator=(const EncodedProperties &) = delete;
  const amqp_basic_properties_t &properties() const { return properties_; }

 private:
  amqp_basic_properties_t properties_{};
  std::string msgId_, correlId_, expiration_, appId_, replyTo_;
  std::vector<amqp_table_entry_t> headers_;
};

// The descriptor of a received message. Expiry is what is left of its lifetime at nowMs;
// BackoutCount is 1 for a message the broker delivered before (it keeps no count).
MQMD decodeProperties(const amqp_basic_properties_t &properties, bool redelivered, int64_t nowMs);

}  // namespace qmgr::detail

#endif
