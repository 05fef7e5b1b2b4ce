// The descriptor fields of a message as AMQP 0-9-1 properties and headers, both ways. Messages
// from other AMQP applications come with some properties only: what is missing takes the
// descriptor's defaults.
#include "amqp_message.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "amqp_ids.hpp"
#include "descriptors.hpp"

namespace qmgr::detail {
namespace {

struct LongHeader {
  const char *key;
  MQLONG MQMD::*field;
};
const LongHeader longHeaders[] = {
    {"mq-report", &MQMD::Report},         {"mq-msg-type", &MQMD::MsgType},
    {"mq-feedback", &MQMD::Feedback},     {"mq-encoding", &MQMD::Encoding},
    {"mq-ccsid", &MQMD::CodedCharSetId},  {"mq-put-appl-type", &MQMD::PutApplType},
};

// Fixed-size fields, carried byte for byte.
struct TextHeader {
  const char *key;
  std::size_t offset;
  std::size_t size;
};
#define QMGR_TEXT_HEADER(key, member) {key, offsetof(MQMD, member), sizeof(MQMD::member)}
const TextHeader textHeaders[] = {
    QMGR_TEXT_HEADER("mq-format", Format),
    QMGR_TEXT_HEADER("mq-reply-to-qmgr", ReplyToQMgr),
    QMGR_TEXT_HEADER("mq-user", UserIdentifier),
    QMGR_TEXT_HEADER("mq-accounting-token", AccountingToken),
    QMGR_TEXT_HEADER("mq-appl-identity", ApplIdentityData),
    QMGR_TEXT_HEADER("mq-put-date", PutDate),
    QMGR_TEXT_HEADER("mq-put-time", PutTime),
    QMGR_TEXT_HEADER("mq-appl-origin", ApplOriginData),
};
#undef QMGR_TEXT_HEADER
constexpr const char *putMsKey = "mq-put-ms";  // the put time in milliseconds, for Expiry
constexpr const char *backoutKey = "mq-backout-count";  // backouts before this put, when any
constexpr std::string_view ownPrefix = "mq-";
constexpr const char *xmlContentType = "application/xml";

constexpr std::size_t headerCount = std::size(longHeaders) + std::size(textHeaders) + 2;

bool allBlank(const MQCHAR *field, std::size_t size) {
  return std::all_of(field, field + size, [](MQCHAR c) { return c == ' ' || c == 0; });
}

std::string_view view(const amqp_bytes_t &bytes) {
  return {static_cast<const char *>(bytes.bytes), bytes.len};
}

amqp_bytes_t bytesOf(const std::string &text) {
  return {text.size(), const_cast<char *>(text.data())};
}

bool digits(std::string_view text, int64_t &value) {
  if (text.empty() || text.size() > 18) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Seconds since the epoch of a "YYYYMMDD" date and "HHMMSS.." time, or -1 when they are not.
int64_t putSeconds(const MQCHAR *date, const MQCHAR *time) {
  int64_t day = 0, clock = 0;
  if (!digits({date, MQ_PUT_DATE_LENGTH}, day) || !digits({time, 6}, clock)) return -1;
  std::tm tm{};
  tm.tm_year = static_cast<int>(day / 10000) - 1900;
  tm.tm_mon = static_cast<int>(day / 100 % 100) - 1;
  tm.tm_mday = static_cast<int>(day % 100);
  tm.tm_hour = static_cast<int>(clock / 10000);
  tm.tm_min = static_cast<int>(clock / 100 % 100);
  tm.tm_sec = static_cast<int>(clock % 100);
  std::time_t seconds = timegm(&tm);
  return seconds < 0 ? -1 : seconds;
}

bool integerValue(const amqp_field_value_t &value, int64_t &out) {
  switch (value.kind) {
    case AMQP_FIELD_KIND_I8: out = value.value.i8; return true;
    case AMQP_FIELD_KIND_U8: out = value.value.u8; return true;
    case AMQP_FIELD_KIND_I16: out = value.value.i16; return true;
    case AMQP_FIELD_KIND_U16: out = value.value.u16; return true;
    case AMQP_FIELD_KIND_I32: out = value.value.i32; return true;
    case AMQP_FIELD_KIND_U32: out = value.value.u32; return true;
    case AMQP_FIELD_KIND_I64: out = value.value.i64; return true;
    default: return false;
  }
}

}  // namespace

ForeignProperties::ForeignProperties() { init_amqp_pool(&pool_, 4096); }

ForeignProperties::~ForeignProperties() { empty_amqp_pool(&pool_); }

std::shared_ptr<const ForeignProperties> ForeignProperties::of(const amqp_basic_properties_t &p) {
  constexpr amqp_flags_t kept =
      AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_TYPE_FLAG;
  std::vector<amqp_table_entry_t> own;
  if (p._flags & AMQP_BASIC_HEADERS_FLAG)
    for (int i = 0; i < p.headers.num_entries; ++i)
      if (!view(p.headers.entries[i].key).starts_with(ownPrefix)) own.push_back(p.headers.entries[i]);
  if (!(p._flags & kept) && own.empty()) return nullptr;
  std::shared_ptr<ForeignProperties> foreign(new ForeignProperties);
  foreign->flags_ = p._flags & kept;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) foreign->contentType_ = view(p.content_type);
  if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) foreign->contentEncoding_ = view(p.content_encoding);
  if (p._flags & AMQP_BASIC_TYPE_FLAG) foreign->type_ = view(p.type);
  if (!own.empty()) {
    amqp_table_t table{static_cast<int>(own.size()), own.data()};
    if (amqp_table_clone(&table, &foreign->headers_, &foreign->pool_) != AMQP_STATUS_OK)
      throw std::bad_alloc();
  }
  return foreign;
}

