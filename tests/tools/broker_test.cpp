// The broker program run as a user runs it: flow files with mistakes, messages moved between
// queues under syncpoint with poison messages set aside, a clean stop during traffic, an
// execution group killed and restarted, and a store that is busy or out of disk for a while.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "broker_fixture.hpp"

namespace brokertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kQm = "BT.QM";

// One flow: input node In on IN (XML, poison messages to BO after two backouts) and In2 on IN2
// (removed after one backout) to OUT; with throughTimer, In's messages pass a TimerCreate node on
// the way (its timers, an hour long, never pop here).
std::string passThroughFlow(const std::string &broker, bool throughTimer = false) {
  std::string timer = throughTimer ? R"({"name": "Timer", "type": "TimerCreateNode",
       "attributes": {"IntervalSeconds": "3600", "TimerQueue": "BO"}},)" : "";
  std::string firstHop = throughTimer ? R"({"from": "In", "to": "Timer"}, {"from": "Timer", "to": "Out"})"
                                      : R"({"from": "In", "to": "Out"})";
  return R"({"broker": ")" + broker + R"(", "queueManager": "BT.QM", "queues": ["IN", "OUT", "BO", "IN2"],
    "restart": {"initialDelayMs": 100},
    "executionGroups": [{"name": "g1", "flows": [{"name": "pass", "nodes": [
      {"name": "In", "type": "QueueInput",
       "attributes": {"queue": "IN", "format": "XML", "backoutThreshold": 2, "backoutQueue": "BO"}},
      {"name": "In2", "type": "QueueInput", "attributes": {"queue": "IN2", "format": "XML", "backoutThreshold": 1}},
      )" + timer + R"(
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
     "connections": [)" + firstHop + R"(, {"from": "In2", "to": "Out"}]}]}]})";
}

TEST_F(BrokerTest, EveryMistakeInAFlowFileIsReportedWithItsPlaceAndNothingStarts) {
  fs::path flow = writeFlow(R"({
    "broker": "B", "queueManager": "BT.QM", "queues": ["IN", "OUT", "bad queue"], "colour": "blue",
    "executionGroups": [{"name": "g1", "flows": [{"name": "f", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN", "format": "JSON", "speed": 3}},
      {"name": "T", "type": "TimerCreateNode", "attributes": {"Bogus": "1", "TimerQueue": "NOWHERE"}},
      {"name": "X", "type": "NoSuchNode"},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "MISSING"}}],
     "connections": [{"from": "In", "to": "T"}, {"from": "T", "terminal": "sideways", "to": "Out"},
                     {"from": "Out", "to": "T"}, {"from": "In", "to": "Ghost"}]}]}]})");
  Finished r = run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()});
  EXPECT_EQ(r.exitCode, 2);
  const char *expected[] = {
      "/colour: unknown key 'colour'",
      "/queues/2: 'bad queue' is not a valid queue name",
      "/nodes/0/attributes/format (node In): format 'JSON' is neither XML nor BLOB",
      "/nodes/0/attributes/speed (node In): unknown attribute 'speed'",
      "/nodes/1/attributes/TimerQueue (node T): missing queue 'NOWHERE'",
      "/nodes/3/attributes/queue (node Out): missing queue 'MISSING'",
      "/connections/2/terminal: bad connection: node 'Out' (QueueOutput) has no output terminal 'out'",
      "/connections/3/to: bad connection: no node 'Ghost' in this flow",
      "/nodes/1/attributes/Bogus (node T): unknown attribute 'Bogus' for a TimerCreateNode node",
      "/nodes/2/type (node X): unknown node type 'NoSuchNode'",
      "/connections/1/terminal: bad connection: node 'T' (TimerCreateNode) has no output terminal 'sideways'",
      "11 mistakes; nothing was started",
  };
  for (const char *text : expected) EXPECT_THAT(r.output, HasSubstr(text));
  EXPECT_FALSE(fs::exists(root / "qm")) << "no queue manager is created for a flow file with mistakes";

  // The same file without --check is refused the same way.
  EXPECT_EQ(run({"--plugin-path", PLUGIN_DIR, flow.string()}).exitCode, 2);
  EXPECT_FALSE(fs::exists(root / "qm"));
}

