// The flow check beyond the file's shape: attribute values that are most likely typos (warnings,
// mistakes with --strict), cycles and duplicate connections, the check's findings kept apart from
// what the plug-ins print, and a queue's maximum message length set from the file.
#include "broker_fixture.hpp"

namespace brokertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A flow In -> T (a node of the given type and attributes) -> Out, plus extra connections.
std::string oneNodeFlow(const std::string &type, const std::string &attributes, const std::string &extra = "") {
  // The two strings are spliced in as raw JSON: attributes goes between the braces of T, so it has
  // none of its own, and extra goes after the second connection, so it must begin with a comma. T
  // is nodes/1, and the fixed connections are 0 and 1, so the first extra one is connections/2.
  // The expected paths in the tests rely on these positions.
  return R"({"broker": "CK", "queueManager": "CK.QM", "queues": ["IN", "OUT", "EV"],
    "executionGroups": [{"name": "g1", "flows": [{"name": "f", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "IN"}},
      {"name": "T", "type": ")" + type + R"(", "attributes": {)" + attributes + R"(}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "OUT"}}],
     "connections": [{"from": "In", "to": "T"}, {"from": "T", "to": "Out"})" + extra + "]}]}]}";
}

// Each row is checked twice on the same flow file, without and with --strict. A row must hold
// exactly one odd value, since the expected texts count one warning and then one mistake.
TEST_F(BrokerTest, UnusualAttributeValuesAreWarnedAboutWithWhatTheyWillMean) {
  struct Case {
    const char *type;
    const char *attribute;
    const char *value;
    const char *expected;  // after "ATTRIBUTE 'VALUE' "
  } cases[] = {
      {"TimerCreateNode", "TimerScope", "Brokr",
       "is neither ExecutionGroup nor Broker: timers will be machine-wide (Platform scope)"},
      {"TimerCancelNode", "TimerScope", "broker", "is neither ExecutionGroup nor Broker"},
      {"TimerCreateNode", "IntervalSeconds", "ten", "is not a whole number: the timer will never pop"},
      {"TimerCreateNode", "IntervalSeconds", "10s", "is not a whole number: it is read as 10"},
      {"TimerCreateNode", "IntervalSeconds", "-5", "is negative: the timer will pop at once and then every second"},
      {"TimerCreateNode", "TimerPopCount", "three", "is not a whole number: the timer will pop until it is cancelled"},
      {"TimerCreateNode", "MessageExpiry", "1h", "is not a whole number: it is read as 1"},
      {"TimerCreateNode", "TimerName", "root.XML.Order.Id", "is taken as literal text: an element path starts with 'Root.'"},
      {"TimerCreateNode", "MessageData", "Root.", "is taken as literal text"},
      {"TimerCancelNode", "MatchOn", "CorrelId=MsgId",
       "is none of CorrelId=OldMsgId, MsgId=OldMsgId, CorrelId=OldCorrelId, MsgId=OldCorrelId: timers will be "
       "matched on both ids"},
  };
  for (const Case &c : cases) {
    // For IntervalSeconds and ten this builds "TimerQueue": "EV", "IntervalSeconds": "ten", so the
    // value under test is the only odd one.
    std::string attributes = std::string(R"("TimerQueue": "EV", ")") + c.attribute + R"(": ")" + c.value + R"(")";
    // A TimerCancelNode has no TimerQueue attribute. Leaving it in would be an unknown attribute,
    // which is a mistake even without --strict, so the string is built again with the tested
    // attribute alone.
    if (std::string(c.type) == "TimerCancelNode") attributes = std::string(R"(")") + c.attribute + R"(": ")" + c.value + R"(")";
    fs::path flow = writeFlow(oneNodeFlow(c.type, attributes));
    // The path is matched from /nodes/1 on, as HasSubstr does not need the group and flow in front
    // of it. The value 10s gives "/nodes/1/attributes/IntervalSeconds (node T): warning:
    // IntervalSeconds '10s' is not a whole number: it is read as 10".
    const std::string warning = std::string("/nodes/1/attributes/") + c.attribute + " (node T): warning: " +
                                c.attribute + " '" + c.value + "' " + c.expected;
    Finished plain = run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()});
    EXPECT_EQ(plain.exitCode, 0) << c.value << "\n" << plain.output;
    EXPECT_THAT(plain.output, HasSubstr(warning)) << c.value;
    // The count pins that nothing else in the flow was warned about; a second warning would change
    // this text.
    EXPECT_THAT(plain.output, HasSubstr("queues, 1 warning)"));

    Finished strict = run({"--check", "--strict", "--plugin-path", PLUGIN_DIR, flow.string()});
    EXPECT_EQ(strict.exitCode, 2) << c.value << "\n" << strict.output;
    EXPECT_THAT(strict.output, HasSubstr("1 mistake (with --strict, warnings count); nothing was started"));
  }

  // The usual spellings pass without a word.
  fs::path usual = writeFlow(oneNodeFlow("TimerCancelNode",
                                         R"("TimerScope": "Platform", "MatchOn": "MsgId+CorrelId=OldMsgId+OldCorrelId",
                                            "TimerName": "Root.XML.Order.Id")"));
  // With --strict a stray warning would show in the exit code as well as in the text.
  Finished r = run({"--check", "--strict", "--plugin-path", PLUGIN_DIR, usual.string()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("warning")));
}

TEST_F(BrokerTest, TheDeployLogWarnsAboutUnusualValuesNamingFlowAndNode) {
  // This is a real start without --check or --strict, so the odd value must not keep the flow from
  // being deployed. The 1 is the number of input nodes, here just In.
  start(writeFlow(oneNodeFlow("TimerCreateNode", R"("TimerQueue": "EV", "TimerScope": "ExecutionGroup",
                                                    "IntervalSeconds": "soon")")),
        1);
  EXPECT_EQ(stop(), 0);
  EXPECT_THAT(log(), HasSubstr("IntervalSeconds 'soon' is not a whole number: the timer will never pop"));
  EXPECT_THAT(log(), HasSubstr("[CK, f, T, IntervalSeconds, soon]")) << "inserts: broker, flow, node, attribute, value";
}

TEST_F(BrokerTest, AnUnknownAttributeListsTheNodesAttributes) {
  // A misspelt attribute name is refused without --strict, unlike an odd value. The expected text
  // holds the whole list in order, so it changes whenever the node gains or loses an attribute.
  Finished r = run({"--check", "--plugin-path", PLUGIN_DIR,
                    writeFlow(oneNodeFlow("TimerCancelNode", R"("MatchOnn": "MsgId=OldMsgId")")).string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.output, HasSubstr("unknown attribute 'MatchOnn' for a TimerCancelNode node (its attributes: "
                                  "MatchOn, TimerName, TimerScope, label)"));
}

TEST_F(BrokerTest, CyclesAndDuplicateConnectionsAreRefused) {
  struct Case {
    const char *name;
    const char *extra;
    const char *expected;
  } cases[] = {
      {"two nodes", R"(, {"from": "T", "to": "C2"}, {"from": "C2", "to": "T"})",
       "/connections: the connections make a cycle: T -> C2 -> T (a message would go round for ever)"},
      {"a node to itself", R"(, {"from": "C2", "terminal": "failure", "to": "C2"}, {"from": "T", "to": "C2"})",
       "the connections make a cycle: C2 -> C2"},
      {"duplicate", R"(, {"from": "T", "to": "Out"})",
       "/connections/2: connection T.out -> Out.in is listed twice (also at /executionGroups/0/flows/0/connections/1)"},
  };
  for (const Case &c : cases) {
    std::string json = oneNodeFlow("TimerCreateNode", R"("TimerQueue": "EV")", c.extra);
    // Replacing zero characters inserts C2 just before Out in the nodes array. The search text
    // must match the spacing in oneNodeFlow, or find returns npos and replace throws. It cannot
    // hit a connection, because those name Out after "to".
    json.replace(json.find(R"({"name": "Out")"), 0, R"({"name": "C2", "type": "TimerCancelNode"}, )");
    fs::path flow = writeFlow(json);
    Finished checked = run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()});
    EXPECT_EQ(checked.exitCode, 2) << c.name;
    EXPECT_THAT(checked.output, HasSubstr(c.expected)) << c.name;
    // The same file without --check must end by itself with the same exit code, which is why run
    // is used here and not start.
    Finished started = run({"--plugin-path", PLUGIN_DIR, flow.string()});
    EXPECT_EQ(started.exitCode, 2) << c.name << ": the broker does not start such a flow";
    EXPECT_THAT(started.output, HasSubstr("nothing was started")) << c.name;
  }
}

TEST_F(BrokerTest, TraceOnStandardOutputDoesNotCountAsMistakes) {
  fs::path flow = writeFlow(oneNodeFlow("TimerCreateNode", R"("TimerQueue": "EV")"));
  // Set before both launches so that the check and the broker inherit it, and unset afterwards so
  // that later tests in this process do not trace.
  setenv("TIMER_PLUGIN_TRACE", "-f stdout", 1);
  Finished checked = run({"--check", "--plugin-path", PLUGIN_DIR, flow.string()});
  start(flow, 1);
  unsetenv("TIMER_PLUGIN_TRACE");
  EXPECT_EQ(checked.exitCode, 0) << checked.output.substr(0, 2000);
  // Without this the test could pass with no trace written at all, and would prove nothing about
  // keeping trace and mistakes apart.
  EXPECT_THAT(checked.output, HasSubstr("processAttribute")) << "the check process traced";
  EXPECT_THAT(checked.output, HasSubstr(": OK ("));
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, NamesAndFoldersComeFromTheEnvironment) {
  // The raw string leaves ${...} for the broker to expand. CK_QM has no default here, so it must
  // be set, while the broker name falls back to CKDEFAULT.
  fs::path flow = writeFlow(R"({"broker": "${CK_BROKER:-CKDEFAULT}", "queueManager": "${CK_QM}",
    "logFile": "${CK_LOGS:-logs}/b.log", "executionGroups": [{"name": "g1", "flows": []}]})");
  struct Case {
    const char *qm;  // CK_QM, or null for unset
    const char *broker;
    int exitCode;
    const char *expected;
  } cases[] = {
      {"ENV.QM", nullptr, 0, ": OK ("},
      {nullptr, nullptr, 2, "/queueManager: the environment variable CK_QM is not set (write ${CK_QM:-default}"},
      {"bad name!", nullptr, 2, "/queueManager: not a valid queue-manager name"},
  };
  for (const Case &c : cases) {
    // Unsetting matters because the rows share one process: the second row would otherwise still
    // see ENV.QM from the first.
    if (c.qm) setenv("CK_QM", c.qm, 1);
    else unsetenv("CK_QM");
    Finished r = run({"--check", flow.string()});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.expected));
  }
  // A broker started on it uses the names the environment gives.
  setenv("CK_QM", "ENV.QM", 1);
  setenv("CK_BROKER", "CKENV", 1);
  // The group has no flows and so no input nodes, hence the 0; the wait below looks for the
  // group's own start message instead.
  start(flow, 0);
  unsetenv("CK_QM");
  unsetenv("CK_BROKER");
  EXPECT_TRUE(waitFor([&] { return occurrences("execution group g1 started with flows") == 1; })) << log();
  EXPECT_THAT(log(), HasSubstr("broker CKENV starting on queue manager ENV.QM"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(BrokerTest, AQueuesMaximumMessageLengthComesFromTheFlowFile) {
  const std::string flowText = R"({"broker": "CKB", "queueManager": "CK.QM",
    "queues": [{"name": "BIGIN", "maxMessageLength": 6000000}, {"name": "BIGOUT", "maxMessageLength": 6000000}],
    "executionGroups": [{"name": "g1", "flows": [{"name": "f", "nodes": [
      {"name": "In", "type": "QueueInput", "attributes": {"queue": "BIGIN", "format": "BLOB"}},
      {"name": "Out", "type": "QueueOutput", "attributes": {"queue": "BIGOUT"}}],
     "connections": [{"from": "In", "to": "Out"}]}]}]})";
  // A queue defined before with the default length takes the file's.
  qmgr::QueueDefinition before;
  // Defined before the broker starts, with a depth the flow file never mentions, so that the end
  // of the test can tell an updated definition from a replaced one.
  before.name = "BIGIN";
  before.maxDepth = 77;
  ASSERT_EQ(qmgr::defineQueue("CK.QM", before), MQRC_NONE);
  start(writeFlow(flowText), 1);
  // 5,242,880 bytes, which fits the 6,000,000 given to both queues. Both need the larger limit, as
  // the message passes through each.
  const std::string body(5 * 1024 * 1024, 'x');
  put("CK.QM", "BIGIN", {body});
  ASSERT_TRUE(waitFor([&] { return depth("CK.QM", "BIGOUT") == 1; })) << log();
  {
    // The inner block ends the client's lifetime before the status query and the stop. No wait is
    // needed in the get, since the message has already been seen on BIGOUT.
    qmtest::Client client("CK.QM");
    qmtest::Message m = client.get(client.openAll("BIGOUT"), MQGMO_NO_WAIT, 0, 8 << 20);
    EXPECT_EQ(m.body, body);
  }
  qmgr::QueueStatus status;
  ASSERT_EQ(qmgr::queueStatus("CK.QM", "BIGIN", status), MQRC_NONE);
  EXPECT_EQ(status.definition.maxMessageLength, 6000000);
  EXPECT_EQ(status.definition.maxDepth, 77) << "what the file does not give stays as it was";
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace brokertest
