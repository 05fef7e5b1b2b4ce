// The flow the evaluate benchmarks drive: the plug-in loaded into this process, a TimerCreate and
// a TimerCancel node (CorrelId=OldMsgId) whose outputs go to counting nodes, a queue manager in a
// private data directory with the timer queue, and a connection to read or write queues. Each
// create and cancel builds its message from a descriptor and an XML body, as an input node does
// for every message it gets. What to time is the benchmarks' own.
#ifndef BENCH_FLOW_RIG_H
#define BENCH_FLOW_RIG_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "broker/host.hpp"
#include "plugin/timer.h"
#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace benchrig {

inline constexpr const char *TIMER_QUEUE = "TIMER.EVENTS";

// How the rig lays out the counter in an id: most significant byte first, so that ids sort in
// the order they are made, as the queue manager makes them; least significant byte first when
// BENCH_SCATTERED_IDS is set, so that consecutive ids land far apart in the store's indexes, as
// ids an application draws at random would.
inline const bool scatteredIds = std::getenv("BENCH_SCATTERED_IDS") != nullptr;

// Sets the 24 bytes of an id to the counter's bytes behind a fixed prefix.
inline void fillId(unsigned char (&id)[24], uint64_t counter) {
  std::memset(id, 0xB0, sizeof id);
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<unsigned char>(counter >> (scatteredIds ? 8 * i : 56 - 8 * i));
}

inline uint64_t counterOf(const unsigned char *id) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t{id[8 + i]} << (scatteredIds ? 8 * i : 56 - 8 * i);
  return counter;
}

// Sets the MQMD field (MsgId or CorrelId) of a built message in place.
inline void setId(broker::Message &message, const CciChar *field, uint64_t counter) {
  int rc = 0;
  CciElement *mqmd = cniSearchFirstChild(&rc, message.root(), CCI_COMPARE_MODE_NAME, 0, u"MQMD");
  CciElement *element = cniSearchFirstChild(&rc, mqmd, CCI_COMPARE_MODE_NAME, 0, field);
  unsigned char bytes[24];
  fillId(bytes, counter);
  CciByteArray value{bytes, sizeof bytes};
  cniSetElementByteArrayValue(&rc, element, &value);
}

inline void fillId(broker::MessageId &id, uint64_t counter) {
  unsigned char bytes[24];
  fillId(bytes, counter);
  std::memcpy(id.data(), bytes, sizeof bytes);
}

// One queue opened on a connection of its own.
class QueueConnection {
 public:
  QueueConnection(const std::string &queueManager, const std::string &queue, MQLONG options) {
    MQCHAR48 name = {};
    std::memcpy(name, queueManager.data(), std::min(queueManager.size(), sizeof name));
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQCONN(name, &connection_, &cc, &reason);
    if (cc == MQCC_FAILED) throw std::runtime_error("MQCONN failed: " + std::string(MQReasonText(reason)));
    MQOD od = MQOD_DEFAULT;
    std::memset(od.ObjectName, 0, sizeof od.ObjectName);
    std::memcpy(od.ObjectName, queue.data(), std::min(queue.size(), sizeof od.ObjectName));
    MQOPEN(connection_, &od, options, &object_, &cc, &reason);
    if (cc == MQCC_FAILED) throw std::runtime_error("MQOPEN failed: " + std::string(MQReasonText(reason)));
  }
  ~QueueConnection() {
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQCLOSE(connection_, &object_, 0, &cc, &reason);
    MQDISC(&connection_, &cc, &reason);
  }
  QueueConnection(const QueueConnection &) = delete;
  QueueConnection &operator=(const QueueConnection &) = delete;

  // Takes the next message (getOptions as MQGMO's Options: MQGMO_SYNCPOINT takes it inside the
  // connection's unit of work); false when there is none.
  bool get(MQMD &descriptor, std::string &body, MQLONG getOptions = MQGMO_NO_WAIT) {
    descriptor = MQMD_DEFAULT;
    MQGMO options = MQGMO_DEFAULT;
    options.Options = getOptions;
    body.resize(64 * 1024);
    MQLONG length = 0, cc = MQCC_OK, reason = MQRC_NONE;
    MQGET(connection_, object_, &descriptor, &options, static_cast<MQLONG>(body.size()), body.data(), &length, &cc,
          &reason);
    if (cc == MQCC_FAILED) return false;
    body.resize(static_cast<size_t>(length));
    return true;
  }
  // Commits the connection's unit of work: what it got or put under syncpoint since the last commit.
  bool commit() {
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQCMIT(connection_, &cc, &reason);
    return cc == MQCC_OK;
  }
  bool put(MQMD descriptor, MQPMO options, const std::string &body) {
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQPUT(connection_, object_, &descriptor, &options, static_cast<MQLONG>(body.size()),
          const_cast<char *>(body.data()), &cc, &reason);
    return cc == MQCC_OK;
  }

