// How a message descriptor travels on an AMQP 0-9-1 broker: as standard properties and "mq-..."
// headers, so that it comes back from MQGET as it was put and other AMQP applications can read
// and set the fields they know. Sending and receiving are amqp_link.cpp's.
#ifndef QMGR_AMQP_MESSAGE_HPP
#define QMGR_AMQP_MESSAGE_HPP

#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors.hpp"
#include "qmgr/mqi.h"

namespace qmgr::detail {

// What a message of another AMQP application carries beyond the descriptor: its content type,
// encoding and type, and its own headers (every one not named "mq-..."). Held in the broker's
// table form, with the memory the table's values point into.
class ForeignProperties {
 public:
  // nullptr when the properties carry none of these.
  static std::shared_ptr<const ForeignProperties> of(const amqp_basic_properties_t &properties);
  ~ForeignProperties();
  ForeignProperties(const ForeignProperties &) = delete;
  ForeignProperties &operator=(const ForeignProperties &) = delete;

  const std::string *contentType() const { return has(AMQP_BASIC_CONTENT_TYPE_FLAG) ? &contentType_ : nullptr; }
  // Sets the content encoding and type on properties, and adds the headers to headers; the
  // entries point into this object.
  void addTo(amqp_basic_properties_t &properties, std::vector<amqp_table_entry_t> &headers) const;

 private:
  ForeignProperties();
  bool has(amqp_flags_t flag) const { return (flags_ & flag) != 0; }

  amqp_flags_t flags_ = 0;
  std::string contentType_, contentEncoding_, type_;
  amqp_pool_t pool_;
  amqp_table_t headers_{0, nullptr};
};

// The properties of one put: MsgId message-id and CorrelId correlation-id (as amqp_ids.hpp
// writes them), Expiry expiration, Persistence delivery-mode, Priority priority, the put time
// timestamp, PutApplName app-id, ReplyToQ reply-to, a BackoutCount above 0 and the other fields
// in "mq-..." headers (none that holds only NULs). A message of another application passed on
// carries its foreign properties; one without a content type of its own whose format is blank
// and whose body begins with '<' is labelled application/xml. The properties point into the
// descriptor, foreign and this object, so none of them may move or go while they are in use.
class EncodedProperties {
 public:
  EncodedProperties(const MQMD &md, int64_t putMs, const ForeignProperties *foreign,
                    std::string_view body);
  EncodedProperties(const EncodedProperties &) = delete;
  EncodedProperties &operator=(const EncodedProperties &) = delete;
  const amqp_basic_properties_t &properties() const { return properties_; }

 private:
  amqp_basic_properties_t properties_{};
  std::string msgId_, correlId_, expiration_, appId_, replyTo_;
  std::vector<amqp_table_entry_t> headers_;
};

// The descriptor of a received message. A missing or empty message-id gets a new unique MsgId
// from ids. Expiry is what is left of its lifetime at nowMs; BackoutCount is the count the queue
// manager wrote when it put the message back, plus 1 when the broker delivered it before.
MQMD decodeProperties(const amqp_basic_properties_t &properties, bool redelivered, int64_t nowMs,
                      IdGenerator &ids);

}  // namespace qmgr::detail

#endif
