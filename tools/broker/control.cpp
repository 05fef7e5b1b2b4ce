// Control-channel paths and the client side of a request (control.hpp).
#include "control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "qmgr/admin.hpp"

namespace brokertool {

namespace {

// The result is one path component: '/' comes out as %2F, and a first '.' as %2E, so neither "."
// nor ".." can result. '%' is itself escaped, so two different names never give the same text. For
// example "a/b" becomes "a%2Fb".
std::string pathSafe(const std::string &name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // std::isalnum is undefined for negative values, and the shift below must give a table index
    // of 0 to 15.
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string controlFolder(const Config &config) {
  return (std::filesystem::path(qmgr::dataDirectory()) / (pathSafe(config.broker) + ".control")).string();
}

// startControl in group.cpp serves the channel at this same path, so a change here moves both
// ends.
std::string controlSocket(const Config &config, const std::string &group) {
  return (std::filesystem::path(controlFolder(config)) / (pathSafe(group) + ".sock")).string();
}

void makeControlFolder(const Config &config) {
  const std::string folder = controlFolder(config);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat status{};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused even when it
  // points to a directory.
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw std::runtime_error("cannot make the control folder " + folder + ": " + std::strerror(errno));
  if (status.st_uid != geteuid())
    throw std::runtime_error("the control folder " + folder + " belongs to another user");
  // A newly created folder has the mode the umask left, often 0755, so it is usually tightened
  // here. The owner is checked first.
  if ((status.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make the control folder " + folder + " private: " + std::strerror(errno));
}

ControlAnswer askControl(const std::string &socketPath, const std::string &request, int timeoutSeconds,
                         const std::function<void(std::string_view)> &onLine) {
  ControlAnswer answer;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the memcpy below copies too, so a path of
  // exactly sizeof sun_path bytes is refused.
  if (socketPath.size() >= sizeof address.sun_path) {
    answer.problem = "the socket path is too long";
    return answer;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer.problem = std::strerror(errno);
    return answer;
  }
  timeval timeout{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file; ECONNREFUSED means the file exists but nobody is
    // listening on it.
    answer.problem = errno == ENOENT || errno == ECONNREFUSED ? "not running" : std::strerror(errno);
    close(fd);
    return answer;
  }
  std::string line = request + "\n";
  // send may take only part of the line, so the loop goes on from what was accepted. MSG_NOSIGNAL
  // turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.problem = std::strerror(errno);
      close(fd);
      return answer;
    }
    done += static_cast<std::size_t>(n);
  }
  char chunk[1 << 16];
  // The reply has no length or end mark at this level: it ends when the peer closes. After a
  // failed read, reply may hold a partial answer while reached stays false.
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.problem = errno == EAGAIN ? "no answer in time" : std::strerror(errno);
      close(fd);
      return answer;
    }
    if (n == 0) break;
    answer.reply.append(chunk, static_cast<std::size_t>(n));
    if (onLine) {
      // Complete lines are passed on and the unfinished tail is kept for the next read: "ab\ncd"
      // delivers "ab" and keeps "cd", and a following "e\n" then delivers "cde". Each view points
      // into reply, so onLine must copy what it wants to keep.
      std::size_t start = 0;
      for (std::size_t end; (end = answer.reply.find('\n', start)) != std::string::npos; start = end + 1)
        onLine(std::string_view(answer.reply).substr(start, end - start));
      answer.reply.erase(0, start);
    }
  }
  close(fd);
  // A last line without a newline is still delivered.
  if (onLine && !answer.reply.empty()) {
    onLine(answer.reply);
    answer.reply.clear();
  }
  answer.reached = true;
  return answer;
}

const char *scopeName(int scope) {
  switch (scope) {
    case 1: return "ExecutionGroup";
    case 2: return "Broker";
    case 3: return "Platform";
    default: return "unknown";
  }
}

// Reads tab-separated lines by their first field. Lines with an unknown keyword or an unexpected
// field count are skipped, while a number that cannot be converted fails the whole reply. On
// failure stats may be partly filled.
bool parseGroupStats(const std::string &reply, GroupStats *stats, std::string *problem) {
  *stats = GroupStats{};
  bool ended = false;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    // An empty line gives no fields, so f[0] would not exist.
    if (f.empty()) continue;
    try {
      if (f[0] == "error") {
        *problem = f.size() > 1 ? f[1] : "error";
        return false;
      } else if (f[0] == "group" && f.size() == 2) {
        stats->group = f[1];
      } else if (f[0] == "pid" && f.size() == 2) {
        stats->pid = std::stol(f[1]);
      } else if (f[0] == "counter" && f.size() == 3) {
        stats->counters.emplace_back(f[1], std::stoull(f[2]));
      } else if (f[0] == "live" && f.size() == 3) {
        // The mask keeps the index inside live[4]; scopes 1 to 3 are unchanged by it.
        stats->live[std::stoi(f[1]) & 3] = std::stoull(f[2]);
      } else if (f[0] == "segment" && f.size() == 5) {
        stats->segments.push_back({std::stoi(f[1]), std::stoull(f[2]), std::stoull(f[3]), std::stoull(f[4])});
      } else if (f[0] == "end") {
        ended = true;
      }
    } catch (const std::exception &) {
      *problem = "malformed line '" + line + "'";
      return false;
    }
  }
  // Without the "end" line a reply that was cut off would pass for a complete one with fewer
  // entries.
  if (!ended) *problem = "the reply ended early";
  return ended;
}

}  // namespace brokertool
