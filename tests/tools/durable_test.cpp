// Durable timers through the broker program on the embedded queue manager: a broker stopped,
// killed under load, or killed with its shared segments removed as a machine restart would,
// starts again with every committed timer, which pops its remaining pops exactly once each and
// can be cancelled; a timer whose request was backed out is not restored, timers of a node no
// longer deployed are dropped and counted, and without durable timers nothing comes back.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <map>
#include <random>

#include "tools/broker_fixture.hpp"

namespace brokertest {
namespace {

using ::testing::HasSubstr;

constexpr const char *kQmgr = "DUR.QM";

// Requests on REQ start a timer of 2 s popping twice; requests on LREQ one of an hour, which a
// reply on REPLY (its CorrelId the request's MsgId) cancels: to CANCELLED, or NOMATCH.
std::string durableFlow(const std::string &broker, const std::string &scope, bool durable = true) {
  const std::string scopeAttribute = R"("TimerScope": ")" + scope + R"(", )";
  return R"({"broker": ")" + broker + R"(", "queueManager": "DUR.QM",
    "queues": ["REQ", "LREQ", "REPLY", "EVENTS", "OUT", "CANCELLED", "NOMATCH"],
    "restart": {"initialDelayMs": 100},
    "executionGroups": [{"name": "g1", "durableTimers": )" + (durable ? "true" : "false") + R"(, "flows": [
     {"name": "short", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "REQ"}},
      {"name": "Start", "type": "TimerCreateNode", "attributes": {)" + scopeAttribute +
         R"("IntervalSeconds": "2", "TimerPopCount": "2", "TimerQueue": "EVENTS", "MessageData": "short"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
      "connections": [{"from": "In", "to": "Start"}, {"from": "Start", "to": "Out"}]},
     {"name": "long", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "LREQ"}},
      {"name": "Start", "type": "TimerCreateNode", "attributes": {)" + scopeAttribute +
         R"("IntervalSeconds": "3600", "TimerQueue": "EVENTS"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}},
      {"name": "Replies", "type": "QueueInput", "attributes": {"queue": "REPLY"}},
      {"name": "Stop", "type": "TimerCancelNode", "attributes": {)" + scopeAttribute +
         R"("MatchOn": "CorrelId=OldMsgId"}},
      {"name": "Cancelled", "type": "QueueOutput", "attributes": {"queue": "CANCELLED"}},
      {"name": "NoMatch", "type": "QueueOutput", "attributes": {"queue": "NOMATCH"}}],
      "connections": [{"from": "In", "to": "Start"}, {"from": "Start", "to": "Out"},
                      {"from": "Replies", "to": "Stop"}, {"from": "Stop", "to": "Cancelled"},
                      {"from": "Stop", "terminal": "noMatch", "to": "NoMatch"}]}]}]})";
}
constexpr int kInputNodes = 3;

enum class Fault { stop, killAll, killAllAndSegments };

struct Scenario {
  const char *name;
  Fault fault;
  const char *scope;
};

class DurableTest : public BrokerTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Kills the group's newest process, then the broker (whose death would stop the group
  // gracefully), and, for a machine restart, removes every segment those processes made.
  void killAll(bool removeSegments) {
    std::vector<pid_t> pids = groupPids("g1");
    ASSERT_FALSE(pids.empty());
    pid_t group = pids.back();
    kill(group, SIGKILL);
    stop(SIGKILL);
    ASSERT_TRUE(waitFor([&] { return kill(group, 0) != 0; }));
    if (!removeSegments) return;
    shm_info info{};
    int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&info));
    for (int index = 0; index <= highest; ++index) {
      shmid_ds ds{};
      int id = shmctl(index, SHM_STAT, &ds);
      if (id >= 0 && (ds.shm_cpid == group || ds.shm_cpid == pids.front())) shmctl(id, IPC_RMID, nullptr);
    }
  }

  // The events so far, by CorrelId (the request's MsgId).
  std::map<std::string, int> &collectEvents() {
    for (const qmtest::Message &m : drain(kQmgr, "EVENTS")) events[hex(m.md.CorrelId, sizeof m.md.CorrelId)]++;
    return events;
  }

  std::map<std::string, int> events;
};

