// The MQI calls: argument checks, the process's table of connections and object handles, and
// descriptor updates around the backend that stores the messages (backend.hpp). No exception
// leaves a call: every failure becomes a completion and reason code.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "backend.hpp"
#include "descriptors.hpp"
#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"
#include "qmgr/unit.hpp"

namespace qmgr::detail {
namespace {

// The default values mean success, so a body that ends in `return {}` reports no error. Callers
// test `s.compCode` as a condition, which relies on MQCC_OK being zero.
struct Status {
  MQLONG compCode = MQCC_OK;
  MQLONG reason = MQRC_NONE;
};

Status failed(MQLONG reason) { return {MQCC_FAILED, reason}; }
Status warning(MQLONG reason) { return {MQCC_WARNING, reason}; }

// One open queue, owned by the `objects` map of its connection. `options` keeps what MQOPEN was
// given, because each put and get checks its right to run against it.
struct Object {
  std::string queueName;
  MQLONG options;
  std::unique_ptr<QueueBackend> queue;
};

// Held by shared_ptr from the registry and from each call in progress. `objects` is declared after
// `backend`, so the queues are destroyed before the backend that opened them; keep that order.
struct Connection {
  std::mutex mutex;  // one call at a time on a connection and its objects
  // Taken when the connection is made. A forked child inherits this value unchanged, and that is
  // how the registry tells the parent's connections from the child's own.
  pid_t pid = getpid();
  std::string queueManager;
  std::unique_ptr<ConnectionBackend> backend;
  std::map<MQHOBJ, Object> objects;
  IdGenerator ids;
};

// The process's connections. Handles count up from 1 and are never 0; object handles come from
// the same counter, so that one connection's object handle is not valid on another.
class Registry {
 public:
  static Registry &instance() {
    // Never destroyed: handles stay valid until the process ends, also during exit handlers.
    static Registry *registry = [] {
      auto *r = new Registry;
      // The prepare handler takes the mutex so that no other thread can hold it at the moment of
      // the fork. Without that, the child could inherit a mutex locked by a thread that does not
      // exist there, and its first lookup would hang.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       // Set before the unlock, so a lookup in the child already compares against
                       // the new id and refuses the inherited connections.
                       instance().pid_ = getpid();
                       instance().mutex_.unlock();
                     });
      return r;
    }();
    return *registry;
  }

  // Takes the lock for callers outside the class. `add` calls `allocate` directly, since it
  // already holds this mutex and the mutex is not recursive.
  MQLONG newHandle() {
    std::lock_guard lock(mutex_);
    return allocate();
  }

  MQHCONN add(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    MQHCONN handle = allocate();
    connections_.emplace(handle, std::move(connection));
    return handle;
  }

  // The connection of a handle made by this process (a forked child gets none of its parent's).
  std::shared_ptr<Connection> find(MQHCONN handle) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(handle);
    // A handle inherited through a fork is still in the map but carries the parent's pid, so it is
    // answered like an unknown handle.
    if (it == connections_.end() || it->second->pid != pid_) return nullptr;
    return it->second;
  }

  // Hands the registry's reference to the caller, so the connection is not destroyed under the
  // registry lock. Of two threads that remove the same handle, one gets the connection and the
  // other gets null.
  std::shared_ptr<Connection> remove(MQHCONN handle) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second->pid != pid_) return nullptr;
    auto connection = std::move(it->second);
    connections_.erase(it);
    return connection;
  }

 private:
  // The caller must hold `mutex_`. The counter starts at 0, so the first handle is 1; after
  // INT32_MAX it restarts at 1, which avoids signed overflow and never yields 0.
  MQLONG allocate() {
    next_ = next_ == INT32_MAX ? 1 : next_ + 1;
    return next_;
  }

  std::mutex mutex_;
  std::map<MQHCONN, std::shared_ptr<Connection>> connections_;
  MQLONG next_ = 0;
  // This process's id, set again in a forked child: a call to getpid() on every call was 2 % of
  // a busy alarm thread's time.
  pid_t pid_ = getpid();
};

