// The AMQP backend: queues are durable queues of an AMQP 0-9-1 broker, and their definitions stay
// in the queue manager's SQLite store. Units of work, the limits and what AMQP cannot do are
// here; the connection itself is amqp_link.cpp's.
//
// Puts are mandatory messages with publisher confirms; under syncpoint they wait in the connection
// and are published at MQCMIT, all of them before their confirms are awaited together. A get that
// waits consumes the queue with a prefetch window (amqp_link.cpp). A get is acknowledged once the
// message is in the caller's buffer, or at MQCMIT under syncpoint; MQBACK puts a copy with its
// backout count raised back on the queue, and backing out to a mark does so for the gets since
// the mark alone (so that input nodes take many messages under one unit). A defined queue that
// the broker lost is declared again. Browsing and matching by MsgId or CorrelId have no AMQP counterpart
// and answer MQRC_FUNCTION_NOT_SUPPORTED.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "amqp_link.hpp"
#include "amqp_message.hpp"
#include "amqp_routing.hpp"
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
  // A routed queue's puts go to its group's exchange (with the queue's name as routing key), its
  // gets come from this queue manager's own queue.
  AmqpQueue(AmqpConnection &connection, QueueDefinition definition, std::string brokerName,
            const std::string *exchange);
  ~AmqpQueue() override;
  const QueueDefinition &definition() const override { return definition_; }
  void put(const PutRequest &request) override;
  GetResult get(const GetRequest &request) override;

 private:
  AmqpConnection &connection_;
  QueueDefinition definition_;
  std::string brokerName_;
  const std::string *exchange_;  // nullptr: not routed
};

class AmqpConnection final : public ConnectionBackend {
 public:
  AmqpConnection(AmqpSettings settings, const std::string &catalogPath, bool create)
      : catalog_(connectSqliteBackend(catalogPath, create)),
        prefix_(settings.prefix),
        routing_(settings.routing, settings.prefix),
        link_(std::move(settings)) {
    if (routing_.any()) routing_.declare(link_);
  }

  std::unique_ptr<QueueBackend> openQueue(std::string_view name) override {
    QueueDefinition definition = catalog_->openQueue(name)->definition();
    const std::string *exchange = routing_.exchangeOf(name);
    if (exchange) bindOwn(definition);
    return std::make_unique<AmqpQueue>(*this, std::move(definition), brokerName(name), exchange);
  }
  void commit() override;
  void backout() override;
  void mark() override;
  void backoutToMark() override;
  // Journals stay in the local store: the broker cannot find a record by its key.
  void holdJournalChange(JournalChange change) override {
    if (change.operation == MQJO_WRITE) journalWrites_ = true;
    if (change.operation == MQJO_UPDATE) journalUpdates_ = true;
    catalog_->holdJournalChange(std::move(change));
    journalHeld_ = true;
  }
  std::optional<JournalRecord> nextJournalRecord(std::string_view journal, std::string_view after) override {
    return catalog_->nextJournalRecord(journal, after);
  }
  void defineQueue(const QueueDefinition &definition, bool replace) override;
  void deleteQueue(std::string_view name, bool purge) override;
  std::vector<QueueStatus> listQueues() override;
  QueueStatus queueStatus(std::string_view name) override;

  AmqpLink &link() { return link_; }
  // Handles of a queue open on this connection: when the last closes, the broker gets back
  // what it sent ahead for the queue.
  void opened(const std::string &brokerName) { ++handles_[brokerName]; }
  void closed(const std::string &brokerName) {
    if (--handles_[brokerName] > 0) return;
    handles_.erase(brokerName);
    try {
      link_.stopConsuming(brokerName);
    } catch (const Failure &) {
      // A lost connection hands everything back by itself.
    } catch (const ChannelError &) {
    }
  }
  // For a queue the broker no longer has: declares it again when it is still defined here (a
  // broker reset or killed before it stored the queue), and says whether it did.
  bool restore(const QueueDefinition &definition);
  // Note work of the unit of work, done on the broker connection of that generation: the unit
  // is lost when the connection or a channel was lost after its first piece of work.
  void holdUntilCommit(const QueueDefinition &definition, const std::string &brokerName,
                       Delivery delivery) {
    joinUnitOfWork(delivery.generation);
    held_.push_back({definition, brokerName, std::move(delivery)});
  }
  // A put under syncpoint, published by commit(). A routed put goes to the exchange with the
  // routing key brokerName.
  void holdPut(const QueueDefinition &definition, const std::string &brokerName,
               const std::string *exchange, const PutRequest &request) {
    joinUnitOfWork(link_.generation());
    heldPuts_.push_back({definition, brokerName, exchange, *request.md, nowMs(),
                         std::string(static_cast<const char *>(request.body), request.length),
                         foreignOf(*request.md)});
  }
  // A put outside syncpoint: published and confirmed at once.
  void putNow(const QueueDefinition &definition, const std::string &brokerName,
              const std::string *exchange, const PutRequest &request) {
    std::vector<Message> one{{definition, brokerName, exchange, *request.md, nowMs(),
                              std::string(static_cast<const char *>(request.body), request.length),
                              foreignOf(*request.md)}};
    publishConfirmed(one);
  }

