// Routing by key across several queue managers on one AMQP broker: a request (hashed on its
// MsgId) and its reply (hashed on its CorrelId) reach the same member, and a member joining or
// taking over another's slot moves only that share of the keys. Runs against the test broker.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "qm_fixture.hpp"

namespace qmtest {
namespace {

// The keys' owners, by key.
using Owners = std::map<std::string, std::string>;

// A routing group of this case: members (queue managers M<name>) and a client CL that takes no
// slot, all on the test broker, their queues under prefixes of this case.
class AmqpRoutingTest : public QueueManagerTest {
 protected:
  void SetUp() override {
    if (!onAmqp()) GTEST_SKIP() << "needs an AMQP broker";
    QueueManagerTest::SetUp();
    group = std::filesystem::path(dataDir).filename().string();
    std::ifstream in(std::getenv("QMGR_TEST_AMQP_URL_FILE"));
    std::getline(in, url);
  }
  void TearDown() override {
    if (onAmqp()) {
      for (const std::string &m : joined)
        for (const char *q : {"REQ", "REP"}) qmgr::deleteQueue(qm(m).c_str(), q, true);
      deleteExchanges();
    }
    QueueManagerTest::TearDown();
  }

  static std::string qm(const std::string &member) { return "M" + member; }

  // Writes a queue manager's settings: `own` are its slots ("" for none).
  void settings(const std::string &queueManager, const std::string &members, const std::string &own) {
    std::string path = dataDir + "/" + queueManager + ".amqp";
    std::ofstream out(path);
    out << "url = " << url << "\nprefix = " << group << "." << queueManager << ".\n"
        << "route_group = " << group << "\nroute_members = " << members << "\n"
        << (own.empty() ? "" : "route_member = " + own + "\n")
        << "route = REQ message_id\nroute = REP correlation_id\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  // The members, in ring order, each defining its queues (which binds them to its slot), and the
  // client.
  void members(const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &m : names) list += m + " ";
    for (const std::string &m : names) {
      settings(qm(m), list, m);
      for (const char *q : {"REQ", "REP"}) {
        qmgr::QueueDefinition d;
        d.name = q;
        ASSERT_EQ(qmgr::defineQueue(qm(m).c_str(), d, true), MQRC_NONE) << m << " " << q;
      }
      if (std::find(joined.begin(), joined.end(), m) == joined.end()) joined.push_back(m);
    }
    settings("CL", list, "");
    ASSERT_EQ(qmgr::defineQueue("CL", qmgr::QueueDefinition{"REQ"}, true), MQRC_NONE);
    ASSERT_EQ(qmgr::defineQueue("CL", qmgr::QueueDefinition{"REP"}, true), MQRC_NONE);
  }
  // Through the client: a request with MsgId KEY and a reply with CorrelId KEY per key.
  void send(int keys) {
    Client c("CL");
    MQHOBJ requests = c.openAll("REQ"), replies = c.openAll("REP");
    for (int i = 0; i < keys; ++i) {
      std::string key = "key" + std::to_string(i);
      MQMD md = MQMD_DEFAULT;
      std::memcpy(md.MsgId, key.data(), key.size());
      ASSERT_EQ(c.put(requests, "request", md), kOk) << key;
      md = MQMD_DEFAULT;
      std::memcpy(md.CorrelId, key.data(), key.size());
      ASSERT_EQ(c.put(replies, "reply", md), kOk) << key;
    }
  }
  // What each member got on REQ (by MsgId) and on REP (by CorrelId); a key got twice fails.
  void collect(Owners &requests, Owners &replies) {
    requests.clear();
    replies.clear();
    for (const std::string &m : joined) {
      Client c(qm(m).c_str());
      for (auto [queue, owners] : {std::pair{"REQ", &requests}, std::pair{"REP", &replies}}) {
        MQHOBJ h = c.openAll(queue);
        for (Message got = c.get(h); got.codes == kOk; got = c.get(h)) {
          const MQBYTE *id = std::string(queue) == "REQ" ? got.md.MsgId : got.md.CorrelId;
          std::string key(reinterpret_cast<const char *>(id), strnlen(reinterpret_cast<const char *>(id), 24));
          EXPECT_TRUE(owners->emplace(key, m).second) << key << " came twice";
        }
      }
    }
  }
  // Sends the keys and checks that each request and its reply came to one member, and that every
  // member has a share; gives the owners.
  Owners route(int keys) {
    send(keys);
    Owners requests, replies;
    collect(requests, replies);
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(keys));
    EXPECT_EQ(requests, replies) << "a reply reached another member than its request";
    std::set<std::string> owning;
    for (const auto &[key, owner] : requests) owning.insert(owner);
    EXPECT_EQ(owning.size(), joined.size()) << "a member has no share";
    return requests;
  }

