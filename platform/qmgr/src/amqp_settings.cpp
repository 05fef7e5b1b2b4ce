// Reads the AMQP settings file of a queue manager: "key = value" lines, '#' comments. The URL's
// password stays in memory only; a file that holds one must be private to its owner.
#include "amqp_settings.hpp"

#include <amqp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

#include "backend.hpp"
#include "qmgr/admin.hpp"

namespace qmgr::detail {
namespace {

constexpr std::size_t maxFileSize = 64 * 1024;
constexpr std::size_t maxPrefixLength = 200;  // the broker's names stop at 255 bytes

[[noreturn]] void bad() { throw Failure{MQRC_Q_MGR_NOT_AVAILABLE}; }

std::string trim(const std::string &text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

long number(const std::string &text, long low, long high) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) bad();
  return value;
}

bool validPrefix(const std::string &prefix) {
  if (prefix.size() > maxPrefixLength) return false;
  for (char c : prefix) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '%' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// A routing setting that cannot work, named with its file and line on standard error: a broker
// whose share of the keys silently went elsewhere would time out every request it holds.
[[noreturn]] void badRoute(const std::string &path, int line, const std::string &why) {
  if (line > 0)
    std::fprintf(stderr, "qmgr: %s line %d: %s\n", path.c_str(), line, why.c_str());
  else
    std::fprintf(stderr, "qmgr: %s: %s\n", path.c_str(), why.c_str());
  bad();
}

// Member and group names become parts of exchange names shared by every member.
bool validMember(const std::string &name) {
  if (name.empty() || name.size() > 48) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> result;
  std::string word;
  for (char c : text + ' ') {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) result.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return result;
}

// One "route..." line into the routing settings; false for a key that is not one of them.
bool routeLine(const std::string &path, int line, const std::string &key, const std::string &value,
               RouteSettings &routing) {
  if (key == "route_group") {
    if (!validMember(value))
      badRoute(path, line, "route_group must be 1 to 48 letters, digits, '_' or '-'");
    routing.group = value;
  } else if (key == "route_members" || key == "route_member") {
    std::vector<std::string> names = words(value);
    if (names.empty()) badRoute(path, line, key + " names no member");
    for (const std::string &name : names) {
      if (!validMember(name))
        badRoute(path, line, "member '" + name + "' must be 1 to 48 letters, digits, '_' or '-'");
      if (std::count(names.begin(), names.end(), name) > 1)
        badRoute(path, line, key + " names '" + name + "' twice");
    }
    (key == "route_members" ? routing.members : routing.own) = names;
  } else if (key == "route") {
    std::vector<std::string> parts = words(value);
    if (parts.size() != 2 || (parts[1] != "message_id" && parts[1] != "correlation_id"))
      badRoute(path, line, "route must be 'QUEUE message_id' or 'QUEUE correlation_id'");
    if (!validQueueName(parts[0])) badRoute(path, line, "route names a bad queue name: " + parts[0]);
    for (const RouteSettings::Route &route : routing.routes)
      if (route.queue == parts[0]) badRoute(path, line, "queue " + parts[0] + " is routed twice");
    routing.routes.push_back({parts[0], parts[1]});
  } else {
    return false;
  }
  return true;
}

// The routing settings as a whole: a route needs the members, and every own slot is a member.
void checkRouting(const std::string &path, const RouteSettings &routing) {
  bool any = !routing.routes.empty() || !routing.members.empty() || !routing.own.empty();
  if (!any) return;
  if (routing.routes.empty()) badRoute(path, 0, "route_members or route_member without any route line");
  if (routing.members.empty()) badRoute(path, 0, "route lines need route_members (every member, in order)");
  for (const std::string &slot : routing.own)
    if (std::find(routing.members.begin(), routing.members.end(), slot) == routing.members.end())
      badRoute(path, 0, "route_member '" + slot + "' is not one of route_members");
}

// True when the URL itself holds a password ("scheme://user:password@host..."); without one the
// broker's default account is used.
bool holdsPassword(const std::string &url) {
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  start += 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return false;
  return url.find(':', start) < at;
}

void parseUrl(const std::string &url, AmqpSettings &settings) {
  std::vector<char> buffer(url.begin(), url.end());
  buffer.push_back('\0');
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK || !info.host || !*info.host) bad();
  settings.host = info.host;
  settings.port = info.port;
  settings.user = info.user ? info.user : "";
  settings.password = info.password ? info.password : "";
  settings.vhost = info.vhost && *info.vhost ? info.vhost : "/";
  settings.tls = info.ssl;
}

}  // namespace

AmqpSettings readAmqpSettings(const std::string &path) {
  // The mode is checked on the file that was opened, not on whatever the path names later.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) bad();
  struct stat st {};
  std::string content;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= maxFileSize;
  if (ok) {
    content.resize(maxFileSize + 1);
    ssize_t n = read(fd, content.data(), content.size());
    ok = n >= 0 && static_cast<std::size_t>(n) <= maxFileSize;
    content.resize(ok ? static_cast<std::size_t>(n) : 0);
  }
  close(fd);
  if (!ok) bad();
  std::istringstream in(content);
  AmqpSettings settings;
  bool haveUrl = false, password = false;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    auto equals = text.find('=');
    if (equals == std::string::npos) bad();
    std::string key = trim(text.substr(0, equals));
    std::string value = trim(text.substr(equals + 1));
    if (key == "url") {
      parseUrl(value, settings);
      haveUrl = true;
      password = holdsPassword(value);
    } else if (key == "prefix") {
      if (!validPrefix(value)) bad();
      settings.prefix = value;
    } else if (key == "timeout_ms") {
      settings.timeoutMs = number(value, 1, 600000);
    } else if (key == "retry_ms") {
      settings.retryMs = number(value, 0, 600000);
    } else if (key == "prefetch") {
      settings.prefetch = static_cast<int>(number(value, 1, 65535));
    } else if (key == "ca_file") {
      settings.caFile = value;
    } else if (!routeLine(path, lineNumber, key, value, settings.routing)) {
      bad();
    }
  }
  if (!haveUrl) bad();
  checkRouting(path, settings.routing);
  // Whoever owns the file chooses the broker and the login: it must be this user.
  if (st.st_uid != geteuid() || (password && (st.st_mode & (S_IRWXG | S_IRWXO))))
    throw Failure{MQRC_NOT_AUTHORIZED};
  return settings;
}

}  // namespace qmgr::detail