 private:
  // A message on its way to a queue of the broker.
  struct Message {
    QueueDefinition definition;
    std::string brokerName;  // the routing key
    const std::string *exchange;  // nullptr: the default exchange
    MQMD md;
    int64_t putMs;
    std::string body;
    std::shared_ptr<const ForeignProperties> foreign;
  };
  struct HeldGet {
    QueueDefinition definition;
    std::string brokerName;
    Delivery delivery;
  };

  // Publishes the messages and waits for the broker's confirms together; the messages of a queue
  // the broker lost are published again once it is declared anew. Throws Failure, with the
  // reason of the first message in order that is not on its queue, when any is not.
  void publishConfirmed(const std::vector<Message> &messages);
  // A message passed on from one got in this unit of work (the same MsgId) carries what its
  // application sent beside the descriptor.
  std::shared_ptr<const ForeignProperties> foreignOf(const MQMD &md) const {
    for (const HeldGet &got : held_)
      if (std::memcmp(got.delivery.md.MsgId, md.MsgId, MQ_MSG_ID_LENGTH) == 0) return got.delivery.foreign;
    return nullptr;
  }
  // Backing out: each message got goes back to its queue as a copy with its backout count
  // raised (behind the messages waiting there), its delivery acknowledged once the copy is
  // confirmed; a message that cannot be copied is handed back to the broker as it is.
  void putBack(const std::vector<HeldGet> &gets);
  std::string brokerName(std::string_view name) const { return prefix_ + std::string(name); }
  // This queue manager's queue bound to its slots of the queue's route, declared first when the
  // broker does not have it (yet).
  void bindOwn(const QueueDefinition &definition) {
    try {
      try {
        routing_.bindOwn(link_, definition.name);
      } catch (const ChannelError &error) {
        if (error.code != notFound || !restore(definition)) throw;
      }
    } catch (const ChannelError &) {
      throw Failure{MQRC_RESOURCE_PROBLEM};
    }
  }
  // The broker's count of ready messages of a defined queue.
  uint32_t depthOnBroker(std::string_view name);
  void joinUnitOfWork(uint64_t generation) {
    if (!inUnitOfWork_) workGeneration_ = generation;
    inUnitOfWork_ = true;
  }
  void commitJournal();
  void endUnitOfWork() {
    held_.clear();
    heldPuts_.clear();
    inUnitOfWork_ = false;
    getsAtMark_ = putsAtMark_ = 0;
    journalHeldAtMark_ = false;
  }

  std::unique_ptr<ConnectionBackend> catalog_;
  std::string prefix_;
  Routing routing_;
  AmqpLink link_;
  bool inUnitOfWork_ = false;
  bool journalHeld_ = false;     // the local store holds journal changes of this unit
  bool journalWrites_ = false;   // ... among them records written
  bool journalUpdates_ = false;  // ... and records updated (a pop's)
  uint64_t workGeneration_ = 0;  // of the connection the unit's first work was done on
  std::vector<HeldGet> held_;      // got under syncpoint, acknowledged at commit
  std::vector<Message> heldPuts_;  // put under syncpoint, published at commit in put order
  std::map<std::string, int> handles_;  // by broker queue name
  // The unit as it was at the last mark.
  std::size_t getsAtMark_ = 0;
  std::size_t putsAtMark_ = 0;
  bool journalHeldAtMark_ = false;
};

