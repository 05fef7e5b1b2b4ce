// The connection to the AMQP broker: login, the two channels, replies awaited with a deadline,
// consumers and what the broker sent ahead to them, confirms of many publishes awaited together,
// and reconnection. Frames of other channels, deliveries and the broker's own closes are handled
// wherever they arrive, so that a channel or connection the broker closed is noticed at the next
// call.
#include "amqp_link.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>


namespace qmgr::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The frame size proposed at login, in bytes. A body larger than the agreed frame size comes in
// several body frames, which readContent joins: at this size one of 300000 bytes takes three.
constexpr int frameMax = 131072;
constexpr const char *defaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

// Thrown only when the link already has no connection: callers run lose() first, or find conn_
// null. The next ready() can therefore start with a new connection.
[[noreturn]] void broken() { throw Failure{MQRC_CONNECTION_BROKEN}; }

// A deadline already past gives a negative duration, which becomes a zero wait, so frames that are
// already there can still be read. 1500000 microseconds become 1 second and 500000 microseconds.
timeval timevalOf(Clock::duration duration) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  if (us < 0) us = 0;
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Wall-clock time since the epoch, for message descriptors. Deadlines use the steady clock
// instead, so that setting the system time neither shortens nor stretches a wait.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

amqp_channel_t number(Channel channel) { return static_cast<amqp_channel_t>(channel); }

}  // namespace

// When connect throws here the destructor does not run, so connect itself must release the
// connection before each throw. Only the broken-connection reason is translated; a refused login
// or a lack of storage keeps its own.
AmqpLink::AmqpLink(AmqpSettings settings) : settings_(std::move(settings)), pid_(getpid()) {
  try {
    connect();
  } catch (const Failure &failure) {
    throw Failure{failure.reason == MQRC_CONNECTION_BROKEN ? MQRC_Q_MGR_NOT_AVAILABLE
                                                           : failure.reason};
  }
}

AmqpLink::~AmqpLink() {
  // A forked child shares the parent's socket: it must neither write to it nor close it.
  if (!conn_ || getpid() != pid_) return;
  // Deliveries still unacknowledged go back before the connection closes, so that they are on
  // their queue when the disconnect returns.
  if (open_[number(Channel::plain)]) {
    try {
      requeueAll(generation_);
    } catch (const Failure &) {
    } catch (const ChannelError &) {
    }
  }
  // requeueAll may have lost the connection on the way, and lose() has then destroyed it already.
  if (!conn_) return;
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

// Expects conn_ to be null. The socket belongs to the connection object, so one lose() releases
// both on each failure path.
void AmqpLink::connect() {
  conn_ = amqp_new_connection();
  if (!conn_) throw Failure{MQRC_STORAGE_NOT_AVAILABLE};
  amqp_socket_t *socket = settings_.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (!socket) {
    lose();
    throw Failure{MQRC_STORAGE_NOT_AVAILABLE};
  }
  if (settings_.tls) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    // The two branches differ in type, so this binds to a temporary string that lives as long as
    // the reference, to the end of this block.
    const std::string &ca = settings_.caFile.empty() ? defaultCaFile : settings_.caFile;
    if (amqp_ssl_socket_set_cacert(socket, ca.c_str()) != AMQP_STATUS_OK) {
      lose();
      throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
    }
  }
  timeval timeout = timevalOf(std::chrono::milliseconds(settings_.timeoutMs));
  if (amqp_socket_open_noblock(socket, settings_.host.c_str(), settings_.port, &timeout) !=
      AMQP_STATUS_OK) {
    lose();
    broken();
  }
  amqp_set_handshake_timeout(conn_, &timeout);
  amqp_set_rpc_timeout(conn_, &timeout);
  // No heartbeats: every call has its own deadline, and an idle connection found dead is
  // replaced at the next call.
  amqp_rpc_reply_t reply = amqp_login(conn_, settings_.vhost.c_str(), 0, frameMax, 0,
                                      AMQP_SASL_METHOD_PLAIN, settings_.user.c_str(),
                                      settings_.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // The method id is tested before the casts, because decoded has the type of that method. The
    // answer is worked out before lose(), which frees the memory that decoded points to.
    bool refused = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                   reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD &&
                   (static_cast<amqp_connection_close_t *>(reply.reply.decoded)->reply_code ==
                        AMQP_ACCESS_REFUSED ||
                    static_cast<amqp_connection_close_t *>(reply.reply.decoded)->reply_code ==
                        AMQP_NOT_ALLOWED);
    lose();
    if (refused) throw Failure{MQRC_NOT_AUTHORIZED};
    broken();
  }
  publishSeq_ = 0;
}