TEST_F(BrokerTest, UnreadableFlowFilesAreReported) {
  struct Case {
    const char *name;
    const char *content;  // null: the file does not exist
    const char *expected;
  } cases[] = {
      {"bad JSON", R"({"broker": "B",)", "bad JSON: parse error at line 1"},
      {"not an object", "[1, 2]", "the flow file must hold a JSON object"},
      {"missing keys", "{}", "/queueManager: 'queueManager' is missing"},
      {"no groups", R"({"broker": "B", "queueManager": "Q", "executionGroups": []})", "at least one execution group"},
      {"missing file", nullptr, "cannot read the flow file"},
  };
  for (const Case &c : cases) {
    fs::path file = c.content ? writeFlow(c.content) : root / "absent.json";
    Finished r = run({"--check", file.string()});
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_THAT(r.output, HasSubstr(c.expected)) << c.name;
  }
}

TEST_F(BrokerTest, TheExamplesFlowFilesPassTheCheck) {
  for (const char *example : {"request-reply", "heartbeat", "cross-group", "sla-watchdog", "retry-schedule"}) {
    fs::path flow = fs::path(EXAMPLES_DIR) / example / "flow.json";
    Finished r = run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()});
    EXPECT_EQ(r.exitCode, 0) << flow << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr(": OK ("));
  }
}

TEST_F(BrokerTest, ASecondBrokerOfTheNameIsRefusedWhileTheFirstRuns) {
  fs::path flow = writeFlow(passThroughFlow("BT/ONE"));
  start(flow, 2);
  Finished second = run({"--plugin-path", PLUGIN_DIR, "--log-file", logFile().string(), flow.string()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.output, HasSubstr("broker BT/ONE is already running as process " + std::to_string(brokerPid)));
  EXPECT_TRUE(fs::exists(root / "qm" / "broker-BT%2FONE.lock"));
  EXPECT_EQ(stop(), 0);
  start(flow, 2);  // the lock went with the first broker's processes
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, TheLogTheDataFolderAndTheStoreArePrivate) {
  start(writeFlow(passThroughFlow("BT-FILES")), 2);
  const struct {
    fs::path path;
    unsigned mode;
  } expected[] = {{logFile(), 0600}, {root / "qm", 0700}, {root / "qm" / "BT.QM.qm", 0600}};
  for (const auto &e : expected) {
    struct stat status{};
    ASSERT_EQ(stat(e.path.c_str(), &status), 0) << e.path;
    EXPECT_EQ(status.st_mode & 07777, e.mode) << e.path;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, AStopDeletesEveryNodeContextOfThePlugInAndNodesAreLabelled) {
  fs::path flow = writeFlow(R"({"broker": "BT4", "queueManager": "BT.QM", "queues": ["IN", "T.OUT"],
    "executionGroups": [{"name": "g1", "flows": [{"name": "timers", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN"}},
      {"name": "Start", "type": "TimerCreateNode", "attributes": {"TimerQueue": "T.OUT", "label": "start"}},
      {"name": "Stop", "type": "TimerCancelNode"}],
     "connections": [{"from": "In", "to": "Start"}, {"from": "Start", "to": "Stop"}]}]}]})");
  start(flow, 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(occurrences("KELPIE_timer 10 "), 2) << log();
  EXPECT_THAT(log(), HasSubstr("Successfully deleted node context for TimerCreateNode (start)"));
  EXPECT_THAT(log(), HasSubstr("Successfully deleted node context for TimerCancelNode (Stop)"))
      << "a node without a label is labelled with its name";
}

// The program's own entries and the plug-in's share one format: UTC time, severity, process.
TEST_F(BrokerTest, EveryLogLineHasOneFormatAndJsonLinesParse) {
  fs::path flow = writeFlow(passThroughFlow("BT8", true));
  start(flow, 2);
  EXPECT_EQ(stop(), 0);
  const std::regex line(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARNING|ERROR) BT8(/g1)?\[\d+\] .+)");
  std::istringstream text(log());
  int lines = 0;
  for (std::string l; std::getline(text, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_GT(lines, 5);
  EXPECT_THAT(log(), HasSubstr(" INFO BT8/g1[" + std::to_string(groupPids("g1").at(0)) +
                               "] KELPIE_timer 10 \"Successfully deleted node context for TimerCreateNode (Timer)\""));

  fs::remove(logFile());
  start(flow, 2, {"--log-format", "json"});
  EXPECT_EQ(stop(), 0);
  std::istringstream json(log());
  std::set<std::string> processes;
  for (std::string l; std::getline(json, l);) {
    nlohmann::json entry = nlohmann::json::parse(l);  // throws, failing the test, when a line is not JSON
    for (const char *key : {"time", "severity", "process", "pid", "text"}) EXPECT_TRUE(entry.contains(key)) << l;
    processes.insert(entry["process"].get<std::string>());
    if (entry.value("number", 0) == 10) {
      EXPECT_EQ(entry["inserts"][0], "BT8") << l;
    }
  }
  EXPECT_EQ(processes, (std::set<std::string>{"BT8", "BT8/g1"}));
}

TEST_F(BrokerTest, MessagesPassUnderSyncpointAndPoisonMessagesAreSetAside) {
  start(writeFlow(passThroughFlow("BT1")), 2);
  std::vector<std::string> good = put(kQm, "IN", {"<a>1</a>", "<a>2</a>"});
  std::vector<std::string> bad = put(kQm, "IN", {"<a>never closed"});
  std::vector<std::string> bad2 = put(kQm, "IN2", {"<b>"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 2 && depth(kQm, "BO") == 1 && depth(kQm, "IN2") == 0; }))
      << log();

  std::vector<qmtest::Message> out = drain(kQm, "OUT");
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].body, "<a>" + std::to_string(i + 1) + "</a>");
    EXPECT_EQ(hex(out[i].md.MsgId, 24), good[i]) << "the output keeps the MsgId of the tree";
  }
  std::vector<qmtest::Message> poison = drain(kQm, "BO");
  ASSERT_EQ(poison.size(), 1u);
  EXPECT_EQ(poison[0].body, "<a>never closed");
  EXPECT_EQ(hex(poison[0].md.MsgId, 24), bad[0]);
  EXPECT_EQ(depth(kQm, "IN"), 0);

  // Without a backout queue the poison message is logged with its body and removed.
  EXPECT_THAT(log(), HasSubstr("message " + [&] {
                std::string up = bad2[0];
                for (char &c : up) c = static_cast<char>(std::toupper(c));
                return up;
              }() + " backed out 1 times; removed. Its body: <b>"));
  EXPECT_EQ(stop(), 0);
}

