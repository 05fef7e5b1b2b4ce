// The end-to-end clients as a plain AMQP 0-9-1 application (librabbitmq): one connection that
// publishes persistent messages with publisher confirms and one that consumes with a prefetch
// window, so that confirms and deliveries never interleave on one socket. A commit waits for
// the confirms of what was published, then acknowledges what was received.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "bench/e2e/transport.hpp"

namespace e2e {
namespace {

// Publishing and consuming each have a Link of their own, opened on first use by publisher() and
// consumer(). send() numbers each message with sent_ and hands it to the default exchange;
// receive() copies one delivery out and remembers its tag in lastDelivery_. Neither settles
// anything: commit() first reads confirms until confirmed_ catches up with sent_, then
// acknowledges up to lastDelivery_. Failed steps that are checked surface as std::runtime_error.
constexpr amqp_channel_t kChannel = 1;
// The server stops delivering once this many messages are unacknowledged, so a caller has to
// commit before it can receive more than 500.
constexpr uint16_t kPrefetch = 500;

// Connection errors and refusals by the server both end in the same exception; the step's name
// tells where it happened.
void check(amqp_rpc_reply_t reply, const char *what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL)
    throw std::runtime_error(std::string("AMQP ") + what + " failed");
}

// A view, not a copy: the string must outlive the library call that gets the result, so never pass
// a temporary that dies earlier.
amqp_bytes_t bytes(const std::string &s) { return {s.size(), const_cast<char *>(s.data())}; }

// Copies by length, since AMQP byte strings carry no terminating zero.
std::string text(amqp_bytes_t b) { return std::string(static_cast<char *>(b.bytes), b.len); }

// One socket with one channel, logged in.
class Link {
 public:
  explicit Link(const std::string &url) : conn_(amqp_new_connection()) {
    // amqp_parse_url writes into its input and leaves info pointing into it, so the parser gets a
    // writable, zero-terminated copy that must live until the login is done.
    std::vector<char> copy(url.begin(), url.end());
    copy.push_back('\0');
    amqp_connection_info info{};
    if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("bad AMQP URL");
    amqp_socket_t *socket = amqp_tcp_socket_new(conn_);
    if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK)
      throw std::runtime_error("cannot reach the AMQP server");
    // "amqp://host/" names the default virtual host, as for other clients.
    const char *vhost = info.vhost && *info.vhost ? info.vhost : "/";
    // The zeros leave the channel count unlimited and turn heartbeats off, so a link may sit idle
    // between calls; 131072 is the largest frame in bytes.
    check(amqp_login(conn_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password),
          "login");
    amqp_channel_open(conn_, kChannel);
    check(amqp_get_rpc_reply(conn_), "channel.open");
  }
  ~Link() {
    amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  // Two copies would close and free the same connection.
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Declares a durable queue once; a delay queue dead-letters into `deadLetterTo`.
  void declare(const std::string &queue, const std::string &deadLetterTo = "") {
    // The set saves a round trip to the server on every later send to the same queue.
    if (!declared_.insert(queue).second) return;
    amqp_table_entry_t entries[2];
    // With no entries counted, the uninitialised array is never read.
    amqp_table_t args{0, entries};
    if (!deadLetterTo.empty()) {
      entries[0].key = amqp_cstring_bytes("x-dead-letter-exchange");
      entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
      // The empty name is the default exchange, which routes by queue name; the routing key below
      // therefore brings an expired message straight to deadLetterTo.
      entries[0].value.value.bytes = amqp_cstring_bytes("");
      entries[1].key = amqp_cstring_bytes("x-dead-letter-routing-key");
      entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
      entries[1].value.value.bytes = bytes(deadLetterTo);
      args.num_entries = 2;
    }
    // The flags after the name are passive, durable, exclusive and auto-delete: only durable is
    // set.
    amqp_queue_declare(conn_, kChannel, bytes(queue), 0, 1, 0, 0, args);
    check(amqp_get_rpc_reply(conn_), "queue.declare");
  }

  amqp_connection_state_t conn_;

 private:
  std::set<std::string> declared_;
};

class AmqpTransport final : public Transport {
 public:
  // Only stores the URL; a wrong address shows up at the first send or receive. Process id and
  // random number keep the ids of several clients apart.
  explicit AmqpTransport(const std::string &url) : url_(url) {
    std::random_device device;
    idPrefix_ = std::to_string(getpid()) + "-" + std::to_string(device()) + "-";
  }

