// An AMQP broker killed and started again under a connected queue manager: puts fail with a
// reason code meanwhile and succeed afterwards on the same connection. It runs a node of its own
// through scripts/amqp-server (QMGR_TEST_AMQP_SERVER) in AMQP_SERVER_DIR.
#include <algorithm>

#include "qm_fixture.hpp"

namespace qmtest {
namespace {

class AmqpOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *script = std::getenv("QMGR_TEST_AMQP_SERVER");
    const char *serverDir = std::getenv("AMQP_SERVER_DIR");
    ASSERT_TRUE(script && serverDir) << "needs QMGR_TEST_AMQP_SERVER and AMQP_SERVER_DIR";
    script_ = script;
    ASSERT_EQ(server("start"), 0);
    started_ = true;
    char dir[] = "/tmp/qmgr-outage-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dataDir_ = dir;
    setenv("QMGR_DATA_DIR", dir, 1);
    std::ifstream in(std::string(serverDir) + "/url");
    std::string url;
    ASSERT_TRUE(std::getline(in, url));
    std::string path = dataDir_ + "/" + kQmgr + ".amqp";
    std::ofstream(path) << "url = " << url << "\ntimeout_ms = 2000\nretry_ms = 200\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    qmgr::QueueDefinition d;
    d.name = "EVENTS";
    ASSERT_EQ(qmgr::defineQueue(kQmgr, d), MQRC_NONE);
  }
  void TearDown() override {
    if (client.hconn != MQHC_UNUSABLE_HCONN) client.disconnect();
    if (started_) server("stop");
    unsetenv("QMGR_DATA_DIR");
    if (!dataDir_.empty()) std::filesystem::remove_all(dataDir_);
  }
  int server(const char *command) {
    return std::system((script_ + " " + command + " >/dev/null").c_str());
  }

  std::string script_;
  bool started_ = false;
  std::string dataDir_;
  Client client;
};

TEST_F(AmqpOutageTest, PutsFailWhileTheBrokerIsGoneAndSucceedWhenItIsBack) {
  ASSERT_EQ(client.connect(kQmgr), kOk);
  MQHOBJ hobj = client.openAll("EVENTS");
  ASSERT_EQ(client.put(hobj, "before"), kOk);
  ASSERT_EQ(client.put(hobj, "in a unit of work", MQPMO_SYNCPOINT), kOk);

  ASSERT_EQ(server("kill"), 0);
  EXPECT_EQ(client.put(hobj, "while gone"), failedWith(MQRC_CONNECTION_BROKEN));
  EXPECT_EQ(client.put(hobj, "while gone"), failedWith(MQRC_CONNECTION_BROKEN));
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_CONNECTION_BROKEN));
  Client late;
  EXPECT_EQ(late.connect(kQmgr), failedWith(MQRC_Q_MGR_NOT_AVAILABLE));

  ASSERT_EQ(server("start"), 0);
  EXPECT_EQ(client.commit(), failedWith(MQRC_BACKED_OUT));
  EXPECT_EQ(client.put(hobj, "after"), kOk);
  // The uncommitted put is gone. Whether "before" is still there is the broker's affair: a node
  // killed right after the queue was declared may not have stored the queue yet, and then the
  // queue manager declares it again.
  std::vector<std::string> bodies;
  for (Message m; (m = client.get(hobj)).codes == kOk;) bodies.push_back(m.body);
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), "after");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "in a unit of work"), 0);
}

}  // namespace
}  // namespace qmtest