// The connections this thread made, oldest first, for MQCNO_THREAD_CONNECTION; disconnected ones
// are dropped by MQDISC on this thread, or skipped once the registry no longer has them.
thread_local std::vector<MQHCONN> threadConnections;

// Runs a call body and stores its codes; exceptions become reason codes.
template <typename Body>
void run(PMQLONG pCompCode, PMQLONG pReason, Body &&body) {
  // The body works on a local status, and the caller's codes are written once, after the body has
  // returned or thrown.
  Status status;
  try {
    status = body();
  } catch (const Failure &failure) {
    status = failed(failure.reason);
  } catch (const std::bad_alloc &) {
    status = failed(MQRC_STORAGE_NOT_AVAILABLE);
  } catch (...) {
    status = failed(MQRC_UNEXPECTED_ERROR);
  }
  // Either pointer may be null; that code is then dropped and the call still runs.
  if (pCompCode) *pCompCode = status.compCode;
  if (pReason) *pReason = status.reason;
}

// Any one of these bits gives the right to a removing get. getMessage tests the whole mask, so it
// does not matter which input mode was opened.
constexpr MQLONG inputOptions = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
// The masks from here to `matchOptions` list the accepted bits. Calls test `options & ~mask`, so
// an option missing from its mask is refused with MQRC_OPTIONS_ERROR; a new option must be added
// here as well as handled.
constexpr MQLONG openOptions = inputOptions | MQOO_BROWSE | MQOO_OUTPUT | MQOO_SET_ALL_CONTEXT |
                               MQOO_FAIL_IF_QUIESCING;
constexpr MQLONG putOptions = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT | MQPMO_DEFAULT_CONTEXT |
                              MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID | MQPMO_SET_ALL_CONTEXT |
                              MQPMO_FAIL_IF_QUIESCING;
constexpr MQLONG getOptions = MQGMO_WAIT | MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT |
                              MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT |
                              MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_FAIL_IF_QUIESCING;
constexpr MQLONG matchOptions = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;

bool both(MQLONG options, MQLONG a, MQLONG b) { return (options & a) && (options & b); }

// A null buffer is accepted with length 0, which allows an empty message. Past this check the
// length is not negative, and the casts to size_t depend on that.
Status checkBuffer(MQLONG length, const void *buffer) {
  if (length < 0) return failed(MQRC_BUFFER_LENGTH_ERROR);
  if (length > 0 && !buffer) return failed(MQRC_BUFFER_ERROR);
  return {};
}

Status checkMd(const void *pMsgDesc) {
  auto *md = static_cast<const MQMD *>(pMsgDesc);
  // Only a lower bound is set for the version, so descriptors of later versions pass.
  if (!md || !structId(md->StrucId, MQMD_STRUC_ID) || md->Version < MQMD_VERSION_1)
    return failed(MQRC_MD_ERROR);
  return {};
}

// The pointer refers into the map, so it is good only while the connection's mutex is held:
// MQCLOSE and MQDISC erase entries under the same mutex.
Object *findObject(Connection &connection, MQHOBJ handle) {
  auto it = connection.objects.find(handle);
  return it == connection.objects.end() ? nullptr : &it->second;
}

