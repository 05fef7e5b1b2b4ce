// The SQLite store: one file per queue manager, in WAL mode so that many processes read and
// write it at once. It holds the queue definitions, the messages (their descriptors kept whole,
// the ids and expiry also as indexed columns) and the open connections with their units of work,
// so that the work of a process that died is backed out by the next one that looks. Puts under
// syncpoint wait in their connection and are written by the commit, in a transaction it may share
// with other connections of the process (sqlite_shared.hpp, which also keeps the handles).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "sqlite_shared.hpp"

namespace qmgr::detail {
namespace {

constexpr const char *schema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES ('format', '2');
CREATE TABLE IF NOT EXISTS queues(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_message_length INTEGER NOT NULL,
  default_priority INTEGER NOT NULL,
  default_persistence INTEGER NOT NULL,
  depth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS owners(
  token INTEGER PRIMARY KEY,
  pid INTEGER NOT NULL,
  start_time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
  priority INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  expires_ms INTEGER,
  backout_count INTEGER NOT NULL DEFAULT 0,
  uow INTEGER,
  uow_kind INTEGER NOT NULL DEFAULT 0,
  md BLOB NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS messages_order ON messages(queue_id, priority DESC, seq);
CREATE INDEX IF NOT EXISTS messages_msg_id ON messages(queue_id, msg_id);
CREATE INDEX IF NOT EXISTS messages_correl_id ON messages(queue_id, correl_id);
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(queue_id, expires_ms)
  WHERE expires_ms IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_uow ON messages(uow) WHERE uow IS NOT NULL;
)";

// Format 1 kept each queue's depth with a trigger on every row added or removed; format 2 keeps
// it from the counts of each transaction (QueueTally). A connection that finds format 1 and no
// other live connection drops the triggers; until then every connection leaves depths to them.
constexpr const char *dropDepthTriggers = R"(
DROP TRIGGER IF EXISTS messages_in;
DROP TRIGGER IF EXISTS messages_out;
UPDATE meta SET value = '2' WHERE key = 'format';
)";

// Journal records (MQJPUT, MQJGET); stores made before journals get the table when opened.
constexpr const char *journalSchema = R"(
CREATE TABLE IF NOT EXISTS journal(
  name TEXT NOT NULL,
  key BLOB NOT NULL,
  stamp BLOB NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(name, key)) WITHOUT ROWID;
)";

// uow_kind: what an open unit of work (uow = the owner's token) did to a message.
constexpr int64_t uowNone = 0;  // committed, visible
constexpr int64_t uowGot = 1;   // got under syncpoint: hidden, back on backout
// Taken ahead by a get under syncpoint, for the next gets of the unit: hidden, and given back
// without a backout counted when the unit ends, unless it was delivered meanwhile (the
// connection knows which: a backout marks the delivered ones got, a commit gives back the others
// and removes the rest). A process that dies cannot tell: its taken-ahead messages count a
// backout, as a message got would.
constexpr int64_t uowAhead = 3;
// Kind 2, put under syncpoint (hidden, gone on backout), is found in files of earlier versions
// only and is still settled by the unit's end: puts now wait in their connection until the commit.

// A put with its descriptor final, as written to the messages table.
struct StoredPut {
  int64_t queueId;
  const MQMD *md;
  const void *body;
  std::size_t length;
  MQLONG priority;
  int64_t putMs;  // the put's time, from which its expiry counts
};

// What a queue holds and may hold, as read at one moment.
struct QueueRoom {
  int64_t depth, maxDepth, maxMessageLength;

  // Failure: MQRC_UNKNOWN_OBJECT_NAME.
  static QueueRoom read(Database &db, int64_t queueId) {
    auto queue = db.query("SELECT depth, max_depth, max_message_length FROM queues WHERE id = ?1");
    if (!queue.bind(1, queueId).step()) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
    return {queue.integer(0), queue.integer(1), queue.integer(2)};
  }
  // Checks a message of `length` bytes, with `ahead` more messages already bound for the queue.
  // Failure: MQRC_MSG_TOO_BIG_FOR_Q, MQRC_Q_FULL.
  void check(std::size_t length, int64_t ahead) const {
    if (length > static_cast<std::size_t>(maxMessageLength)) throw Failure{MQRC_MSG_TOO_BIG_FOR_Q};
    if (depth + ahead >= maxDepth) throw Failure{MQRC_Q_FULL};
  }
};

// The messages one write transaction adds to and removes from each queue, from which the
// queues' depths are kept: one update of a queue's row when the transaction's work is done,
// where a trigger on every row was a fifth of a busy store's write time.
class QueueTally {
 public:
  // By triggers: the store still has its format 1 triggers, which keep the depths.
  explicit QueueTally(bool byTriggers) : byTriggers_(byTriggers) {}
  // Checks a message of `length` bytes against its queue as this transaction has left it, and
  // counts it. Failure: as QueueRoom::read and QueueRoom::check.
  void checkPut(Database &db, int64_t queueId, std::size_t length) {
    if (byTriggers_) {
      QueueRoom::read(db, queueId).check(length, 0);
      return;
    }
    Queue &queue = find(queueId);
    if (!queue.room) queue.room = QueueRoom::read(db, queueId);
    queue.room->check(length, queue.change);
    ++queue.change;
  }
  void removed(int64_t queueId, int64_t count) {
    if (!byTriggers_ && count) find(queueId).change -= count;
  }
  // Within the same transaction, once its messages are written.
  void write(Database &db) {
    for (const Queue &queue : queues_)
      if (queue.change)
        db.query("UPDATE queues SET depth = depth + ?2 WHERE id = ?1")
            .bind(1, queue.id)
            .bind(2, queue.change)
            .step();
    queues_.clear();
  }

