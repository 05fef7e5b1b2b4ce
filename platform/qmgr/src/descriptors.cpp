// Descriptor checks and fills for the MQI calls: ids, context, put date and time.
// Argument rules per call are applied in mqi.cpp.
#include "descriptors.hpp"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace qmgr::detail {

std::string fieldName(const MQCHAR *field, std::size_t size) {
  // strnlen keeps the scan inside the field, so a name that fills it needs no NUL. An 8-character
  // field holding "PAY", two blanks, a NUL and "XY" gives "PAY": the scan stops at the NUL, then
  // the two blanks are dropped.
  std::size_t length = strnlen(field, size);
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

void setField(MQCHAR *field, std::size_t size, const std::string &value) {
  std::memset(field, 0, size);
  // A longer value is cut at the field size. One that fills the field leaves no NUL behind it, so
  // the field must be read with a bound, as fieldName does.
  std::memcpy(field, value.data(), std::min(size, value.size()));
}

bool structId(const MQCHAR *id, const char *expected) { return std::memcmp(id, expected, 4) == 0; }

bool allZero(const MQBYTE *bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](MQBYTE b) { return b == 0; });
}

IdGenerator::IdGenerator() : pid_(static_cast<uint32_t>(getpid())) {
  std::random_device device;
  stamp_ = (uint64_t{device()} << 32) | device();
}

// The counter goes most significant byte first, so that the ids of one generator sort in the
// order they were made: a connection's new ids then land side by side in the store's indexes of
// ids (and in the timers' journal, keyed by them), a few pages a unit of work, rather than each on
// a page of its own.
void IdGenerator::next(MQBYTE *id) {
  uint64_t count = ++counter_;
  uint32_t seconds = static_cast<uint32_t>(std::time(nullptr));
  std::memcpy(id, &stamp_, 8);
  std::memcpy(id + 8, &pid_, 4);
  for (int i = 0; i < 8; ++i) id[12 + i] = static_cast<MQBYTE>(count >> (56 - 8 * i));
  std::memcpy(id + 20, &seconds, 4);
}

void dateAndTime(std::time_t seconds, int hundredths, MQCHAR *date, MQCHAR *time) {
  std::tm tm{};
  char text[48];
  if (!gmtime_r(&seconds, &tm)) {
    std::memset(date, ' ', MQ_PUT_DATE_LENGTH);
    std::memset(time, ' ', MQ_PUT_TIME_LENGTH);
    return;
  }
  // The remainder keeps the year within four digits, so the text fills the date field exactly.
  std::snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                tm.tm_mday);
  std::memcpy(date, text, MQ_PUT_DATE_LENGTH);
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                hundredths);
  std::memcpy(time, text, MQ_PUT_TIME_LENGTH);
}

void putDateAndTime(MQCHAR *date, MQCHAR *time) {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The operators apply from left to right: 12987 ms gives 987, then 98 hundredths.
  int hundredths = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() %
                                    1000 / 10);
  dateAndTime(system_clock::to_time_t(now), hundredths, date, time);
}

void setPadded(MQCHAR *field, std::size_t size, const std::string &value) {
  std::memset(field, ' ', size);
  std::memcpy(field, value.data(), std::min(size, value.size()));
}

namespace {

bool blank(const MQCHAR *field, std::size_t size) {
  return std::all_of(field, field + size, [](MQCHAR c) { return c == ' ' || c == 0; });
}

std::string lookUpUserName() {
  passwd entry{};
  passwd *found = nullptr;
  char buffer[1024];
  // A user with no entry, or with one too large for the buffer, is named by the decimal user id.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return std::to_string(geteuid());
}

// Looked up once per effective user: reading the user database on every put would open and
// read a file each time.
std::string userName() {
  static std::mutex mutex;
  static uid_t cachedFor = static_cast<uid_t>(-1);
  static std::string cached;
  std::lock_guard lock(mutex);
  // The user id is stored after the name, so a lookup that throws is tried again on the next call.
  if (geteuid() != cachedFor) {
    cached = lookUpUserName();
    cachedFor = geteuid();
  }
  return cached;
}

}  // namespace

void fillPutContext(MQMD &md, bool setAllContext) {
  if (!setAllContext) {
    setPadded(md.UserIdentifier, MQ_USER_ID_LENGTH, userName());
    std::memset(md.AccountingToken, 0, MQ_ACCOUNTING_TOKEN_LENGTH);
    std::memset(md.ApplIdentityData, ' ', MQ_APPL_IDENTITY_DATA_LENGTH);
    md.PutApplType = MQAT_UNIX;
    setPadded(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH, program_invocation_short_name);
    std::memset(md.ApplOriginData, ' ', MQ_APPL_ORIGIN_DATA_LENGTH);
    putDateAndTime(md.PutDate, md.PutTime);
  } else if (blank(md.PutDate, MQ_PUT_DATE_LENGTH) || blank(md.PutTime, MQ_PUT_TIME_LENGTH)) {
    // Both fields are replaced even if one was set, so that date and time come from the same
    // instant.
    putDateAndTime(md.PutDate, md.PutTime);
  }
}

}  // namespace qmgr::detail