// Checks everything first, then completes the caller's descriptor in place, then hands it to the
// queue. The result fields in `pmo` are written only after the put returned; if the put throws,
// they keep their old values while `md` already holds the filled ones.
Status putMessage(Connection &connection, Object &object, MQMD &md, MQPMO &pmo, MQLONG length,
                  const void *buffer) {
  MQLONG options = pmo.Options;
  if ((options & ~putOptions) || both(options, MQPMO_SYNCPOINT, MQPMO_NO_SYNCPOINT) ||
      both(options, MQPMO_SET_ALL_CONTEXT, MQPMO_DEFAULT_CONTEXT))
    return failed(MQRC_OPTIONS_ERROR);
  if (!(object.options & MQOO_OUTPUT)) return failed(MQRC_NOT_OPEN_FOR_OUTPUT);
  bool setAllContext = options & MQPMO_SET_ALL_CONTEXT;
  // Setting the context must be asked for twice, at MQOPEN and again on the put.
  if (setAllContext && !(object.options & MQOO_SET_ALL_CONTEXT)) return failed(MQRC_OPTIONS_ERROR);
  if (Status s = checkBuffer(length, buffer); s.compCode) return s;
  // Zero and negative values are refused, apart from the special value MQEI_UNLIMITED.
  if (md.Expiry <= 0 && md.Expiry != MQEI_UNLIMITED) return failed(MQRC_EXPIRY_ERROR);
  if (md.Persistence < MQPER_NOT_PERSISTENT || md.Persistence > MQPER_PERSISTENCE_AS_Q_DEF)
    return failed(MQRC_PERSISTENCE_ERROR);
  // Only values below the "as queue default" marker fail here. Values that are too high are
  // lowered further down and give a warning.
  if (md.Priority < MQPRI_PRIORITY_AS_Q_DEF) return failed(MQRC_PRIORITY_ERROR);

  const QueueDefinition &definition = object.queue->definition();
  if (md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF) md.Persistence = definition.defaultPersistence;
  // Carries the priority warning past the put, since the message is stored all the same. A
  // priority of MQPRI_MAX + 3, for example, is stored as MQPRI_MAX and the call ends with
  // MQCC_WARNING.
  Status result;
  MQLONG priority = md.Priority;
  if (priority == MQPRI_PRIORITY_AS_Q_DEF) {
    priority = definition.defaultPriority;
  } else if (priority > MQPRI_MAX) {
    priority = MQPRI_MAX;
    result = warning(MQRC_PRIORITY_EXCEEDS_MAXIMUM);
  }
  md.Priority = priority;
  // The new id is written into the caller's descriptor. A second put with the same descriptor
  // therefore reuses that id, unless the caller clears the field or sets MQPMO_NEW_MSG_ID.
  if ((options & MQPMO_NEW_MSG_ID) || allZero(md.MsgId, MQ_MSG_ID_LENGTH))
    connection.ids.next(md.MsgId);
  if (options & MQPMO_NEW_CORREL_ID) connection.ids.next(md.CorrelId);
  md.BackoutCount = 0;
  fillPutContext(md, setAllContext);

  // The request points at the caller's descriptor and buffer, so the queue sees the defaults, ids
  // and context filled in above.
  object.queue->put(PutRequest{&md, buffer, static_cast<std::size_t>(length), priority,
                               (options & MQPMO_SYNCPOINT) != 0});
  pmo.KnownDestCount = 1;
  pmo.UnknownDestCount = 0;
  pmo.InvalidDestCount = 0;
  setField(pmo.ResolvedQName, MQ_Q_NAME_LENGTH, object.queueName);
  setField(pmo.ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, connection.queueManager);
  return result;
}

