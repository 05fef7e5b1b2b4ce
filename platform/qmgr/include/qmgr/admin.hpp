// The queue manager's administrative C++ API: the data-directory setting, name rules, and
// defining, deleting, listing and counting queues. Messages themselves go through qmgr/mqi.h.
// Every call answers with a reason code from mqi.h, MQRC_NONE on success.
#ifndef QMGR_ADMIN_HPP
#define QMGR_ADMIN_HPP

#include <string>
#include <string_view>
#include <vector>

#include "qmgr/mqi.h"

namespace qmgr {

// The directory holding one store file per queue manager: $QMGR_DATA_DIR, or "./qmdata".
std::string dataDirectory();

// Names are 1 to 48 characters from A-Z a-z 0-9 . _ % / (queue names) and the same without '/'
// and not starting with '.' (queue-manager names, which also name the store file).
bool validQueueName(std::string_view name);
bool validQueueManagerName(std::string_view name);

struct QueueDefinition {
  std::string name;
  MQLONG maxDepth = 100000;                  // messages the queue may hold
  MQLONG maxMessageLength = 4 * 1024 * 1024; // bytes
  MQLONG defaultPriority = 0;                // used for MQPRI_PRIORITY_AS_Q_DEF
  MQLONG defaultPersistence = MQPER_PERSISTENT;  // used for MQPER_PERSISTENCE_AS_Q_DEF
};

struct QueueStatus {
  QueueDefinition definition;
  long depth = 0;      // messages that a get could take now
  long uncommitted = 0;  // messages held by open units of work
};

// Defines a queue, creating the queue manager's store when it does not exist yet. A queue that is
// already defined gives MQRC_OBJECT_ALREADY_EXISTS unless replace is set, which updates its
// attributes and keeps its messages.
MQLONG defineQueue(std::string_view queueManager, const QueueDefinition &definition,
                   bool replace = false);

// Deletes a queue; one that holds messages gives MQRC_Q_NOT_EMPTY unless purge is set.
MQLONG deleteQueue(std::string_view queueManager, std::string_view queueName, bool purge = false);

// Every queue of the queue manager, by name.
MQLONG listQueues(std::string_view queueManager, std::vector<QueueStatus> &queues);

// One queue's attributes and depth.
MQLONG queueStatus(std::string_view queueManager, std::string_view queueName, QueueStatus &status);

}  // namespace qmgr

#endif
