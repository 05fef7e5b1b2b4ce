// The clients' view of a message server in the end-to-end cases: send to a queue, receive from
// one, commit what was sent and received. One implementation per kind of server: the queue
// manager's interface (embedded store or AMQP behind it), a plain AMQP 0-9-1 client and a STOMP
// client.
#ifndef BENCH_E2E_TRANSPORT_HPP
#define BENCH_E2E_TRANSPORT_HPP

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace e2e {

struct Received {
  std::string body;
  std::string id;        // the message's own id (24 bytes for the queue manager)
  std::string correlId;  // the id of the message it answers, when set
};

// One connection, used by one thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a persistent message; with delayMs > 0 it reaches `queue` only after that delay
  // (peers that schedule messages; the queue manager's clients never ask for it). Returns the
  // message's id, or "" where the server makes it on arrival.
  virtual std::string send(const std::string &queue, const std::string &body,
                           const std::string &correlId = "", long delayMs = 0) = 0;
  // Waits up to waitMs for a message of `queue`; false when none came.
  virtual bool receive(const std::string &queue, long waitMs, Received &out) = 0;
  // Makes what was sent and received since the last commit durable and final.
  virtual void commit() = 0;
  // Messages waiting on `queue` for a server-side consumer (0 where nothing consumes them).
  virtual long waiting(const std::string &) { return 0; }
};

// A queue-manager connection through the MQI.
std::unique_ptr<Transport> mqiTransport(const std::string &queueManager);

// A plain AMQP 0-9-1 client of url (amqp://user:password@host:port/vhost): durable queues
// declared on first use, publisher confirms awaited at commit, consumers acknowledging at
// commit. A delayed send waits in a queue of its own ("QUEUE.delay", per-message expiry) that
// dead-letters into QUEUE.
std::unique_ptr<Transport> amqpTransport(const std::string &url);

// A STOMP 1.2 client of url (stomp://user:password@host:port): persistent sends and cumulative
// acknowledgements in a client transaction, each commit confirmed by a receipt. A delayed send is
// scheduled by the broker (AMQ_SCHEDULED_DELAY); its job id is the broker's, not the request's.
std::unique_ptr<Transport> stompTransport(const std::string &url);

// The transport a --server argument names: "mqi:QMGR", or "amqp:FILE" or "stomp:FILE" with FILE
// holding the URL.
std::unique_ptr<Transport> connect(const std::string &server);

// Walks a client's command line: each option's value, or the usage and exit 2 when it is missing.
class CommandLine {
 public:
  CommandLine(int argc, char **argv, void (*usage)(std::ostream &)) : argc_(argc), argv_(argv), usage_(usage) {}
  // The next option, or "" at the end; --help and -h print the usage and exit 0.
  std::string next();
  std::string value();
  // An unknown option: says so, prints the usage, exits 2.
  [[noreturn]] void unknown(const std::string &option);

 private:
  int argc_, i_ = 0;
  char **argv_;
  void (*usage_)(std::ostream &);
};

}  // namespace e2e

#endif
