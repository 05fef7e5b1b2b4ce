// Request/reply through the broker program with durable timers off and on, in the same run: a
// broker process of its own per case, on the embedded queue manager in a private directory. The
// client puts every request (persistent, committed in units of 100), answers each one the broker
// forwards to the service queue, and the case ends when every answer has passed the cancel node.
// Requests per second cover both halves: each request's create and its reply's cancel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/flow_rig.h"
#include "qmgr/admin.hpp"

namespace {

constexpr long REQUESTS = 5000;
constexpr long UNIT = 100;
constexpr const char *QMGR = "DURBENCH.QM";

std::string flowFile(bool durable) {
  return std::string(R"({"broker": "DURBENCH)") + std::to_string(getpid()) + R"(", "queueManager": "DURBENCH.QM",
  "queues": [{"name": "REQUEST.IN", "maxDepth": 20000}, {"name": "REQUEST.OUT", "maxDepth": 20000},
             {"name": "REPLY.IN", "maxDepth": 20000}, {"name": "REPLY.OUT", "maxDepth": 20000}, "LATE", "TIMEOUT"],
  "executionGroups": [{"name": "default", "durableTimers": )" + (durable ? "true" : "false") + R"(, "flows": [
   {"name": "Requests", "nodes": [
     {"name": "Request", "type": "QueueInput", "attributes": {"queue": "REQUEST.IN"}},
     {"name": "StartTimer", "type": "TimerCreateNode",
      "attributes": {"IntervalSeconds": "60", "TimerPopCount": "1", "MessageData": "request", "TimerQueue": "TIMEOUT"}},
     {"name": "ToService", "type": "QueueOutput", "attributes": {"queue": "REQUEST.OUT"}}],
    "connections": [{"from": "Request", "to": "StartTimer"}, {"from": "StartTimer", "to": "ToService"}]},
   {"name": "Replies", "nodes": [
     {"name": "Reply", "type": "QueueInput", "attributes": {"queue": "REPLY.IN"}},
     {"name": "StopTimer", "type": "TimerCancelNode", "attributes": {"MatchOn": "CorrelId=OldMsgId"}},
     {"name": "ToClient", "type": "QueueOutput", "attributes": {"queue": "REPLY.OUT"}},
     {"name": "Late", "type": "QueueOutput", "attributes": {"queue": "LATE"}}],
    "connections": [{"from": "Reply", "to": "StopTimer"}, {"from": "StopTimer", "to": "ToClient"},
                    {"from": "StopTimer", "terminal": "noMatch", "to": "Late"}]}]}]})";
}

// The broker program on the flow, in a directory of its own, until the case ends.
class BrokerRun {
 public:
  explicit BrokerRun(bool durable) {
    dir_ = std::filesystem::temp_directory_path() / ("timer_durable_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setenv("QMGR_DATA_DIR", (dir_ / "qm").c_str(), 1);
    std::ofstream(dir_ / "flow.json") << flowFile(durable);
    const std::string log = (dir_ / "broker.log").string(), flow = (dir_ / "flow.json").string();
    pid_ = fork();
    if (pid_ == 0) {
      // The broker's own output goes to a file beside its log, not into the benchmark's.
      int out = open((dir_ / "broker.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execl(BROKER_EXE, BROKER_EXE, "--plugin-path", PLUGIN_DIR, "--log-file", log.c_str(), flow.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    // Ready once both input nodes read their queues.
    for (int i = 0; i < 3000 && readers() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~BrokerRun() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return readers() >= 2; }

 private:
  int readers() const {
    std::ifstream in(dir_ / "broker.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    int n = 0;
    for (auto at = s.find(" reading "); at != std::string::npos; at = s.find(" reading ", at + 1)) ++n;
    return n;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

long depth(const char *queue) {
  qmgr::QueueStatus status;
  return qmgr::queueStatus(QMGR, queue, status) == MQRC_NONE ? status.depth : -1;
}

void BM_RequestReplyThroughBroker(benchmark::State &state) {
  const bool durable = state.range(0) != 0;
  for (auto _ : state) {
    BrokerRun broker(durable);
    if (!broker.ready()) {
      state.SkipWithError("the broker did not start");
      return;
    }
    benchrig::QueueConnection requests(QMGR, "REQUEST.IN", MQOO_OUTPUT);
    benchrig::QueueConnection service(QMGR, "REQUEST.OUT", MQOO_INPUT_SHARED);
    benchrig::QueueConnection replies(QMGR, "REPLY.IN", MQOO_OUTPUT);
    MQPMO put = MQPMO_DEFAULT;
    put.Options = MQPMO_SYNCPOINT;
    const std::string body = "<Request><Seq>1</Seq></Request>";
    const auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= REQUESTS; ++i) {
      MQMD md = MQMD_DEFAULT;
      md.Persistence = MQPER_PERSISTENT;
      if (!requests.put(md, put, body) || ((i % UNIT == 0 || i == REQUESTS) && !requests.commit())) {
        state.SkipWithError("a request could not be put");
        return;
      }
    }
    // The service answers what the broker forwards: the reply's CorrelId is the request's MsgId.
    long answered = 0;
    MQMD forwarded;
    std::string request;
    while (answered < REQUESTS) {
      if (!service.get(forwarded, request, MQGMO_SYNCPOINT)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
          state.SkipWithError("the broker stopped forwarding requests");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      MQMD reply = MQMD_DEFAULT;
      std::memcpy(reply.CorrelId, forwarded.MsgId, sizeof reply.CorrelId);
      reply.Persistence = MQPER_PERSISTENT;
      if (!replies.put(reply, put, "<Reply/>")) {
        state.SkipWithError("a reply could not be put");
        return;
      }
      if (++answered % UNIT == 0 || answered == REQUESTS) {
        if (!replies.commit() || !service.commit()) {
          state.SkipWithError("a commit of replies failed");
          return;
        }
      }
    }
    while (depth("REPLY.OUT") + depth("LATE") < REQUESTS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["late"] = static_cast<double>(depth("LATE"));
  }
  state.SetItemsProcessed(REQUESTS);
}

BENCHMARK(BM_RequestReplyThroughBroker)->ArgName("durable")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
