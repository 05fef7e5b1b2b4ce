// The input node's loop on its own queue-manager connection: MQGET under syncpoint, the flow, the
// output puts under the same syncpoint, then MQCMIT, so a message leaves its queue only together
// with what the flow made of it. One unit of work takes up to kUnitMessages messages (what the
// queue holds, for kUnitTime at most); a message whose flow fails is backed out alone, to a mark
// set before its get, and the others of the unit are committed.
#include "input.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log.hpp"
#include "qmgr/mqi.h"
#include "qmgr/unit.hpp"

namespace brokertool {

namespace {

constexpr MQLONG kWaitMs = 200;                   // how often a waiting get looks at the stop flag
constexpr int kUnitMessages = 50;                 // messages under one unit of work at most
constexpr auto kUnitTime = std::chrono::milliseconds(10);  // from its first get to its commit
// While the queue manager cannot serve the node (gone, out of disk, its store busy), the pause
// between tries doubles from the first to the longest.
constexpr auto kFirstRetry = std::chrono::milliseconds(200);
constexpr auto kLongestRetry = std::chrono::seconds(5);
constexpr std::size_t kFirstBuffer = 64 * 1024;
constexpr std::size_t kMaxBody = 100u << 20;
constexpr std::size_t kLoggedBodyBytes = 256;     // of a poison message that is logged and removed
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);  // after a message's first backout
constexpr auto kLongestBackOff = std::chrono::seconds(5);

std::string hex(const MQBYTE *bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string fieldText(const char *field, std::size_t size) {
  std::string text(field, strnlen(field, size));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void setField(char *field, std::size_t size, const std::string &value, char pad) {
  std::memset(field, pad, size);
  std::memcpy(field, value.data(), std::min(size, value.size()));
}

std::string reason(const char *call, MQLONG rc) { return std::string(call) + " failed with " + MQReasonText(rc); }

// Printable text of a body for the log: bytes outside ASCII shown as \xNN, cut to a bound.
std::string excerpt(const std::string &body) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && i < kLoggedBodyBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (body.size() > kLoggedBodyBytes) out += "...";
  return out;
}

// Waits after a backout before the next get, twice as long for each earlier backout of the
// message, so that a message that always fails cannot keep a core busy; stop ends the wait.
void backOff(MQLONG backoutCount, const std::atomic<bool> &stop) {
  auto wait = kFirstBackOff * (1L << std::clamp<MQLONG>(backoutCount, 0, 16));
  auto until = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(wait, kLongestBackOff);
  while (!stop.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The descriptor's numeric fields and their places in the host's descriptor.
constexpr std::pair<MQLONG MQMD::*, std::int32_t broker::Mqmd::*> kNumbers[] = {
    {&MQMD::Report, &broker::Mqmd::report},
    {&MQMD::MsgType, &broker::Mqmd::msgType},
    {&MQMD::Expiry, &broker::Mqmd::expiry},
    {&MQMD::Feedback, &broker::Mqmd::feedback},
    {&MQMD::Encoding, &broker::Mqmd::encoding},
    {&MQMD::CodedCharSetId, &broker::Mqmd::codedCharSetId},
    {&MQMD::Priority, &broker::Mqmd::priority},
    {&MQMD::Persistence, &broker::Mqmd::persistence},
};

broker::Mqmd toTree(const MQMD &md) {
  broker::Mqmd m;
  std::copy(std::begin(md.MsgId), std::end(md.MsgId), m.msgId.begin());
  std::copy(std::begin(md.CorrelId), std::end(md.CorrelId), m.correlId.begin());
  m.format = std::string(md.Format, sizeof md.Format);
  m.replyToQ = fieldText(md.ReplyToQ, sizeof md.ReplyToQ);
  m.replyToQMgr = fieldText(md.ReplyToQMgr, sizeof md.ReplyToQMgr);
  m.putApplName = fieldText(md.PutApplName, sizeof md.PutApplName);
  for (auto [field, member] : kNumbers) m.*member = md.*field;
  m.backoutCount = md.BackoutCount;
  return m;
}

MQMD fromTree(const broker::Mqmd &m) {
  MQMD md = MQMD_DEFAULT;
  std::copy(m.msgId.begin(), m.msgId.end(), md.MsgId);
  std::copy(m.correlId.begin(), m.correlId.end(), md.CorrelId);
  setField(md.Format, sizeof md.Format, m.format, ' ');
  setField(md.ReplyToQ, sizeof md.ReplyToQ, m.replyToQ, '\0');
  setField(md.ReplyToQMgr, sizeof md.ReplyToQMgr, m.replyToQMgr, '\0');
  for (auto [field, member] : kNumbers) md.*field = m.*member;
  return md;
}

// One queue-manager connection with its input queue and the output queues opened on demand.
class Connection {
 public:
  explicit Connection(const std::string &queueManager) {
    MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
    setField(name, sizeof name, queueManager, ' ');
    MQLONG cc, rc;
    MQCONN(name, &hconn_, &cc, &rc);
    if (cc == MQCC_FAILED) throw std::runtime_error(reason("MQCONN", rc));
  }
  ~Connection() {
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  MQHOBJ open(const std::string &queue, MQLONG options, std::string &why) {
    MQOD od = MQOD_DEFAULT;
    setField(od.ObjectName, sizeof od.ObjectName, queue, '\0');
    MQHOBJ hobj = MQHO_NONE;
    MQLONG cc, rc;
    MQOPEN(hconn_, &od, options | MQOO_FAIL_IF_QUIESCING, &hobj, &cc, &rc);
    if (cc == MQCC_FAILED) {
      why = reason("MQOPEN", rc) + " for " + queue;
      return MQHO_NONE;
    }
    return hobj;
  }

  bool put(const std::string &queue, MQMD &md, const std::string &body, std::string &why) {
    auto it = outputs_.find(queue);
    if (it == outputs_.end()) {
      MQHOBJ hobj = open(queue, MQOO_OUTPUT, why);
      if (hobj == MQHO_NONE) return false;
      it = outputs_.emplace(queue, hobj).first;
    }
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
    MQLONG cc, rc;
    MQPUT(hconn_, it->second, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char *>(body.data()), &cc, &rc);
    if (cc == MQCC_FAILED) {
      why = reason("MQPUT", rc) + " to " + queue;
      return false;
    }
    return true;
  }

  // unreachable: the queue manager cannot serve the node for now: it went away (a networked
  // one; the connection comes back by itself at a later call), ran out of disk, or its store
  // stayed busy.
  enum class Got { message, none, unreachable, failed };

  // Gets the next message under syncpoint, waiting up to waitMs; the buffer grows to fit it.
  Got get(MQHOBJ hobj, MQMD &md, std::string &body, std::string &why, MQLONG waitMs) {
    if (buffer_.empty()) buffer_.resize(kFirstBuffer);
    for (;;) {
      md = MQMD_DEFAULT;
      MQGMO gmo = MQGMO_DEFAULT;
      gmo.Options = (waitMs ? MQGMO_WAIT : MQGMO_NO_WAIT) | MQGMO_SYNCPOINT | MQGMO_FAIL_IF_QUIESCING;
      gmo.WaitInterval = waitMs;
      MQLONG length = 0, cc, rc;
      MQGET(hconn_, hobj, &md, &gmo, static_cast<MQLONG>(buffer_.size()), buffer_.data(), &length, &cc, &rc);
      if (rc == MQRC_NO_MSG_AVAILABLE) return Got::none;
      if (rc == MQRC_CONNECTION_BROKEN || rc == MQRC_RESOURCE_PROBLEM) {
        why = reason("MQGET", rc);
        return Got::unreachable;
      }
      if (rc == MQRC_TRUNCATED_MSG_FAILED && static_cast<std::size_t>(length) <= kMaxBody) {
        buffer_.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (cc != MQCC_OK) {
        why = reason("MQGET", rc);
        return Got::failed;
      }
      body.assign(buffer_.data(), static_cast<std::size_t>(length));
      return Got::message;
    }
  }

  bool commit(std::string &why) { return finish(MQCMIT, "MQCMIT", why); }
  bool backout(std::string &why) { return finish(MQBACK, "MQBACK", why); }

  // Marks the unit before a message's get; false where the queue manager keeps no marks, and
  // then a unit holds one message.
  bool mark() { return qmgr::markUnit(hconn_) == MQRC_NONE; }
  bool backoutToMark(std::string &why) {
    MQLONG rc = qmgr::backoutToMark(hconn_);
    if (rc != MQRC_NONE) why = reason("backing out one message", rc);
    return rc == MQRC_NONE;
  }

 private:
  bool finish(void (*call)(MQHCONN, PMQLONG, PMQLONG), const char *name, std::string &why) {
    MQLONG cc, rc;
    call(hconn_, &cc, &rc);
    if (cc != MQCC_OK) why = reason(name, rc);
    return cc == MQCC_OK;
  }

  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  std::map<std::string, MQHOBJ> outputs_;
  std::vector<char> buffer_;
};

struct Outgoing {
  std::string queue;
  MQMD md;
  std::string body;
};

Outgoing outgoing(const NodeDef &output, const broker::Message &message, std::string bytes) {
  return {*output.attribute("queue"), fromTree(message.mqmd().value_or(broker::Mqmd{})), std::move(bytes)};
}

// Runs one message through the flow and collects what reached its output nodes; returns why it
// failed, or "" when it did not.
std::string runFlow(DeployedFlow &flow, const std::vector<DeployedFlow::Target> &targets,
                    const InputSettings &settings, const MQMD &md, const std::string &body,
                    std::vector<Outgoing> &out) {
  broker::MessageDraft draft{toTree(md), true, settings.xml ? "XML" : "none", body};
  std::lock_guard lock(flow.mutex);
  std::string failure;
  try {
    broker::Message message = broker::Message::build(draft);
    for (const DeployedFlow::Target &target : targets) {
      if (target.output) {
        out.push_back(outgoing(*target.output, message, message.bytes()));
        continue;
      }
      broker::Outcome outcome = flow.flow->deliver(*target.node, message);
      if (!outcome.delivered()) {
        failure = "node " + target.node->name() + " raised " + describe(*outcome.exception);
        break;
      }
    }
  } catch (const broker::Exception &e) {
    failure = "the message could not be parsed: " + describe(e.report());
  } catch (const std::exception &e) {
    failure = e.what();
  }
  for (const DeployedFlow::Output &output : flow.outputs) {
    for (std::size_t i = 0; failure.empty() && i < output.capture->count(); ++i) {
      const broker::Captured &captured = output.capture->at(i);
      out.push_back(outgoing(*output.def, captured.message, captured.bytes));
    }
    output.capture->clear();
  }
  return failure;
}

}  // namespace

InputSettings inputSettings(const NodeDef &node) {
  InputSettings s;
  if (const std::string *v = node.attribute("queue")) s.queue = *v;
  if (const std::string *v = node.attribute("format")) s.xml = *v == "XML";
  if (const std::string *v = node.attribute("backoutThreshold")) s.backoutThreshold = std::stol(*v);
  if (const std::string *v = node.attribute("backoutQueue")) s.backoutQueue = *v;
  return s;
}

namespace {

// Sleeps for pause (or until stop is set) and doubles it for the next time, up to kLongestRetry.
void pauseBeforeRetry(std::chrono::milliseconds &pause, const std::atomic<bool> &stop) {
  for (auto slept = std::chrono::milliseconds(0); slept < pause && !stop.load(); slept += std::chrono::milliseconds(kWaitMs))
    std::this_thread::sleep_for(std::min(pause - slept, std::chrono::milliseconds(kWaitMs)));
  pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetry);
}

}  // namespace

bool runInput(const std::string &queueManager, const NodeDef &node, DeployedFlow &flow,
              const std::atomic<bool> &stop) {
  const InputSettings settings = inputSettings(node);
  const std::vector<DeployedFlow::Target> &targets = flow.inputTargets[node.name];
  const std::string where = "flow " + flow.def->name + " node " + node.name + ": ";
  try {
    Connection mq(queueManager);
    std::string why;
    MQHOBJ input = mq.open(settings.queue, MQOO_INPUT_SHARED, why);
    if (input == MQHO_NONE) throw std::runtime_error(why);
    info(where + "reading " + settings.queue);
    bool unreachable = false;
    auto retry = std::chrono::milliseconds(kFirstRetry);
    // The unit of work in progress: messages whose flows ran, since when.
    int unitMessages = 0;
    auto unitStart = std::chrono::steady_clock::now();

    // Backs out the whole unit; a queue manager that cannot do it now is asked again, since
    // committing anything on top would remove the messages the unit still holds.
    auto backoutUnit = [&] {
      while (!mq.backout(why)) {
        if (stop.load()) throw std::runtime_error(why);
        warning(where + why + "; trying again");
        pauseBeforeRetry(retry, stop);
      }
      unitMessages = 0;
    };
    auto commitUnit = [&] {
      if (unitMessages == 0) return;
      if (!mq.commit(why)) {
        error(where + std::to_string(unitMessages) + (unitMessages == 1 ? " message: " : " messages: ") +
              why + "; they stay on " + settings.queue);
        backoutUnit();
      }
      unitMessages = 0;
    };

    while (!stop.load()) {
      MQMD md;
      std::string body;
      const bool marks = mq.mark();
      Connection::Got got = mq.get(input, md, body, why, unitMessages ? 0 : kWaitMs);
      if (got == Connection::Got::failed) throw std::runtime_error(why);
      // An outage of the queue manager ends neither the node nor its execution group, whose
      // timers live in its memory: the node waits and reads on once the queue manager is back.
      if (got == Connection::Got::unreachable) {
        if (!unreachable) warning(where + why + "; trying again until the queue manager is back");
        unreachable = true;
        commitUnit();
        pauseBeforeRetry(retry, stop);
        continue;
      }
      if (unreachable) info(where + "reading " + settings.queue + " again");
      unreachable = false;
      retry = kFirstRetry;
      if (got == Connection::Got::none) {
        commitUnit();
        continue;
      }
      if (unitMessages == 0) unitStart = std::chrono::steady_clock::now();
      const std::string id = "message " + hex(md.MsgId, sizeof md.MsgId);
      const std::string backouts = std::to_string(md.BackoutCount);

      std::string failure;
      const bool poison = settings.backoutThreshold > 0 && md.BackoutCount >= settings.backoutThreshold;
      if (poison) {
        if (settings.backoutQueue.empty()) {
          error(where + id + " backed out " + backouts + " times; removed. Its body: " +
                excerpt(body));
        } else if (mq.put(settings.backoutQueue, md, body, failure)) {
          warning(where + id + " backed out " + backouts + " times; moved to " +
                  settings.backoutQueue);
        }
      } else {
        std::vector<Outgoing> out;
        failure = runFlow(flow, targets, settings, md, body, out);
        for (Outgoing &o : out) {
          if (!failure.empty()) break;
          mq.put(o.queue, o.md, o.body, failure);
        }
      }
      if (failure.empty()) {
        ++unitMessages;
        if (!marks || unitMessages >= kUnitMessages ||
            std::chrono::steady_clock::now() - unitStart >= kUnitTime)
          commitUnit();
        continue;
      }
      error(where + id + " backed out (backout count " + backouts + "): " + failure);
      // The failed message alone goes back to its queue; what the unit did before it stays.
      if (!marks || !mq.backoutToMark(why)) backoutUnit();
      commitUnit();
      backOff(md.BackoutCount, stop);
    }
    commitUnit();
    return true;
  } catch (const std::exception &e) {
    error(where + e.what());
    return false;
  }
}

}  // namespace brokertool
