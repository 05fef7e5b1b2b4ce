// The metrics exposition and its small HTTP server (metrics.hpp): one request per connection,
// answered and closed; anything but GET /metrics gets 404 or 405.
#include "metrics.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "control.hpp"

namespace brokertool {

namespace {

// Answers metrics scrapes over HTTP with figures fetched from the execution groups at that moment.
// start binds a loopback socket and launches a thread; run waits there on the listening socket and
// a wake pipe, and passes each accepted connection to serve, which calls renderMetrics for a
// matching path. Connections are handled one after another, so a group that is slow to answer
// holds up the next scrape. stop writes to the pipe, joins the thread and only then closes the
// descriptors that the thread was using.
constexpr int kRequestTimeoutSeconds = 5;
// Checked before each recv, so the last chunk can carry the head past it, to at most 8191 + 2048 =
// 10239 bytes.
constexpr std::size_t kMaxRequestHead = 8192;

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(const std::string &text) {
  // The label value a"b comes out as a\"b; left bare, the quote would end the value early and
  // spoil the sample line.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Ties a counter's name in a group's reply to the metric it is published as. A reported counter
// without an entry in the table below is left out of the exposition.
struct CounterName {
  const char *reported;  // the name in the stats reply
  const char *metric;
  const char *help;
};
constexpr CounterName kCounters[] = {
    {"created", "timernodes_timers_created_total", "Timers created by TimerCreate nodes."},
    {"replaced", "timernodes_timers_replaced_total", "Older timers with the same key that a create replaced."},
    {"cancelled", "timernodes_timers_cancelled_total", "Timers cancelled by TimerCancel nodes or an operator."},
    {"popped", "timernodes_timers_popped_total", "Timer pops."},
    {"eventsPut", "timernodes_events_put_total", "Timer event messages put and committed."},
    {"eventPutsFailed", "timernodes_event_puts_failed_total", "Timer event messages whose put or commit failed."},
};

// Must be written before the samples of its metric, since the exposition format wants a metric's
// HELP, TYPE and samples together as one block.
void family(std::string &out, const char *name, const char *type, const char *help) {
  out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

// Asks each group once, before any output is built, then walks the collected answers once per
// metric family. A group that cannot be reached or whose reply does not parse gets only an up
// sample of 0 and no other samples, so its counters go missing rather than dropping to zero.
std::string renderMetrics(const Config &config) {
  std::vector<std::pair<std::string, GroupStats>> answered;
  std::vector<std::pair<std::string, bool>> up;
  for (const GroupDef &group : config.groups) {
    ControlAnswer answer = askControl(controlSocket(config, group.name), "timers stats", 5);
    GroupStats stats;
    std::string problem;
    const bool ok = answer.reached && parseGroupStats(answer.reply, &stats, &problem);
    up.emplace_back(group.name, ok);
    if (ok) answered.emplace_back(group.name, std::move(stats));
  }
  std::string out;
  family(out, "timernodes_group_up", "gauge", "1 when the execution group answered on its control channel.");
  for (const auto &[group, ok] : up)
    out += "timernodes_group_up{group=\"" + labelValue(group) + "\"} " + (ok ? "1" : "0") + '\n';
  for (const CounterName &counter : kCounters) {
    family(out, counter.metric, "counter", counter.help);
    // Groups are the inner loop because samples of one metric must stay together. A counter absent
    // from a group's reply gives no sample for that group.
    for (const auto &[group, stats] : answered)
      for (const auto &[name, value] : stats.counters)
        if (name == counter.reported)
          out += std::string(counter.metric) + "{group=\"" + labelValue(group) + "\"} " + std::to_string(value) + '\n';
  }
  family(out, "timernodes_timers_live", "gauge", "Live timers the execution group holds, by scope.");
  for (const auto &[group, stats] : answered)
    for (int scope = 1; scope <= 3; ++scope)
      out += "timernodes_timers_live{group=\"" + labelValue(group) + "\",scope=\"" + scopeName(scope) + "\"} " +
             std::to_string(stats.live[scope]) + '\n';
  // Every group that has a segment attached sees the same one; the first report of each stands.
  std::map<int, SegmentStats> segments;
  for (const auto &[group, stats] : answered)
    for (const SegmentStats &segment : stats.segments) segments.emplace(segment.scope, segment);
  const std::pair<const char *, const char *> segmentFamilies[] = {
      {"timernodes_segment_heap_bytes", "Size of the shared segment's heap."},
      {"timernodes_segment_free_bytes", "Free bytes in the shared segment's heap."},
      {"timernodes_segment_timers", "Live timers in the shared segment, of every process."}};
  for (const auto &[name, help] : segmentFamilies) {
    family(out, name, "gauge", help);
    for (const auto &[scope, segment] : segments) {
      // Comparing pointers is enough here: name is an element of this very array, not a string
      // from elsewhere.
      const unsigned long long value = name == segmentFamilies[0].first   ? segment.heapBytes
                                       : name == segmentFamilies[1].first ? segment.freeBytes
                                                                          : segment.timers;
      out += std::string(name) + "{scope=\"" + scopeName(scope) + "\"} " + std::to_string(value) + '\n';
    }
  }
  return out;
}

// On failure the listening socket is closed and listenFd_ is back at -1 before the exception
// leaves. The thread starts last, when both descriptors it polls exist.
void MetricsServer::start(int port) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("cannot make the metrics socket: ") + std::strerror(errno));
  int yes = 1;
  // Lets the port be bound again soon after a restart, while old connections still linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listenFd_, 16) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    // Taken before close, which may overwrite errno.
    std::string reason = std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("cannot serve metrics on 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  thread_ = std::thread([this] { run(); });
}

// Also run by the destructor, so a second call, or one without a successful start, must do
// nothing; joinable tells these cases apart. A request in progress is finished before join
// returns.
void MetricsServer::stop() {
  if (!thread_.joinable()) return;
  char wake = 1;
  while (write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  listenFd_ = -1;
}

// The wake pipe is needed because poll has no timeout here and would otherwise not notice that
// stop was called.
void MetricsServer::run() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop takes precedence over connections still
    // waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

// Owns fd and closes it at the end. A client that sends nothing, or closes early, is still
// answered from whatever arrived: an empty head has an empty method and gets 405.
void MetricsServer::serve(int fd) {
  // The limit applies to each single recv or send. Without it, one silent client would block the
  // only serving thread, and stop with it.
  timeval timeout{kRequestTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string head;
  char chunk[2048];
  // Bare line feeds are accepted as well as CRLF. Both searches cover the whole head because the
  // blank line may be split across two chunks.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos &&
         head.size() < kMaxRequestHead) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string requestLine = head.substr(0, head.find_first_of("\r\n"));
  // "GET /metrics?x=1 HTTP/1.1" splits into the method GET and the target /metrics?x=1. Without
  // any space the whole line is the method and the target is empty.
  const std::size_t space = requestLine.find(' ');
  const std::string method = requestLine.substr(0, space);
  std::string target = space == std::string::npos ? "" : requestLine.substr(space + 1);
  target = target.substr(0, target.find(' '));
  std::string status = "200 OK", body, type = "text/plain; version=0.0.4; charset=utf-8";
  if (method != "GET" && method != "HEAD") {
    status = "405 Method Not Allowed";
    body = "only GET is served\n";
    type = "text/plain; charset=utf-8";
  } else if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
    status = "404 Not Found";
    body = "metrics are served at /metrics\n";
    type = "text/plain; charset=utf-8";
  } else {
    body = renderMetrics(config_);
  }
  std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // HEAD gets the same headers as GET, including the length of the body that is left out.
  if (method != "HEAD") response += body;
  for (std::size_t done = 0; done < response.size();) {
    // MSG_NOSIGNAL turns a client's early hang-up into an error return; SIGPIPE would by default
    // end the whole process. A send may take only part of the data, hence the loop.
    ssize_t n = send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace brokertool