void ForeignProperties::addTo(amqp_basic_properties_t &p,
                              std::vector<amqp_table_entry_t> &headers) const {
  p._flags |= flags_;
  if (has(AMQP_BASIC_CONTENT_TYPE_FLAG)) p.content_type = bytesOf(contentType_);
  if (has(AMQP_BASIC_CONTENT_ENCODING_FLAG)) p.content_encoding = bytesOf(contentEncoding_);
  if (has(AMQP_BASIC_TYPE_FLAG)) p.type = bytesOf(type_);
  headers.insert(headers.end(), headers_.entries, headers_.entries + headers_.num_entries);
}

EncodedProperties::EncodedProperties(const MQMD &md, int64_t putMs,
                                     const ForeignProperties *foreign, std::string_view body) {
  amqp_basic_properties_t &p = properties_;
  msgId_ = idText(md.MsgId);
  p.message_id = bytesOf(msgId_);
  p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
  if (!allZero(md.CorrelId, MQ_CORREL_ID_LENGTH)) {
    correlId_ = idText(md.CorrelId);
    p.correlation_id = bytesOf(correlId_);
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
  }
  p.delivery_mode = md.Persistence == MQPER_PERSISTENT ? 2 : 1;
  p.priority = static_cast<uint8_t>(std::clamp<MQLONG>(md.Priority, 0, MQPRI_MAX));
  p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG;
  if (md.Expiry != MQEI_UNLIMITED) {
    expiration_ = std::to_string(int64_t{md.Expiry} * 100);
    p.expiration = bytesOf(expiration_);
    p._flags |= AMQP_BASIC_EXPIRATION_FLAG;
  }
  int64_t seconds = putSeconds(md.PutDate, md.PutTime);
  p.timestamp = static_cast<uint64_t>(seconds >= 0 ? seconds : putMs / 1000);
  p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  appId_ = fieldName(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH);
  if (!appId_.empty()) {
    p.app_id = bytesOf(appId_);
    p._flags |= AMQP_BASIC_APP_ID_FLAG;
  }
  replyTo_ = fieldName(md.ReplyToQ, MQ_Q_NAME_LENGTH);
  if (!replyTo_.empty()) {
    p.reply_to = bytesOf(replyTo_);
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
  }

  headers_.reserve(headerCount);
  auto add = [&](const char *key) -> amqp_field_value_t & {
    headers_.push_back({});
    headers_.back().key = amqp_cstring_bytes(key);
    return headers_.back().value;
  };
  for (const LongHeader &h : longHeaders) {
    amqp_field_value_t &v = add(h.key);
    v.kind = AMQP_FIELD_KIND_I32;
    v.value.i32 = md.*h.field;
  }
  for (const TextHeader &h : textHeaders) {
    // Trailing NULs are padding, which the receiver puts back; a field of NULs only is left out.
    const char *field = reinterpret_cast<const char *>(&md) + h.offset;
    std::size_t length = h.size;
    while (length > 0 && field[length - 1] == 0) --length;
    if (length == 0) continue;
    amqp_field_value_t &v = add(h.key);
    v.kind = AMQP_FIELD_KIND_UTF8;
    v.value.bytes = {length, const_cast<char *>(field)};
  }
  amqp_field_value_t &v = add(putMsKey);
  v.kind = AMQP_FIELD_KIND_I64;
  v.value.i64 = putMs;
  if (md.BackoutCount > 0) {
    amqp_field_value_t &count = add(backoutKey);
    count.kind = AMQP_FIELD_KIND_I32;
    count.value.i32 = md.BackoutCount;
  }
  if (foreign) foreign->addTo(p, headers_);
  if (!(p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) && allBlank(md.Format, MQ_FORMAT_LENGTH) &&
      body.starts_with('<')) {
    p.content_type = amqp_cstring_bytes(xmlContentType);
    p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
  }
  p.headers = {static_cast<int>(headers_.size()), headers_.data()};
  p._flags |= AMQP_BASIC_HEADERS_FLAG;
}

