// Timer event puts with nobody consuming them, as the alarm thread makes them (persistent, under
// syncpoint, a commit after every ALARM_BATCH_SIZE), on the embedded store and on an AMQP broker
// in the same run, and the ratio of the two rates. The AMQP broker's URL is read from the file
// named by AMQP_URL_FILE (bench/amqp_puts starts a private node); without it only the embedded
// store runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/alarm.h"
#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace {

constexpr long PUTS = 10000;
constexpr int ROUNDS = 5;  // of PUTS each, into a queue that holds 10 * PUTS
constexpr const char *QUEUE = "BENCH.EVENTS";
constexpr const char *BODY = "<TimerEventData><Customer>Carol</Customer></TimerEventData>";

std::string dataDir;
std::map<std::string, double> rates;  // puts per second by queue manager

void setField(char *field, std::size_t size, const std::string &text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

void BM_EventPuts(benchmark::State &state, const std::string &queueManager) {
  qmgr::QueueDefinition definition;
  definition.name = QUEUE;
  definition.maxDepth = 10 * PUTS;
  MQLONG rc = qmgr::defineQueue(queueManager, definition, true);
  if (rc != MQRC_NONE) {
    state.SkipWithError(("defining the queue failed: " + std::string(MQReasonText(rc))).c_str());
    return;
  }
  MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
  setField(name, sizeof name, queueManager);
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc;
  MQCONN(name, &hconn, &cc, &rc);
  MQOD od = MQOD_DEFAULT;
  setField(od.ObjectName, sizeof od.ObjectName, QUEUE);
  MQHOBJ hobj = MQHO_NONE;
  MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_SET_ALL_CONTEXT, &hobj, &cc, &rc);
  if (cc == MQCC_FAILED) {
    state.SkipWithError(("connecting failed: " + std::string(MQReasonText(rc))).c_str());
    return;
  }
  MQPMO pmo = MQPMO_DEFAULT;
  pmo.Options = MQPMO_SET_ALL_CONTEXT | MQPMO_SYNCPOINT;
  uint64_t sequence = 0;
  for (auto _ : state) {
    for (long i = 1; i <= PUTS; ++i) {
      MQMD md = MQMD_DEFAULT;
      md.Persistence = MQPER_PERSISTENT;
      ++sequence;
      std::memcpy(md.CorrelId, &sequence, sizeof sequence);
      std::memcpy(md.PutApplName, "TimerNodeTimerThread", 20);
      MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(std::strlen(BODY)), const_cast<char *>(BODY), &cc, &rc);
      if (cc == MQCC_OK && (i % ALARM_BATCH_SIZE == 0 || i == PUTS)) MQCMIT(hconn, &cc, &rc);
      if (cc != MQCC_OK) {
        state.SkipWithError(("a put or commit failed: " + std::string(MQReasonText(rc))).c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * PUTS);
  MQDISC(&hconn, &cc, &rc);
  qmgr::deleteQueue(queueManager, QUEUE, true);
}

// Keeps each run's rate for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // With repetitions the median stands for the runs; without, the one run.
    for (const Run &run : runs) {
      auto it = run.counters.find("items_per_second");
      bool counts = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
      if (it != run.counters.end() && counts) rates[run.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/amqp-puts-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  dataDir = dir;
  setenv("QMGR_DATA_DIR", dir, 1);
  // A fixed count of rounds: the queue keeps every round's puts, and holds ten rounds at most.
  benchmark::RegisterBenchmark("EventPuts/embedded", BM_EventPuts, std::string("BENCH.SQL"))
      ->Unit(benchmark::kMillisecond)
      ->Iterations(ROUNDS)
      ->UseRealTime();
  const char *urlFile = std::getenv("AMQP_URL_FILE");
  if (urlFile && *urlFile) {
    std::ifstream in(urlFile);
    std::string url;
    std::getline(in, url);
    std::string settings = dataDir + "/BENCH.AMQP.amqp";
    std::ofstream(settings) << "url = " << url << "\nprefix = bench-" << getpid() << ".\n";
    std::filesystem::permissions(settings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    benchmark::RegisterBenchmark("EventPuts/amqp", BM_EventPuts, std::string("BENCH.AMQP"))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(ROUNDS)
        ->UseRealTime();
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (rates.count("EventPuts/embedded") && rates.count("EventPuts/amqp"))
    std::printf("AMQP event puts / embedded store event puts: %.2f (target at least 0.80)\n",
                rates["EventPuts/amqp"] / rates["EventPuts/embedded"]);
  std::filesystem::remove_all(dataDir);
  return 0;
}