// Messages waiting when the broker starts are taken many to a unit of work: the one whose flow
// fails is backed out alone, until it is set aside, and each of the others passes exactly once.
TEST_F(BrokerTest, AFailingMessageAmongManyIsBackedOutAloneAndTheOthersPassOnce) {
  fs::path flow = writeFlow(passThroughFlow("BT1", true));
  start(flow, 2);
  EXPECT_EQ(stop(), 0);
  put(kQm, "IN", {"<a>1</a>", "<a>never closed", "<a>2</a>", "<a>3</a>"});
  start(flow, 2);
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 3 && depth(kQm, "BO") == 1; })) << log();
  std::vector<qmtest::Message> out = drain(kQm, "OUT");
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].body, "<a>" + std::to_string(i + 1) + "</a>");
  EXPECT_EQ(drain(kQm, "BO").at(0).body, "<a>never closed");
  EXPECT_EQ(occurrences(" backed out (backout count "), 2) << "only the failing message is backed out\n" << log();
  EXPECT_EQ(depth(kQm, "IN"), 0);
  EXPECT_EQ(stop(), 0);
}

// A process stopped inside a write transaction of the store (here a child that takes the write
// lock and stops itself) makes the group's gets fail with MQRC_RESOURCE_PROBLEM once the busy
// timeout has passed; each input node warns once, waits and reads on once the store is free, and
// the group, with its timers, goes on in the same process.
TEST_F(BrokerTest, AStoreHeldByAStoppedProcessDelaysTheGroupWithoutEndingIt) {
  // The short busy timeout is the broker's alone: the test's own puts keep the default, so that
  // they wait out the group's gets however busy the machine is. The first message waits for the
  // group, so that no put of the test's (and its disk flush) keeps the group's unit from committing.
  const fs::path flow = writeFlow(passThroughFlow("BT6", true));
  start(flow, 2);
  EXPECT_EQ(stop(), 0);
  put(kQm, "IN", {"<a>1</a>"});
  setenv("QMGR_BUSY_TIMEOUT_MS", "300", 1);
  start(flow, 2);
  unsetenv("QMGR_BUSY_TIMEOUT_MS");
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 1; })) << log();
  const std::size_t groupProcesses = groupPids("g1").size();  // of both starts

  pid_t holder = fork();
  if (holder == 0) {
    // The group's own gets take the write lock too: the child waits its turn.
    sqlite3 *db = nullptr;
    if (sqlite3_open((root / "qm" / "BT.QM.qm").c_str(), &db) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 60000) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES ('held', 'x')", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      _exit(1);
    raise(SIGSTOP);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    _exit(0);
  }
  struct Holder {
    pid_t pid;
    ~Holder() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } guard{holder};
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the child could not take the store's write lock";

  // What each input node logged about the store, in order: W for the warning that it cannot get,
  // R for reading again. A moment's contention on a busy machine may add a W R pair of its own;
  // what counts is that a node warns once for each time the store is out of reach.
  const auto told = [&] {
    std::map<std::string, std::string> events{{"In", ""}, {"In2", ""}};
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);)
      for (auto &[node, story] : events) {
        const std::string where = "node " + node + ": ";
        if (line.find(where + "MQGET failed with MQRC_RESOURCE_PROBLEM; trying again") != std::string::npos)
          story += 'W';
        else if (line.find(where + "reading ") != std::string::npos && line.find(" again") != std::string::npos)
          story += 'R';
      }
    return events;
  };
  const auto allEndWith = [&](char event) {
    for (const auto &[node, story] : told())
      if (story.empty() || story.back() != event) return false;
    return true;
  };
  ASSERT_TRUE(waitFor([&] { return allEndWith('W'); })) << log();
  std::this_thread::sleep_for(1s);  // several more failed gets
  for (const auto &[node, story] : told())
    EXPECT_EQ(story.find("WW"), std::string::npos) << "one warning per input node\n" << log();

  kill(holder, SIGCONT);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  put(kQm, "IN", {"<a>2</a>"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 2; })) << log();
  ASSERT_TRUE(waitFor([&] { return allEndWith('R'); })) << "every input node reads again\n" << log();
  for (const auto &[node, story] : told()) EXPECT_EQ(story.find("WW"), std::string::npos) << log();
  EXPECT_EQ(groupPids("g1").size(), groupProcesses) << "the group was never restarted\n" << log();
  EXPECT_EQ(stop(), 0);
}