// Forgets everything tied to the connection. The null conn_ makes the next ready() connect again,
// and the raised generation makes ack, requeue and giveBack ignore deliveries taken before.
void AmqpLink::lose() {
  if (conn_) amqp_destroy_connection(conn_);
  conn_ = nullptr;
  for (bool &open : open_) open = false;
  consumers_.clear();
  ++generation_;
}

// Delivery tags count per channel, so losing the channel makes its deliveries as stale as losing
// the connection does; hence the new generation. The broker waits for close-ok before the channel
// number can be opened again. When close-ok cannot be sent the whole connection goes, so callers
// must read what they need from the close method first.
void AmqpLink::channelClosed(amqp_channel_t channel) {
  amqp_channel_close_ok_t ok{};
  open_[channel] = false;
  if (channel == number(Channel::plain)) consumers_.clear();
  ++generation_;
  if (amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK)
    lose();
}

// A frame that no call is waiting for. False when it ended the connection.
bool AmqpLink::otherFrame(const amqp_frame_t &frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;
  if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    // The result does not matter, since the connection is dropped in either case.
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    lose();
    return false;
  }
  // The bound keeps the channel number within open_, which has two entries.
  if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD && frame.channel < 2) {
    channelClosed(frame.channel);
    return conn_ != nullptr;
  }
  return true;
}

// First step of the calls that need a working channel: it takes in what has arrived, reconnects if
// needed, then opens the channel. It may reset publishSeq_ and empty consumers_, so values read
// from them before this call are out of date after it.
void AmqpLink::ready(Channel channel) {
  // Whatever arrived since the last call: a close of the connection or a channel, or the end
  // of a socket whose broker went away.
  while (conn_) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      lose();
    } else if (!(frame.channel == number(Channel::plain) && frame.frame_type == AMQP_FRAME_METHOD &&
                 unasked(frame.payload.method))) {
      otherFrame(frame);
    }
  }
  if (!conn_) {
    auto now = Clock::now();
    // The period counts from the start of the failed attempt, as now is taken before connect. With
    // retryMs 5000, an attempt that fails after 3000 ms blocks new ones for 2000 ms more; calls in
    // between fail at once without using the network.
    if (failedBefore_ && now - lastFailure_ < std::chrono::milliseconds(settings_.retryMs)) broken();
    try {
      connect();
      failedBefore_ = false;
    } catch (const Failure &) {
      failedBefore_ = true;
      lastFailure_ = now;
      throw;
    }
  }
  // Decoded methods, properties and body fragments of earlier calls may be freed here. It stands
  // at the start of a call because later steps still read such memory.
  amqp_maybe_release_buffers(conn_);
  amqp_channel_t n = number(channel);
  if (open_[n]) return;
  amqp_channel_open_t open{amqp_empty_bytes};
  call(n, AMQP_CHANNEL_OPEN_METHOD, &open, AMQP_CHANNEL_OPEN_OK_METHOD);
  // Confirms are switched on for each newly opened channel; without them publishAll would wait for
  // acks that never come.
  amqp_confirm_select_t select{0};
  call(n, AMQP_CONFIRM_SELECT_METHOD, &select, AMQP_CONFIRM_SELECT_OK_METHOD);
  setPrefetch();
  // The broker numbers confirms from 1 on a new channel, and publishSeq_ must stay in step with
  // it.
  publishSeq_ = 0;
  // Set last, so that a channel whose setup was refused halfway is opened anew at the next use.
  open_[n] = true;
}

Clock::time_point AmqpLink::deadline() const {
  return Clock::now() + std::chrono::milliseconds(settings_.timeoutMs);
}

