// The AMQP backend: queues are durable queues of an AMQP 0-9-1 broker, and their definitions stay
// in the queue manager's SQLite store. Units of work, the limits and what AMQP cannot do are
// here; the connection itself is amqp_link.cpp's.
//
// Puts are mandatory messages with publisher confirms; under syncpoint they wait in the connection
// and are published, each confirmed in the same way, at MQCMIT. A get is acknowledged once the
// message is in the caller's buffer, or at MQCMIT under syncpoint. A defined queue that the broker lost is declared again. Browsing and matching
// by MsgId or CorrelId have no AMQP counterpart and answer MQRC_FUNCTION_NOT_SUPPORTED.
#include <algorithm>
#include <chrono>
#include <thread>

#include "amqp_link.hpp"
#include "amqp_message.hpp"
#include "amqp_settings.hpp"
#include "backend.hpp"

namespace qmgr::detail {
namespace {

constexpr uint16_t notFound = 404;
constexpr uint16_t preconditionFailed = 406;
constexpr uint16_t accessRefused = 403;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QueueArguments argumentsOf(const QueueDefinition &definition) {
  return {definition.maxDepth, MQPRI_MAX};
}

class AmqpConnection;

class AmqpQueue final : public QueueBackend {
 public:
  AmqpQueue(AmqpConnection &connection, QueueDefinition definition, std::string brokerName)
      : connection_(connection),
        definition_(std::move(definition)),
        brokerName_(std::move(brokerName)) {}
  const QueueDefinition &definition() const override { return definition_; }
  void put(const PutRequest &request) override;
  GetResult get(const GetRequest &request) override;

 private:
  AmqpConnection &connection_;
  QueueDefinition definition_;
  std::string brokerName_;
};

class AmqpConnection final : public ConnectionBackend {
 public:
  AmqpConnection(AmqpSettings settings, const std::string &catalogPath, bool create)
      : catalog_(connectSqliteBackend(catalogPath, create)),
        prefix_(settings.prefix),
        link_(std::move(settings)) {}

  std::unique_ptr<QueueBackend> openQueue(std::string_view name) override {
    QueueDefinition definition = catalog_->openQueue(name)->definition();
    return std::make_unique<AmqpQueue>(*this, std::move(definition), brokerName(name));
  }
  void commit() override;
  void backout() override;
  void defineQueue(const QueueDefinition &definition, bool replace) override;
  void deleteQueue(std::string_view name, bool purge) override;
  std::vector<QueueStatus> listQueues() override;
  QueueStatus queueStatus(std::string_view name) override;

  AmqpLink &link() { return link_; }
  // For a queue the broker no longer has: declares it again when it is still defined here (a
  // broker reset or killed before it stored the queue), and says whether it did.
  bool restore(const QueueDefinition &definition);
  // Note work of the unit of work, done on the broker connection of that generation: the unit
  // is lost when the connection or a channel was lost after its first piece of work.
  void holdUntilCommit(const Delivery &delivery) {
    joinUnitOfWork(delivery.generation);
    held_.push_back(delivery);
  }
  // A put under syncpoint, published by commit().
  void holdPut(const QueueDefinition &definition, const std::string &brokerName, const PutRequest &request) {
    joinUnitOfWork(link_.generation());
    heldPuts_.push_back({definition, brokerName, *request.md, nowMs(),
                         std::string(static_cast<const char *>(request.body), request.length)});
  }
  // Publishes one message and waits for the broker's confirm; a queue the broker lost is declared
  // again once. Throws Failure when the message is not on the queue.
  void publishConfirmed(const QueueDefinition &definition, const std::string &brokerName, const MQMD &md,
                        int64_t putMs, const void *body, std::size_t length);

 private:
  std::string brokerName(std::string_view name) const { return prefix_ + std::string(name); }
  // The broker's count of ready messages of a defined queue.
  uint32_t depthOnBroker(std::string_view name);
  void joinUnitOfWork(uint64_t generation) {
    if (!inUnitOfWork_) workGeneration_ = generation;
    inUnitOfWork_ = true;
  }
  void endUnitOfWork() {
    held_.clear();
    heldPuts_.clear();
    inUnitOfWork_ = false;
  }

  struct HeldPut {
    QueueDefinition definition;
    std::string brokerName;
    MQMD md;
    int64_t putMs;
    std::string body;
  };