TEST_P(DurableTest, EveryCommittedTimerPopsItsPopsOnceAndCanBeCancelledAfterTheRestart) {
  const Scenario &s = GetParam();
  const std::string broker = std::string("DUR") + std::to_string(static_cast<int>(s.fault)) + s.scope;
  fs::path flow = writeFlow(durableFlow(broker, s.scope));
  start(flow, kInputNodes);

  std::vector<std::string> longIds = put(kQmgr, "LREQ", std::vector<std::string>(10, "<long/>"));
  ASSERT_TRUE(waitFor([&] { return emptyAndSettled(kQmgr, "LREQ"); })) << log();

  // Load: short timers created and popping while the fault comes, at a random moment.
  std::vector<std::string> shortIds = put(kQmgr, "REQ", std::vector<std::string>(200, "<short/>"));
  std::mt19937 random(std::random_device{}());
  if (s.fault == Fault::stop) {
    ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "REQ") == 0; }));
    ASSERT_EQ(stop(SIGTERM), 0);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    killAll(s.fault == Fault::killAllAndSegments);
  }
  const long committedBefore = depth(kQmgr, "OUT");
  collectEvents();

  start(flow, kInputNodes);
  EXPECT_THAT(log(), HasSubstr("Restored 10 durable timers of node 'Start' in flow 'long', 0 of them late"));
  // The rest of the requests are taken now; every request's timer pops twice in all.
  ASSERT_TRUE(waitFor([&] {
    collectEvents();
    int pops = 0;
    for (const std::string &id : shortIds) pops += events.count(id) ? events[id] : 0;
    return pops >= 2 * static_cast<int>(shortIds.size());
  })) << "committed before the fault: " << committedBefore << "\n" << log();
  std::this_thread::sleep_for(2500ms);  // a duplicate would have come by now
  collectEvents();
  for (const std::string &id : shortIds) EXPECT_EQ(events[id], 2) << "request " << id;

  // Every long timer was restored and is found by its reply.
  put(kQmgr, "REPLY", std::vector<std::string>(longIds.size(), "<reply/>"), longIds);
  ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "CANCELLED") + depth(kQmgr, "NOMATCH") == 10; })) << log();
  EXPECT_EQ(depth(kQmgr, "CANCELLED"), 10);
  for (const std::string &id : longIds) EXPECT_EQ(events.count(id), 0u);
  EXPECT_EQ(depth(kQmgr, "OUT"), 210) << "every request went through once";
  EXPECT_EQ(stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DurableTest,
                         ::testing::Values(Scenario{"Stop", Fault::stop, "ExecutionGroup"},
                                           Scenario{"KillAll", Fault::killAll, "ExecutionGroup"},
                                           Scenario{"KillAllBroker", Fault::killAll, "Broker"},
                                           Scenario{"MachineRestart", Fault::killAllAndSegments, "Broker"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brokertest

namespace brokertest {
namespace {

// One broker started and stopped by the case.
using DurableGroupTest = BrokerTest;

// The flow's output cannot be put (its queue is full): the unit of work with the timer's
// creation is backed out, and the message, backed out once, is removed.
TEST_F(DurableGroupTest, ATimerOfABackedOutUnitIsNotRestored) {
  fs::path flow = writeFlow(R"({"broker": "DURBACK", "queueManager": "DUR.QM",
    "queues": ["REQ", "EVENTS", {"name": "FULL", "maxDepth": 1}],
    "executionGroups": [{"name": "g1", "durableTimers": true, "flows": [{"name": "f", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "REQ", "backoutThreshold": 1}},
      {"name": "Ghost", "type": "TimerCreateNode", "attributes": {"IntervalSeconds": "3600", "TimerQueue": "EVENTS"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "FULL"}}],
     "connections": [{"from": "In", "to": "Ghost"}, {"from": "Ghost", "to": "Out"}]}]}]})");
  start(flow, 1);
  put(kQmgr, "FULL", {"<filler/>"});
  put(kQmgr, "REQ", {"<request/>"});
  ASSERT_TRUE(waitFor([&] { return occurrences("backed out 1 times; removed") == 1; })) << log();
  ASSERT_EQ(stop(SIGTERM), 0);
  start(flow, 1);
  EXPECT_EQ(occurrences("durable timers of node 'Ghost'"), 0) << log();
  EXPECT_EQ(stop(SIGTERM), 0);
}


TEST_F(DurableGroupTest, WithoutDurableTimersAStopLosesThemAsBefore) {
  fs::path flow = writeFlow(durableFlow("DUROFF", "ExecutionGroup", false));
  start(flow, kInputNodes);
  std::vector<std::string> ids = put(kQmgr, "LREQ", std::vector<std::string>(3, "<long/>"));
  ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "OUT") == 3; })) << log();
  ASSERT_EQ(stop(SIGTERM), 0);
  start(flow, kInputNodes);
  put(kQmgr, "REPLY", std::vector<std::string>(ids.size(), "<reply/>"), ids);
  ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "NOMATCH") == 3; })) << log();
  EXPECT_EQ(occurrences("durable timers"), 0);
  EXPECT_EQ(stop(SIGTERM), 0);
}

// A flow whose create node is called `node`, its timers an hour long.
std::string renamedFlow(const std::string &node) {
  return R"({"broker": "DURNODES", "queueManager": "DUR.QM", "queues": ["REQ", "EVENTS", "OUT"],
    "executionGroups": [{"name": "g1", "durableTimers": true, "flows": [{"name": "f", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "REQ"}},
      {"name": ")" + node + R"(", "type": "TimerCreateNode", "attributes": {"IntervalSeconds": "3600", "TimerQueue": "EVENTS"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
     "connections": [{"from": "In", "to": ")" + node + R"("}, {"from": ")" + node + R"(", "to": "Out"}]}]}]})";
}

TEST_F(DurableGroupTest, TimersOfANodeNoLongerDeployedAreDroppedAndCounted) {
  start(writeFlow(renamedFlow("Start")), 1);
  put(kQmgr, "REQ", std::vector<std::string>(3, "<request/>"));
  ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "OUT") == 3; })) << log();
  ASSERT_EQ(stop(SIGTERM), 0);

  // The node is now called Begin: nothing is restored, and the group's first message drops the
  // three records of Start.
  fs::path renamed = writeFlow(renamedFlow("Begin"), "renamed.json");
  start(renamed, 1);
  put(kQmgr, "REQ", {"<request/>"});
  ASSERT_TRUE(waitFor([&] { return occurrences("Dropped 3 durable timers whose node is no longer deployed") == 1; }))
      << log();
  EXPECT_EQ(occurrences("durable timers of node 'Start'"), 0);
  ASSERT_EQ(stop(SIGTERM), 0);
  // Dropped for good; the timer of Begin comes back.
  start(renamed, 1);
  EXPECT_EQ(occurrences("Restored 1 durable timers of node 'Begin' in flow 'f', 0 of them late"), 1) << log();
  put(kQmgr, "REQ", {"<request/>"});
  ASSERT_TRUE(waitFor([&] { return depth(kQmgr, "OUT") == 5; }));
  EXPECT_EQ(occurrences("Dropped"), 1);
  EXPECT_EQ(stop(SIGTERM), 0);
}
}  // namespace
}  // namespace brokertest
