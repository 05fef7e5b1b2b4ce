// The control channel: the handlers plug-ins register by topic (cniRegisterControlHandler), the
// Unix socket that serves them to the broker's own user and root only, and the in-process form
// of a request. What a topic's requests and replies mean is the registering plug-in's business.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal.hpp"

namespace {

// Keeps a table of handlers by topic and runs one-line requests against it, replying through one
// object that either buffers for a socket or appends to a string. Starting the channel binds the
// socket and launches a single thread, which takes connections in turn, reads a line, checks the
// peer's user and then dispatches. In-process requests go to the same dispatch on the caller's
// thread. One mutex guards the handler table, another the running channel; stopping wakes the
// thread through a pipe and joins it.
constexpr std::size_t kMaxRequest = 64 * 1024;  // longer request lines are refused
constexpr std::size_t kReplyBuffer = 64 * 1024;  // replies go out in writes of about this size
constexpr int kReadTimeoutSeconds = 5;           // a requester that sends nothing is dropped
constexpr int kWriteTimeoutSeconds = 30;         // and so is one that stops reading the reply

struct Handler {
  CciControlHandler function = nullptr;
  void *context = nullptr;
};

std::mutex registryMutex;
// Built on the first call, so it is ready even during static initialisation. Callers hold
// registryMutex while using the reference.
std::map<std::string, Handler> &registry() {
  static std::map<std::string, Handler> handlers;
  return handlers;
}

}  // namespace

// The reply being written: to a socket, or into a string for an in-process request.
struct CciControlReply {
  int fd = -1;
  std::string *sink = nullptr;
  std::string buffer;
  bool gone = false;

  // Loops because send may take only part of the buffer. A send timeout marks the peer gone just
  // as a closed connection does, and MSG_NOSIGNAL gives an error instead of a SIGPIPE.
  void flush() {
    std::size_t done = 0;
    while (!gone && done < buffer.size()) {
      ssize_t n = send(fd, buffer.data() + done, buffer.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) gone = true;
      else done += static_cast<std::size_t>(n);
    }
    buffer.clear();
  }

  void write(const char *data, std::size_t length) {
    if (gone) return;
    if (sink) {
      sink->append(data, length);
      return;
    }
    buffer.append(data, length);
    // The whole piece is appended before this test, so 65,000 bytes waiting plus 1,000 new ones go
    // out together as 66,000. A smaller remainder waits for the flush at the end of serve.
    if (buffer.size() >= kReplyBuffer) flush();
  }
};

extern "C" void cniRegisterControlHandler(int *returnCode, const char *topic, CciControlHandler handler,
                                          void *handlerContext) {
  // dispatch cuts the topic at the first space, so a topic containing one could never be matched.
  if (!topic || !*topic || std::strchr(topic, ' ') || !handler) {
    broker::detail::setRc(returnCode, CCI_INVALID_ARGUMENT);
    return;
  }
  std::lock_guard lock(registryMutex);
  registry()[topic] = Handler{handler, handlerContext};
  broker::detail::setRc(returnCode, CCI_SUCCESS);
}

extern "C" int cniWriteControlReply(CciControlReply *reply, const char *data, CciSize length) {
  if (!reply || length < 0 || (length > 0 && !data)) return CCI_INVALID_ARGUMENT;
  reply->write(data, static_cast<std::size_t>(length));
  // A failure shows only after a flush has failed; a short reply still in the buffer reports
  // success even if the peer has left.
  return reply->gone ? CCI_FAILURE : CCI_SUCCESS;
}

namespace {

void replyError(CciControlReply &reply, const std::string &text) {
  std::string line = "error\t" + text + "\n";
  reply.write(line.data(), line.size());
}

// Hands one request line to its topic's handler.
void dispatch(const std::string &request, CciControlReply &reply) {
  // "stats all x" gives topic "stats" and arguments "all x"; without a space the whole line is the
  // topic and the arguments are empty.
  std::size_t space = request.find(' ');
  std::string topic = request.substr(0, space);
  std::string arguments = space == std::string::npos ? std::string() : request.substr(space + 1);
  Handler handler;
  {
    // The handler is copied out and the lock released before the call, so a handler may itself
    // register topics without deadlocking.
    std::lock_guard lock(registryMutex);
    auto found = registry().find(topic);
    if (found != registry().end()) handler = found->second;
  }
  if (!handler.function) {
    replyError(reply, "no handler for topic '" + topic + "'");
    return;
  }
  // broker::Exception derives from std::exception, so it is caught here too. Anything the handler
  // already wrote stays ahead of the error line.
  try {
    handler.function(handler.context, arguments.c_str(), &reply);
  } catch (const std::exception &e) {
    replyError(reply, std::string("the handler failed: ") + e.what());
  }
}

std::string userText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  char buffer[1024];
  passwd entry{}, *found = nullptr;
  // An unknown user gives 0 with found null, and an entry too large for buffer gives an error;
  // either way the text keeps just the number.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) text += " (" + std::string(found->pw_name) + ")";
  return text;
}

