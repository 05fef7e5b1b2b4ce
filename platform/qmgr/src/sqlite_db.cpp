// The RAII layer over SQLite: opening with the busy timeout, cached statements, cursors and
// retried transactions. What the store keeps in the file is sqlite_store.cpp's business.
#include "sqlite_db.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qmgr::detail {
namespace {

// How long one statement waits for another process's lock before it fails with
// MQRC_RESOURCE_PROBLEM: $QMGR_BUSY_TIMEOUT_MS, 10 s by default. Callers retry later; a process
// stopped inside a transaction therefore delays the others, and never makes them wait unbounded.
int busyTimeoutMs() {
  static const int timeout = [] {
    const char *text = std::getenv("QMGR_BUSY_TIMEOUT_MS");
    long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 && value <= 3600000 ? static_cast<int>(value) : 10000;
  }();
  return timeout;
}

bool busy(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLite's own handler sleeps up to 25 ms between tries, far longer than a writer of this store
// holds the lock (a get or a commit: tens of microseconds): this one tries again after 50, 100,
// then every 200 us, until the wait's limit. Longer sleeps left the lock idle while writers of
// two processes slept. Where the store has a signal on which every writer of this queue manager
// counts the end of its write transactions, each pause ends at the next end, so that the lock
// passes from a writer of one process to a waiter of another without a pause in between; a
// holder that does not count its ends (a process of an earlier version) is waited for by the
// pauses. A thread's timer slack (50 us unless set) would stretch each pause by as much again,
// so a thread that waits here has it set to 1 us.
int backOff(void *arg, int tries) {
  using clock = std::chrono::steady_clock;
  auto &wait = *static_cast<Database::BusyWait *>(arg);
  auto now = clock::now();
  if (tries == 0) wait.since = now;
  if (now - wait.since >= wait.limit) return 0;
  static thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0;
  (void)precise;
  const auto pause = std::chrono::microseconds(50 << std::min(tries, 2));
  if (wait.signal == nullptr) {
    std::this_thread::sleep_for(pause);
    return 1;
  }
  // Returns at once when a transaction ended since the count was read before the last try.
  wait.signal->waitForEnd(wait.seen, pause);
  wait.seen = wait.signal->ends();
  return 1;
}

// How long a checkpoint that restarts the log waits for other processes' readers and writers.
// It holds the write lock meanwhile, so every writer waits too; readers leave within
// microseconds, so only a stopped process makes it give up (and try again later).
constexpr std::chrono::milliseconds restartWait{20};

}  // namespace

void failSqlite(int code, sqlite3 *db) {
  switch (code & 0xff) {
    case SQLITE_NOMEM:
      throw Failure{MQRC_STORAGE_NOT_AVAILABLE};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      // The reason alone would not tell the operator which file to restore.
      if (db != nullptr)
        std::fprintf(stderr, "qmgr: the queue manager store %s is damaged (%s); it is not available\n",
                     sqlite3_db_filename(db, "main"), sqlite3_errstr(code));
      throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
    case SQLITE_CANTOPEN:
      throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
    default:
      throw Failure{MQRC_RESOURCE_PROBLEM};
  }
}

Cursor &Cursor::bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) failSqlite(rc);
  return *this;
}

Cursor &Cursor::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) failSqlite(rc);
  return *this;
}

Cursor &Cursor::bindBlob(int index, const void *data, std::size_t length) {
  // A zero-length blob must still be a blob, not NULL: SQLite wants a non-null pointer for that.
  static const char empty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, length ? data : &empty, length, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) failSqlite(rc);
  return *this;
}

Cursor &Cursor::bindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) failSqlite(rc);
  return *this;
}

bool Cursor::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  failSqlite(rc, sqlite3_db_handle(stmt_));
}

std::string Cursor::text(int column) const {
  const unsigned char *p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char *>(p), bytes(column)) : std::string();
}

Database::Database(const std::string &path, bool create) {
  // SQLite counts the memory it allocates under one lock of the process, which every thread's
  // statements took in turn; nothing here reads the counts. Refused (and harmless) once SQLite
  // is in use in the process.
  static const int memoryCounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memoryCounted;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    failSqlite(rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  busyWait_.limit = std::chrono::milliseconds(busyTimeoutMs());
  sqlite3_busy_handler(db_, backOff, &busyWait_);
}

Database::~Database() {
  if (!db_) return;
  for (auto &[sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Database::exec(const char *sql) {
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) failSqlite(rc, db_);
}

sqlite3_stmt *Database::prepared(const char *sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) failSqlite(rc, db_);
    it = statements_.emplace(sql, stmt).first;
  }
  return it->second;
}

Cursor Database::query(const char *sql) { return Cursor(prepared(sql)); }

void Database::begin(Lock lock) {
  if (busyWait_.signal != nullptr) busyWait_.seen = busyWait_.signal->ends();
  query(lock == Lock::write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").step();
  writing_ = lock == Lock::write;
}

void Database::ended() {
  if (writing_ && busyWait_.signal != nullptr) busyWait_.signal->ended();
  writing_ = false;
}

void Database::commit() {
  // A commit that finds the file busy keeps the transaction open: it is tried again, within
  // the same bound as a statement's wait.
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(busyTimeoutMs());
  for (auto pause = std::chrono::microseconds(100);; pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
    sqlite3_stmt *stmt = prepared("COMMIT");
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return ended();
    if (!busy(rc) || clock::now() >= deadline) failSqlite(rc, db_);
    std::this_thread::sleep_for(pause);
  }
}

void Database::rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  ended();
}

int64_t Database::dataVersion() {
  auto cursor = query("PRAGMA data_version");
  return cursor.step() ? cursor.integer(0) : 0;
}

void Database::checkpointAt(int pages) {
  checkpointPages_ = pages;
  retryAt_ = pages;
  sqlite3_wal_hook(db_, afterCommit, this);
}

int Database::afterCommit(void *arg, sqlite3 *, const char *name, int pages) {
  auto &db = *static_cast<Database *>(arg);
  if (pages < db.retryAt_) return SQLITE_OK;
  // A checkpoint that lets writers go on copies what the log held when it began; under steady
  // writing from several connections more has come by then, the log is never copied whole and
  // so never written again from its start: it grew by hundreds of megabytes, and every commit
  // after the threshold paid for a checkpoint. So the first pass copies without stopping anyone,
  // and a second holds the writers back for what came meanwhile and until the readers leave the
  // log, so that the next commit writes the log from its start.
  int logged = 0, copied = 0;
  sqlite3_wal_checkpoint_v2(db.db_, name, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  auto limit = db.busyWait_.limit;
  db.busyWait_.limit = restartWait;
  int rc = sqlite3_wal_checkpoint_v2(db.db_, name, SQLITE_CHECKPOINT_RESTART, &logged, &copied);
  db.busyWait_.limit = limit;
  // Held up (a stopped process, another checkpoint): tried again once the log has grown by a
  // tenth of the threshold, not after every commit.
  db.retryAt_ = rc == SQLITE_OK ? db.checkpointPages_ : pages + db.checkpointPages_ / 10;
  return SQLITE_OK;
}

void Database::setDurable(bool full) {
  if (durable_ == static_cast<int>(full)) return;
  exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  durable_ = full;
}

}  // namespace qmgr::detail