  std::string send(const std::string &queue, const std::string &body, const std::string &correlId,
                   long delayMs) override {
    Link &link = publisher();
    std::string target = queue;
    std::string expiration = std::to_string(delayMs);
    if (delayMs > 0) {
      // A delayed message waits in a queue that this class does not consume. For "w1.timeouts"
      // with 30000 ms it goes to "w1.timeouts.delay", expires there after 30 seconds and is
      // dead-lettered into "w1.timeouts". The final queue is declared first so that it exists when
      // messages expire.
      target = queue + ".delay";
      link.declare(queue);
      link.declare(target, queue);
    } else {
      link.declare(queue);
    }
    std::string id = idPrefix_ + std::to_string(++sent_);
    amqp_basic_properties_t props{};
    // The library sends only those properties whose flag is set, so every field filled in below
    // needs its flag too.
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
    // Delivery mode 2 marks the message persistent.
    props.delivery_mode = 2;
    props.message_id = bytes(id);
    if (!correlId.empty()) {
      props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      props.correlation_id = bytes(correlId);
    }
    if (delayMs > 0) {
      props._flags |= AMQP_BASIC_EXPIRATION_FLAG;
      // AMQP carries the expiration as decimal text in milliseconds. The string is declared at the
      // top of the function because props only points to it.
      props.expiration = bytes(expiration);
    }
    if (amqp_basic_publish(link.conn_, kChannel, amqp_empty_bytes, bytes(target), 0, 0, &props,
                           bytes(body)) != AMQP_STATUS_OK)
      throw std::runtime_error("AMQP publish failed");
    return id;
  }

  bool receive(const std::string &queue, long waitMs, Received &out) override {
    Link &link = consumer(queue);
    // Lets the library reuse memory of earlier frames; the caller's results are copies and do not
    // depend on it.
    amqp_maybe_release_buffers(link.conn_);
    amqp_envelope_t envelope;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero only
    // polls.
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    amqp_rpc_reply_t reply = amqp_consume_message(link.conn_, &envelope, &timeout, 0);
    // Running out of time is the normal sign of an empty queue, so it must be told apart before
    // check() would throw.
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
      return false;
    check(reply, "consume");
    out.body = text(envelope.message.body);
    // This refers into the envelope, so everything needed is copied before the envelope is
    // destroyed.
    const amqp_basic_properties_t &p = envelope.message.properties;
    out.id = p._flags & AMQP_BASIC_MESSAGE_ID_FLAG ? text(p.message_id) : "";
    out.correlId = p._flags & AMQP_BASIC_CORRELATION_ID_FLAG ? text(p.correlation_id) : "";
    lastDelivery_ = envelope.delivery_tag;
    amqp_destroy_envelope(&envelope);
    return true;
  }

  void commit() override {
    // Confirms come first: if waiting for them throws, the received messages stay unacknowledged
    // and the server can deliver them again.
    if (publisher_) waitForConfirms();
    if (consumer_ && lastDelivery_) {
      // The last argument acknowledges every delivery up to this tag, so one call covers the
      // batch. Tags start at 1, which leaves 0 free to mean nothing is outstanding.
      amqp_basic_ack(consumer_->conn_, kChannel, lastDelivery_, 1);
      lastDelivery_ = 0;
    }
  }

 private:
  Link &publisher() {
    if (!publisher_) {
      publisher_ = std::make_unique<Link>(url_);
      // Confirm mode must be on before the first publish: the server then numbers messages from 1,
      // in step with sent_.
      amqp_confirm_select(publisher_->conn_, kChannel);
      check(amqp_get_rpc_reply(publisher_->conn_), "confirm.select");
    }
    return *publisher_;
  }

  Link &consumer(const std::string &queue) {
    if (!consumer_) {
      consumer_ = std::make_unique<Link>(url_);
      consumer_->declare(queue);
      // The limit has to be set before basic.consume, because it applies to consumers started
      // afterwards.
      amqp_basic_qos(consumer_->conn_, kChannel, 0, kPrefetch, 0);
      check(amqp_get_rpc_reply(consumer_->conn_), "basic.qos");
      // The second zero is no-ack: deliveries stay owed to the server until commit() acknowledges
      // them.
      amqp_basic_consume(consumer_->conn_, kChannel, bytes(queue), amqp_empty_bytes, 0, 0, 0,
                         amqp_empty_table);
      check(amqp_get_rpc_reply(consumer_->conn_), "basic.consume");
      consuming_ = queue;
    } else if (queue != consuming_) {
      throw std::runtime_error("one AMQP consumer per client connection");
    }
    return *consumer_;
  }

  // Reads confirms until every message published so far is acknowledged.
  void waitForConfirms() {
    // With 50 messages sent, an ack tagged 50 lifts confirmed_ to 50 and ends the loop; if all are
    // confirmed already, nothing is read.
    while (confirmed_ < sent_) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(publisher_->conn_, &frame) != AMQP_STATUS_OK)
        throw std::runtime_error("AMQP connection lost while waiting for confirms");
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
        auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
        // The server confirms a channel's messages in publishing order.
        confirmed_ = std::max<uint64_t>(confirmed_, ack->delivery_tag);
      } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
        throw std::runtime_error("AMQP server refused a message");
      }
    }
  }

  std::string url_, idPrefix_, consuming_;
  std::unique_ptr<Link> publisher_, consumer_;
  // sent_ serves both as the number in message ids and as the delivery tag expected for the latest
  // publish.
  uint64_t sent_ = 0, confirmed_ = 0, lastDelivery_ = 0;
};

}  // namespace

std::unique_ptr<Transport> amqpTransport(const std::string &url) {
  return std::make_unique<AmqpTransport>(url);
}

}  // namespace e2e