 private:
  struct Queue {
    int64_t id;
    std::optional<QueueRoom> room;  // as read at the transaction's first put to the queue
    int64_t change = 0;
  };
  // A transaction touches few queues: a scan of them beats a map.
  Queue &find(int64_t queueId) {
    for (Queue &queue : queues_)
      if (queue.id == queueId) return queue;
    return queues_.emplace_back(Queue{queueId, std::nullopt, 0});
  }

  bool byTriggers_;
  std::vector<Queue> queues_;
};

// Within a write transaction: checks the put against its queue and inserts it, visible.
void insertMessage(Database &db, const StoredPut &put, QueueTally &tally) {
  tally.checkPut(db, put.queueId, put.length);
  auto insert = db.query(
      "INSERT INTO messages(queue_id, priority, msg_id, correl_id, expires_ms, uow, uow_kind, "
      "md, body) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)");
  insert.bind(1, put.queueId).bind(2, put.priority);
  insert.bindBlob(3, put.md->MsgId, MQ_MSG_ID_LENGTH);
  insert.bindBlob(4, put.md->CorrelId, MQ_CORREL_ID_LENGTH);
  if (put.md->Expiry == MQEI_UNLIMITED)
    insert.bindNull(5);
  else
    insert.bind(5, put.putMs + int64_t{put.md->Expiry} * 100);
  insert.bind(6, uowNone);
  insert.bindBlob(7, put.md, sizeof(MQMD));
  insert.bindBlob(8, put.body, put.length);
  insert.step();
}

// A unit that goes on getting from a queue takes twice as many messages ahead at each read of
// the store, up to this many (and up to kAheadBytes of bodies), so that a consumer taking many
// messages under one syncpoint pays one write transaction for many gets, while one that takes a
// single message per unit hides nothing more from the queue's other consumers. While a unit has
// got fewer messages from the queue than the connection's last committed unit got, its reads take
// what makes up that number (from one again after a backout), up to kMostMadeUp, so that a
// consumer taking the same number of messages unit after unit (a broker's input node takes up to
// 50) reads just those in one read, rather than climbing from one again or taking more than it
// uses (which the unit's end gives back).
constexpr std::size_t kMostAhead = 32;
constexpr std::size_t kMostMadeUp = 256;
constexpr std::size_t kAheadBytes = 1u << 20;

// How often a waiting get checks whether a dead process holds messages of its queue.
constexpr auto recoveryPeriod = std::chrono::seconds(1);

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The start time of a process (clock ticks since boot), so that a reused pid is not taken for
// the process that wrote an owner row; 0 when it cannot be read.
int64_t processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields after the command name start at the third; the start time is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoll(field.c_str(), nullptr, 10);
  return 0;
}

bool processAlive(int64_t pid, int64_t startTime) {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  int64_t now = processStartTime(static_cast<pid_t>(pid));
  return startTime == 0 || now == 0 || now == startTime;
}

int64_t randomToken() {
  std::random_device device;
  std::uniform_int_distribution<int64_t> dist(1, INT64_MAX);
  return dist(device);
}

QueueDefinition readDefinition(const Cursor &row, int first) {
  QueueDefinition d;
  d.name = row.text(first);
  d.maxDepth = static_cast<MQLONG>(row.integer(first + 1));
  d.maxMessageLength = static_cast<MQLONG>(row.integer(first + 2));
  d.defaultPriority = static_cast<MQLONG>(row.integer(first + 3));
  d.defaultPersistence = static_cast<MQLONG>(row.integer(first + 4));
  return d;
}

// The statement that finds the next message for a get: fixed texts, one per combination of
// match options and browse position, so no SQL is ever built from names or data.
const char *selectStatement(bool msgId, bool correlId, bool afterCursor) {
#define QMGR_SELECT_HEAD                                                         \
  "SELECT seq, priority, md, body, expires_ms, backout_count FROM messages "     \
  "WHERE queue_id = ?1 AND uow_kind = 0 AND (expires_ms IS NULL OR expires_ms > ?2)"
#define QMGR_SELECT_TAIL " ORDER BY priority DESC, seq LIMIT 1"
#define QMGR_MSG " AND msg_id = ?3"
#define QMGR_CORREL " AND correl_id = ?4"
#define QMGR_AFTER " AND (priority < ?5 OR (priority = ?5 AND seq > ?6))"
  static const char *const texts[8] = {
      QMGR_SELECT_HEAD QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_MSG QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_CORREL QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_MSG QMGR_CORREL QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_AFTER QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_MSG QMGR_AFTER QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_CORREL QMGR_AFTER QMGR_SELECT_TAIL,
      QMGR_SELECT_HEAD QMGR_MSG QMGR_CORREL QMGR_AFTER QMGR_SELECT_TAIL,
  };
#undef QMGR_SELECT_HEAD
#undef QMGR_SELECT_TAIL
#undef QMGR_MSG
#undef QMGR_CORREL
#undef QMGR_AFTER
  return texts[(msgId ? 1 : 0) | (correlId ? 2 : 0) | (afterCursor ? 4 : 0)];
}

// The next messages of a queue in get order, for a get that takes several ahead.
constexpr const char *aheadStatement =
    "SELECT seq, priority, md, body, expires_ms, backout_count FROM messages "
    "WHERE queue_id = ?1 AND uow_kind = 0 AND (expires_ms IS NULL OR expires_ms > ?2) "
    "ORDER BY priority DESC, seq LIMIT ?3";

