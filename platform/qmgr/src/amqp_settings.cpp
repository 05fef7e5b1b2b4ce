// Reads the AMQP settings file of a queue manager: "key = value" lines, '#' comments. The URL's
// password stays in memory only; a file that holds one must be private to its owner.
#include "amqp_settings.hpp"

#include <amqp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "backend.hpp"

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
  while (std::getline(in, line)) {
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
    } else {
      bad();
    }
  }
  if (!haveUrl) bad();
  // Whoever owns the file chooses the broker and the login: it must be this user.
  if (st.st_uid != geteuid() || (password && (st.st_mode & (S_IRWXG | S_IRWXO))))
    throw Failure{MQRC_NOT_AUTHORIZED};
  return settings;
}

}  // namespace qmgr::detail
