// Message ids as AMQP text: hex, short text and digests of long text, and the process's memory of
// texts that the bytes alone cannot give back. Nothing here talks to the broker.
#include "amqp_ids.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace qmgr::detail {
namespace {

constexpr std::size_t idLength = MQ_MSG_ID_LENGTH;
static_assert(MQ_MSG_ID_LENGTH == MQ_CORREL_ID_LENGTH);
static_assert(SHA256_DIGEST_LENGTH >= idLength);

// How many texts a process remembers; the oldest go first. An id whose text is forgotten goes
// out as hex digits.
constexpr std::size_t rememberedTexts = 65536;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool printable(MQBYTE b) { return b >= 0x20 && b < 0x7f; }

// The text that the bytes give by themselves.
std::string plainText(const MQBYTE *id) {
  std::size_t length = 0;
  while (length < idLength && id[length] != 0) ++length;
  bool text = length > 0 && std::all_of(id, id + length, printable) &&
              std::all_of(id + length, id + idLength, [](MQBYTE b) { return b == 0; });
  if (text) return std::string(reinterpret_cast<const char *>(id), length);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < idLength; ++i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

class RememberedTexts {
 public:
  static RememberedTexts &instance() {
    static auto *texts = new RememberedTexts;  // never destroyed: used until the process ends
    return *texts;
  }
  void remember(const MQBYTE *id, std::string_view text) {
    std::string key(reinterpret_cast<const char *>(id), idLength);
    std::lock_guard lock(mutex_);
    auto [it, added] = texts_.insert_or_assign(key, std::string(text));
    if (!added) return;
    order_.push_back(std::move(key));
    if (order_.size() > rememberedTexts) {
      texts_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool find(const MQBYTE *id, std::string &text) {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return false;
    auto it = texts_.find(std::string(reinterpret_cast<const char *>(id), idLength));
    if (it == texts_.end()) return false;
    text = it->second;
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> texts_;
  std::deque<std::string> order_;
};

}  // namespace

void readIdText(std::string_view text, MQBYTE *id) {
  std::memset(id, 0, idLength);
  bool hex = text.size() == 2 * idLength &&
             std::all_of(text.begin(), text.end(), [](char c) { return hexDigit(c) >= 0; });
  if (hex) {
    for (std::size_t i = 0; i < idLength; ++i)
      id[i] = static_cast<MQBYTE>(hexDigit(text[2 * i]) * 16 + hexDigit(text[2 * i + 1]));
  } else if (text.size() <= idLength) {
    std::memcpy(id, text.data(), text.size());
  } else {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    std::memcpy(id, digest, idLength);
  }
  if (plainText(id) != text) RememberedTexts::instance().remember(id, text);
}

std::string idText(const MQBYTE *id) {
  std::string text;
  if (RememberedTexts::instance().find(id, text)) return text;
  return plainText(id);
}

}  // namespace qmgr::detail
