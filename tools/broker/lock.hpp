// One broker of a name per data folder: the lock that a running broker holds on a file in the
// queue managers' data folder, and the refusal a second one gets. Nothing else.
#ifndef BROKER_TOOL_LOCK_HPP
#define BROKER_TOOL_LOCK_HPP

#include <string>

namespace brokertool {

// Takes the broker's lock for the life of the process; its execution groups inherit it, so it
// lasts until the last process of the broker has ended. Throws std::runtime_error when another
// broker of the name holds it (naming that broker's process) or the file cannot be made.
void lockBroker(const std::string &broker);

}  // namespace brokertool

#endif