Status getMessage(Object &object, MQMD &md, MQGMO &gmo, MQLONG length, void *buffer,
                  PMQLONG pDataLength) {
  MQLONG options = gmo.Options;
  bool browse = options & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT);
  // Besides unknown bits, this refuses contradictory pairs, and also browsing under syncpoint.
  if ((options & ~getOptions) || (gmo.MatchOptions & ~matchOptions) ||
      both(options, MQGMO_SYNCPOINT, MQGMO_NO_SYNCPOINT) ||
      both(options, MQGMO_BROWSE_FIRST, MQGMO_BROWSE_NEXT) ||
      (browse && (options & MQGMO_SYNCPOINT)))
    return failed(MQRC_OPTIONS_ERROR);
  if (browse && !(object.options & MQOO_BROWSE)) return failed(MQRC_NOT_OPEN_FOR_BROWSE);
  if (!browse && !(object.options & inputOptions)) return failed(MQRC_NOT_OPEN_FOR_INPUT);
  // The interval matters only with MQGMO_WAIT; without it any value passes and the request waits 0
  // ms. MQWI_UNLIMITED is the lowest value accepted.
  if ((options & MQGMO_WAIT) && gmo.WaitInterval < MQWI_UNLIMITED)
    return failed(MQRC_WAIT_INTERVAL_ERROR);
  if (!pDataLength) return failed(MQRC_DATA_LENGTH_ERROR);
  if (Status s = checkBuffer(length, buffer); s.compCode) return s;

  // The request holds only pointers to the ids to match. These copies keep them apart from `md`,
  // which is also an output, and they must live until the get has returned.
  MQBYTE msgId[MQ_MSG_ID_LENGTH];
  MQBYTE correlId[MQ_CORREL_ID_LENGTH];
  std::memcpy(msgId, md.MsgId, sizeof msgId);
  std::memcpy(correlId, md.CorrelId, sizeof correlId);
  GetRequest request;
  request.mode = (options & MQGMO_BROWSE_FIRST)  ? GetMode::browseFirst
                 : (options & MQGMO_BROWSE_NEXT) ? GetMode::browseNext
                                                 : GetMode::remove;
  request.syncpoint = options & MQGMO_SYNCPOINT;
  request.acceptTruncated = options & MQGMO_ACCEPT_TRUNCATED_MSG;
  // Ids in the descriptor count only when the match option is set. Otherwise null is passed, so an
  // id left over from an earlier get does not narrow this one.
  request.msgId = (gmo.MatchOptions & MQMO_MATCH_MSG_ID) ? msgId : nullptr;
  request.correlId = (gmo.MatchOptions & MQMO_MATCH_CORREL_ID) ? correlId : nullptr;
  request.waitMs = (options & MQGMO_WAIT) ? gmo.WaitInterval : 0;
  request.buffer = buffer;
  request.bufferLength = static_cast<std::size_t>(length);

  GetResult result = object.queue->get(request);
  // Returns before any output is written, so the descriptor, the data length and `gmo` keep their
  // values when no message is found.
  if (result.reason == MQRC_NO_MSG_AVAILABLE) return failed(MQRC_NO_MSG_AVAILABLE);
  md = result.md;
  *pDataLength = static_cast<MQLONG>(std::min<std::size_t>(result.dataLength, INT32_MAX));
  // The data length tells the size reported for the message, and this the part that fits the
  // buffer. With a data length of 500 and a buffer of 200, the caller gets 500 and 200.
  gmo.ReturnedLength =
      static_cast<MQLONG>(std::min<std::size_t>(result.dataLength, request.bufferLength));
  setField(gmo.ResolvedQName, MQ_Q_NAME_LENGTH, object.queueName);
  // Any other reason from the queue is a warning, with the descriptor and lengths already filled
  // in.
  return result.reason == MQRC_NONE ? Status{} : warning(result.reason);
}

// Runs a call body on a connection of this process, holding the connection's lock.
template <typename Body>
void onConnection(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason, Body &&body) {
  run(pCompCode, pReason, [&]() -> Status {
    // This copy of the shared_ptr keeps the connection object alive during the call, even if
    // another thread removes its handle meanwhile.
    auto connection = Registry::instance().find(Hconn);
    if (!connection) return failed(MQRC_HCONN_ERROR);
    // Taken after `find` has released the registry lock. A get that waits for a message thus holds
    // up other calls on its own connection, but not lookups for other connections.
    std::lock_guard lock(connection->mutex);
    return body(*connection);
  });
}

// The same for a message call: an object handle of that connection and a message descriptor.
template <typename Body>
void onMessage(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQLONG pCompCode, PMQLONG pReason,
               Body &&body) {
  // The object handle is checked before the descriptor, so with both wrong the caller sees
  // MQRC_HOBJ_ERROR.
  onConnection(Hconn, pCompCode, pReason, [&](Connection &connection) -> Status {
    Object *object = findObject(connection, Hobj);
    if (!object) return failed(MQRC_HOBJ_ERROR);
    if (Status s = checkMd(pMsgDesc); s.compCode) return s;
    return body(connection, *object, *static_cast<MQMD *>(pMsgDesc));
  });
}

}  // namespace
}  // namespace qmgr::detail

using namespace qmgr::detail;