AmqpQueue::AmqpQueue(AmqpConnection &connection, QueueDefinition definition, std::string brokerName,
                     const std::string *exchange)
    : connection_(connection),
      definition_(std::move(definition)),
      brokerName_(std::move(brokerName)),
      exchange_(exchange) {
  connection_.opened(brokerName_);
}

AmqpQueue::~AmqpQueue() { connection_.closed(brokerName_); }

void AmqpConnection::commit() {
  if (!inUnitOfWork_) {
    commitJournal();
    return;
  }
  // A unit that saw its connection or a channel lost is backed out whole: the broker put its
  // gets back already.
  if (link_.generation() != workGeneration_) {
    backout();
    throw Failure{MQRC_BACKED_OUT};
  }
  // The broker has no unit of work that confirms its messages: the puts are published together
  // and confirmed together. When one is refused, those the broker took stay on their queues; the
  // gets are put back and the commit fails with the refusal's reason.
  // The puts are safe first, then the journal changes; a get whose ack is then lost is
  // delivered again, never lost. A crash between two of the three steps repeats work at most.
  // A unit that makes records and updates none (timers created from the messages it got)
  // commits them before its puts instead: a reply to a message it passes on may come back and
  // cancel the timer at once, and the cancel's delete must find the record, or the record
  // would be written after it and restore a cancelled timer. A crash before the puts then
  // delivers the unit's messages again, which make the same timers again.
  bool recordsFirst = journalHeld_ && journalWrites_ && !journalUpdates_;
  try {
    if (recordsFirst) commitJournal();
    publishConfirmed(heldPuts_);
    commitJournal();
  } catch (const Failure &) {
    backout();
    throw;
  }
  for (const HeldGet &got : held_) link_.ack(got.delivery);
  endUnitOfWork();
}

void AmqpConnection::commitJournal() {
  if (!journalHeld_) return;
  journalHeld_ = journalWrites_ = journalUpdates_ = false;
  catalog_->commit();
}

void AmqpConnection::backout() {
  if (journalHeld_) {
    journalHeld_ = journalWrites_ = journalUpdates_ = false;
    catalog_->backout();
  }
  if (!inUnitOfWork_) return;
  // Held puts were never sent.
  try {
    if (!held_.empty() && link_.generation() == workGeneration_) putBack(held_);
  } catch (const Failure &) {
    // The broker hands back the deliveries of a lost connection by itself.
  } catch (const ChannelError &) {
  }
  endUnitOfWork();
}

void AmqpConnection::mark() {
  catalog_->mark();
  getsAtMark_ = held_.size();
  putsAtMark_ = heldPuts_.size();
  journalHeldAtMark_ = journalHeld_;
}

void AmqpConnection::backoutToMark() {
  catalog_->backoutToMark();
  journalHeld_ = journalHeldAtMark_;
  if (heldPuts_.size() > putsAtMark_)
    heldPuts_.erase(heldPuts_.begin() + static_cast<std::ptrdiff_t>(putsAtMark_), heldPuts_.end());
  if (held_.size() <= getsAtMark_) return;
  auto first = held_.begin() + static_cast<std::ptrdiff_t>(getsAtMark_);
  std::vector<HeldGet> since(std::make_move_iterator(first), std::make_move_iterator(held_.end()));
  held_.erase(first, held_.end());
  // On a connection lost since the unit began, the broker has put the messages back itself, and
  // the commit answers MQRC_BACKED_OUT.
  if (link_.generation() != workGeneration_) return;
  try {
    putBack(since);
  } catch (const ChannelError &) {
    throw Failure{MQRC_RESOURCE_PROBLEM};
  }
}

void AmqpConnection::putBack(const std::vector<HeldGet> &gets) {
  // The properties point into the descriptors: they stay in place until the copies are sent.
  std::vector<MQMD> descriptors;
  descriptors.reserve(gets.size());
  std::vector<std::unique_ptr<EncodedProperties>> properties;
  std::vector<Publication> copies;
  std::vector<const Delivery *> copied;
  for (const HeldGet &got : gets) {
    MQMD &md = descriptors.emplace_back(got.delivery.md);
    md.BackoutCount = std::min<MQLONG>(md.BackoutCount, INT32_MAX - 1) + 1;
    properties.push_back(std::make_unique<EncodedProperties>(md, nowMs(), got.delivery.foreign.get(),
                                                             got.delivery.body));
    copies.push_back({&got.brokerName, nullptr, &properties.back()->properties(), got.delivery.body});
    copied.push_back(&got.delivery);
  }
  link_.publishAll(copies);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].outcome == PublishOutcome::confirmed)
      link_.ack(*copied[i]);
    else
      link_.requeue(*copied[i]);
  }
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
  if (routing_.exchangeOf(definition.name)) bindOwn(definition);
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
    // A queue declared anew has lost its bindings.
    if (routing_.exchangeOf(definition.name)) routing_.bindOwn(link_, definition.name);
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

