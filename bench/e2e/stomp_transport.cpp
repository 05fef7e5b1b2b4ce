// The end-to-end clients as a STOMP 1.2 client over TCP, for brokers that schedule delayed
// messages themselves: persistent sends and acknowledgements inside a client transaction, which
// a commit ends with a receipt that the client waits for. A delayed send carries the broker's
// scheduling header (AMQ_SCHEDULED_DELAY); the broker makes the scheduled job's id, so a client
// cannot cancel it by its request's id.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/e2e/transport.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPrefetch = 500;
constexpr long kReplyWaitMs = 60000;  // a commit or login unanswered this long is an error

struct Frame {
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (STOMP 1.2: the first of repeated headers wins), or "".
  std::string header(const std::string &name) const {
    for (const auto &[key, value] : headers)
      if (key == name) return value;
    return "";
  }
};

// Header values escape backslash, newline, carriage return and colon.
std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case ':': out += "\\c"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'c': out += ':'; break;
      default: out += s[i];
    }
  }
  return out;
}

struct Url {
  std::string user, password, host, port;
};

// stomp://USER:PASSWORD@HOST:PORT
Url parseUrl(const std::string &url) {
  const std::string scheme = "stomp://";
  Url u;
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("a STOMP URL starts with stomp://");
  std::string rest = url.substr(scheme.size());
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = credentials.find(':');
    u.user = credentials.substr(0, colon);
    if (colon != std::string::npos) u.password = credentials.substr(colon + 1);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 == rest.size())
    throw std::runtime_error("a STOMP URL names its port (stomp://USER:PASSWORD@HOST:PORT)");
  u.host = rest.substr(0, colon);
  u.port = rest.substr(colon + 1);
  return u;
}

// One TCP connection: frames written are buffered until flush; frames read are parsed from a
// buffer of what arrived.
class Connection {
 public:
  Connection(const std::string &host, const std::string &port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
      throw std::runtime_error("cannot resolve the STOMP server's host " + host);
    for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
      fd_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    freeaddrinfo(found);
    if (fd_ < 0) throw std::runtime_error("cannot reach the STOMP server at " + host + ":" + port);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void write(const std::string &command, const std::vector<std::pair<std::string, std::string>> &headers,
             const std::string &body = "") {
    out_ += command;
    out_ += '\n';
    for (const auto &[key, value] : headers) {
      out_ += key;
      out_ += ':';
      // CONNECT's headers are sent as they are (STOMP 1.2 escapes the others).
      out_ += command == "CONNECT" ? value : escape(value);
      out_ += '\n';
    }
    if (!body.empty()) out_ += "content-length:" + std::to_string(body.size()) + "\n";
    out_ += '\n';
    out_ += body;
    out_ += '\0';
    if (out_.size() >= 64 * 1024) flush();
  }

  void flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("STOMP connection lost while sending");
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
  }

  // Reads the next frame within waitMs (0: only what has arrived); false when none came.
  bool read(Frame &frame, long waitMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (parse(frame)) return true;
      long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::max(0L, left)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error("STOMP connection: poll failed");
      if (ready == 0) return false;
      char buffer[64 * 1024];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("STOMP connection closed by the server");
      in_.erase(0, pos_);
      pos_ = 0;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  // Takes one whole frame from in_ at pos_, if it has arrived. Parsed bytes are dropped only
  // when more are read, so that a burst of small frames is not moved once per frame.
  bool parse(Frame &frame) {
    std::size_t start = pos_;
    while (start < in_.size() && (in_[start] == '\n' || in_[start] == '\r')) ++start;  // heart-beats
    std::size_t end = in_.find("\n\n", start), crlf = in_.find("\r\n\r\n", start);
    std::size_t bodyAt;
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
      end = crlf;
      bodyAt = crlf + 4;
    } else if (end != std::string::npos) {
      bodyAt = end + 2;
    } else {
      return false;
    }
    Frame f;
    for (std::size_t line = start; line < end;) {
      std::size_t next = std::min(in_.find('\n', line), end);
      std::string text = in_.substr(line, next - line);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (f.command.empty()) {
        f.command = text;
      } else if (auto colon = text.find(':'); colon != std::string::npos) {
        f.headers.emplace_back(unescape(text.substr(0, colon)), unescape(text.substr(colon + 1)));
      }
      line = next + 1;
    }
    std::size_t bodyEnd;
    if (std::string length = f.header("content-length"); !length.empty()) {
      bodyEnd = bodyAt + std::stoul(length);
      if (in_.size() <= bodyEnd) return false;
      if (in_[bodyEnd] != '\0') throw std::runtime_error("STOMP frame without its closing NUL");
    } else {
      bodyEnd = in_.find('\0', bodyAt);
      if (bodyEnd == std::string::npos) return false;
    }
    f.body = in_.substr(bodyAt, bodyEnd - bodyAt);
    pos_ = bodyEnd + 1;
    frame = std::move(f);
    return true;
  }