extern "C" {

void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  MQCONNX(pQMgrName, nullptr, pHconn, pCompCode, pReason);
}

void MQCONNX(PMQCHAR pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn, PMQLONG pCompCode,
             PMQLONG pReason) {
  run(pCompCode, pReason, [&]() -> Status {
    if (!pHconn) return failed(MQRC_HCONN_ERROR);
    *pHconn = MQHC_UNUSABLE_HCONN;
    MQLONG options = MQCNO_NONE;
    if (pConnectOpts) {
      if (!structId(pConnectOpts->StrucId, MQCNO_STRUC_ID) || pConnectOpts->Version < MQCNO_VERSION_1)
        return failed(MQRC_OPTIONS_ERROR);
      options = pConnectOpts->Options;
      if (options & ~MQCNO_THREAD_CONNECTION) return failed(MQRC_OPTIONS_ERROR);
    }
    if (!pQMgrName) return failed(MQRC_Q_MGR_NAME_ERROR);
    std::string name = fieldName(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    if (!qmgr::validQueueManagerName(name)) return failed(MQRC_Q_MGR_NAME_ERROR);
    // Looks only for a connection this thread already made to the same queue manager, newest
    // first, and never opens one. Success is reported as a warning, MQRC_ALREADY_CONNECTED;
    // without a match the call fails.
    if (options & MQCNO_THREAD_CONNECTION) {
      for (auto it = threadConnections.rbegin(); it != threadConnections.rend(); ++it) {
        auto connection = Registry::instance().find(*it);
        if (connection && connection->queueManager == name) {
          *pHconn = *it;
          return warning(MQRC_ALREADY_CONNECTED);
        }
      }
      return failed(MQRC_HCONN_ERROR);
    }
    // The connection is registered only when complete. If connecting the backend throws, no handle
    // exists and the caller's handle stays unusable.
    auto connection = std::make_shared<Connection>();
    connection->queueManager = name;
    connection->backend = connectBackend(name, false);
    *pHconn = Registry::instance().add(std::move(connection));
    threadConnections.push_back(*pHconn);
    return {};
  });
}

void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
  run(pCompCode, pReason, [&]() -> Status {
    if (!pHconn) return failed(MQRC_HCONN_ERROR);
    // Removing the handle first makes later calls fail with MQRC_HCONN_ERROR while this one closes
    // the connection.
    auto connection = Registry::instance().remove(*pHconn);
    if (!connection) return failed(MQRC_HCONN_ERROR);
    // Needs the old handle value, so it must come before the handle is overwritten. Only the
    // calling thread's list is cleaned.
    std::erase(threadConnections, *pHconn);
    *pHconn = MQHC_UNUSABLE_HCONN;
    // Waits for a call still running on this connection. Declared after `connection`, the guard
    // releases the mutex before the connection that contains it can be destroyed.
    std::lock_guard lock(connection->mutex);
    // Closing the backend backs out what the connection left uncommitted.
    connection->objects.clear();
    connection->backend.reset();
    return {};
  });
}

void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [&](Connection &connection) -> Status {
    if (!pHobj) return failed(MQRC_HOBJ_ERROR);
    *pHobj = MQHO_UNUSABLE_HOBJ;
    auto *od = static_cast<MQOD *>(pObjDesc);
    if (!od || !structId(od->StrucId, MQOD_STRUC_ID) || od->Version < MQOD_VERSION_1)
      return failed(MQRC_OD_ERROR);
    if (od->ObjectType != MQOT_Q) return failed(MQRC_OBJECT_TYPE_ERROR);
    // Each term is 0 or 1, so the sum counts the input modes asked for. Shared together with
    // exclusive gives 2 and is refused below; 0 is fine for a queue opened only to browse or put.
    int inputs = !!(Options & MQOO_INPUT_AS_Q_DEF) + !!(Options & MQOO_INPUT_SHARED) +
                 !!(Options & MQOO_INPUT_EXCLUSIVE);
    if ((Options & ~openOptions) || inputs > 1 ||
        !(Options & (inputOptions | MQOO_BROWSE | MQOO_OUTPUT)))
      return failed(MQRC_OPTIONS_ERROR);
    std::string qmName = fieldName(od->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
    // A blank queue manager name means the connected one; any other name must equal it.
    if (!qmName.empty() && qmName != connection.queueManager) return failed(MQRC_Q_MGR_NAME_ERROR);
    std::string name = fieldName(od->ObjectName, MQ_Q_NAME_LENGTH);
    if (!qmgr::validQueueName(name)) return failed(MQRC_Q_NAME_ERROR);

    // Opened before a handle is drawn, so a queue that cannot be opened leaves nothing in the
    // table.
    auto queue = connection.backend->openQueue(name);
    MQHOBJ handle = Registry::instance().newHandle();
    connection.objects.emplace(handle, Object{name, Options, std::move(queue)});
    *pHobj = handle;
    return {};
  });
}