void AmqpConnection::publishConfirmed(const std::vector<Message> &messages) {
  std::vector<std::unique_ptr<EncodedProperties>> properties;
  std::vector<Publication> publications;
  properties.reserve(messages.size());
  publications.reserve(messages.size());
  for (const Message &m : messages) {
    properties.push_back(std::make_unique<EncodedProperties>(m.md, m.putMs, m.foreign.get(), m.body));
    publications.push_back({&m.brokerName, m.exchange, &properties.back()->properties(), m.body});
  }
  try {
    link_.publishAll(publications);
    // Returned: the broker has no such queue. One still defined here is declared again and its
    // messages published once more. A routed message returned fell in the slot of a member that
    // has not bound its queue: it fails.
    std::vector<Publication> again;
    std::vector<std::size_t> where;
    std::vector<std::string> restored, lost;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (publications[i].outcome != PublishOutcome::returned || messages[i].exchange) continue;
      const std::string &name = messages[i].brokerName;
      bool known = std::find(restored.begin(), restored.end(), name) != restored.end();
      if (!known && std::find(lost.begin(), lost.end(), name) == lost.end()) {
        known = restore(messages[i].definition);
        (known ? restored : lost).push_back(name);
      }
      if (!known) continue;
      again.push_back(publications[i]);
      where.push_back(i);
    }
    link_.publishAll(again);
    for (std::size_t j = 0; j < again.size(); ++j) publications[where[j]].outcome = again[j].outcome;
  } catch (const ChannelError &) {
    throw Failure{MQRC_RESOURCE_PROBLEM};
  }
  for (const Publication &p : publications) {
    if (p.outcome == PublishOutcome::returned) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
    if (p.outcome == PublishOutcome::rejected) throw Failure{MQRC_Q_FULL};
  }
}

void AmqpQueue::put(const PutRequest &request) {
  if (request.length > static_cast<std::size_t>(definition_.maxMessageLength))
    throw Failure{MQRC_MSG_TOO_BIG_FOR_Q};
  const std::string &routingKey = exchange_ ? definition_.name : brokerName_;
  if (request.syncpoint)
    connection_.holdPut(definition_, routingKey, exchange_, request);
  else
    connection_.putNow(definition_, routingKey, exchange_, request);
}

GetResult AmqpQueue::get(const GetRequest &request) {
  if (request.mode != GetMode::remove || request.msgId || request.correlId)
    throw Failure{MQRC_FUNCTION_NOT_SUPPORTED};
  AmqpLink &link = connection_.link();
  std::optional<Delivery> delivery;
  for (bool restored = false;;) {
    try {
      delivery = link.get(brokerName_, request.waitMs);
      break;
    } catch (const ChannelError &error) {
      if (error.code != notFound) throw Failure{MQRC_RESOURCE_PROBLEM};
      if (restored || !connection_.restore(definition_)) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
      restored = true;
    }
  }
  GetResult result;
  if (!delivery) {
    result.reason = MQRC_NO_MSG_AVAILABLE;
    return result;
  }
  result.md = delivery->md;
  result.dataLength = delivery->body.size();
  if (request.bufferLength > 0)
    std::memcpy(request.buffer, delivery->body.data(), std::min(result.dataLength, request.bufferLength));
  bool truncated = result.dataLength > request.bufferLength;
  if (truncated && !request.acceptTruncated) {
    link.giveBack(brokerName_, std::move(*delivery));
    result.reason = MQRC_TRUNCATED_MSG_FAILED;
    return result;
  }
  if (truncated) result.reason = MQRC_TRUNCATED_MSG_ACCEPTED;
  if (request.syncpoint)
    connection_.holdUntilCommit(definition_, brokerName_, std::move(*delivery));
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
