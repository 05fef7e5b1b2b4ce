// The process's shared store handle, its group commit and the wake-up of waiting gets. The
// tables and the units of work themselves are in sqlite_store.cpp.
#include "sqlite_shared.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>

namespace qmgr::detail {
namespace {

// The open stores of this process by path. Entries of a parent process (after fork) are not
// used: their handles belong to the parent.
struct OpenStores {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedStore>> stores;
  std::map<std::string, pid_t> owners;

  static OpenStores &instance() {
    // Never destroyed: connections may close during exit handlers.
    static OpenStores *open = [] {
      auto *o = new OpenStores;
      pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                     [] { instance().mutex.unlock(); });
      return o;
    }();
    return *open;
  }
};

// The log's size in pages at which a commit copies it into the database:
// $QMGR_CHECKPOINT_PAGES, 10 000 by default.
int checkpointPages() {
  const char *text = std::getenv("QMGR_CHECKPOINT_PAGES");
  long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value >= 16 && value <= 10000000 ? static_cast<int>(value) : 10000;
}

}  // namespace

std::shared_ptr<SharedStore> SharedStore::acquire(const std::string &path, bool create) {
  if (!create && !std::filesystem::exists(path)) throw Failure{MQRC_Q_MGR_NAME_ERROR};
  OpenStores &open = OpenStores::instance();
  std::lock_guard lock(open.mutex);
  auto it = open.stores.find(path);
  if (it != open.stores.end() && open.owners[path] == getpid())
    if (auto store = it->second.lock()) return store;
  auto store = std::make_shared<SharedStore>(path, create);
  open.stores[path] = store;
  open.owners[path] = getpid();
  return store;
}

SharedStore::SharedStore(const std::string &path, bool create) : db_(path, create), path_(path) {
  if (create) db_.exec("PRAGMA journal_mode=WAL");
  // In WAL mode a commit only appends to the log, and one flush of the log makes every commit
  // before it durable: commits are written without a flush under the write lock, and durable()
  // flushes the log after it, so that writers of every process go on meanwhile. The log stays
  // while this process has the store open; SQLite flushes it before each checkpoint copies it
  // into the database.
  std::string mode;
  {
    auto row = db_.query("PRAGMA journal_mode");
    if (row.step()) mode = row.text(0);
  }
  if (mode == "wal") {
    db_.query("SELECT count(*) FROM sqlite_master").step();  // opens the log
    logFd_ = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  }
  db_.setDurable(logFd_ < 0);
  // Each commit of a unit rewrites the index pages its puts land on, spread over the index by
  // the random CorrelIds: a cache of 16 MB keeps them read, and a checkpoint every 10 000 pages
  // (about 40 MB of log) copies a page that many commits rewrote once instead of each time.
  db_.exec("PRAGMA cache_size=-16384");
  db_.checkpointAt(checkpointPages());
  signal_ = WriteSignal::open(path);
  db_.signalEnds(signal_.get());
}

std::unique_ptr<Database> SharedStore::openReader() const {
  auto reader = std::make_unique<Database>(path_, false);
  reader->exec("PRAGMA query_only=ON");
  reader->signalEnds(signal_.get());
  return reader;
}

SharedStore::~SharedStore() {
  if (logFd_ >= 0) ::close(logFd_);
  // Inherited through fork: the parent still owns the handle.
  if (getpid() != pid_) db_.abandon();
}

void SharedStore::durable() { flushUpTo(written()); }

uint64_t SharedStore::written() {
  std::lock_guard lock(syncMutex_);
  return ++committed_;
}

void SharedStore::flushUpTo(uint64_t mine) {
  if (logFd_ < 0) return;
  std::unique_lock lock(syncMutex_);
  // A flush that began before `mine` was counted may have missed its writes: wait for it to end
  // and flush again, taking along every write counted by then.
  while (flushed_ < mine) {
    if (flushing_) {
      synced_.wait(lock);
      continue;
    }
    flushing_ = true;
    uint64_t covers = committed_;
    lock.unlock();
    int rc = ::fdatasync(logFd_);
    lock.lock();
    flushing_ = false;
    synced_.notify_all();
    if (rc != 0) throw Failure{MQRC_RESOURCE_PROBLEM};
    flushed_ = std::max(flushed_, covers);
  }
}