// A full disk (a small file system of the test's own, filled up while the group is stopped with
// a message waiting) fails the group's get with MQRC_RESOURCE_PROBLEM: the input node warns,
// retries, and takes the message once there is room again, in the same process.
TEST_F(BrokerTest, AFullDiskDelaysTheGroupWithoutEndingIt) {
  fs::path data = root / "qm";
  fs::create_directories(data);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a file system of the test's own here (needs root): " << std::strerror(errno);
  struct Mounted {
    fs::path path;
    ~Mounted() { umount2(path.c_str(), MNT_DETACH); }
  } mounted{data};

  start(writeFlow(passThroughFlow("BT7", true)), 2);
  put(kQm, "IN", {"<a>1</a>"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 1; })) << log();
  std::vector<pid_t> group = groupPids("g1");
  ASSERT_EQ(group.size(), 1u);

  // The group may be stopped inside a store transaction, which keeps the test's own put waiting
  // for the store until it gives up: then the group goes on a moment and is stopped again.
  const auto stopped = [&] {
    std::string stat = readFile("/proc/" + std::to_string(group[0]) + "/stat");
    std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat[end + 2] == 'T';
  };
  bool waiting = false;
  for (int attempt = 0; attempt < 5 && !waiting; ++attempt) {
    if (attempt > 0) {
      kill(group[0], SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kill(group[0], SIGSTOP);
    ASSERT_TRUE(waitFor(stopped)) << "the group did not stop";
    qmtest::Client client(kQm);
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    if (client.open("IN", MQOO_OUTPUT, hobj) != qmtest::kOk) continue;
    MQMD md = MQMD_DEFAULT;
    std::memcpy(md.Format, MQFMT_STRING, 8);
    waiting = client.put(hobj, "<a>2</a>", md) == qmtest::kOk;
  }
  ASSERT_TRUE(waiting) << "no message could be put while the group was stopped\n" << log();
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  kill(group[0], SIGCONT);
  ASSERT_TRUE(waitFor([&] { return occurrences("MQGET failed with MQRC_RESOURCE_PROBLEM") > 0; })) << log();

  fs::remove(data / "filler");
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") == 2; })) << log();
  EXPECT_THAT(log(), HasSubstr("reading IN again"));
  EXPECT_EQ(groupPids("g1"), group) << "the group and its timers live on\n" << log();
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, ABlobPassesByteForByteWithItsIds) {
  start(writeFlow(R"({"broker": "BT6", "queueManager": "BT.QM", "queues": ["BIN", "BOUT"],
    "executionGroups": [{"name": "g1", "flows": [{"name": "blob", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "BIN", "format": "BLOB"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "BOUT"}}],
     "connections": [{"from": "In", "to": "Out"}]}]}]})"), 1);
  const std::string body("\x00\xff<not xml>\x80\x01", 14);
  std::vector<std::string> ids = put(kQm, "BIN", {body}, {"c0ffee"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "BOUT") == 1; })) << log();
  std::vector<qmtest::Message> out = drain(kQm, "BOUT");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, body);
  EXPECT_EQ(hex(out[0].md.MsgId, 24), ids[0]);
  EXPECT_EQ(hex(out[0].md.CorrelId, 24), "c0ffee" + std::string(42, '0'));
  EXPECT_EQ(stop(), 0);
}