MQMD decodeProperties(const amqp_basic_properties_t &p, bool redelivered, int64_t nowMs,
                      IdGenerator &ids) {
  MQMD md = MQMD_DEFAULT;
  auto has = [&](amqp_flags_t flag) { return (p._flags & flag) != 0; };
  int64_t putMs = -1;
  int64_t backouts = 0;
  bool putTimeGiven = false;
  if (has(AMQP_BASIC_HEADERS_FLAG)) {
    for (int i = 0; i < p.headers.num_entries; ++i) {
      const amqp_table_entry_t &entry = p.headers.entries[i];
      std::string_view key = view(entry.key);
      int64_t number = 0;
      for (const LongHeader &h : longHeaders)
        if (key == h.key && integerValue(entry.value, number))
          md.*h.field = static_cast<MQLONG>(number);
      bool text = entry.value.kind == AMQP_FIELD_KIND_UTF8 ||
                  entry.value.kind == AMQP_FIELD_KIND_BYTES;
      for (const TextHeader &h : textHeaders) {
        if (key != h.key || !text) continue;
        char *field = reinterpret_cast<char *>(&md) + h.offset;
        std::memset(field, 0, h.size);
        std::memcpy(field, entry.value.value.bytes.bytes, std::min(h.size, entry.value.value.bytes.len));
        if (h.offset == offsetof(MQMD, PutDate)) putTimeGiven = true;
      }
      if (key == putMsKey && integerValue(entry.value, number)) putMs = number;
      if (key == backoutKey && integerValue(entry.value, number)) backouts = std::clamp<int64_t>(number, 0, INT32_MAX - 1);
    }
  }
  // Every message a get returns has a unique MsgId, as every message put gets one.
  if (has(AMQP_BASIC_MESSAGE_ID_FLAG) && p.message_id.len > 0)
    readIdText(view(p.message_id), md.MsgId);
  else
    ids.next(md.MsgId);
  if (has(AMQP_BASIC_CORRELATION_ID_FLAG)) readIdText(view(p.correlation_id), md.CorrelId);
  md.Persistence = has(AMQP_BASIC_DELIVERY_MODE_FLAG) && p.delivery_mode == 2
                       ? MQPER_PERSISTENT
                       : MQPER_NOT_PERSISTENT;
  md.Priority = has(AMQP_BASIC_PRIORITY_FLAG) ? std::min<MQLONG>(p.priority, MQPRI_MAX) : 0;
  if (has(AMQP_BASIC_REPLY_TO_FLAG))
    setField(md.ReplyToQ, MQ_Q_NAME_LENGTH, std::string(view(p.reply_to)));
  if (has(AMQP_BASIC_APP_ID_FLAG))
    setPadded(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH, std::string(view(p.app_id)));
  if (has(AMQP_BASIC_TIMESTAMP_FLAG) && p.timestamp <= INT64_MAX / 1000) {
    auto seconds = static_cast<int64_t>(p.timestamp);
    if (!putTimeGiven) dateAndTime(static_cast<std::time_t>(seconds), 0, md.PutDate, md.PutTime);
    if (putMs < 0) putMs = seconds * 1000;
  }
  int64_t lifetimeMs = 0;
  if (has(AMQP_BASIC_EXPIRATION_FLAG) && digits(view(p.expiration), lifetimeMs)) {
    // What is left, rounded up to whole tenths so that it never shows 0.
    int64_t left = putMs >= 0 ? lifetimeMs - std::max<int64_t>(nowMs - putMs, 0) : lifetimeMs;
    md.Expiry = static_cast<MQLONG>(std::clamp<int64_t>((left + 99) / 100, 1, INT32_MAX));
  }
  md.BackoutCount = static_cast<MQLONG>(backouts + (redelivered ? 1 : 0));
  return md;
}

}  // namespace qmgr::detail
