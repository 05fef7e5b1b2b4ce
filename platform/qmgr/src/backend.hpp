// The seam between the MQI calls (mqi.cpp, which checks arguments, keeps the handle tables and
// fills descriptors) and the store that keeps the messages. A backend sees checked, complete
// requests; choosing the backend for a queue manager is connectBackend's job.
#ifndef QMGR_BACKEND_HPP
#define QMGR_BACKEND_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace qmgr::detail {

// Raised inside a backend and turned into a reason code at the MQI boundary.
struct Failure {
  MQLONG reason;
};

// A put with every descriptor field final (MsgId set, priority and persistence resolved).
struct PutRequest {
  const MQMD *md;
  const void *body;
  std::size_t length;
  MQLONG priority;  // 0..MQPRI_MAX, used for ordering
  bool syncpoint;
};

enum class GetMode { remove, browseFirst, browseNext };

struct GetRequest {
  GetMode mode = GetMode::remove;
  bool syncpoint = false;
  bool acceptTruncated = false;
  const MQBYTE *msgId = nullptr;     // match this MsgId when set
  const MQBYTE *correlId = nullptr;  // match this CorrelId when set
  long waitMs = 0;                   // 0: no wait; -1: unlimited
  void *buffer = nullptr;
  std::size_t bufferLength = 0;
};

struct GetResult {
  MQLONG reason = MQRC_NONE;  // MQRC_NONE, MQRC_NO_MSG_AVAILABLE or a truncation warning
  MQMD md{};                  // the stored descriptor, Expiry and BackoutCount brought up to date
  std::size_t dataLength = 0; // the message's full length
};

class QueueBackend {
 public:
  virtual ~QueueBackend() = default;
  virtual const QueueDefinition &definition() const = 0;
  // Throws Failure (for example MQRC_Q_FULL, MQRC_UNKNOWN_OBJECT_NAME when deleted meanwhile).
  virtual void put(const PutRequest &request) = 0;
  virtual GetResult get(const GetRequest &request) = 0;
};

// A journal change held in a unit of work (MQJPUT), and a committed record (MQJGET).
struct JournalChange {
  MQLONG operation;  // MQJO_ value
  std::string journal, key, stamp, data;
};

struct JournalRecord {
  std::string key, stamp, data;
};

class ConnectionBackend {
 public:
  virtual ~ConnectionBackend() = default;
  // Throws Failure(MQRC_UNKNOWN_OBJECT_NAME) for a queue that is not defined.
  virtual std::unique_ptr<QueueBackend> openQueue(std::string_view name) = 0;
  virtual void commit() = 0;
  virtual void backout() = 0;
  // A mark in the unit of work: backoutToMark undoes what the unit did since the last mark (or
  // since it began), and keeps the rest. Failure(MQRC_FUNCTION_NOT_SUPPORTED) where the store
  // cannot.
  virtual void mark() { throw Failure{MQRC_FUNCTION_NOT_SUPPORTED}; }
  virtual void backoutToMark() { throw Failure{MQRC_FUNCTION_NOT_SUPPORTED}; }
  // Keeps a journal change for the unit's commit; backout (to the mark) drops it.
  virtual void holdJournalChange(JournalChange change) = 0;
  // The committed record of the journal with the smallest key after `after`.
  virtual std::optional<JournalRecord> nextJournalRecord(std::string_view journal,
                                                         std::string_view after) = 0;

  virtual void defineQueue(const QueueDefinition &definition, bool replace) = 0;
  virtual void deleteQueue(std::string_view name, bool purge) = 0;
  virtual std::vector<QueueStatus> listQueues() = 0;
  virtual QueueStatus queueStatus(std::string_view name) = 0;
};

// Connects to a queue manager by its (valid) name. With create, a missing store is made;
// without, it gives Failure(MQRC_Q_MGR_NAME_ERROR).
std::unique_ptr<ConnectionBackend> connectBackend(std::string_view queueManager, bool create);

// The SQLite store, the default backend.
std::unique_ptr<ConnectionBackend> connectSqliteBackend(const std::string &path, bool create);

// Queues on an AMQP 0-9-1 broker, with the settings file settingsPath; the definitions are kept
// in the SQLite store catalogPath.
std::unique_ptr<ConnectionBackend> connectAmqpBackend(const std::string &settingsPath,
                                                      const std::string &catalogPath, bool create);

}  // namespace qmgr::detail

#endif
