// The administrative API: the data-directory setting, the name rules, and queue definitions
// handed to the queue manager's backend. Message traffic is in mqi.cpp.
#include "qmgr/admin.hpp"

#include <cstdlib>
#include <exception>
#include <new>

#include "backend.hpp"

namespace qmgr {
namespace {

// Accepts 1 to MQ_Q_NAME_LENGTH characters from a fixed ASCII set; explicit ranges keep the answer
// independent of the locale. "A/B" passes with slashAllowed and fails without it.
bool nameCharacters(std::string_view name, bool slashAllowed) {
  if (name.empty() || name.size() > MQ_Q_NAME_LENGTH) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '%' || (slashAllowed && c == '/');
    if (!ok) return false;
  }
  return true;
}

// Runs one administrative call on a fresh backend connection and turns failures into reasons.
template <typename Call>
MQLONG withBackend(std::string_view queueManager, bool create, Call &&call) {
  if (!validQueueManagerName(queueManager)) return MQRC_Q_MGR_NAME_ERROR;
  try {
    // Only defineQueue passes create as true; deleting, listing and asking for status pass false.
    auto backend = detail::connectBackend(queueManager, create);
    call(*backend);
    return MQRC_NONE;
  } catch (const detail::Failure &failure) {
    return failure.reason;
  } catch (const std::bad_alloc &) {
    // bad_alloc is itself a std::exception, so it has to be caught before the general handler or
    // it would come out as MQRC_UNEXPECTED_ERROR.
    return MQRC_STORAGE_NOT_AVAILABLE;
  } catch (const std::exception &) {
    return MQRC_UNEXPECTED_ERROR;
  }
}

}  // namespace

std::string dataDirectory() {
  // The environment is read at each call, and a variable set to the empty string counts as unset.
  const char *dir = std::getenv("QMGR_DATA_DIR");
  return dir && *dir ? dir : "./qmdata";
}

bool validQueueName(std::string_view name) { return nameCharacters(name, true); }

bool validQueueManagerName(std::string_view name) {
  // The first test also rejects the empty name, which front() must not be called on. The second
  // refuses names such as "." and "..".
  return nameCharacters(name, false) && name.front() != '.';
}

// The definition is checked before any backend is connected, and the first failing check decides
// the reason. A maxMessageLength of 0 is accepted, a maxDepth of 0 is not.
MQLONG defineQueue(std::string_view queueManager, const QueueDefinition &definition, bool replace) {
  if (!validQueueName(definition.name)) return MQRC_Q_NAME_ERROR;
  if (definition.maxDepth < 1 || definition.maxMessageLength < 0) return MQRC_OPTIONS_ERROR;
  if (definition.defaultPriority < 0 || definition.defaultPriority > MQPRI_MAX)
    return MQRC_PRIORITY_ERROR;
  if (definition.defaultPersistence != MQPER_PERSISTENT &&
      definition.defaultPersistence != MQPER_NOT_PERSISTENT)
    return MQRC_PERSISTENCE_ERROR;
  return withBackend(queueManager, true,
                     [&](detail::ConnectionBackend &b) { b.defineQueue(definition, replace); });
}

MQLONG deleteQueue(std::string_view queueManager, std::string_view queueName, bool purge) {
  if (!validQueueName(queueName)) return MQRC_Q_NAME_ERROR;
  return withBackend(queueManager, false,
                     [&](detail::ConnectionBackend &b) { b.deleteQueue(queueName, purge); });
}

MQLONG listQueues(std::string_view queueManager, std::vector<QueueStatus> &queues) {
  // The caller's vector is assigned only once the backend has answered, so a failed listing leaves
  // its old contents.
  return withBackend(queueManager, false,
                     [&](detail::ConnectionBackend &b) { queues = b.listQueues(); });
}

MQLONG queueStatus(std::string_view queueManager, std::string_view queueName, QueueStatus &status) {
  if (!validQueueName(queueName)) return MQRC_Q_NAME_ERROR;
  return withBackend(queueManager, false,
                     [&](detail::ConnectionBackend &b) { status = b.queueStatus(queueName); });
}

}  // namespace qmgr