// A message as a get returns it: the stored descriptor with the backout count and what is left
// of the expiry, the body copied into the caller's buffer as far as it fits.
GetResult deliver(const GetRequest &request, const void *md, std::size_t mdBytes, int64_t backoutCount,
                  std::optional<int64_t> expiresMs, const void *body, std::size_t length, int64_t now) {
  GetResult result;
  if (mdBytes != sizeof(MQMD)) throw Failure{MQRC_RESOURCE_PROBLEM};
  std::memcpy(&result.md, md, sizeof(MQMD));
  result.md.BackoutCount = static_cast<MQLONG>(backoutCount);
  if (expiresMs) {
    // What is left of the lifetime, rounded up to whole tenths so that it never shows 0.
    int64_t left = (*expiresMs - now + 99) / 100;
    result.md.Expiry = static_cast<MQLONG>(std::clamp<int64_t>(left, 1, INT32_MAX));
  }
  result.dataLength = length;
  bool truncated = length > request.bufferLength;
  if (length && request.bufferLength) std::memcpy(request.buffer, body, std::min(length, request.bufferLength));
  if (truncated) result.reason = request.acceptTruncated ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_TRUNCATED_MSG_FAILED;
  return result;
}

// A new queue's id: above every id a queue ever had, so that a handle of a deleted queue never
// reaches a queue defined after it (files of earlier versions have no last_queue_id yet).
#define QMGR_NEXT_QUEUE_ID                                                                    \
  "max(coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_queue_id'), 0), " \
  "coalesce((SELECT max(id) FROM queues), 0)) + 1"

class SqliteConnection;

class SqliteQueue final : public QueueBackend {
 public:
  SqliteQueue(SqliteConnection &connection, int64_t id, QueueDefinition definition)
      : connection_(connection), id_(id), definition_(std::move(definition)) {}
  const QueueDefinition &definition() const override { return definition_; }
  void put(const PutRequest &request) override;
  GetResult get(const GetRequest &request) override;

 private:
  std::optional<GetResult> attempt(const GetRequest &request);
  // True when a remove could find a message now (or the queue is gone, which attempt reports).
  bool mightFind(const GetRequest &request);
  static bool takesAhead(const GetRequest &request) {
    return request.mode == GetMode::remove && request.syncpoint && !request.msgId && !request.correlId;
  }

  SqliteConnection &connection_;
  int64_t id_;
  QueueDefinition definition_;
  bool browsing_ = false;  // the browse cursor is on (cursorPriority_, cursorSeq_)
  int64_t cursorPriority_ = 0;
  int64_t cursorSeq_ = 0;
};

class SqliteConnection final : public ConnectionBackend {
 public:
  SqliteConnection(const std::string &path, bool create);
  ~SqliteConnection() override;

  std::unique_ptr<QueueBackend> openQueue(std::string_view name) override;
  void commit() override;
  void backout() override;
  void mark() override;
  void backoutToMark() override;
  void holdJournalChange(JournalChange change) override { heldJournal_.push_back(std::move(change)); }
  std::optional<JournalRecord> nextJournalRecord(std::string_view journal, std::string_view after) override;
  void defineQueue(const QueueDefinition &definition, bool replace) override;
  void deleteQueue(std::string_view name, bool purge) override;
  std::vector<QueueStatus> listQueues() override;
  QueueStatus queueStatus(std::string_view name) override;

  SharedStore &store() { return *store_; }
  // The connection's own handle for reads, opened at its first read.
  Database &reader() {
    if (!reader_) reader_ = store_->openReader();
    return *reader_;
  }
  int64_t token() const { return token_; }
  // For a write transaction's changes to the queues' depths.
  QueueTally tally() const { return QueueTally(depthsByTriggers_); }
  // Keeps a put under syncpoint, checked against its queue as the unit's first put to it found
  // it, for commit() to write.
  void holdPut(int64_t queueId, const PutRequest &request);
  // Notes a message got under syncpoint, for backoutToMark.
  void heldGet(int64_t seq) { getsSinceMark_.push_back(seq); }

  // A message taken ahead for the unit's next gets from its queue.
  struct Ahead {
    int64_t seq;
    int64_t backoutCount;
    std::optional<int64_t> expiresMs;
    std::string md, body;
  };
  // The next message taken ahead from the queue, delivered as a get under syncpoint; nullopt
  // when none is left (expired ones are passed over: the unit's end gives them back).
  std::optional<GetResult> takeAhead(int64_t queueId, const GetRequest &request);
  // How many messages the unit's next read of the queue takes, the one it returns included.
  std::size_t aheadWanted(int64_t queueId);
  // Keeps what a read of the queue took ahead (its transaction committed).
  void keepAhead(int64_t queueId, std::vector<Ahead> messages);
  // Makes the messages taken ahead from the queue visible again, as they were: a get that
  // matches an id or browses must find them where they stand.
  void giveBackAhead(int64_t queueId);
  // Backs out the units of work of connections whose process is gone; true when it found any.
  bool recoverDeadOwners();
  // Runs recoverDeadOwners at most once per recoveryPeriod.
  bool recoverDeadOwnersNow();

 private:
  QueueStatus readStatus(Database &db, const Cursor &row);
  // Within the transaction that ends (or marks back) the unit: the messages delivered from
  // those taken ahead become got, so that what ends the unit treats them as such.
  void settleDelivered(Database &db);
  // Within the transaction that commits the unit: what it took ahead and did not deliver is made
  // visible again as it was, and what it got, delivered from those taken ahead or not, is
  // removed, in one statement rather than one for each message.
  void removeGot(Database &db, QueueTally &tally);
  // Makes these messages taken ahead visible again, as they were.
  void giveBack(Database &db, const std::deque<Ahead> &messages);
  // The unit is over: nothing is taken ahead any more. After a commit, the next unit's reads of
  // each queue make up what this one got from it.
  void forgetAhead(bool committed);

  struct HeldPut {
    int64_t queueId;
    MQMD md;
    MQLONG priority;
    int64_t putMs;
    std::string body;
  };