void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [&](Connection &connection) -> Status {
    if (!pHobj) return failed(MQRC_HOBJ_ERROR);
    if (Options != MQCO_NONE) return failed(MQRC_OPTIONS_ERROR);
    // Erasing the entry destroys the queue object with it. The caller's handle is reset only on
    // success.
    if (connection.objects.erase(*pHobj) == 0) return failed(MQRC_HOBJ_ERROR);
    *pHobj = MQHO_UNUSABLE_HOBJ;
    return {};
  });
}

void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason) {
  onMessage(Hconn, Hobj, pMsgDesc, pCompCode, pReason,
            [&](Connection &connection, Object &object, MQMD &md) -> Status {
              auto *pmo = static_cast<MQPMO *>(pPutMsgOpts);
              if (!pmo || !structId(pmo->StrucId, MQPMO_STRUC_ID) ||
                  pmo->Version < MQPMO_VERSION_1)
                return failed(MQRC_PMO_ERROR);
              return putMessage(connection, object, md, *pmo, BufferLength, pBuffer);
            });
}

void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason) {
  onMessage(Hconn, Hobj, pMsgDesc, pCompCode, pReason,
            [&](Connection &, Object &object, MQMD &md) -> Status {
              auto *gmo = static_cast<MQGMO *>(pGetMsgOpts);
              if (!gmo || !structId(gmo->StrucId, MQGMO_STRUC_ID) ||
                  gmo->Version < MQGMO_VERSION_1)
                return failed(MQRC_GMO_ERROR);
              // The connection is not needed here: the open queue object carries out the get, and
              // no ids are generated.
              return getMessage(object, md, *gmo, BufferLength, pBuffer, pDataLength);
            });
}

void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [](Connection &connection) -> Status {
    // The backend reports failure by throwing, which `run` turns into the codes.
    connection.backend->commit();
    return {};
  });
}

void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [](Connection &connection) -> Status {
    connection.backend->backout();
    return {};
  });
}

void MQJPUT(MQHCONN Hconn, PMQCHAR pJournal, MQLONG Operation, MQLONG KeyLength, PMQVOID pKey,
            MQLONG StampLength, PMQVOID pStamp, MQLONG DataLength, PMQVOID pData,
            PMQLONG pCompCode, PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [&](Connection &connection) -> Status {
    if (!pJournal) return failed(MQRC_JOURNAL_ERROR);
    std::string journal = fieldName(pJournal, MQ_Q_NAME_LENGTH);
    // The key must have at least one byte, while the stamp may be empty. The test on Operation is
    // a range, so it relies on MQJO_WRITE and MQJO_DELETE being the lowest and highest operation
    // codes.
    if (!qmgr::validQueueName(journal) || Operation < MQJO_WRITE || Operation > MQJO_DELETE ||
        KeyLength < 1 || KeyLength > MQ_JOURNAL_KEY_LENGTH || !pKey || StampLength < 0 ||
        StampLength > MQ_JOURNAL_STAMP_LENGTH || (StampLength > 0 && !pStamp))
      return failed(MQRC_JOURNAL_ERROR);
    // A delete carries no data. Clearing the length before the buffer check means that whatever
    // the caller passed as length or pointer is ignored.
    if (Operation == MQJO_DELETE) DataLength = 0;
    if (Status s = checkBuffer(DataLength, pData); s.compCode) return s;
    // Copies by explicit length, so NUL bytes inside keys, stamps and data are kept. A null
    // pointer is not read when its length is 0.
    auto bytes = [](const void *p, MQLONG n) {
      return n > 0 ? std::string(static_cast<const char *>(p), static_cast<std::size_t>(n)) : std::string();
    };
    connection.backend->holdJournalChange(
        {Operation, journal, bytes(pKey, KeyLength), bytes(pStamp, StampLength), bytes(pData, DataLength)});
    return {};
  });
}

