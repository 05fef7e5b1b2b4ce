// One connection to an AMQP 0-9-1 broker: login, a confirming channel, a bounded
// wait for every reply, and a new connection after a lost one. What queues and messages mean to
// the MQI is in amqp_store.cpp; how descriptors travel, in amqp_message.cpp.
#ifndef QMGR_AMQP_LINK_HPP
#define QMGR_AMQP_LINK_HPP

#include <amqp.h>
#include <amqp_framing.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amqp_message.hpp"
#include "amqp_settings.hpp"
#include "backend.hpp"

namespace qmgr::detail {

// The broker closed a channel on a request, with this reply code (404 no such queue, 406 a
// precondition failed, 403 access refused, ...). The channel is opened again at its next use.
struct ChannelError {
  uint16_t code;
};

// Plain: publishes wait for the broker's confirm; gets and their acks.
enum class Channel : amqp_channel_t { plain = 1 };

struct QueueArguments {
  int64_t maxLength;  // the broker refuses publishes beyond this many ready messages
  int32_t maxPriority;
};

struct Delivery {
  uint64_t tag = 0;
  uint64_t generation = 0;  // of the connection it came on; its tag means nothing on another
  MQMD md{};
  std::string body;
  std::shared_ptr<const ForeignProperties> foreign;  // nullptr: none
};

enum class PublishOutcome { confirmed, returned, rejected };

// One message of publishAll, with its outcome once that returns.
struct Publication {
  const std::string *queue;  // the routing key: the queue's name on the default exchange
  const std::string *exchange;  // nullptr: the default exchange
  const amqp_basic_properties_t *properties;
  std::string_view body;
  PublishOutcome outcome = PublishOutcome::rejected;
};

class AmqpLink {
 public:
  // Connects at once: Failure(MQRC_Q_MGR_NOT_AVAILABLE) when the broker cannot be reached,
  // Failure(MQRC_NOT_AUTHORIZED) when it refuses the login.
  explicit AmqpLink(AmqpSettings settings);
  ~AmqpLink();
  AmqpLink(const AmqpLink &) = delete;
  AmqpLink &operator=(const AmqpLink &) = delete;

  // Each call connects again first when the connection was lost (at most once per retry
  // period), and throws Failure(MQRC_CONNECTION_BROKEN) when that fails or the broker does not
  // answer in time, or ChannelError when the broker refuses the request.

  // Declares a durable queue with these arguments, or only checks that it exists (nullptr), and
  // gives its count of ready messages.
  uint32_t declare(const std::string &queue, const QueueArguments *arguments);
  void remove(const std::string &queue, bool ifEmpty);
  // Declares a durable exchange of this type; hashProperty, when not empty, is the message
  // property a consistent-hash exchange hashes on.
  void declareExchange(const std::string &exchange, const char *type, const std::string &hashProperty);
  // Binds an exchange or a queue to the source exchange with this routing key (for a
  // consistent-hash source, the destination's weight). Binding twice changes nothing.
  void bindExchange(const std::string &destination, const std::string &source, const std::string &key);
  void bindQueue(const std::string &queue, const std::string &source, const std::string &key);
  // Publishes each message to its queue (or exchange) as a mandatory message, then waits for the broker's
  // confirms of all of them together (returned: no such queue; rejected: the queue refused it).
  void publishAll(std::vector<Publication> &publications);
  // Takes the next message of the queue unacknowledged, waiting up to waitMs (-1: without end)
  // for one. A get that waits makes this link a consumer of the queue, so that the broker sends
  // its messages ahead (up to the prefetch setting) instead of being asked again and again; a get
  // that does not wait takes one the broker sent ahead, or asks for one.
  std::optional<Delivery> get(const std::string &queue, long waitMs);
  // A delivery taken by get that the caller could not take (its buffer was too small): the next
  // get of its queue returns it again, or, when the link does not consume the queue, it goes
  // back to the queue.
  void giveBack(const std::string &queue, Delivery delivery);
  // Ends the link's consumer of the queue and hands back what the broker sent ahead for it.
  void stopConsuming(const std::string &queue);
  // Settle a delivery. A delivery of a lost connection is back on its queue already: nothing
  // is sent, and nothing is thrown.
  void ack(const Delivery &delivery);
  void requeue(const Delivery &delivery);
  // Puts every unacknowledged delivery of this generation back, and returns once the broker
  // has done so, so that other connections can get them at once.
  void requeueAll(uint64_t generation);
  // Grows whenever a connection or channel is lost: its deliveries are gone.
  uint64_t generation() const { return generation_; }

 private:
  void connect();
  void lose();
  void ready(Channel channel);
  void send(amqp_channel_t channel, amqp_method_number_t method, void *decoded);
  amqp_method_t call(amqp_channel_t channel, amqp_method_number_t method, void *decoded,
                     amqp_method_number_t reply);
  amqp_method_t await(amqp_channel_t channel, std::initializer_list<amqp_method_number_t> accepted);
  amqp_frame_t nextFrame(amqp_channel_t channel, std::chrono::steady_clock::time_point deadline);
  bool otherFrame(const amqp_frame_t &frame);
  void channelClosed(amqp_channel_t channel);
  // The header and body frames after a method that carries content: its properties (valid
  // until the next call) and its body.
  const amqp_basic_properties_t &readContent(amqp_channel_t channel, std::string &body);
  std::chrono::steady_clock::time_point deadline() const;
  // The next frame of the channel before until; nullopt when none came in time (the connection
  // stays).
  std::optional<amqp_frame_t> pollFrame(amqp_channel_t channel, std::chrono::steady_clock::time_point until);
  // A method that the broker sends unasked on the plain channel: a delivery to a consumer (its
  // content read and kept) or the cancel of one. False for any other method.
  bool unasked(const amqp_method_t &method);
  // The content after a delivery's method, as a delivery of this generation.
  Delivery receive(uint64_t tag, bool redelivered);
  void consume(const std::string &queue);
  // The prefetch setting on the plain channel; also a request that touches no queue.
  void setPrefetch();
  std::optional<Delivery> ask(const std::string &queue);
  std::optional<Delivery> takeWaiting(const std::string &queue);

  AmqpSettings settings_;
  amqp_connection_state_t conn_ = nullptr;
  pid_t pid_;
  bool open_[2] = {false, false};  // by channel number
  uint64_t publishSeq_ = 0;               // of the plain channel, for its confirms
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point lastFailure_{};
  bool failedBefore_ = false;
  IdGenerator ids_;  // for messages that come without a message-id
  // Consumers of this generation, by consumer tag (the queue's name), and what the broker sent
  // ahead to each.
  std::map<std::string, std::deque<Delivery>> consumers_;
};

}  // namespace qmgr::detail

#endif