void AmqpLink::send(amqp_channel_t channel, amqp_method_number_t method, void *decoded) {
  if (amqp_send_method(conn_, channel, method, decoded) != AMQP_STATUS_OK) {
    lose();
    broken();
  }
}

// The decoded part of the result points into the connection's buffers, so callers read it before
// another call reaches ready().
amqp_method_t AmqpLink::call(amqp_channel_t channel, amqp_method_number_t method, void *decoded,
                             amqp_method_number_t reply) {
  send(channel, method, decoded);
  return await(channel, {reply});
}

// Returns the channel's own frames, its close included, for the caller to interpret; frames of
// other channels go to otherFrame. A timeout drops the connection, as a late reply could otherwise
// be taken for the answer to the next request. Where silence is normal, pollFrame is used.
amqp_frame_t AmqpLink::nextFrame(amqp_channel_t channel, Clock::time_point until) {
  for (;;) {
    amqp_frame_t frame;
    timeval wait = timevalOf(until - Clock::now());
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &wait);
    if (rc != AMQP_STATUS_OK) {
      // A reply that did not come in time leaves the connection in an unknown state.
      lose();
      broken();
    }
    if (frame.channel == channel && frame.frame_type != AMQP_FRAME_HEARTBEAT) return frame;
    if (!otherFrame(frame)) broken();
  }
}

std::optional<amqp_frame_t> AmqpLink::pollFrame(amqp_channel_t channel, Clock::time_point until) {
  for (;;) {
    amqp_frame_t frame;
    timeval wait = timevalOf(until - Clock::now());
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &wait);
    // The wait is rounded to whole milliseconds: it may end a little before until.
    if (rc == AMQP_STATUS_TIMEOUT && Clock::now() < until) continue;
    if (rc == AMQP_STATUS_TIMEOUT) return std::nullopt;
    if (rc != AMQP_STATUS_OK) {
      lose();
      broken();
    }
    if (frame.channel == channel && frame.frame_type != AMQP_FRAME_HEARTBEAT) return frame;
    if (!otherFrame(frame)) broken();
  }
}

bool AmqpLink::unasked(const amqp_method_t &method) {
  if (method.id == AMQP_BASIC_CANCEL_METHOD) {
    // The broker ended a consumer (its queue was deleted); what it sent ahead stays to be taken.
    auto *cancel = static_cast<amqp_basic_cancel_t *>(method.decoded);
    // The tag on the wire has a length and no closing NUL, so it is copied by length.
    std::string tag(static_cast<const char *>(cancel->consumer_tag.bytes), cancel->consumer_tag.len);
    auto it = consumers_.find(tag);
    if (it != consumers_.end() && it->second.empty()) consumers_.erase(it);
    return true;
  }
  if (method.id != AMQP_BASIC_DELIVER_METHOD) return false;
  auto *deliver = static_cast<amqp_basic_deliver_t *>(method.decoded);
  std::string tag(static_cast<const char *>(deliver->consumer_tag.bytes), deliver->consumer_tag.len);
  // The content frames follow the deliver method directly and must be read now: await would skip
  // them as frames that are not methods, and the message would be lost to the consumer.
  consumers_[tag].push_back(receive(deliver->delivery_tag, deliver->redelivered));
  return true;
}

Delivery AmqpLink::receive(uint64_t tag, bool redelivered) {
  Delivery delivery;
  delivery.tag = tag;
  const amqp_basic_properties_t &properties = readContent(number(Channel::plain), delivery.body);
  delivery.md = decodeProperties(properties, redelivered, nowMs(), ids_);
  delivery.foreign = ForeignProperties::of(properties);
  // A tag is only unique within a generation: tag 7 of generation 3 and tag 7 of generation 4 are
  // different messages.
  delivery.generation = generation_;
  return delivery;
}