  std::shared_ptr<SharedStore> store_;
  std::unique_ptr<Database> reader_;
  int64_t token_ = 0;
  std::vector<HeldPut> heldPuts_;  // put under syncpoint, in put order
  std::map<int64_t, QueueRoom> unitRooms_;  // by queue id: read at the unit's first put to it
  std::size_t putsAtMark_ = 0;
  std::vector<int64_t> getsSinceMark_;  // seq of each message got under syncpoint since the mark
  std::map<int64_t, std::deque<Ahead>> ahead_;  // taken ahead, by queue id, in get order
  std::map<int64_t, std::size_t> aheadWanted_;  // by queue id: the next read past what the last unit got
  std::map<int64_t, std::size_t> unitGets_;  // by queue id: plain gets under syncpoint in the unit
  std::map<int64_t, std::size_t> lastUnitGets_;  // unitGets_ of the last unit, if it committed
  std::vector<int64_t> delivered_;  // seq of each message delivered from ahead_ in the unit
  std::vector<JournalChange> heldJournal_;  // journal changes of the unit, in order
  std::size_t journalAtMark_ = 0;
  pid_t pid_ = getpid();
  std::chrono::steady_clock::time_point lastRecovery_{};
  bool depthsByTriggers_ = false;  // the store is of format 1, which another live process has open
};

