// The timers program against a running broker with two execution groups: listing, counting and
// cancelling by each filter across the three scopes, shared timers of an ended process, the
// control channel refusing another user, and the counters on /metrics moving.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"

namespace brokertest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;

// writeBroker spells this name out again inside its JSON text, so the two must change together, or
// the tests would put to one queue manager while the broker serves another.
constexpr const char *kQm = "TM.QM";

// Turns a short text into the hex form of a 24-byte message or correlation identifier. "ORDER-1"
// has 7 characters, so 17 zero bytes follow it. A text of more than 24 characters would be cut by
// the resize.
std::string textId(const std::string &text) {
  std::string bytes = text;
  bytes.resize(24, '\0');
  return hex(reinterpret_cast<const MQBYTE *>(bytes.data()), bytes.size());
}

// An input node In<Name> on queue IN.<NAME> feeding the TimerCreate node <Name>Timer.
struct TimerNode {
  // Goes into the JSON unescaped and with its case kept: "Local" gives the queue IN.Local and the
  // nodes InLocal and LocalTimer. The same name must be in the inputs passed to writeBroker, or
  // the queue is missing from the flow file.
  std::string name;
  // Placed right after the comma that follows TimerQueue, so it must hold at least one member; an
  // empty text would leave a trailing comma that the JSON parser refuses.
  std::string attributes;  // JSON members of the TimerCreate node's attributes
};

// Each timer adds two nodes and one connection to the flow. The connections give neither terminal
// nor input, so the reader's defaults for both are used.
std::string flowJson(const std::string &name, const std::vector<TimerNode> &timers) {
  std::string nodes, connections;
  for (const TimerNode &t : timers) {
    nodes += R"({"name": "In)" + t.name + R"(", "type": "QueueInput", "attributes": {"queue": "IN.)" + t.name + R"("}},
      {"name": ")" + t.name + R"(Timer", "type": "TimerCreateNode", "attributes": {"TimerQueue": "EVENTS", )" +
             t.attributes + "}},";
    connections += std::string(connections.empty() ? "" : ",") + R"({"from": "In)" + t.name + R"(", "to": ")" +
                   t.name + R"(Timer"})";
  }
  // Every pair of nodes above ends in a comma and the last one is taken off here. Callers must
  // pass at least one timer, because pop_back on an empty string is undefined.
  nodes.pop_back();
  return R"({"name": ")" + name + R"(", "nodes": [)" + nodes + R"(], "connections": [)" + connections + "]}";
}

class TimersTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // The process id also keeps test programs that run at the same time apart. The control folder
    // is named after the broker, which the permission test uses to find it.
    broker = "TM" + std::to_string(getpid());  // its own Broker segment
  }

  // The flow file: the groups' flows (already JSON), every IN.<name> queue and EVENTS.
  fs::path writeBroker(const std::vector<std::pair<std::string, std::vector<std::string>>> &groups,
                       const std::vector<std::string> &inputs, const std::string &extra = "") {
    // Starts with EVENTS, so each input can be added with a leading comma and the list is never
    // empty.
    std::string queues = R"("EVENTS")", groupsJson;
    for (const std::string &input : inputs) queues += R"(, "IN.)" + input + '"';
    for (const auto &[group, flows] : groups) {
      std::string flowList;
      for (const std::string &f : flows) flowList += (flowList.empty() ? "" : ",") + f;
      groupsJson += std::string(groupsJson.empty() ? "" : ",") + R"({"name": ")" + group + R"(", "flows": [)" +
                    flowList + "]}";
    }
    // The extra text stands between two members, so it is either empty or whole members ending in
    // a comma, such as "metricsPort": 21234 and a comma. The first restart delay of 100 ms keeps
    // the wait short in the test that kills a group's process.
    return writeFlow(R"({"broker": ")" + broker + R"(", "queueManager": "TM.QM", )" + extra + R"("queues": [)" +
                     queues + R"(], "restart": {"initialDelayMs": 100}, "executionGroups": [)" + groupsJson + "]}");
  }

  // Puts the flow file after the command word: {"cancel", "--all"} runs as cancel, the file,
  // --all. The arguments must therefore hold at least the command word, and flowFile must be set
  // before the first call.
  Finished timers(const std::vector<std::string> &arguments) {
    std::vector<std::string> args = arguments;
    args.insert(args.begin() + 1, flowFile.string());
    return runProgram(TIMERS_EXE, args);
  }

  // Runs the list command with the given filters and returns one JSON object for each output line,
  // in the order printed. A wrong exit code is recorded as a failure but does not stop the test,
  // so the caller still gets the rows that could be read.
  std::vector<json> listJson(const std::vector<std::string> &filters = {}) {
    std::vector<std::string> args{"list", "--json"};
    args.insert(args.end(), filters.begin(), filters.end());
    Finished f = timers(args);
    EXPECT_EQ(f.exitCode, 0) << f.output;
    std::vector<json> rows;
    std::istringstream lines(f.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("timers: ", 0) == 0) continue;  // a warning
      // A line that is neither a warning nor JSON makes parse throw, which fails the test.
      rows.push_back(json::parse(line));
    }
    return rows;
  }

  // "node msgId-or-name" of every live timer, to compare sets.
  std::vector<std::string> liveTimers() {
    std::vector<std::string> keys;
    // The whole sum belongs to the second branch of the first condition, so a timer without a node
    // becomes just "?", with neither name nor msgId. A timer with a name is shown by that name and
    // no longer by its msgId.
    for (const json &row : listJson())
      keys.push_back(row["node"].is_null() ? "?" : row["node"].get<std::string>() + ' ' +
                     (row["name"].is_null() ? row["msgId"].get<std::string>() : row["name"].get<std::string>()));
    return keys;
  }

  std::string broker;
  // Each test sets this from writeBroker; timers passes it on every command line.
  fs::path flowFile;
};