amqp_method_t AmqpLink::await(amqp_channel_t channel,
                              std::initializer_list<amqp_method_number_t> accepted) {
  // One deadline for the whole wait: methods that are not the awaited reply do not extend it.
  auto until = deadline();
  for (;;) {
    amqp_frame_t frame = nextFrame(channel, until);
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    amqp_method_t method = frame.payload.method;
    for (amqp_method_number_t id : accepted)
      if (method.id == id) return method;
    // Lets deliveries and cancels arrive during any request on this channel, such as a declare or
    // a wait for confirms, without being lost.
    if (channel == number(Channel::plain) && unasked(method)) continue;
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      uint16_t code = static_cast<amqp_channel_close_t *>(method.decoded)->reply_code;
      // A refused request costs more than itself: the close returns the channel's unacknowledged
      // deliveries to their queues and ends its consumers. The code is copied beforehand, since
      // channelClosed may destroy the connection.
      channelClosed(channel);
      throw ChannelError{code};
    }
  }
}

const amqp_basic_properties_t &AmqpLink::readContent(amqp_channel_t channel, std::string &body) {
  amqp_frame_t header = nextFrame(channel, deadline());
  // Anything but a header here means that the frames are out of step, and no later frame could be
  // assigned with certainty; the connection is given up. An empty body has a header with size 0
  // and no body frames.
  if (header.frame_type != AMQP_FRAME_HEADER) {
    lose();
    broken();
  }
  const auto &properties = *static_cast<amqp_basic_properties_t *>(header.payload.properties.decoded);
  uint64_t size = header.payload.properties.body_size;
  body.clear();
  body.reserve(static_cast<std::size_t>(size));
  // A long body may take longer than one timeout: each of its frames has one.
  while (body.size() < size) {
    amqp_frame_t frame = nextFrame(channel, deadline());
    if (frame.frame_type != AMQP_FRAME_BODY) {
      lose();
      broken();
    }
    body.append(static_cast<const char *>(frame.payload.body_fragment.bytes),
                frame.payload.body_fragment.len);
  }
  return properties;
}

uint32_t AmqpLink::declare(const std::string &queue, const QueueArguments *arguments) {
  ready(Channel::plain);
  // Declared outside the if because declare.arguments only points to the entries, which must exist
  // until the method is sent.
  amqp_table_entry_t entries[3];
  amqp_queue_declare_t declare{};
  declare.queue = amqp_cstring_bytes(queue.c_str());
  declare.passive = arguments == nullptr;
  declare.durable = 1;
  if (arguments) {
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I64;
    entries[0].value.value.i64 = arguments->maxLength;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    // With this policy a full queue answers a publish with a nack, which publishAll reports as
    // rejected, instead of dropping its oldest message.
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    entries[2].key = amqp_cstring_bytes("x-max-priority");
    entries[2].value.kind = AMQP_FIELD_KIND_I32;
    entries[2].value.value.i32 = arguments->maxPriority;
    declare.arguments = {3, entries};
  }
  amqp_method_t reply = call(number(Channel::plain), AMQP_QUEUE_DECLARE_METHOD, &declare,
                             AMQP_QUEUE_DECLARE_OK_METHOD);
  return static_cast<amqp_queue_declare_ok_t *>(reply.decoded)->message_count;
}

void AmqpLink::remove(const std::string &queue, bool ifEmpty) {
  ready(Channel::plain);
  amqp_queue_delete_t request{};
  request.queue = amqp_cstring_bytes(queue.c_str());
  // With ifEmpty set, a queue that still holds messages is kept and the request ends in a
  // ChannelError.
  request.if_empty = ifEmpty;
  call(number(Channel::plain), AMQP_QUEUE_DELETE_METHOD, &request, AMQP_QUEUE_DELETE_OK_METHOD);
}

void AmqpLink::declareExchange(const std::string &exchange, const char *type,
                               const std::string &hashProperty) {
  ready(Channel::plain);
  // Filled only when there is a hash property; otherwise the argument table stays empty and this
  // is never read. It outlives the if because the table points to it.
  amqp_table_entry_t entry;
  amqp_exchange_declare_t declare{};
  declare.exchange = amqp_cstring_bytes(exchange.c_str());
  declare.type = amqp_cstring_bytes(type);
  declare.durable = 1;
  if (!hashProperty.empty()) {
    entry.key = amqp_cstring_bytes("hash-property");
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = amqp_cstring_bytes(hashProperty.c_str());
    declare.arguments = {1, &entry};
  }
  call(number(Channel::plain), AMQP_EXCHANGE_DECLARE_METHOD, &declare, AMQP_EXCHANGE_DECLARE_OK_METHOD);
}

