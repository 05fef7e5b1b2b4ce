// Linked into every test executable: the broker log keeps its entries in memory for the tests to
// read (broker::logEntries), which a running broker does not.
#include "broker/host.hpp"

namespace {

const bool captureOn = [] {
  broker::captureLog(true);
  return true;
}();

}  // namespace