  std::unique_ptr<ConnectionBackend> catalog_;
  std::string prefix_;
  AmqpLink link_;
  bool inUnitOfWork_ = false;
  uint64_t workGeneration_ = 0;  // of the connection the unit's first work was done on
  std::vector<Delivery> held_;   // got under syncpoint, acknowledged at commit
  std::vector<HeldPut> heldPuts_;  // put under syncpoint, published at commit in put order
};

void AmqpConnection::commit() {
  if (!inUnitOfWork_) return;
  // A unit that saw its connection or a channel lost is backed out whole: the broker put its
  // gets back already.
  if (link_.generation() != workGeneration_) {
    backout();
    throw Failure{MQRC_BACKED_OUT};
  }
  // The broker has no unit of work that confirms its messages, so each put is confirmed in turn:
  // when one is refused, those before it stay on their queues, and it and the rest are discarded
  // with the gets put back; the commit fails with the refusal's reason.
  for (const HeldPut &put : heldPuts_) {
    try {
      publishConfirmed(put.definition, put.brokerName, put.md, put.putMs, put.body.data(), put.body.size());
    } catch (const Failure &) {
      backout();
      throw;
    }
  }
  // The puts are safe first; a get whose ack is then lost is delivered again, never lost.
  for (const Delivery &delivery : held_) link_.ack(delivery);
  endUnitOfWork();
}

void AmqpConnection::backout() {
  if (!inUnitOfWork_) return;
  // The only unacknowledged deliveries of the plain channel are the ones held here: the others
  // are settled as soon as they are got. Held puts were never sent.
  try {
    if (!held_.empty()) link_.requeueAll(workGeneration_);
  } catch (const Failure &) {
    // The broker drops the work of a lost connection by itself.
  } catch (const ChannelError &) {
  }
  endUnitOfWork();
}

void AmqpConnection::defineQueue(const QueueDefinition &definition, bool replace) {
  bool exists = true;
  try {
    catalog_->queueStatus(definition.name);
  } catch (const Failure &failure) {
    if (failure.reason != MQRC_UNKNOWN_OBJECT_NAME) throw;
    exists = false;
  }
  if (exists && !replace) throw Failure{MQRC_OBJECT_ALREADY_EXISTS};
  std::string name = brokerName(definition.name);
  QueueArguments arguments = argumentsOf(definition);
  try {
    link_.declare(name, &arguments);
  } catch (const ChannelError &error) {
    if (error.code == accessRefused) throw Failure{MQRC_Q_NAME_ERROR};
    // The broker holds a queue of that name with other attributes. Only an empty one can be
    // made anew; the broker cannot change the limits of a queue that holds messages.
    if (error.code != preconditionFailed) throw Failure{MQRC_RESOURCE_PROBLEM};
    if (!replace) throw Failure{MQRC_OBJECT_ALREADY_EXISTS};
    try {
      link_.remove(name, true);
    } catch (const ChannelError &) {
      throw Failure{MQRC_FUNCTION_NOT_SUPPORTED};
    }
    link_.declare(name, &arguments);
  }
  catalog_->defineQueue(definition, exists);
}

bool AmqpConnection::restore(const QueueDefinition &definition) {
  try {
    catalog_->queueStatus(definition.name);
  } catch (const Failure &failure) {
    if (failure.reason == MQRC_UNKNOWN_OBJECT_NAME) return false;
    throw;
  }
  QueueArguments arguments = argumentsOf(definition);
  try {
    link_.declare(brokerName(definition.name), &arguments);
  } catch (const ChannelError &) {
    throw Failure{MQRC_RESOURCE_PROBLEM};
  }
  return true;
}

void AmqpConnection::deleteQueue(std::string_view name, bool purge) {
  catalog_->queueStatus(name);
  try {
    link_.remove(brokerName(name), !purge);
  } catch (const ChannelError &error) {
    if (error.code == preconditionFailed) throw Failure{MQRC_Q_NOT_EMPTY};
    if (error.code != notFound) throw Failure{MQRC_RESOURCE_PROBLEM};
  }
  catalog_->deleteQueue(name, true);
}

uint32_t AmqpConnection::depthOnBroker(std::string_view name) {
  try {
    return link_.declare(brokerName(name), nullptr);
  } catch (const ChannelError &error) {
    throw Failure{error.code == notFound ? MQRC_UNKNOWN_OBJECT_NAME : MQRC_RESOURCE_PROBLEM};
  }
}

std::vector<QueueStatus> AmqpConnection::listQueues() {
  std::vector<QueueStatus> queues = catalog_->listQueues();
  for (QueueStatus &status : queues) {
    try {
      status.depth = depthOnBroker(status.definition.name);
    } catch (const Failure &failure) {
      // A queue deleted on the broker by others is listed with no messages.
      if (failure.reason != MQRC_UNKNOWN_OBJECT_NAME) throw;
    }
  }
  return queues;
}

QueueStatus AmqpConnection::queueStatus(std::string_view name) {
  QueueStatus status = catalog_->queueStatus(name);
  status.depth = depthOnBroker(name);
  status.uncommitted = 0;  // the broker does not tell other connections' unacknowledged messages
  return status;
}

void AmqpConnection::publishConfirmed(const QueueDefinition &definition, const std::string &brokerName,
                                      const MQMD &md, int64_t putMs, const void *body, std::size_t length) {
  EncodedProperties properties(md, putMs);
  try {
    auto publish = [&] { return link_.publish(Channel::plain, brokerName, properties.properties(), body, length); };
    PublishOutcome outcome = publish();
    if (outcome == PublishOutcome::returned && restore(definition)) outcome = publish();
    switch (outcome) {
      case PublishOutcome::confirmed: return;
      case PublishOutcome::returned: throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
      case PublishOutcome::rejected: throw Failure{MQRC_Q_FULL};
    }
  } catch (const ChannelError &) {
    throw Failure{MQRC_RESOURCE_PROBLEM};
  }
}

void AmqpQueue::put(const PutRequest &request) {
  if (request.length > static_cast<std::size_t>(definition_.maxMessageLength))
    throw Failure{MQRC_MSG_TOO_BIG_FOR_Q};
  if (request.syncpoint)
    connection_.holdPut(definition_, brokerName_, request);
  else
    connection_.publishConfirmed(definition_, brokerName_, *request.md, nowMs(), request.body, request.length);
}

GetResult AmqpQueue::get(const GetRequest &request) {
  if (request.mode != GetMode::remove || request.msgId || request.correlId)
    throw Failure{MQRC_FUNCTION_NOT_SUPPORTED};
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(std::max(request.waitMs, 0L));
  auto pause = std::chrono::milliseconds(1);
  constexpr auto longestPause = std::chrono::milliseconds(20);
  AmqpLink &link = connection_.link();
  std::optional<Delivery> delivery;
  bool restored = false;
  // The broker has no get that waits: ask again in short, growing steps until the wait is over.
  for (;;) {
    try {
      delivery = link.get(brokerName_, request.buffer, request.bufferLength);
    } catch (const ChannelError &error) {
      if (error.code != notFound) throw Failure{MQRC_RESOURCE_PROBLEM};
      if (restored || !connection_.restore(definition_)) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
      restored = true;
      continue;
    }
    if (delivery || request.waitMs == 0) break;
    auto now = clock::now();
    if (request.waitMs > 0 && now >= deadline) break;
    auto step = request.waitMs > 0 ? std::min<clock::duration>(pause, deadline - now) : pause;
    std::this_thread::sleep_for(step);
    pause = std::min(pause * 2, longestPause);
  }
  GetResult result;
  if (!delivery) {
    result.reason = MQRC_NO_MSG_AVAILABLE;
    return result;
  }
  result.md = delivery->md;
  result.dataLength = delivery->length;
  bool truncated = delivery->length > request.bufferLength;
  if (truncated && !request.acceptTruncated) {
    link.requeue(*delivery);
    result.reason = MQRC_TRUNCATED_MSG_FAILED;
    return result;
  }
  if (truncated) result.reason = MQRC_TRUNCATED_MSG_ACCEPTED;
  if (request.syncpoint)
    connection_.holdUntilCommit(*delivery);
  else
    link.ack(*delivery);
  return result;
}

}  // namespace

std::unique_ptr<ConnectionBackend> connectAmqpBackend(const std::string &settingsPath,
                                                      const std::string &catalogPath, bool create) {
  return std::make_unique<AmqpConnection>(readAmqpSettings(settingsPath), catalogPath, create);
}

}  // namespace qmgr::detail