void SharedStore::writeTogether(const std::function<void(Database &)> &write, bool endsUnit) {
  Request request{&write, endsUnit};
  std::unique_lock lock(queueMutex_);
  pending_.push_back(&request);
  // Whoever finds no writer at work writes every request waiting by then, its own among them;
  // the others sleep until theirs is written, by it or by the writer after it.
  while (!request.done) {
    if (writing_) {
      wake_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Request *> batch;
    batch.swap(pending_);
    lock.unlock();
    writeBatch(batch);
    // One count for the batch: the first of its requests to flush covers them all.
    const uint64_t batchWrites = written();
    lock.lock();
    // The next batch may be written while this one is flushed.
    writing_ = false;
    ++generation_;
    // Only the end of a unit can bring waiting gets a message (a get hides or removes them).
    bool endedUnits = false;
    for (Request *r : batch) {
      endedUnits = endedUnits || r->endsUnit;
      r->writes = batchWrites;
      r->done = true;
    }
    wake_.notify_all();
    lock.unlock();
    if (signal_ && endedUnits) signal_->bump();
    lock.lock();
  }
  lock.unlock();
  if (request.failure != MQRC_NONE) throw Failure{request.failure};
  if (endsUnit) flushUpTo(request.writes);
}

void SharedStore::writeBatch(std::vector<Request *> &batch) {
  std::lock_guard lock(mutex_);
  // Units rarely fail, so the batch is first written without savepoints: a savepoint makes
  // SQLite copy every page the unit changes into a statement journal, which for a unit of a few
  // hundred puts outgrows its memory and becomes a temporary file made, written and removed
  // each time. Only when a unit fails is the batch written again with a savepoint per unit.
  MQLONG reason = writeAll(batch, false);
  if (reason != MQRC_NONE) {
    if (batch.size() > 1) reason = writeAll(batch, true);
    for (Request *r : batch)
      if (r->failure == MQRC_NONE) r->failure = reason;
  }
}

MQLONG SharedStore::writeAll(std::vector<Request *> &batch, bool alone) {
  try {
    db_.setDurable(logFd_ < 0);
    db_.transaction(Database::Lock::write, [&] {
      for (Request *r : batch) {
        if (!alone) {
          (*r->write)(db_);
          continue;
        }
        db_.exec("SAVEPOINT unit");
        try {
          (*r->write)(db_);
        } catch (const Failure &failure) {
          // Errors that end the whole transaction (a full disk) leave no savepoint to go back
          // to: then the rollback fails and so does the batch.
          db_.exec("ROLLBACK TO unit");
          r->failure = failure.reason;
        }
        db_.exec("RELEASE unit");
      }
    });
    return MQRC_NONE;
  } catch (const Failure &failure) {
    return failure.reason;
  } catch (const std::bad_alloc &) {
    return MQRC_STORAGE_NOT_AVAILABLE;
  } catch (...) {
    return MQRC_RESOURCE_PROBLEM;
  }
}

void SharedStore::changed() {
  {
    std::lock_guard lock(queueMutex_);
    ++generation_;
    wake_.notify_all();
  }
  if (signal_) signal_->bump();
}

uint64_t SharedStore::generation() {
  if (signal_) return signal_->count();
  std::lock_guard lock(queueMutex_);
  return generation_;
}

void SharedStore::waitForWrite(uint64_t seen, std::chrono::steady_clock::duration longest) {
  if (signal_) return signal_->wait(static_cast<uint32_t>(seen), longest);
  std::unique_lock lock(queueMutex_);
  wake_.wait_for(lock, longest, [&] { return generation_ != seen; });
}

}  // namespace qmgr::detail