void AmqpLink::bindExchange(const std::string &destination, const std::string &source,
                            const std::string &key) {
  ready(Channel::plain);
  // Both exchanges must exist already, or the broker closes the channel and call throws
  // ChannelError.
  amqp_exchange_bind_t bind{};
  bind.destination = amqp_cstring_bytes(destination.c_str());
  bind.source = amqp_cstring_bytes(source.c_str());
  bind.routing_key = amqp_cstring_bytes(key.c_str());
  call(number(Channel::plain), AMQP_EXCHANGE_BIND_METHOD, &bind, AMQP_EXCHANGE_BIND_OK_METHOD);
}

void AmqpLink::bindQueue(const std::string &queue, const std::string &source, const std::string &key) {
  ready(Channel::plain);
  amqp_queue_bind_t bind{};
  bind.queue = amqp_cstring_bytes(queue.c_str());
  bind.exchange = amqp_cstring_bytes(source.c_str());
  bind.routing_key = amqp_cstring_bytes(key.c_str());
  call(number(Channel::plain), AMQP_QUEUE_BIND_METHOD, &bind, AMQP_QUEUE_BIND_OK_METHOD);
}

void AmqpLink::publishAll(std::vector<Publication> &publications) {
  if (publications.empty()) return;
  Channel channel = Channel::plain;
  ready(channel);
  amqp_channel_t n = number(channel);
  // Read after ready(), which may have reset the count. With publishSeq_ at 7, three publications
  // get the tags 8, 9 and 10, and publication i has tag first + i.
  uint64_t first = publishSeq_ + 1;
  for (const Publication &p : publications) {
    amqp_bytes_t content{p.body.size(), const_cast<char *>(p.body.data())};
    amqp_bytes_t exchange = p.exchange ? amqp_cstring_bytes(p.exchange->c_str()) : amqp_empty_bytes;
    // The 1 is the mandatory flag: without it the broker would confirm a message that no queue
    // takes and drop it silently. When sending fails halfway, the exception leaves it open which
    // of the earlier messages arrived.
    if (amqp_basic_publish(conn_, n, exchange, amqp_cstring_bytes(p.queue->c_str()), 1, 0,
                           p.properties, content) != AMQP_STATUS_OK) {
      lose();
      broken();
    }
    ++publishSeq_;
  }
  // A returned message comes back before its confirm; it is known by its queue and message-id,
  // the first of the unsettled publications with both.
  std::vector<bool> returned(publications.size()), settled(publications.size());
  std::size_t open = publications.size();
  std::string body;
  while (open > 0) {
    amqp_method_t reply =
        await(n, {AMQP_BASIC_ACK_METHOD, AMQP_BASIC_NACK_METHOD, AMQP_BASIC_RETURN_METHOD});
    if (reply.id == AMQP_BASIC_RETURN_METHOD) {
      auto *method = static_cast<amqp_basic_return_t *>(reply.decoded);
      std::string queue(static_cast<const char *>(method->routing_key.bytes), method->routing_key.len);
      const amqp_basic_properties_t &properties = readContent(n, body);
      std::string_view id(static_cast<const char *>(properties.message_id.bytes),
                          properties.message_id.len);
      for (std::size_t i = 0; i < publications.size(); ++i) {
        const amqp_bytes_t &mine = publications[i].properties->message_id;
        // Skipping entries already returned lets two publications with the same queue and id take
        // one return each: the first return marks index 0, the second index 1.
        if (settled[i] || returned[i] || *publications[i].queue != queue ||
            id != std::string_view(static_cast<const char *>(mine.bytes), mine.len))
          continue;
        returned[i] = true;
        break;
      }
      // A return settles nothing; the confirm that follows does, and finds the mark in returned.
      continue;
    }
    bool ack = reply.id == AMQP_BASIC_ACK_METHOD;
    uint64_t tag = ack ? static_cast<amqp_basic_ack_t *>(reply.decoded)->delivery_tag
                       : static_cast<amqp_basic_nack_t *>(reply.decoded)->delivery_tag;
    bool multiple = ack ? static_cast<amqp_basic_ack_t *>(reply.decoded)->multiple
                        : static_cast<amqp_basic_nack_t *>(reply.decoded)->multiple;
    if (tag < first) continue;  // of an earlier call
    // The test above also keeps this unsigned subtraction from wrapping. With first 8, an ack of
    // tag 9 with multiple settles indexes 0 and 1; a nack of tag 10 without it settles index 2
    // alone.
    std::size_t last = std::min<uint64_t>(tag - first, publications.size() - 1);
    for (std::size_t i = multiple ? 0 : last; i <= last; ++i) {
      // A multiple confirm may cover messages settled one by one before; counting them again would
      // end the wait too early.
      if (settled[i]) continue;
      settled[i] = true;
      --open;
      publications[i].outcome = !ack         ? PublishOutcome::rejected
                                : returned[i] ? PublishOutcome::returned
                                              : PublishOutcome::confirmed;
    }
  }
}