  void deleteExchanges() {
    amqp_connection_info info;
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) return;
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, info.host, info.port) == AMQP_STATUS_OK &&
        amqp_login(conn, *info.vhost ? info.vhost : "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                   info.user, info.password)
                .reply_type == AMQP_RESPONSE_NORMAL &&
        amqp_channel_open(conn, 1)) {
      for (const char *q : {"REQ", "REP"}) {
        std::vector<std::string> names{group + "." + q};
        for (const char *m : {"a", "b", "c", "d"}) names.push_back(group + "." + q + "-" + m);
        for (const std::string &name : names)
          amqp_exchange_delete(conn, 1, amqp_cstring_bytes(name.c_str()), 0);
      }
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
  }

  std::string group, url;
  std::vector<std::string> joined;  // members whose queues this case made
};

TEST_F(AmqpRoutingTest, ARequestAndItsReplyReachOneMember) {
  members({"a", "b", "c"});
  Owners owners = route(600);
  // Each member takes about a third.
  std::map<std::string, int> share;
  for (const auto &[key, owner] : owners) ++share[owner];
  for (const auto &[member, count] : share) EXPECT_GT(count, 100) << member;
}

TEST_F(AmqpRoutingTest, AMemberJoiningOrTakingOverMovesOnlyItsShare) {
  members({"a", "b", "c"});
  Owners three = route(300);

  // d is added at the end of every member's list: keys move to d only.
  members({"a", "b", "c", "d"});
  Owners four = route(300);
  for (const auto &[key, owner] : four) {
    if (owner != three[key]) {
      EXPECT_EQ(owner, "d") << key << " moved from " << three[key];
    }
  }

  // b is gone for good: its queues are deleted (and with them their bindings), and a takes its
  // slot. b's keys go to a, no other key moves.
  for (const char *q : {"REQ", "REP"}) ASSERT_EQ(qmgr::deleteQueue("Mb", q, true), MQRC_NONE);
  std::erase(joined, "b");
  settings("Ma", "a b c d", "a b");
  Client a("Ma");
  a.openAll("REQ");
  a.openAll("REP");
  Owners taken = route(300);
  for (const auto &[key, owner] : taken)
    EXPECT_EQ(owner, four[key] == "b" ? "a" : four[key]) << key;
}

// What the calls write to standard error meanwhile.
template <typename Call>
std::string standardError(Call &&call) {
  std::fflush(stderr);
  FILE *capture = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(capture), 2);
  call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(capture);
  std::string text;
  for (int ch; (ch = std::fgetc(capture)) != EOF;) text += static_cast<char>(ch);
  std::fclose(capture);
  return text;
}

// Routing settings that cannot work are refused, and standard error names the file and line.
using AmqpRoutingSettingsTest = QueueManagerTest;

TEST_F(AmqpRoutingSettingsTest, SettingsThatCannotWorkAreRejected) {
  const std::string head = "url = amqp://127.0.0.1:1/\n";
  struct Case {
    const char *why;
    std::string settings;
  } cases[] = {
      {"a route without members", "route = REQ message_id\n"},
      {"members without a route", "route_members = a b\nroute_member = a\n"},
      {"an own slot that is no member", "route_members = a b\nroute_member = c\nroute = REQ message_id\n"},
      {"a member twice", "route_members = a b a\nroute = REQ message_id\n"},
      {"an unknown property", "route_members = a\nroute = REQ reply_to\n"},
      {"a route without its property", "route_members = a\nroute = REQ\n"},
      {"a queue routed twice", "route_members = a\nroute = REQ message_id\nroute = REQ correlation_id\n"},
      {"a bad queue name", "route_members = a\nroute = RE-Q message_id\n"},
      {"a member with a dot", "route_members = a.b\nroute = REQ message_id\n"},
      {"an empty group", "route_group =\nroute_members = a\nroute = REQ message_id\n"},
  };
  std::string path = dataDir + "/ROUTEQM.amqp";
  for (const Case &c : cases) {
    std::ofstream(path) << head << c.settings;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    qmgr::QueueDefinition d;
    d.name = "REQ";
    MQLONG reason = MQRC_NONE;
    std::string said = standardError([&] { reason = qmgr::defineQueue("ROUTEQM", d); });
    EXPECT_EQ(reason, MQRC_Q_MGR_NOT_AVAILABLE) << c.why;
    EXPECT_NE(said.find("ROUTEQM.amqp"), std::string::npos) << c.why << ": " << said;
  }
}

}  // namespace
}  // namespace qmtest
