// The settings of a queue manager whose messages live on an AMQP 0-9-1 broker: read from the
// file "<name>.amqp" in the data directory. Connecting is amqp_link.cpp's job; the queues and
// messages are in amqp_store.cpp.
#ifndef QMGR_AMQP_SETTINGS_HPP
#define QMGR_AMQP_SETTINGS_HPP

#include <string>

namespace qmgr::detail {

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
  int prefetch = 32;       // messages the broker sends ahead to a waiting get's queue
};

// Reads a settings file. Throws Failure: MQRC_Q_MGR_NOT_AVAILABLE for a file that cannot be read
// or holds a bad line, key, value or URL; MQRC_NOT_AUTHORIZED when the file holds a password and
// others than its owner may read it.
AmqpSettings readAmqpSettings(const std::string &path);

}  // namespace qmgr::detail

#endif