std::optional<Delivery> AmqpLink::get(const std::string &queue, long waitMs) {
  ready(Channel::plain);
  if (auto delivery = takeWaiting(queue)) return delivery;
  if (waitMs == 0) return ask(queue);
  if (!consumers_.count(queue)) consume(queue);
  // A negative wait gets the clock's last time point, which pollFrame does not reach, so only a
  // delivery, the end of the consumer or an error ends it.
  auto until = waitMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(waitMs);
  amqp_channel_t n = number(Channel::plain);
  while (consumers_.count(queue)) {
    // unasked files each delivery under its own queue, so this looks again after every frame; a
    // message for another queue stays there for a later get.
    if (auto delivery = takeWaiting(queue)) return delivery;
    std::optional<amqp_frame_t> frame = pollFrame(n, until);
    // The consumer stays after a timeout. What the broker sends later is picked up by other calls
    // and kept for the next get of this queue, until stopConsuming.
    if (!frame) return std::nullopt;
    if (frame->frame_type != AMQP_FRAME_METHOD || unasked(frame->payload.method)) continue;
    if (frame->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      uint16_t code = static_cast<amqp_channel_close_t *>(frame->payload.method.decoded)->reply_code;
      channelClosed(n);
      throw ChannelError{code};
    }
  }
  // The broker ended the consumer: the queue is gone, which asking for a message shows.
  return ask(queue);
}

void AmqpLink::setPrefetch() {
  // The first 0 sets no limit in bytes; the count alone bounds what is sent ahead. ready() calls
  // this before any consumer can start on the channel.
  amqp_basic_qos_t qos{0, static_cast<uint16_t>(settings_.prefetch), 0};
  call(number(Channel::plain), AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD);
}

std::optional<Delivery> AmqpLink::takeWaiting(const std::string &queue) {
  auto it = consumers_.find(queue);
  if (it == consumers_.end() || it->second.empty()) return std::nullopt;
  Delivery delivery = std::move(it->second.front());
  // The entry stays even when its deque becomes empty, since its presence is what tells get that a
  // consumer exists.
  it->second.pop_front();
  return delivery;
}

void AmqpLink::consume(const std::string &queue) {
  // The zeroed no_ack leaves deliveries unacknowledged until ack or requeue. The queue's name
  // serves as tag, so a delivery leads straight to its entry; get checks for that entry first,
  // because a tag can be used only once on a channel.
  amqp_basic_consume_t request{};
  request.queue = amqp_cstring_bytes(queue.c_str());
  request.consumer_tag = amqp_cstring_bytes(queue.c_str());
  call(number(Channel::plain), AMQP_BASIC_CONSUME_METHOD, &request, AMQP_BASIC_CONSUME_OK_METHOD);
  // Creates the empty entry that marks the consumer as running; without it the loop in get would
  // end before the first delivery.
  consumers_[queue];
}