class StopSignalTest : public BrokerTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, AStopDuringTrafficLosesAndDuplicatesNoMessage) {
  constexpr std::size_t kMessages = 300;
  fs::path flow = writeFlow(passThroughFlow("BT2", true));
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kMessages; ++i) bodies.push_back("<n>" + std::to_string(i) + "</n>");
  // Defining the queues first lets the messages wait for the broker.
  ASSERT_EQ(run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()}).exitCode, 0);
  for (const char *q : {"IN", "OUT", "BO", "IN2"}) {
    qmgr::QueueDefinition d;
    d.name = q;
    ASSERT_EQ(qmgr::defineQueue(kQm, d), MQRC_NONE);
  }
  put(kQm, "IN", bodies);
  start(flow, 2);
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") > 0; }));
  EXPECT_EQ(stop(GetParam()), 0);
  EXPECT_THAT(log(), HasSubstr("execution group g1 stopped"));
  EXPECT_EQ(occurrences("Successfully deleted node context for TimerCreateNode (Timer)"), 1);
  EXPECT_EQ(uncommitted(kQm, "IN") + uncommitted(kQm, "OUT"), 0);
  EXPECT_EQ(depth(kQm, "IN") + depth(kQm, "OUT"), static_cast<long>(kMessages));

  // A second run moves the rest; every message arrives once. Messages a unit of work holds are
  // not in the depth, so the run is done when IN has neither.
  start(flow, 2);
  ASSERT_TRUE(waitFor([&] { return emptyAndSettled(kQm, "IN"); })) << log();
  EXPECT_EQ(stop(), 0);
  std::set<std::string> seen;
  for (const qmtest::Message &m : drain(kQm, "OUT")) EXPECT_TRUE(seen.insert(m.body).second) << m.body;
  EXPECT_EQ(seen.size(), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_F(BrokerTest, AGroupKilledDuringTrafficIsRestartedAndEveryMessageArrivesOnce) {
  constexpr std::size_t kMessages = 300;
  fs::path flow = writeFlow(passThroughFlow("BT3", true));
  start(flow, 2);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kMessages; ++i) bodies.push_back("<n>" + std::to_string(i) + "</n>");
  put(kQm, "IN", bodies);
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "OUT") > 0; }));
  std::vector<pid_t> pids = groupPids("g1");
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  ASSERT_TRUE(waitFor([&] { return groupPids("g1").size() == 2 && occurrences(" reading ") == 4; })) << log();
  EXPECT_THAT(log(), HasSubstr("(process " + std::to_string(pids[0]) + ") was killed by signal"));
  EXPECT_THAT(log(), HasSubstr("restarting execution group g1 in 100 ms (restart 1 of at most 5)"));

  // What the killed group held uncommitted goes back to IN and through the restarted group.
  ASSERT_TRUE(waitFor([&] { return emptyAndSettled(kQm, "IN"); })) << log();
  pid_t second = groupPids("g1")[1];
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(kill(second, 0), 0) << "the restarted group has been reaped";
  EXPECT_THAT(log(), Not(HasSubstr("killing the execution groups")));
  std::set<std::string> seen;
  for (const qmtest::Message &m : drain(kQm, "OUT")) EXPECT_TRUE(seen.insert(m.body).second) << m.body;
  EXPECT_EQ(seen.size(), kMessages);
}