// Returns one record as a block: three MQLONG lengths, then key, stamp and data with no padding.
// With 4-byte lengths, a key of 8, a stamp of 4 and 100 bytes of data take 12 + 112 = 124 bytes.
void MQJGET(MQHCONN Hconn, PMQCHAR pJournal, MQLONG AfterLength, PMQVOID pAfter,
            MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode,
            PMQLONG pReason) {
  onConnection(Hconn, pCompCode, pReason, [&](Connection &connection) -> Status {
    if (!pJournal) return failed(MQRC_JOURNAL_ERROR);
    std::string journal = fieldName(pJournal, MQ_Q_NAME_LENGTH);
    if (!qmgr::validQueueName(journal) || AfterLength < 0 || AfterLength > MQ_JOURNAL_KEY_LENGTH ||
        (AfterLength > 0 && !pAfter))
      return failed(MQRC_JOURNAL_ERROR);
    if (!pDataLength) return failed(MQRC_DATA_LENGTH_ERROR);
    if (Status s = checkBuffer(BufferLength, pBuffer); s.compCode) return s;
    std::string_view after(static_cast<const char *>(pAfter), static_cast<std::size_t>(AfterLength));
    // With AfterLength 0 the pointer is ignored and an empty key is passed.
    auto record = connection.backend->nextJournalRecord(journal, AfterLength ? after : std::string_view());
    if (!record) return failed(MQRC_NO_MSG_AVAILABLE);
    const MQLONG lengths[3] = {static_cast<MQLONG>(record->key.size()), static_cast<MQLONG>(record->stamp.size()),
                               static_cast<MQLONG>(record->data.size())};
    std::size_t total = sizeof lengths + record->key.size() + record->stamp.size() + record->data.size();
    *pDataLength = static_cast<MQLONG>(std::min<std::size_t>(total, INT32_MAX));
    // The record is copied whole or not at all, and the needed size is already stored, so the
    // caller can repeat the call with a larger buffer. A length of 0 always ends here, so the
    // buffer is not null below.
    if (total > static_cast<std::size_t>(BufferLength)) return warning(MQRC_TRUNCATED_MSG_FAILED);
    auto *out = static_cast<char *>(pBuffer);
    // Copied as bytes because the caller's buffer need not be aligned for MQLONG.
    std::memcpy(out, lengths, sizeof lengths);
    out += sizeof lengths;
    for (const std::string *part : {&record->key, &record->stamp, &record->data}) {
      std::memcpy(out, part->data(), part->size());
      out += part->size();
    }
    return {};
  });
}

}  // extern "C"

namespace qmgr {
namespace {

// A unit-of-work call on a connection of this process, answering its reason code.
MQLONG onUnit(MQHCONN hconn, void (detail::ConnectionBackend::*call)()) {
  // Left unset because `run` writes both through these non-null pointers on every path, including
  // an unknown handle. Only the reason is returned; MQRC_NONE means success.
  MQLONG cc, rc;
  onConnection(hconn, &cc, &rc, [call](Connection &connection) -> Status {
    (connection.backend.get()->*call)();
    return {};
  });
  return rc;
}

}  // namespace

MQLONG markUnit(MQHCONN hconn) { return onUnit(hconn, &detail::ConnectionBackend::mark); }

MQLONG backoutToMark(MQHCONN hconn) { return onUnit(hconn, &detail::ConnectionBackend::backoutToMark); }

}  // namespace qmgr