std::optional<Delivery> AmqpLink::ask(const std::string &queue) {
  amqp_channel_t n = number(Channel::plain);
  amqp_basic_get_t request{};
  request.queue = amqp_cstring_bytes(queue.c_str());
  send(n, AMQP_BASIC_GET_METHOD, &request);
  amqp_method_t reply = await(n, {AMQP_BASIC_GET_OK_METHOD, AMQP_BASIC_GET_EMPTY_METHOD});
  std::optional<Delivery> got;
  if (reply.id == AMQP_BASIC_GET_OK_METHOD) {
    auto *ok = static_cast<amqp_basic_get_ok_t *>(reply.decoded);
    got = receive(ok->delivery_tag, ok->redelivered);
  }
  auto it = consumers_.find(queue);
  if (it == consumers_.end()) return got;
  // The broker may answer a get before it writes messages that it sent ahead to the consumer
  // earlier: a request that touches no queue comes back only after them, and they are older
  // than the one it answered with.
  setPrefetch();
  // Looked up again because the wait in setPrefetch may have handled a cancel that erased the
  // entry.
  it = consumers_.find(queue);
  if (it == consumers_.end() || it->second.empty()) return got;
  // If messages 11 and 12 were sent ahead and the get answered with 13, the deque becomes 11, 12,
  // 13 and the caller receives 11. If the get found the queue empty, a message sent ahead is still
  // returned.
  if (got) it->second.push_back(std::move(*got));
  return takeWaiting(queue);
}

void AmqpLink::giveBack(const std::string &queue, Delivery delivery) {
  // The broker has already put a delivery of an older generation back on its queue; keeping it
  // here would hand the message out twice.
  if (!conn_ || delivery.generation != generation_) return;
  auto it = consumers_.find(queue);
  if (it == consumers_.end())
    requeue(delivery);
  else
    it->second.push_front(std::move(delivery));
}

void AmqpLink::stopConsuming(const std::string &queue) {
  // No ready() here: a lost connection or channel has emptied consumers_, so there is nothing to
  // cancel and no reason to reconnect.
  auto it = consumers_.find(queue);
  // A forked child shares the parent's socket: it must not write to it.
  if (!conn_ || it == consumers_.end() || getpid() != pid_) return;
  amqp_basic_cancel_t request{};
  request.consumer_tag = amqp_cstring_bytes(queue.c_str());
  // Messages may still arrive until the broker confirms the cancel; they are handed back too.
  call(number(Channel::plain), AMQP_BASIC_CANCEL_METHOD, &request, AMQP_BASIC_CANCEL_OK_METHOD);
  // While the cancel was awaited, the broker's own cancel may have erased the entry, so the old
  // iterator cannot be used.
  it = consumers_.find(queue);
  if (it == consumers_.end()) return;
  for (const Delivery &delivery : it->second) requeue(delivery);
  consumers_.erase(it);
}

void AmqpLink::ack(const Delivery &delivery) {
  if (!conn_ || delivery.generation != generation_) return;
  // The 0 settles this tag alone; with multiple set, an ack of tag 9 would settle 7 and 8 too.
  // AMQP sends no reply to an ack, so success means only that it was written.
  if (amqp_basic_ack(conn_, number(Channel::plain), delivery.tag, 0) != AMQP_STATUS_OK) lose();
}

void AmqpLink::requeue(const Delivery &delivery) {
  if (!conn_ || delivery.generation != generation_) return;
  // The final 1 asks for requeueing; with 0 the broker would discard or dead-letter the message.
  if (amqp_basic_nack(conn_, number(Channel::plain), delivery.tag, 0, 1) != AMQP_STATUS_OK) lose();
}

void AmqpLink::requeueAll(uint64_t generation) {
  // Deliveries of an older generation went back when their channel or connection ended, and a
  // recover now would hit the current ones instead.
  if (!conn_ || generation != generation_) return;
  amqp_basic_recover_t request{1};
  call(number(Channel::plain), AMQP_BASIC_RECOVER_METHOD, &request, AMQP_BASIC_RECOVER_OK_METHOD);
}

}  // namespace qmgr::detail
