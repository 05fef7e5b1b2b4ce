// The settings of a queue manager whose messages live on an AMQP 0-9-1 broker: read from the
// file "<name>.amqp" in the data directory. Connecting is amqp_link.cpp's job; the queues and
// messages are in amqp_store.cpp.
#ifndef QMGR_AMQP_SETTINGS_HPP
#define QMGR_AMQP_SETTINGS_HPP

#include <string>
#include <vector>

namespace qmgr::detail {

// Several brokers on one AMQP broker, each holding the timers of its share of the keys. A routed
// queue is fed by a consistent-hash exchange of the group, hashed on a message property; the
// exchange's ring has one slot per member, in the order the members are listed, and each member's
// queue is bound to its own slots. See amqp_routing.hpp.
struct RouteSettings {
  struct Route {
    std::string queue;     // the queue's name in this queue manager (without the prefix)
    std::string property;  // message_id or correlation_id
  };
  std::string group = "timers";      // the exchanges' names begin with it
  std::vector<std::string> members;  // every member's slot, in ring order
  std::vector<std::string> own;      // the slots whose share this queue manager's queues take
  std::vector<Route> routes;         // empty: nothing routed
};

struct AmqpSettings {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;  // from the file only; never written anywhere
  std::string vhost = "/";
  bool tls = false;
  std::string caFile;      // amqps: the CA certificates that the broker's certificate must chain to
  std::string prefix;      // put before every queue name on the broker
  long timeoutMs = 5000;   // the longest wait for any one reply of the broker, or for a connect
  long retryMs = 1000;     // after a failed reconnect, calls fail at once for this long
  // Messages the broker sends ahead to a waiting get's queue. Acknowledgements come at commit, so
  // the window holds a unit's messages while it commits and the next units' behind them.
  int prefetch = 500;
  RouteSettings routing;
};

// Reads a settings file. Throws Failure: MQRC_Q_MGR_NOT_AVAILABLE for a file that cannot be read
// or holds a bad line, key, value or URL; MQRC_NOT_AUTHORIZED when the file holds a password and
// others than its owner may read it. A bad routing setting is also named on standard error.
AmqpSettings readAmqpSettings(const std::string &path);

}  // namespace qmgr::detail

#endif