// Nine timers over two groups, two flows in g2 and all three scopes, each then cancelled by one
// filter: every case cancels exactly its timer and leaves the rest.
TEST_F(TimersTest, ListCountAndCancelByEachFilterAcrossGroupsAndScopes) {
  const std::string g1 = flowJson("Orders", {{"Local", R"("IntervalSeconds": "3600")"},
                                             {"Broker", R"("IntervalSeconds": "7200", "TimerScope": "Broker")"},
                                             {"Soon", R"("IntervalSeconds": "120")"}});
  const std::string billing =
      flowJson("Billing", {{"Platform", R"("IntervalSeconds": "600", "TimerScope": "Platform")"},
                           {"Named", R"("IntervalSeconds": "1800", "TimerName": "order-17", "TimerPopCount": "3")"},
                           {"Far", R"("IntervalSeconds": "86400")"}});
  const std::string audit = flowJson("Audit", {{"Audit", R"("IntervalSeconds": "900")"}});
  flowFile = writeBroker({{"g1", {g1}}, {"g2", {billing, audit}}},
                         {"Local", "Broker", "Soon", "Platform", "Named", "Far", "Audit"});
  start(flowFile, 7);

  const std::string localA = put(kQm, "IN.Local", {"<a/>"}, {}, {textId("ORDER-1")})[0];
  const std::string localB = put(kQm, "IN.Local", {"<b/>"}, {textId("REPLY-2")})[0];
  const std::vector<std::string> brokerIds = put(kQm, "IN.Broker", {"<c/>", "<d/>"});
  const std::string soon = put(kQm, "IN.Soon", {"<e/>"})[0];
  const std::string platform = put(kQm, "IN.Platform", {"<f/>"})[0];
  put(kQm, "IN.Named", {"<g/>"});
  const std::string far = put(kQm, "IN.Far", {"<h/>"})[0];
  const std::string auditId = put(kQm, "IN.Audit", {"<i/>"})[0];
  std::vector<std::string> live{"LocalTimer " + localA, "LocalTimer " + localB, "BrokerTimer " + brokerIds[0],
                                "BrokerTimer " + brokerIds[1], "SoonTimer " + soon, "PlatformTimer " + platform,
                                "NamedTimer order-17", "FarTimer " + far, "AuditTimer " + auditId};
  ASSERT_TRUE(waitFor([&] { return listJson().size() == live.size(); })) << log();

  // The listing: every field of a few rows, soonest due first.
  std::vector<json> rows = listJson();
  EXPECT_THAT(liveTimers(), UnorderedElementsAreArray(live));
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LE(rows[i - 1]["dueInSeconds"].get<long>(), rows[i]["dueInSeconds"].get<long>());
  const std::vector<pid_t> g1Pids = groupPids("g1"), g2Pids = groupPids("g2");
  for (const json &row : rows) {
    const std::string node = row["node"];
    SCOPED_TRACE(node);
    EXPECT_EQ(row["queue"], "EVENTS");
    EXPECT_EQ(row["pid"].get<pid_t>(), (row["group"] == "g1" ? g1Pids : g2Pids).back());
    EXPECT_EQ(row["scope"], node == "BrokerTimer" ? "Broker" : node == "PlatformTimer" ? "Platform" : "ExecutionGroup");
    EXPECT_EQ(row["group"], node == "LocalTimer" || node == "BrokerTimer" || node == "SoonTimer" ? "g1" : "g2");
    EXPECT_TRUE(row["due"].get<std::string>().ends_with("Z"));
    if (node == "NamedTimer") {
      EXPECT_EQ(row["flow"], "Billing");
      EXPECT_EQ(row["name"], "order-17");
      EXPECT_EQ(row["intervalSeconds"], 1800);
      EXPECT_EQ(row["popsLeft"], 3);
    }
    if (node == "LocalTimer" && row["msgId"] == localA) {
      EXPECT_EQ(row["msgIdText"], "ORDER-1");
    }
    if (node == "LocalTimer" && row["msgId"] == localB) {
      EXPECT_EQ(row["correlIdText"], "REPLY-2");
    }
  }
  Finished text = timers({"list"});
  EXPECT_THAT(text.output, HasSubstr("ExecutionGroup  g2  Billing  NamedTimer  name \"order-17\"  due "));
  EXPECT_THAT(text.output, HasSubstr("msgid " + localA + " (\"ORDER-1\")"));

  // Counts by group and scope.
  Finished counted = timers({"count", "--json"});
  std::map<std::string, long> counts;
  std::istringstream lines(counted.output);
  for (std::string line; std::getline(lines, line);) {
    json c = json::parse(line);
    counts[c["group"].get<std::string>() + "/" + c["scope"].get<std::string>()] = c["count"];
  }
  EXPECT_EQ(counts, (std::map<std::string, long>{{"g1/ExecutionGroup", 3}, {"g1/Broker", 2}, {"g1/Platform", 0},
                                                  {"g2/ExecutionGroup", 3}, {"g2/Broker", 0}, {"g2/Platform", 1}}));
  EXPECT_THAT(timers({"count", "--scope", "ExecutionGroup"}).output, HasSubstr("total  6"));

  Finished refused = timers({"cancel"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_THAT(refused.output, HasSubstr("give --all"));

  struct Case {
    std::vector<std::string> filter;
    std::string cancels;
  };
  const Case cases[] = {
      {{"--msgid", "4f524445522d31"}, "LocalTimer " + localA},  // "ORDER-1", the rest zeros
      {{"--correlid", textId("REPLY-2")}, "LocalTimer " + localB},
      {{"--name", "order-17"}, "NamedTimer order-17"},
      {{"--due-after", "40000"}, "FarTimer " + far},
      {{"--scope", "Platform"}, "PlatformTimer " + platform},
      {{"--due-before", "300"}, "SoonTimer " + soon},
      {{"--flow", "Audit"}, "AuditTimer " + auditId},
      {{"--node", "BrokerTimer", "--msgid", brokerIds[0]}, "BrokerTimer " + brokerIds[0]},
      {{"--group", "g1", "--scope", "broker"}, "BrokerTimer " + brokerIds[1]},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter[0]);
    std::vector<std::string> args{"cancel"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    Finished f = timers(args);
    EXPECT_EQ(f.exitCode, 0) << f.output;
    EXPECT_THAT(f.output, HasSubstr("cancelled 1 timer\n"));
    live.erase(std::find(live.begin(), live.end(), c.cancels));
    EXPECT_THAT(liveTimers(), UnorderedElementsAreArray(live));
  }
  EXPECT_THAT(timers({"count"}).output, HasSubstr("total  0"));

  EXPECT_EQ(stop(), 0);
  EXPECT_THAT(log(), HasSubstr("execution group g1 stops holding 0 live timers (0 ExecutionGroup, 0 Broker, 0 Platform)"));
}

// Ids are read as qm reads them: hex of 48 digits at most in either case, shorter ones padded
// with zeros; anything else is refused with its reason and cancels nothing.
TEST_F(TimersTest, IdsAreReadAsQmReadsThem) {
  flowFile = writeBroker({{"g1", {flowJson("F", {{"Local", R"("IntervalSeconds": "3600")"}})}}}, {"Local"});
  start(flowFile, 1);
  const std::string full = "0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string fullUpper = full;
  for (char &c : fullUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string shortId = put(kQm, "IN.Local", {"<a/>"}, {}, {"0a"})[0];
  const std::string fullId = put(kQm, "IN.Local", {"<b/>"}, {"0a"}, {full})[0];
  ASSERT_TRUE(waitFor([&] { return listJson().size() == 2; })) << log();

  struct Case {
    std::vector<std::string> filter;
    std::string selects;  // the MsgId of the one timer selected, or "" for a refusal
    std::string refusal;
  };
  const Case cases[] = {
      {{"--msgid", "0a"}, shortId, ""},
      {{"--msgid", "0A00"}, shortId, ""},
      {{"--msgid", full}, fullId, ""},
      {{"--msgid", fullUpper}, fullId, ""},
      {{"--correlid", "0a"}, fullId, ""},
      {{"--msgid", "a"}, "", "--msgid 'a' has an odd number of hex digits"},
      {{"--msgid", "REQ1"}, "", "--msgid 'REQ1' has a character that is not a hex digit"},
      {{"--correlid", full + "00"}, "", "--correlid '" + full + "00' has more than 48 hex digits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter[0] + " " + c.filter[1]);
    if (c.refusal.empty()) {
      const std::vector<json> rows = listJson(c.filter);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["msgId"], c.selects);
      continue;
    }
    std::vector<std::string> args{"cancel"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    Finished refused = timers(args);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.output, HasSubstr("timers: " + c.refusal + "\n"));
  }
  EXPECT_EQ(listJson().size(), 2u) << "a refused id cancels nothing";
  EXPECT_THAT(timers({"cancel", "--msgid", "0a"}).output, HasSubstr("cancelled 1 timer\n"));
  EXPECT_THAT(liveTimers(), UnorderedElementsAreArray({"LocalTimer " + fullId}));
  EXPECT_EQ(stop(), 0);
}

// A Broker-scope timer outlives its killed process; the group's next process says what it found,
// the listing reads the timer from the segment, and a cancel takes it through the dead chain.
TEST_F(TimersTest, SharedTimersOfAnEndedProcessAreListedFromTheSegmentAndCancelled) {
  const std::string kept = flowJson("Keep", {{"Keep", R"("IntervalSeconds": "3600", "TimerScope": "Broker",
                                                         "TimerName": "keep-me")"}});
  flowFile = writeBroker({{"g1", {kept}}, {"g2", {flowJson("Other", {{"Other", R"("TimerScope": "Broker")"}})}}},
                         {"Keep", "Other"});
  start(flowFile, 2);
  put(kQm, "IN.Keep", {"<a/>"});
  ASSERT_TRUE(waitFor([&] { return listJson({"--name", "keep-me"}).size() == 1; }));
  // The message's unit is committed: the kill cannot send it round again to make a new timer.
  ASSERT_TRUE(waitFor([&] { return emptyAndSettled(kQm, "IN.Keep"); }));
  const pid_t first = groupPids("g1").back();

  kill(first, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return occurrences("execution group g1 found 1 live timers in the Broker segment") == 1; }))
      << log();
  ASSERT_TRUE(waitFor([&] { return groupPids("g1").size() == 2; }));
  std::vector<json> rows = listJson({"--name", "keep-me"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["pid"].get<pid_t>(), first);
  EXPECT_EQ(rows[0]["scope"], "Broker");
  EXPECT_EQ(rows[0]["flow"], "Keep");
  EXPECT_TRUE(rows[0]["node"].is_null());  // only its ended process knew the node

  Finished cancelled = timers({"cancel", "--name", "keep-me"});
  EXPECT_EQ(cancelled.exitCode, 0) << cancelled.output;
  EXPECT_THAT(cancelled.output, HasSubstr("cancelled 1 timer\n"));
  EXPECT_THAT(listJson(), IsEmpty());
}

// A throw-away user for the case; removed with it.
class OtherUser {
 public:
  OtherUser() {
    name_ = "tmprobe" + std::to_string(getpid());
    // useradd is tried only as root. When either condition fails both ids stay at -1 and made() is
    // false, which lets the test skip instead of fail.
    if (geteuid() != 0 || std::system(("useradd -M -r -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) != 0)
      return;
    passwd *entry = getpwnam(name_.c_str());
    // getpwnam returns storage that a later call may overwrite, so the two ids are copied out at
    // once.
    if (entry) uid_ = entry->pw_uid, gid_ = entry->pw_gid;
  }
  ~OtherUser() {
    // Runs as well when the test leaves early through a skip or a failed ASSERT.
    if (uid_ >= 0) std::system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  bool made() const { return uid_ >= 0; }
  // setpriv's arguments that run a program as this user.
  std::vector<std::string> as() const {
    // Without --clear-groups the program would keep the supplementary groups of root, and the file
    // permissions might let it in through one of them.
    return {"--reuid", std::to_string(uid_), "--regid", std::to_string(gid_), "--clear-groups"};
  }

 private:
  std::string name_;
  // A long, so that -1 can stand for "no user" beside the unsigned ids of the system.
  long uid_ = -1, gid_ = -1;
};

// Another user cannot use the control channel: the private folder keeps it from the socket, and
// with the folder and socket opened up the channel itself refuses it by its credentials.
TEST_F(TimersTest, AnotherUserCannotUseTheControlChannel) {
  OtherUser other;
  if (!other.made()) GTEST_SKIP() << "cannot make a user for the test here (needs root and useradd)";
  flowFile = writeBroker({{"g1", {flowJson("F", {{"Local", R"("IntervalSeconds": "3600")"}})}}}, {"Local"});
  start(flowFile, 1);
  put(kQm, "IN.Local", {"<a/>"});
  ASSERT_TRUE(waitFor([&] { return listJson().size() == 1; }));

  // The other user may read the flow file and the data directory, but not the control folder.
  chmod(root.c_str(), 0755);
  chmod(flowFile.c_str(), 0644);
  chmod((root / "qm").c_str(), 0755);
  // The same path the broker makes for itself: its name with .control, in the folder qm under the
  // test's root.
  const fs::path folder = root / "qm" / (broker + ".control");
  struct stat status{};
  ASSERT_EQ(stat(folder.c_str(), &status), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder / "g1.sock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Builds the same command line as timers, with the flow file after the command word, but lets
  // setpriv start the program under the other user's ids.
  auto asOther = [&](std::vector<std::string> command) {
    std::vector<std::string> args = other.as();
    args.push_back(TIMERS_EXE);
    command.insert(command.begin() + 1, flowFile.string());
    args.insert(args.end(), command.begin(), command.end());
    return runProgram("/usr/bin/setpriv", args);
  };
  Finished blocked = asOther({"cancel", "--all"});
  // A request that could not be carried out gives 1, where a cancel without a filter gives 2.
  EXPECT_EQ(blocked.exitCode, 1) << blocked.output;
  EXPECT_THAT(blocked.output, HasSubstr("execution group g1: Permission denied"));

  // The file permissions no longer stop anyone from here on, so the next refusal can come only
  // from the channel's own check. The blocked attempt therefore has to be made first.
  chmod(folder.c_str(), 0777);
  chmod((folder / "g1.sock").c_str(), 0777);
  Finished refused = asOther({"cancel", "--all"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("permission denied: the control channel serves the broker's own user and root"));
  EXPECT_THAT(log(), HasSubstr("refused a control request from user "));
  EXPECT_EQ(listJson().size(), 1u);  // nothing was cancelled
  EXPECT_EQ(stop(), 0);
}

// Returns the body followed by a newline and the HTTP status, so that one string answers both
// questions: the callers look for "\n200" or "\n404" and pass the same text to metric.
std::string scrape(int port, const std::string &path = "/metrics") {
  FILE *pipe = popen(("curl -s -S -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + path).c_str(), "r");
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Finds the series at the start of a line and followed by a space, so neither a longer name nor a
// comment line can match. The match begins at the newline, hence the 2: one for it and one for the
// space. A series that is absent gives -1, which keeps it apart from one that stands at 0.
long metric(const std::string &exposition, const std::string &series) {
  std::size_t at = exposition.find('\n' + series + ' ');
  return at == std::string::npos ? -1 : std::stol(exposition.substr(at + series.size() + 2));
}

// The counters on /metrics follow what the timers do, and a cancelled timer never pops: a timer
// due a second after it pops alone. (The cancel has seconds to reach the first timer in time.)
TEST_F(TimersTest, MetricsFollowTheTimersAndACancelledTimerNeverPops) {
  // Gives 20000 to 39999, so that parallel runs seldom meet: process 41234 uses port 21234.
  const int port = 20000 + getpid() % 20000;
  flowFile = writeBroker({{"g1", {flowJson("F", {{"First", R"("IntervalSeconds": "5")"},
                                                  {"Second", R"("IntervalSeconds": "6")"}})}}},
                         {"First", "Second"}, R"("metricsPort": )" + std::to_string(port) + ", ");
  start(flowFile, 2);
  const std::string before = scrape(port);
  ASSERT_THAT(before, HasSubstr("\n200")) << before;
  EXPECT_THAT(before, HasSubstr("# TYPE timernodes_timers_popped_total counter"));
  EXPECT_EQ(metric(before, R"(timernodes_group_up{group="g1"})"), 1);
  // The result 0, not -1, means the series is there before the first timer is made.
  EXPECT_EQ(metric(before, R"(timernodes_timers_created_total{group="g1"})"), 0);
  EXPECT_THAT(scrape(port, "/other"), HasSubstr("\n404"));

  const std::string first = put(kQm, "IN.First", {"<cancelled/>"})[0];
  const std::string second = put(kQm, "IN.Second", {"<pops/>"})[0];
  // Both timers must exist before the cancel, or it could run before First is created and find
  // nothing.
  ASSERT_TRUE(waitFor([&] { return listJson().size() == 2; }));
  Finished cancelled = timers({"cancel", "--msgid", first});
  EXPECT_THAT(cancelled.output, HasSubstr("cancelled 1 timer\n"));
  // First would have popped a second earlier, so if its cancel had failed, its event would be on
  // the queue by now or would be the one found; the correlation identifier below tells the two
  // apart.
  ASSERT_TRUE(waitFor([&] { return depth(kQm, "EVENTS") == 1; }));
  std::vector<qmtest::Message> events = drain(kQm, "EVENTS");
  ASSERT_EQ(events.size(), 1u);
  // The event carries, as its CorrelId, the identifier of the message that created the timer.
  EXPECT_EQ(hex(events[0].md.CorrelId, sizeof events[0].md.CorrelId), second);

  std::string after = scrape(port);
  // The numbers must add up: 2 created, 1 cancelled and 1 popped leave 0 live.
  EXPECT_EQ(metric(after, R"(timernodes_timers_created_total{group="g1"})"), 2);
  EXPECT_EQ(metric(after, R"(timernodes_timers_cancelled_total{group="g1"})"), 1);
  EXPECT_EQ(metric(after, R"(timernodes_timers_popped_total{group="g1"})"), 1);
  EXPECT_EQ(metric(after, R"(timernodes_events_put_total{group="g1"})"), 1);
  EXPECT_EQ(metric(after, R"(timernodes_timers_live{group="g1",scope="ExecutionGroup"})"), 0);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace brokertest
