// A small RAII layer over SQLite for the store: an open database with its cached prepared
// statements, statement cursors that reset themselves, and transactions that retry while the
// file is busy. Errors become detail::Failure with a reason code. The store's tables are in
// sqlite_store.cpp.
#ifndef QMGR_SQLITE_DB_HPP
#define QMGR_SQLITE_DB_HPP

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "backend.hpp"
#include "write_signal.hpp"

namespace qmgr::detail {

// Throws the Failure for an SQLite code; a damaged store file is also named on standard error
// when the connection `db` is given.
[[noreturn]] void failSqlite(int code, sqlite3 *db = nullptr);

class Database;

// One use of a cached prepared statement: bind, step, read columns; reset when it goes.
class Cursor {
 public:
  Cursor(sqlite3_stmt *stmt) : stmt_(stmt) {}
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;
  ~Cursor() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Cursor &bind(int index, int64_t value);
  Cursor &bind(int index, std::string_view text);
  Cursor &bindBlob(int index, const void *data, std::size_t length);
  Cursor &bindNull(int index);
  bool step();  // true while a row is there
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const;
  const void *blob(int column) const { return sqlite3_column_blob(stmt_, column); }
  std::size_t bytes(int column) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt *stmt_;
};

class Database {
 public:
  enum class Lock { read, write };
  // What the busy handler keeps: when its waiting began, how long it may wait, and the count of
  // write transactions ended as it was before the last try, when the store has a signal for it.
  struct BusyWait {
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration limit;
    WriteSignal *signal = nullptr;
    uint32_t seen = 0;
  };

  Database(const std::string &path, bool create);
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ~Database();

  void exec(const char *sql);
  // The statement for this SQL text, prepared once per connection.
  Cursor query(const char *sql);
  // Runs body in one transaction (write: taken at once, so it cannot fail half way for a lock);
  // commits when it returns, rolls back when it throws.
  template <typename Body>
  auto transaction(Lock lock, Body &&body) {
    begin(lock);
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        commit();
      } else {
        auto result = body();
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  // The rows the last INSERT, UPDATE or DELETE changed, those of triggers not counted.
  int64_t changes() { return sqlite3_changes64(db_); }
  // Changes whenever another connection commits to the file.
  int64_t dataVersion();
  // Chooses how hard a commit pushes to disk: full for persistent data.
  void setDurable(bool full);
  // Once a commit leaves `pages` pages or more in the write-ahead log, copies the log into the
  // database and has the next commit write the log from its start.
  void checkpointAt(int pages);
  // Counts the end of each write transaction on this signal; a wait for another process's lock
  // then ends as soon as a writer of any process counts its end there, not after a pause.
  void signalEnds(WriteSignal *signal) { busyWait_.signal = signal; }
  // Leaves the handle open and unused: for a connection inherited by a forked child.
  void abandon() { db_ = nullptr; }

 private:
  sqlite3_stmt *prepared(const char *sql);
  void begin(Lock lock);
  void commit();
  void rollback();
  void ended();  // the transaction is over: a write transaction's end is counted
  static int afterCommit(void *db, sqlite3 *, const char *name, int pages);

  sqlite3 *db_ = nullptr;
  BusyWait busyWait_{};
  bool writing_ = false;  // in a write transaction
  int checkpointPages_ = 0;
  int retryAt_ = 0;  // the log's size at which the next checkpoint is tried
  std::map<const char *, sqlite3_stmt *> statements_;
  int durable_ = -1;
};

}  // namespace qmgr::detail

#endif
