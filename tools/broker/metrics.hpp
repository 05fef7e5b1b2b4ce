// The broker's metrics in Prometheus' text exposition format, served over HTTP on a loopback
// port when the flow file sets metricsPort: each execution group's timer counters, gathered from
// its control channel at every scrape.
#ifndef BROKER_TOOL_METRICS_HPP
#define BROKER_TOOL_METRICS_HPP

#include <memory>
#include <string>
#include <thread>

#include "config.hpp"

namespace brokertool {

// The exposition of every group's counters (a group that does not answer shows as down).
std::string renderMetrics(const Config &config);

// Serves GET /metrics on 127.0.0.1:port from a thread of its own until stopped or destroyed.
class MetricsServer {
 public:
  explicit MetricsServer(const Config &config) : config_(config) {}
  ~MetricsServer() { stop(); }
  MetricsServer(const MetricsServer &) = delete;
  MetricsServer &operator=(const MetricsServer &) = delete;

  // Throws std::runtime_error when the port cannot be bound.
  void start(int port);
  void stop();

 private:
  void run();
  void serve(int fd);
  const Config &config_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace brokertool

#endif
