// The end-to-end clients on the queue manager's interface: persistent puts and gets under
// syncpoint, committed by MQCMIT. Queues are opened once per connection.
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "bench/e2e/transport.hpp"
#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace e2e {
namespace {

// Puts and gets share one connection and one unit of work, which commit() ends: until then, sent
// messages are not available to other connections and received ones are not finally removed.
// open() supplies the queue handles, and failed calls become exceptions here.
[[noreturn]] void fail(const char *call, MQLONG reason) {
  throw std::runtime_error(std::string(call) + " failed with " + MQReasonText(reason));
}

class MqiTransport final : public Transport {
 public:
  explicit MqiTransport(const std::string &queueManager) : queueManager_(queueManager) {
    // Names are zero-padded fixed-size fields; one that fills the field needs no terminator, and a
    // longer one is cut.
    MQCHAR name[MQ_Q_MGR_NAME_LENGTH] = {};
    std::memcpy(name, queueManager.data(), std::min(queueManager.size(), sizeof name));
    MQLONG cc, rc;
    MQCONN(name, &hconn_, &cc, &rc);
    // Warnings are accepted here, such as the one for a thread that is already connected.
    if (cc == MQCC_FAILED) fail("MQCONN", rc);
    // Limits a message body to 64 KiB; a longer one makes MQGET warn, which receive() turns into
    // an exception.
    buffer_.resize(64 * 1024);
  }
  ~MqiTransport() override {
    MQLONG cc, rc;
    MQDISC(&hconn_, &cc, &rc);
  }

  // The delay is ignored: a message sent with 30000 ms is put like any other.
  std::string send(const std::string &queue, const std::string &body, const std::string &correlId,
                   long) override {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    // Shorter ids stay padded with the default's zeros, and longer ones are cut to the field.
    std::memcpy(md.CorrelId, correlId.data(), std::min(correlId.size(), sizeof md.CorrelId));
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT;
    MQLONG cc, rc;
    MQPUT(hconn_, open(queue, MQOO_OUTPUT), &md, &pmo, static_cast<MQLONG>(body.size()),
          const_cast<char *>(body.data()), &cc, &rc);
    if (cc == MQCC_FAILED) fail("MQPUT", rc);
    // Returns the raw bytes, zeros included, so that they can come back unchanged as a reply's
    // correlId.
    return std::string(reinterpret_cast<char *>(md.MsgId), sizeof md.MsgId);
  }

  bool receive(const std::string &queue, long waitMs, Received &out) override {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_SYNCPOINT | (waitMs > 0 ? MQGMO_WAIT : MQGMO_NO_WAIT);
    gmo.WaitInterval = static_cast<MQLONG>(waitMs);
    MQLONG length = 0, cc, rc;
    MQGET(hconn_, open(queue, MQOO_INPUT_SHARED), &md, &gmo, static_cast<MQLONG>(buffer_.size()),
          buffer_.data(), &length, &cc, &rc);
    // An empty queue also reports a failed completion code, so the reason is looked at first.
    if (rc == MQRC_NO_MSG_AVAILABLE) return false;
    if (cc != MQCC_OK) fail("MQGET", rc);
    out.body.assign(buffer_.data(), static_cast<std::size_t>(length));
    out.id.assign(reinterpret_cast<char *>(md.MsgId), sizeof md.MsgId);
    out.correlId.assign(reinterpret_cast<char *>(md.CorrelId), sizeof md.CorrelId);
    return true;
  }

  void commit() override {
    MQLONG cc, rc;
    MQCMIT(hconn_, &cc, &rc);
    if (cc != MQCC_OK) fail("MQCMIT", rc);
  }

  long waiting(const std::string &queue) override {
    qmgr::QueueStatus status;
    if (MQLONG rc = qmgr::queueStatus(queueManager_, queue, status); rc != MQRC_NONE) fail("queueStatus", rc);
    // Counts messages in open units of work as well as the available ones.
    return status.depth + status.uncommitted;
  }

 private:
  MQHOBJ open(const std::string &queue, MQLONG options) {
    // The options belong to the key because a handle opened for output cannot get: a queue used
    // both ways has two handles.
    auto key = std::make_pair(queue, options);
    auto it = objects_.find(key);
    if (it != objects_.end()) return it->second;
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, queue.data(), std::min(queue.size(), sizeof od.ObjectName));
    MQHOBJ hobj;
    MQLONG cc, rc;
    MQOPEN(hconn_, &od, options, &hobj, &cc, &rc);
    if (cc == MQCC_FAILED) fail("MQOPEN", rc);
    return objects_.emplace(key, hobj).first->second;
  }

  std::string queueManager_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  std::map<std::pair<std::string, MQLONG>, MQHOBJ> objects_;
  // Reused by each receive, so concurrent calls on one transport would overwrite each other.
  std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<Transport> mqiTransport(const std::string &queueManager) {
  return std::make_unique<MqiTransport>(queueManager);
}

}  // namespace e2e