// The thread works on this object through a raw pointer, so the object must outlive it. Join the
// thread before destruction: destroying a joinable std::thread terminates the process.
struct Channel {
  std::string path;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::function<void(const std::string &)> refused;
  std::thread thread;

  // Reads the request line; false when the peer sent none in time or it is too long.
  static bool readRequest(int fd, std::string &request) {
    char chunk[4096];
    while (request.find('\n') == std::string::npos) {
      if (request.size() > kMaxRequest) return false;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Text ended by the peer closing its sending side, without a newline, still counts as a
      // request; a timeout or error discards it.
      if (n <= 0) return !request.empty() && n == 0;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    request.resize(request.find('\n'));
    if (!request.empty() && request.back() == '\r') request.pop_back();
    return true;
  }

  // The request line is read before the peer is judged, so that a refusal reaches the peer
  // instead of a reset for unread input.
  void serve(int fd) {
    timeval readTimeout{kReadTimeoutSeconds, 0}, writeTimeout{kWriteTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof writeTimeout);
    ucred peer{};
    socklen_t length = sizeof peer;
    CciControlReply reply;
    reply.fd = fd;
    std::string request;
    const bool read = readRequest(fd, request);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
      replyError(reply, "cannot tell who is asking");
    } else if (peer.uid != geteuid() && peer.uid != 0) {
      replyError(reply, "permission denied: the control channel serves the broker's own user and root only");
      if (refused) refused("refused a control request from " + userText(peer.uid) + ", process " + std::to_string(peer.pid));
    } else if (!read) {
      replyError(reply, "no request line");
    } else {
      dispatch(request, reply);
    }
    reply.flush();
    close(fd);
  }

  void run() {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the listening socket, so a stop wins over waiting connections.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
};

std::mutex channelMutex;
std::unique_ptr<Channel> channel;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error("control channel " + what + ": " + std::strerror(errno));
}

}  // namespace

namespace broker {

void startControlChannel(const std::string &path, std::function<void(const std::string &)> refused) {
  std::lock_guard lock(channelMutex);
  if (channel) throw std::runtime_error("a control channel already runs at " + channel->path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw std::runtime_error("control channel path '" + path + "' is empty or longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing{};
  // lstat does not follow a symbolic link, so a link at the path is refused as a non-socket,
  // whatever it points to.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error("control channel " + path + " exists and is not a socket");
    unlink(path.c_str());  // left by a process of this group that ended without removing it
  }
  auto made = std::make_unique<Channel>();
  made->path = path;
  made->refused = std::move(refused);
  made->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (made->listenFd < 0) fail("socket");
  if (bind(made->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(made->listenFd);
    fail(path);
  }
  // chmod comes before listen, so no peer can connect until the mode is set.
  if (chmod(path.c_str(), 0600) != 0 || listen(made->listenFd, 16) != 0 || pipe2(made->wakePipe, O_CLOEXEC) != 0) {
    int saved = errno;
    close(made->listenFd);
    unlink(path.c_str());
    errno = saved;
    fail(path);
  }
  Channel *running = made.get();
  made->thread = std::thread([running] { running->run(); });
  channel = std::move(made);
}

// The channel is taken out under the lock, so a second caller finds null and returns. The join
// waits for a request in progress; a handler running on the channel's thread must not call this,
// as the thread would join itself.
void stopControlChannel() {
  std::unique_ptr<Channel> stopping;
  {
    std::lock_guard lock(channelMutex);
    stopping = std::move(channel);
  }
  if (!stopping) return;
  char wake = 1;
  while (write(stopping->wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  stopping->thread.join();
  close(stopping->listenFd);
  close(stopping->wakePipe[0]);
  close(stopping->wakePipe[1]);
  unlink(stopping->path.c_str());
}

// With sink set, each write lands in out at once, so no flush is needed. Text after the first
// newline is ignored.
std::string controlRequest(std::string_view request) {
  std::string out;
  CciControlReply reply;
  reply.sink = &out;
  dispatch(std::string(request.substr(0, request.find('\n'))), reply);
  return out;
}

}  // namespace broker