  int fd_ = -1;
  std::string in_, out_;
  std::size_t pos_ = 0;  // where the next frame of in_ starts
};

[[noreturn]] void serverError(const Frame &f) {
  std::string message = f.header("message");
  throw std::runtime_error("STOMP server error: " + (message.empty() ? f.body : message));
}

class StompTransport final : public Transport {
 public:
  explicit StompTransport(const std::string &url) {
    Url u = parseUrl(url);
    conn_ = std::make_unique<Connection>(u.host, u.port);
    conn_->write("CONNECT", {{"accept-version", "1.2"}, {"host", u.host}, {"login", u.user},
                             {"passcode", u.password}, {"heart-beat", "0,0"}});
    conn_->flush();
    Frame f;
    if (!conn_->read(f, kReplyWaitMs)) throw std::runtime_error("STOMP server did not answer CONNECT");
    if (f.command == "ERROR") serverError(f);
    if (f.command != "CONNECTED") throw std::runtime_error("STOMP server answered CONNECT with " + f.command);
  }

  ~StompTransport() override {
    // What was not committed is rolled back by the server when the connection ends.
    try {
      conn_->write("DISCONNECT", {});
      conn_->flush();
    } catch (const std::exception &) {
    }
  }

  std::string send(const std::string &queue, const std::string &body, const std::string &correlId,
                   long delayMs) override {
    begin();
    std::vector<std::pair<std::string, std::string>> headers{
        {"destination", "/queue/" + queue}, {"persistent", "true"}, {"transaction", transaction_}};
    if (!correlId.empty()) headers.emplace_back("correlation-id", correlId);
    if (delayMs > 0) headers.emplace_back("AMQ_SCHEDULED_DELAY", std::to_string(delayMs));
    conn_->write("SEND", headers, body);
    return "";  // the broker makes the message's id when it takes the message
  }

  bool receive(const std::string &queue, long waitMs, Received &out) override {
    subscribe(queue);
    Frame f;
    if (!pending_.empty()) {
      f = std::move(pending_.front());
      pending_.pop_front();
    } else {
      conn_->flush();
      auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
      for (;;) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!conn_->read(f, std::max(0L, left))) return false;
        if (f.command == "MESSAGE") break;
        if (f.command == "ERROR") serverError(f);
      }
    }
    out.body = std::move(f.body);
    out.id = f.header("message-id");
    out.correlId = f.header("correlation-id");
    lastAck_ = f.header("ack");
    return true;
  }

  void commit() override {
    if (transaction_.empty() && lastAck_.empty()) return;
    begin();
    // The subscription acknowledges cumulatively: the last message stands for all before it.
    if (!lastAck_.empty()) conn_->write("ACK", {{"id", lastAck_}, {"transaction", transaction_}});
    std::string receipt = "commit-" + std::to_string(++commits_);
    conn_->write("COMMIT", {{"transaction", transaction_}, {"receipt", receipt}});
    conn_->flush();
    transaction_.clear();
    lastAck_.clear();
    // Messages that arrive meanwhile are kept for the next receives.
    Frame f;
    for (;;) {
      if (!conn_->read(f, kReplyWaitMs)) throw std::runtime_error("STOMP server did not confirm a commit");
      if (f.command == "RECEIPT" && f.header("receipt-id") == receipt) return;
      if (f.command == "ERROR") serverError(f);
      if (f.command == "MESSAGE") pending_.push_back(std::move(f));
    }
  }

 private:
  void begin() {
    if (!transaction_.empty()) return;
    transaction_ = "tx-" + std::to_string(commits_ + 1);
    conn_->write("BEGIN", {{"transaction", transaction_}});
  }

  void subscribe(const std::string &queue) {
    if (subscribed_.empty()) {
      conn_->write("SUBSCRIBE", {{"id", "0"}, {"destination", "/queue/" + queue}, {"ack", "client"},
                                 {"activemq.prefetchSize", std::to_string(kPrefetch)}});
      conn_->flush();
      subscribed_ = queue;
    } else if (queue != subscribed_) {
      throw std::runtime_error("one STOMP subscription per client connection");
    }
  }

  std::unique_ptr<Connection> conn_;
  std::deque<Frame> pending_;
  std::string transaction_, lastAck_, subscribed_;
  uint64_t commits_ = 0;
};

}  // namespace

std::unique_ptr<Transport> stompTransport(const std::string &url) {
  return std::make_unique<StompTransport>(url);
}

}  // namespace e2e