TEST_F(BrokerTest, ARestartedGroupTakesOverFromItsKilledPredecessorInBrokerScope) {
  // The broker name picks the shared segment: one of this test process's own.
  const std::string broker = "BT7P" + std::to_string(getpid());
  start(writeFlow(R"({"broker": ")" + broker + R"(", "queueManager": "BT.QM",
    "queues": ["XREQ", "XCREATED", "XREPLY", "XANSWERED", "XUNKNOWN", "XTIMEOUT"],
    "restart": {"initialDelayMs": 100},
    "executionGroups": [
      {"name": "creator", "flows": [{"name": "create", "nodes": [
        {"name": "Req", "type": "QueueInput", "attributes": {"queue": "XREQ"}},
        {"name": "Start", "type": "TimerCreateNode",
         "attributes": {"TimerScope": "Broker", "IntervalSeconds": "3600", "TimerQueue": "XTIMEOUT"}},
        {"name": "Created", "type": "QueueOutput", "attributes": {"queue": "XCREATED"}}],
       "connections": [{"from": "Req", "to": "Start"}, {"from": "Start", "to": "Created"}]}]},
      {"name": "canceller", "flows": [{"name": "cancel", "nodes": [
        {"name": "Rep", "type": "QueueInput", "attributes": {"queue": "XREPLY"}},
        {"name": "Stop", "type": "TimerCancelNode", "attributes": {"TimerScope": "Broker"}},
        {"name": "Answered", "type": "QueueOutput", "attributes": {"queue": "XANSWERED"}},
        {"name": "Unknown", "type": "QueueOutput", "attributes": {"queue": "XUNKNOWN"}}],
       "connections": [{"from": "Rep", "to": "Stop"}, {"from": "Stop", "to": "Answered"},
                       {"from": "Stop", "terminal": "noMatch", "to": "Unknown"}]}]}]})"),
        2);
  std::vector<std::string> first = put(kQm, "XREQ", {"one"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "XCREATED") == 1; })) << log();
  kill(groupPids("creator")[0], SIGKILL);
  ASSERT_TRUE(waitFor([&] { return groupPids("creator").size() == 2 && occurrences(" reading ") == 3; })) << log();

  // The new creator process released the timer its predecessor left: a reply finds nothing.
  put(kQm, "XREPLY", {"late"}, {first[0]});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "XUNKNOWN") == 1; })) << log();
  // Timers of the new process are found from the other group as before.
  std::vector<std::string> second = put(kQm, "XREQ", {"two"});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "XCREATED") == 2; })) << log();
  put(kQm, "XREPLY", {"answer"}, {second[0]});
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "XANSWERED") == 1; })) << log();
  EXPECT_EQ(depth(kQm, "XUNKNOWN"), 1);
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, AGroupThatKeepsFailingIsGivenUpAfterTheRestartLimit) {
  std::string json = passThroughFlow("BT5");
  json.replace(json.find(R"("restart": {"initialDelayMs": 100})"), std::string(R"("restart": {"initialDelayMs": 100})").size(),
               R"("restart": {"limit": 2, "initialDelayMs": 50})");
  fs::path flow = writeFlow(json);
  start(flow, 2);
  // The flow file no longer holds the group, so every restart fails at once.
  writeFlow(R"({"broker": "BT5", "queueManager": "BT.QM", "executionGroups": [{"name": "other", "flows": []}]})");
  kill(groupPids("g1")[0], SIGKILL);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(brokerPid, &status, WNOHANG) == brokerPid; })) << log();
  brokerPid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const char *expected[] = {
      "restarting execution group g1 in 50 ms (restart 1 of at most 2)",
      "no longer holds a valid execution group g1",
      "restarting execution group g1 in 100 ms (restart 2 of at most 2)",
      "execution group g1 failed 3 times in a row; it is not restarted again",
      "every execution group has been given up; the broker ends",
  };
  for (const char *text : expected) EXPECT_THAT(log(), HasSubstr(text));
  EXPECT_EQ(groupPids("g1").size(), 3u);
}

}  // namespace
}  // namespace brokertest