 private:
  MQHCONN connection_ = 0;
  MQHOBJ object_ = 0;
};

struct RigSettings {
  long queueDepth = 100000;      // messages the timer queue may hold
  std::string interval = "3600";  // the TimerCreate node's IntervalSeconds
  std::string scope;             // TimerScope of both nodes; empty: the default
};

// The plug-in in this process with one flow. The queue manager's store lives in a private
// directory removed with the rig. The broker is named after the process, so that a Broker-scope
// segment is this run's own.
struct FlowRig {
  explicit FlowRig(const RigSettings &settings = {}) {
    dataDir = std::filesystem::temp_directory_path() / ("timer_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dataDir);
    setenv("QMGR_DATA_DIR", dataDir.c_str(), 1);
    broker::BrokerNames names;
    names.broker = "BENCH" + std::to_string(getpid());
    broker::setBrokerNames(names);
    queueManager = names.queueManager;
    defineQueue(TIMER_QUEUE, settings.queueDepth);
    broker::setLogToStderr(false);
    bipGetMessageflowNodeFactory();
    flow = std::make_unique<broker::Flow>("bench");
    creator = &flow->create("TimerCreateNode");
    canceller = &flow->create("TimerCancelNode");
    // Labelled as the broker program labels its nodes: durable timers are journaled by label.
    if (creator->setAttribute("label", "Start") != 0 || canceller->setAttribute("label", "Stop") != 0 ||
        creator->setAttribute("TimerQueue", TIMER_QUEUE) != 0 ||
        creator->setAttribute("IntervalSeconds", settings.interval) != 0 ||
        (!settings.scope.empty() && (creator->setAttribute("TimerScope", settings.scope) != 0 ||
                                     canceller->setAttribute("TimerScope", settings.scope) != 0)))
      throw std::runtime_error("a node refused its settings");
    // What follows the timer nodes is the next nodes' cost, so their outputs only count.
    created = &flow->capture("created", broker::Keep::count);
    cancelled = &flow->capture("cancelled", broker::Keep::count);
    flow->connect(*creator, "out", *created);
    flow->connect(*canceller, "out", *cancelled);
    request.body = "<Request><Id>1</Id></Request>";
    reply.body = "<Reply><Id>1</Id></Reply>";
    builtRequest = broker::Message::build(request);
    builtReply = broker::Message::build(reply);
  }

  ~FlowRig() {
    flow.reset();
    std::filesystem::remove_all(dataDir);
  }

  void defineQueue(const std::string &name, long depth) {
    qmgr::QueueDefinition definition;
    definition.name = name;
    definition.maxDepth = static_cast<MQLONG>(depth);
    if (qmgr::defineQueue(queueManager, definition) != MQRC_NONE) throw std::runtime_error("cannot define " + name);
  }

  long depth(const std::string &queue) {
    qmgr::QueueStatus status;
    return qmgr::queueStatus(queueManager, queue, status) == MQRC_NONE ? status.depth : -1;
  }

  // A request with the counter's MsgId through TimerCreate.
  void create(uint64_t counter) {
    fillId(request.mqmd.msgId, counter);
    broker::Message message = broker::Message::build(request);
    flow->deliver(*creator, message);
  }

  // A reply whose CorrelId is the request's MsgId through TimerCancel.
  void cancel(uint64_t counter) {
    fillId(reply.mqmd.correlId, counter);
    broker::Message message = broker::Message::build(reply);
    flow->deliver(*canceller, message);
  }

  // The same deliveries of messages built once, their ids set in place: the nodes and the
  // delivery without the input node's building.
  void createOnBuilt(uint64_t counter) {
    setId(builtRequest, u"MsgId", counter);
    flow->deliver(*creator, builtRequest);
  }
  void cancelOnBuilt(uint64_t counter) {
    setId(builtReply, u"CorrelId", counter);
    flow->deliver(*canceller, builtReply);
  }

  std::filesystem::path dataDir;
  std::string queueManager;
  std::unique_ptr<broker::Flow> flow;
  broker::Node *creator = nullptr, *canceller = nullptr;
  broker::Capture *created = nullptr, *cancelled = nullptr;
  broker::MessageDraft request, reply;
  broker::Message builtRequest, builtReply;
};

}  // namespace benchrig

#endif  // BENCH_FLOW_RIG_H