// Within the commit's transaction: one journal change, as MQJPUT describes it.
void applyJournalChange(Database &db, const JournalChange &c) {
  if (c.operation == MQJO_WRITE) {
    db.query("INSERT OR REPLACE INTO journal(name, key, stamp, data) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, c.journal)
        .bindBlob(2, c.key.data(), c.key.size())
        .bindBlob(3, c.stamp.data(), c.stamp.size())
        .bindBlob(4, c.data.data(), c.data.size())
        .step();
  } else if (c.operation == MQJO_UPDATE) {
    db.query("UPDATE journal SET data = ?4 WHERE name = ?1 AND key = ?2 AND stamp = ?3")
        .bind(1, c.journal)
        .bindBlob(2, c.key.data(), c.key.size())
        .bindBlob(3, c.stamp.data(), c.stamp.size())
        .bindBlob(4, c.data.data(), c.data.size())
        .step();
  } else if (c.stamp.empty()) {
    db.query("DELETE FROM journal WHERE name = ?1 AND key = ?2")
        .bind(1, c.journal)
        .bindBlob(2, c.key.data(), c.key.size())
        .step();
  } else {
    db.query("DELETE FROM journal WHERE name = ?1 AND key = ?2 AND stamp = ?3")
        .bind(1, c.journal)
        .bindBlob(2, c.key.data(), c.key.size())
        .bindBlob(3, c.stamp.data(), c.stamp.size())
        .step();
  }
}

// Removes the messages of the unit of work with this token whose kind is one of the two given,
// counted off their queues first (a DELETE ... RETURNING costs as much again as the delete).
void removeUnitMessages(Database &db, int64_t token, int64_t kind, int64_t orKind, QueueTally &tally) {
  {
    auto counts = db.query(
        "SELECT queue_id, count(*) FROM messages WHERE uow = ?1 AND uow_kind IN (?2, ?3) GROUP BY queue_id");
    counts.bind(1, token).bind(2, kind).bind(3, orKind);
    while (counts.step()) tally.removed(counts.integer(0), counts.integer(1));
  }
  db.query("DELETE FROM messages WHERE uow = ?1 AND uow_kind IN (?2, ?3)")
      .bind(1, token)
      .bind(2, kind)
      .bind(3, orKind)
      .step();
}

// Backs out the unit of work of the connection with this token: what it got is made visible
// again with its backout count raised; what it took ahead and did not deliver is made visible
// again as it was.
void backOutUnitOfWork(Database &db, int64_t token, QueueTally &tally) {
  db.query("UPDATE messages SET uow = NULL, uow_kind = 0 WHERE uow = ?1 AND uow_kind = 3")
      .bind(1, token)
      .step();
  removeUnitMessages(db, token, 2, 2, tally);  // put under syncpoint, by an earlier version
  db.query(
        "UPDATE messages SET uow = NULL, uow_kind = 0, backout_count = backout_count + 1 "
        "WHERE uow = ?1 AND uow_kind = 1")
      .bind(1, token)
      .step();
}

SqliteConnection::SqliteConnection(const std::string &path, bool create)
    : store_(SharedStore::acquire(path, create)), token_(randomToken()) {
  store_->use([&](Database &db) {
    if (create) db.transaction(Database::Lock::write, [&] { db.exec(schema); });
    auto format = [&] {
      auto row = db.query("SELECT value FROM meta WHERE key = 'format'");
      return row.step() ? row.text(0) : std::string();
    };
    // A file that is not a store of this queue manager fails here.
    if (std::string found = format(); found != "1" && found != "2") throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
    if (!db.query("SELECT 1 FROM sqlite_master WHERE name = 'journal'").step())
      db.transaction(Database::Lock::write, [&] { db.exec(journalSchema); });
    db.transaction(Database::Lock::write, [&] {
      if (format() == "1") {
        bool alone = true;
        auto owners = db.query("SELECT pid, start_time FROM owners");
        while (alone && owners.step()) alone = !processAlive(owners.integer(0), owners.integer(1));
        if (alone) db.exec(dropDepthTriggers);
        depthsByTriggers_ = !alone;
      }
      db.query("INSERT INTO owners(token, pid, start_time) VALUES (?1, ?2, ?3)")
          .bind(1, token_)
          .bind(2, pid_)
          .bind(3, processStartTime(pid_))
          .step();
    });
  });
  recoverDeadOwners();
}

SqliteConnection::~SqliteConnection() {
  // Inherited through fork: the parent still owns the owner row and the handles.
  if (getpid() != pid_) {
    if (reader_) reader_->abandon();
    return;
  }
  try {
    store_->use(
        [&](Database &db) {
          db.transaction(Database::Lock::write, [&] {
            QueueTally counts = tally();
            settleDelivered(db);
            backOutUnitOfWork(db, token_, counts);
            counts.write(db);
            db.query("DELETE FROM owners WHERE token = ?1").bind(1, token_).step();
          });
        },
        true);
  } catch (const Failure &) {
    // The row stays; the next connection backs the work out once this process is gone.
  }
}

// The queue is read at the unit's first put to it, and the unit's later puts are checked
// against what was read then: a read of its own before every put was a fifth of a busy input
// node's time. What other connections put to the queue meanwhile is found by the commit, which
// checks every put again against the queue as it is then.
void SqliteConnection::holdPut(int64_t queueId, const PutRequest &request) {
  auto room = unitRooms_.find(queueId);
  if (room == unitRooms_.end()) room = unitRooms_.emplace(queueId, QueueRoom::read(reader(), queueId)).first;
  room->second.check(request.length,
                     std::count_if(heldPuts_.begin(), heldPuts_.end(),
                                   [queueId](const HeldPut &put) { return put.queueId == queueId; }));
  heldPuts_.push_back({queueId, *request.md, request.priority, nowMs(),
                       std::string(static_cast<const char *>(request.body), request.length)});
}

// The unit's puts are written and its gets settled in one savepoint of a transaction that also
// carries the units other connections of this process commit meanwhile, with one full sync: the
// unit becomes durable and visible at once, or, when a put no longer fits its queue, not at all.
void SqliteConnection::commit() {
  try {
    store_->writeTogether([&](Database &db) {
      QueueTally counts = tally();
      for (const HeldPut &put : heldPuts_)
        insertMessage(db, {put.queueId, &put.md, put.body.data(), put.body.size(), put.priority, put.putMs},
                      counts);
      for (const JournalChange &change : heldJournal_) applyJournalChange(db, change);
      removeGot(db, counts);
      counts.write(db);
    }, true);
  } catch (const Failure &) {
    backout();
    throw;
  }
  forgetAhead(true);
  heldPuts_.clear();
  unitRooms_.clear();
  putsAtMark_ = 0;
  getsSinceMark_.clear();
  heldJournal_.clear();
  journalAtMark_ = 0;
}

std::optional<JournalRecord> SqliteConnection::nextJournalRecord(std::string_view journal,
                                                                 std::string_view after) {
  return store_->use([&](Database &db) -> std::optional<JournalRecord> {
    auto row = db.query(
        "SELECT key, stamp, data FROM journal WHERE name = ?1 AND key > ?2 ORDER BY key LIMIT 1");
    row.bind(1, journal).bindBlob(2, after.data(), after.size());
    if (!row.step()) return std::nullopt;
    auto blob = [&](int column) {
      return std::string(static_cast<const char *>(row.blob(column)), row.bytes(column));
    };
    return JournalRecord{blob(0), blob(1), blob(2)};
  });
}

// Undoing gets needs no flush: a crash undoes the whole unit anyway.
void SqliteConnection::backout() {
  heldPuts_.clear();
  unitRooms_.clear();
  putsAtMark_ = 0;
  getsSinceMark_.clear();
  heldJournal_.clear();
  journalAtMark_ = 0;
  store_->use(
      [&](Database &db) {
        db.transaction(Database::Lock::write, [&] {
          QueueTally counts = tally();
          settleDelivered(db);
          backOutUnitOfWork(db, token_, counts);
          counts.write(db);
        });
      },
      true);
  forgetAhead(false);
}

void SqliteConnection::settleDelivered(Database &db) {
  for (int64_t seq : delivered_)
    db.query("UPDATE messages SET uow_kind = 1 WHERE seq = ?1 AND uow = ?2 AND uow_kind = 3")
        .bind(1, seq)
        .bind(2, token_)
        .step();
}

// Messages taken ahead that expired before their turn are no longer among those kept: they are
// removed with the delivered ones, as the next get would remove them.
void SqliteConnection::removeGot(Database &db, QueueTally &tally) {
  for (const auto &[queueId, messages] : ahead_) giveBack(db, messages);
  removeUnitMessages(db, token_, uowGot, uowAhead, tally);
  db.query("UPDATE messages SET uow = NULL, uow_kind = 0 WHERE uow = ?1 AND uow_kind = 2")
      .bind(1, token_)
      .step();
}

void SqliteConnection::giveBack(Database &db, const std::deque<Ahead> &messages) {
  for (const Ahead &m : messages)
    db.query("UPDATE messages SET uow = NULL, uow_kind = 0 WHERE seq = ?1 AND uow = ?2 AND uow_kind = 3")
        .bind(1, m.seq)
        .bind(2, token_)
        .step();
}

void SqliteConnection::forgetAhead(bool committed) {
  ahead_.clear();
  aheadWanted_.clear();
  if (committed)
    lastUnitGets_.swap(unitGets_);
  else
    lastUnitGets_.clear();
  unitGets_.clear();
  delivered_.clear();
}

std::optional<GetResult> SqliteConnection::takeAhead(int64_t queueId, const GetRequest &request) {
  auto it = ahead_.find(queueId);
  if (it == ahead_.end()) return std::nullopt;
  std::deque<Ahead> &messages = it->second;
  int64_t now = nowMs();
  while (!messages.empty() && messages.front().expiresMs && *messages.front().expiresMs <= now)
    messages.pop_front();
  if (messages.empty()) return std::nullopt;
  const Ahead &next = messages.front();
  GetResult result = deliver(request, next.md.data(), next.md.size(), next.backoutCount, next.expiresMs,
                             next.body.data(), next.body.size(), now);
  // A buffer too small for it leaves it first in line, as it would leave it on the queue.
  if (result.reason == MQRC_TRUNCATED_MSG_FAILED) return result;
  delivered_.push_back(next.seq);
  heldGet(next.seq);
  ++unitGets_[queueId];
  messages.pop_front();
  return result;
}

std::size_t SqliteConnection::aheadWanted(int64_t queueId) {
  auto last = lastUnitGets_.find(queueId);
  auto gets = unitGets_.find(queueId);
  std::size_t got = gets == unitGets_.end() ? 0 : gets->second;
  if (last != lastUnitGets_.end() && got < last->second) return std::min(last->second - got, kMostMadeUp);
  auto it = aheadWanted_.find(queueId);
  return it == aheadWanted_.end() ? 1 : it->second;
}

void SqliteConnection::giveBackAhead(int64_t queueId) {
  auto it = ahead_.find(queueId);
  if (it == ahead_.end()) return;
  store_->use(
      [&](Database &db) {
        db.transaction(Database::Lock::write, [&] { giveBack(db, it->second); });
      },
      true);
  ahead_.erase(it);
}

// Only a read that found something makes the next one larger: a get that waits on an empty
// queue reads again and again.
void SqliteConnection::keepAhead(int64_t queueId, std::vector<Ahead> messages) {
  std::size_t &wanted = aheadWanted_.try_emplace(queueId, 1).first->second;
  wanted = std::min(std::max(wanted, messages.size() + 1) * 2, kMostAhead);
  ++unitGets_[queueId];
  std::deque<Ahead> &kept = ahead_[queueId];
  for (Ahead &m : messages) kept.push_back(std::move(m));
}

void SqliteConnection::mark() {
  putsAtMark_ = heldPuts_.size();
  journalAtMark_ = heldJournal_.size();
  getsSinceMark_.clear();
}

// What was taken ahead and not delivered goes back too, so that the next get finds the message
// backed out first in line again, as it would without anything taken ahead.
void SqliteConnection::backoutToMark() {
  heldPuts_.resize(std::min(putsAtMark_, heldPuts_.size()));
  heldJournal_.resize(std::min(journalAtMark_, heldJournal_.size()));
  if (getsSinceMark_.empty() && ahead_.empty()) return;
  store_->use(
      [&](Database &db) {
        db.transaction(Database::Lock::write, [&] {
          for (int64_t seq : getsSinceMark_)
            db.query(
                  "UPDATE messages SET uow = NULL, uow_kind = 0, backout_count = backout_count + 1 "
                  "WHERE seq = ?1 AND uow = ?2 AND uow_kind IN (1, 3)")
                .bind(1, seq)
                .bind(2, token_)
                .step();
          settleDelivered(db);
          db.query("UPDATE messages SET uow = NULL, uow_kind = 0 WHERE uow = ?1 AND uow_kind = 3")
              .bind(1, token_)
              .step();
        });
      },
      true);
  getsSinceMark_.clear();
  ahead_.clear();
  delivered_.clear();
}

bool SqliteConnection::recoverDeadOwners() {
  lastRecovery_ = std::chrono::steady_clock::now();
  return store_->use(
      [&](Database &db) {
        std::vector<int64_t> dead;
        {
          auto owners = db.query("SELECT token, pid, start_time FROM owners WHERE token != ?1");
          owners.bind(1, token_);
          while (owners.step())
            if (!processAlive(owners.integer(1), owners.integer(2))) dead.push_back(owners.integer(0));
        }
        if (dead.empty()) return false;
        db.transaction(Database::Lock::write, [&] {
          QueueTally counts = tally();
          for (int64_t token : dead) {
            // Which of its taken-ahead messages the process was given is not known: each counts.
            db.query("UPDATE messages SET uow_kind = 1 WHERE uow = ?1 AND uow_kind = 3").bind(1, token).step();
            backOutUnitOfWork(db, token, counts);
            db.query("DELETE FROM owners WHERE token = ?1").bind(1, token).step();
          }
          counts.write(db);
        });
        return true;
      },
      true);
}

bool SqliteConnection::recoverDeadOwnersNow() {
  if (std::chrono::steady_clock::now() - lastRecovery_ < recoveryPeriod) return false;
  return recoverDeadOwners();
}

std::unique_ptr<QueueBackend> SqliteConnection::openQueue(std::string_view name) {
  return store_->use([&](Database &db) {
    auto row = db.query(
        "SELECT id, name, max_depth, max_message_length, default_priority, default_persistence "
        "FROM queues WHERE name = ?1");
    row.bind(1, name);
    if (!row.step()) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
    return std::make_unique<SqliteQueue>(*this, row.integer(0), readDefinition(row, 1));
  });
}

void SqliteConnection::defineQueue(const QueueDefinition &d, bool replace) {
  store_->use([&](Database &db) {
    db.transaction(Database::Lock::write, [&] {
      bool exists = db.query("SELECT 1 FROM queues WHERE name = ?1").bind(1, d.name).step();
      if (exists && !replace) throw Failure{MQRC_OBJECT_ALREADY_EXISTS};
      const char *sql =
          exists ? "UPDATE queues SET max_depth = ?2, max_message_length = ?3, "
                   "default_priority = ?4, default_persistence = ?5 WHERE name = ?1"
                 : "INSERT INTO queues(id, name, max_depth, max_message_length, default_priority, "
                   "default_persistence) VALUES (" QMGR_NEXT_QUEUE_ID ", ?1, ?2, ?3, ?4, ?5)";
      db.query(sql)
          .bind(1, d.name)
          .bind(2, d.maxDepth)
          .bind(3, d.maxMessageLength)
          .bind(4, d.defaultPriority)
          .bind(5, d.defaultPersistence)
          .step();
      if (!exists)
        db.query("INSERT OR REPLACE INTO meta(key, value) VALUES ('last_queue_id', "
                 "(SELECT id FROM queues WHERE name = ?1))")
            .bind(1, d.name)
            .step();
    });
  });
  store_->durable();
}

void SqliteConnection::deleteQueue(std::string_view name, bool purge) {
  store_->use([&](Database &db) {
    db.transaction(Database::Lock::write, [&] {
      auto row = db.query("SELECT depth FROM queues WHERE name = ?1");
      if (!row.bind(1, name).step()) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
      if (row.integer(0) > 0 && !purge) throw Failure{MQRC_Q_NOT_EMPTY};
      // The messages go here with their queue: the schema's foreign key is not enforced, whose
      // check of every insert found the queue that the put's check has just read.
      db.query("DELETE FROM messages WHERE queue_id = (SELECT id FROM queues WHERE name = ?1)")
          .bind(1, name)
          .step();
      db.query("DELETE FROM queues WHERE name = ?1").bind(1, name).step();
    });
  });
  store_->durable();
}

QueueStatus SqliteConnection::readStatus(Database &db, const Cursor &row) {
  QueueStatus s;
  s.definition = readDefinition(row, 1);
  // From the queue's count of rows, less those in units of work and those expired: that reads
  // the rows of open units and of expired messages only, not every message of the queue, which
  // would hold the process's store handle (and its other connections' gets and commits) for a
  // scan of the whole queue.
  auto counts = db.query(
      "SELECT depth, "
      "(SELECT count(*) FROM messages INDEXED BY messages_uow WHERE uow IS NOT NULL AND queue_id = ?1), "
      "(SELECT count(*) FROM messages WHERE queue_id = ?1 AND expires_ms <= ?2 AND uow_kind = 0) "
      "FROM queues WHERE id = ?1");
  if (!counts.bind(1, row.integer(0)).bind(2, nowMs()).step()) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
  s.uncommitted = static_cast<long>(counts.integer(1));
  s.depth = static_cast<long>(counts.integer(0) - counts.integer(1) - counts.integer(2));
  return s;
}

std::vector<QueueStatus> SqliteConnection::listQueues() {
  return store_->use([&](Database &db) {
    return db.transaction(Database::Lock::read, [&] {
      std::vector<QueueStatus> result;
      auto rows = db.query(
          "SELECT id, name, max_depth, max_message_length, default_priority, default_persistence "
          "FROM queues ORDER BY name");
      while (rows.step()) result.push_back(readStatus(db, rows));
      return result;
    });
  });
}

QueueStatus SqliteConnection::queueStatus(std::string_view name) {
  return store_->use([&](Database &db) {
    return db.transaction(Database::Lock::read, [&] {
      auto row = db.query(
          "SELECT id, name, max_depth, max_message_length, default_priority, default_persistence "
          "FROM queues WHERE name = ?1");
      if (!row.bind(1, name).step()) throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
      return readStatus(db, row);
    });
  });
}

void SqliteQueue::put(const PutRequest &request) {
  if (request.syncpoint) {
    connection_.holdPut(id_, request);
    return;
  }
  connection_.store().use(
      [&](Database &db) {
        db.transaction(Database::Lock::write, [&] {
          QueueTally counts = connection_.tally();
          insertMessage(db, {id_, request.md, request.body, request.length, request.priority, nowMs()},
                        counts);
          counts.write(db);
        });
      },
      true);
  if (request.md->Persistence == MQPER_PERSISTENT) connection_.store().durable();
}

// A get under syncpoint only hides the message in its unit of work, which a crash backs out
// anyway: that write needs no flush of its own. A get outside syncpoint is final at once, and
// flushed before it returns. A plain get under syncpoint (no id to match) takes more messages
// ahead as its unit goes on (see kMostAhead): a message put meanwhile with a higher priority than
// those waits until they are delivered or the unit ends.
std::optional<GetResult> SqliteQueue::attempt(const GetRequest &request) {
  bool browse = request.mode != GetMode::remove;
  bool after = request.mode == GetMode::browseNext && browsing_;
  bool ahead = takesAhead(request);
  if (ahead) {
    if (auto result = connection_.takeAhead(id_, request)) return result;
  } else {
    connection_.giveBackAhead(id_);
  }
  // Noted in the connection only once the transaction that hid them has committed.
  std::vector<SqliteConnection::Ahead> taken;
  int64_t seq = 0;
  bool hidden = false;
  std::optional<GetResult> result;
  // Set anew each time it runs: a get that removes or hides a message is written together with
  // the other writes of this process's connections (it may then run twice), a browse reads alone.
  auto look = [&](Database &db) {
    taken.clear();
    seq = 0;
    hidden = false;
    result = std::nullopt;
    int64_t now = nowMs();
    if (!browse) {
      QueueTally expired = connection_.tally();
      db.query("DELETE FROM messages WHERE queue_id = ?1 AND expires_ms <= ?2 AND uow_kind = 0")
          .bind(1, id_)
          .bind(2, now)
          .step();
      expired.removed(id_, db.changes());
      expired.write(db);
    }
    {
      auto row = db.query(ahead ? aheadStatement : selectStatement(request.msgId, request.correlId, after));
      row.bind(1, id_).bind(2, now);
      if (ahead) row.bind(3, static_cast<int64_t>(connection_.aheadWanted(id_)));
      if (request.msgId) row.bindBlob(3, request.msgId, MQ_MSG_ID_LENGTH);
      if (request.correlId) row.bindBlob(4, request.correlId, MQ_CORREL_ID_LENGTH);
      if (after) row.bind(5, cursorPriority_).bind(6, cursorSeq_);
      if (!row.step()) {
        // A handle whose queue was deleted meanwhile fails rather than waiting on it for ever.
        if (!db.query("SELECT 1 FROM queues WHERE id = ?1").bind(1, id_).step())
          throw Failure{MQRC_UNKNOWN_OBJECT_NAME};
        return;
      }
      auto expiry = [&]() -> std::optional<int64_t> {
        if (row.isNull(4)) return std::nullopt;
        return row.integer(4);
      };
      result = deliver(request, row.blob(2), row.bytes(2), row.integer(5), expiry(), row.blob(3), row.bytes(3), now);
      if (result->reason == MQRC_TRUNCATED_MSG_FAILED) return;
      seq = row.integer(0);
      if (browse) {
        browsing_ = true;
        cursorPriority_ = row.integer(1);
        cursorSeq_ = seq;
        return;
      }
      std::size_t bytes = 0;
      while (ahead && bytes < kAheadBytes && row.step()) {
        auto blob = [&](int column) {
          return std::string(static_cast<const char *>(row.blob(column)), row.bytes(column));
        };
        taken.push_back({row.integer(0), row.integer(5), expiry(), blob(2), blob(3)});
        bytes += taken.back().body.size();
      }
    }
    if (request.syncpoint) {
      db.query("UPDATE messages SET uow = ?2, uow_kind = ?3 WHERE seq = ?1")
          .bind(1, seq)
          .bind(2, connection_.token())
          .bind(3, uowGot)
          .step();
      for (const SqliteConnection::Ahead &m : taken)
        db.query("UPDATE messages SET uow = ?2, uow_kind = ?3 WHERE seq = ?1")
            .bind(1, m.seq)
            .bind(2, connection_.token())
            .bind(3, uowAhead)
            .step();
      hidden = true;
    } else {
      QueueTally got = connection_.tally();
      db.query("DELETE FROM messages WHERE seq = ?1").bind(1, seq).step();
      got.removed(id_, db.changes());
      got.write(db);
    }
  };
  if (browse) {
    connection_.store().use([&](Database &db) { db.transaction(Database::Lock::read, [&] { look(db); }); });
  } else {
    connection_.store().writeTogether(look, false);
  }
  if (hidden) {
    connection_.heldGet(seq);
    if (ahead) connection_.keepAhead(id_, std::move(taken));
  }
  if (result && !browse && !request.syncpoint) connection_.store().durable();
  return result;
}

bool SqliteQueue::mightFind(const GetRequest &request) {
  if (request.mode != GetMode::remove) return true;
  Database &db = connection_.reader();
  return db.transaction(Database::Lock::read, [&] {
    auto row = db.query(selectStatement(request.msgId, request.correlId, false));
    row.bind(1, id_).bind(2, nowMs());
    if (request.msgId) row.bindBlob(3, request.msgId, MQ_MSG_ID_LENGTH);
    if (request.correlId) row.bindBlob(4, request.correlId, MQ_CORREL_ID_LENGTH);
    return row.step() || !db.query("SELECT 1 FROM queues WHERE id = ?1").bind(1, id_).step();
  });
}

// A waiting get is woken at once by a write of any process that signals its writes beside the
// store; it still looks at the store's data version every 20 ms, for writers that do not (a
// process of an earlier version). Without the signal file it is woken by this process's writes
// only, and looks for other processes' every few milliseconds (more rarely once it has waited a
// while).
GetResult SqliteQueue::get(const GetRequest &request) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto deadline = start + std::chrono::milliseconds(std::max(request.waitMs, 0L));
  SharedStore &store = connection_.store();
  if (takesAhead(request))
    if (auto result = connection_.takeAhead(id_, request)) return *result;
  for (bool first = true;; first = false) {
    // Read before the attempt, so that a put committed during it is noticed below.
    uint64_t generation = store.generation();
    int64_t version = connection_.reader().dataVersion();
    // Once a first attempt found nothing, a change is looked at under a read lock before the
    // write lock is taken: a get that waits on a queue that stays empty while other queues of
    // the store are busy takes no part of the write lock that every process's writers share.
    if (first || mightFind(request))
      if (auto result = attempt(request)) return *result;
    if (request.waitMs == 0) break;
    if (connection_.recoverDeadOwnersNow()) continue;
    bool changed = false;
    auto pause = std::chrono::microseconds(250);
    while (!changed) {
      auto now = clock::now();
      if (request.waitMs > 0 && now >= deadline) break;
      // Woken by every process's writes, the wait only backs up the signal; otherwise it is a
      // poll that backs off.
      if (store.wakesAcrossProcesses()) {
        pause = std::chrono::milliseconds(20);
      } else {
        auto longest = now - start < std::chrono::seconds(1) ? std::chrono::milliseconds(2)
                                                             : std::chrono::milliseconds(20);
        pause = std::min<std::chrono::microseconds>(pause * 2, longest);
      }
      auto step = request.waitMs > 0 ? std::min<clock::duration>(pause, deadline - now)
                                     : clock::duration(pause);
      store.waitForWrite(generation, step);
      changed = store.generation() != generation ||
                connection_.reader().dataVersion() != version;
      if (!changed && connection_.recoverDeadOwnersNow()) changed = true;
    }
    if (!changed) break;
  }
  GetResult none;
  none.reason = MQRC_NO_MSG_AVAILABLE;
  return none;
}

}  // namespace

std::unique_ptr<ConnectionBackend> connectSqliteBackend(const std::string &path, bool create) {
  return std::make_unique<SqliteConnection>(path, create);
}

}  // namespace qmgr::detail
