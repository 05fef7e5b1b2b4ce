// One open store file per process, shared by every connection of the process: one SQLite
// handle used by one thread at a time (each connection reads through a handle of its own, so
// that reads wait neither behind a writer nor behind each other), one writer that commits the
// units of work of all connections that ask meanwhile in one transaction (group commit), a
// flush of the store's log after the write lock is let go that makes every write done by then
// durable at once, and a signal for gets waiting on the writes of this process and of the
// others (write_signal.hpp). What the store keeps in the file is sqlite_store.cpp's business.
#ifndef QMGR_SQLITE_SHARED_HPP
#define QMGR_SQLITE_SHARED_HPP

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqlite_db.hpp"
#include "write_signal.hpp"

namespace qmgr::detail {

class SharedStore {
 public:
  // The process's open store at path, opened (and with create, made) when it is not open yet.
  // Failure(MQRC_Q_MGR_NAME_ERROR) when there is no store and create is not set.
  static std::shared_ptr<SharedStore> acquire(const std::string &path, bool create);

  explicit SharedStore(const std::string &path, bool create);
  ~SharedStore();
  SharedStore(const SharedStore &) = delete;
  SharedStore &operator=(const SharedStore &) = delete;

  // Runs body(db) with the handle to itself; with wrote, waiting gets are told afterwards.
  // Transactions in body commit without a flush of their own: call durable() after use()
  // returns for one that must survive a crash of the machine.
  template <typename Body>
  auto use(Body &&body, bool wrote = false) {
    struct Signal {
      SharedStore &store;
      bool wrote;
      ~Signal() {
        if (wrote) store.changed();
      }
    } signal{*this, wrote};
    std::lock_guard lock(mutex_);
    return body(db_);
  }

  // A handle of its own for a connection's reads: it only reads, and sees what is committed, as
  // a read on the shared handle between transactions does.
  std::unique_ptr<Database> openReader() const;

  // Runs write(db) in a write transaction together with the writes of other connections of this
  // process that ask meanwhile, and returns once the transaction has committed; a write that
  // ends a unit of work (endsUnit) returns once it is on disk (full sync), and waiting gets are
  // told of it. Throws the Failure that write threw (its own changes are undone, the others'
  // stay) or that failed the whole transaction. write may run twice: it must only change the
  // database, and what it hands back it must set anew each time.
  void writeTogether(const std::function<void(Database &)> &write, bool endsUnit);

  // Returns once every transaction this process committed so far is on disk. Failure
  // (MQRC_RESOURCE_PROBLEM) when the flush failed.
  void durable();

  // A count of the writes to the store, and a wait for the next one: gets wait here for a
  // message that a connection commits, instead of polling for it. The count covers every
  // process's writes when wakesAcrossProcesses(), else only this process's.
  uint64_t generation();
  void waitForWrite(uint64_t seen, std::chrono::steady_clock::duration longest);
  bool wakesAcrossProcesses() const { return signal_ != nullptr; }

 private:
  struct Request {
    const std::function<void(Database &)> *write;
    bool endsUnit;
    bool done = false;
    MQLONG failure = MQRC_NONE;
    uint64_t writes = 0;  // the count of writes that covers it, for flushUpTo
  };
  void changed();
  // Counts the writes committed by now; flushUpTo(count) returns once they are on disk.
  uint64_t written();
  void flushUpTo(uint64_t writes);
  void writeBatch(std::vector<Request *> &batch);
  // Writes the batch in one transaction, each unit in a savepoint of its own when alone (a unit
  // that fails then fails alone). The reason that failed the whole transaction, or MQRC_NONE.
  MQLONG writeAll(std::vector<Request *> &batch, bool alone);

  std::mutex mutex_;  // held around every use of db_
  Database db_;
  std::string path_;
  pid_t pid_ = getpid();
  // The store's write-ahead log, flushed by durable(); -1 for a store in another journal mode,
  // whose commits flush themselves.
  int logFd_ = -1;

  std::mutex syncMutex_;  // guards what follows
  std::condition_variable synced_;
  uint64_t committed_ = 0;  // writes counted so far (written()), each after a commit
  uint64_t flushed_ = 0;    // of which this many are known to be on disk
  bool flushing_ = false;

  std::mutex queueMutex_;  // guards what follows
  std::condition_variable wake_;
  std::vector<Request *> pending_;
  bool writing_ = false;
  uint64_t generation_ = 0;

  std::unique_ptr<WriteSignal> signal_;  // nullptr when the store's signal file is not usable
};

}  // namespace qmgr::detail

#endif
