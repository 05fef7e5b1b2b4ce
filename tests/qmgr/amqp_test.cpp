// The AMQP backend's own cases: its settings file, and how descriptors look to other AMQP
// applications and come back from them, checked with a plain AMQP client on the same broker.
// The rest of the suite runs against the broker too (qm_fixture.hpp).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <iostream>
#include <map>

#include "qm_fixture.hpp"

namespace qmtest {
namespace {

using AmqpTest = QueueManagerTest;

std::string text(amqp_bytes_t bytes) { return std::string(static_cast<char *>(bytes.bytes), bytes.len); }

// A plain AMQP client of the test broker, on one channel.
class RawClient {
 public:
  RawClient() {
    std::ifstream in(std::getenv("QMGR_TEST_AMQP_URL_FILE"));
    std::string url;
    std::getline(in, url);
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info;
    EXPECT_EQ(amqp_parse_url(buffer.data(), &info), AMQP_STATUS_OK);
    conn_ = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn_);
    EXPECT_EQ(amqp_socket_open(socket, info.host, info.port), AMQP_STATUS_OK);
    const char *vhost = *info.vhost ? info.vhost : "/";
    EXPECT_EQ(amqp_login(conn_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                         info.password)
                  .reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn_, 1);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~RawClient() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  // Takes one message (acknowledged); false when the queue is empty.
  bool get(const std::string &queue, amqp_message_t &message) {
    amqp_rpc_reply_t reply = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || reply.reply.id != AMQP_BASIC_GET_OK_METHOD)
      return false;
    return amqp_read_message(conn_, 1, &message, 0).reply_type == AMQP_RESPONSE_NORMAL;
  }
  void deleteQueue(const std::string &queue) {
    amqp_queue_delete(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    EXPECT_EQ(amqp_get_rpc_reply(conn_).reply_type, AMQP_RESPONSE_NORMAL);
  }
  void publish(const std::string &queue, const amqp_basic_properties_t &properties,
               const std::string &body) {
    EXPECT_EQ(amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0,
                                 0, &properties, amqp_cstring_bytes(body.c_str())),
              AMQP_STATUS_OK);
  }

 private:
  amqp_connection_state_t conn_;
};

class AmqpMappingTest : public QueueManagerTest {
 protected:
  void SetUp() override {
    if (!onAmqp()) GTEST_SKIP() << "needs an AMQP broker";
    QueueManagerTest::SetUp();
    hobj = client.openAll("Q1");
    brokerQueue = std::filesystem::path(dataDir).filename().string() + ".Q1";
    define("OUT");
    out = client.openAll("OUT");
    brokerOut = std::filesystem::path(dataDir).filename().string() + ".OUT";
  }
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  std::string brokerQueue;
  // Where the cases put what they pass on: a waiting get makes the client a consumer of Q1, which
  // takes Q1's messages ahead of the plain client.
  MQHOBJ out = MQHO_UNUSABLE_HOBJ;
  std::string brokerOut;
};

TEST_F(AmqpMappingTest, DescriptorFieldsBecomeStandardProperties) {
  MQMD md = MQMD_DEFAULT;
  md.Expiry = 600;
  md.Priority = 4;
  md.Persistence = MQPER_PERSISTENT;
  std::memset(md.CorrelId, 0xAB, MQ_CORREL_ID_LENGTH);
  fill(md.ReplyToQ, MQ_Q_NAME_LENGTH, "REPLY.Q");
  fill(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH, "TimerNodeTimerThread        ");
  std::memcpy(md.PutDate, "20260205", 8);
  std::memcpy(md.PutTime, "07080900", 8);
  ASSERT_EQ(client.put(hobj, "<TimerEventData/>", md, MQPMO_SET_ALL_CONTEXT), kOk);

  RawClient raw;
  amqp_message_t message;
  ASSERT_TRUE(raw.get(brokerQueue, message));
  const amqp_basic_properties_t &p = message.properties;
  EXPECT_EQ(text(p.message_id), hex(md.MsgId, MQ_MSG_ID_LENGTH));
  EXPECT_EQ(text(p.correlation_id), hex(md.CorrelId, MQ_CORREL_ID_LENGTH));
  EXPECT_EQ(text(p.correlation_id).substr(0, 4), "abab");
  EXPECT_EQ(text(p.expiration), "60000");
  EXPECT_EQ(p.delivery_mode, 2);
  EXPECT_EQ(p.priority, 4);
  EXPECT_EQ(text(p.app_id), "TimerNodeTimerThread");
  EXPECT_EQ(text(p.reply_to), "REPLY.Q");
  std::tm put{};
  put.tm_year = 126, put.tm_mon = 1, put.tm_mday = 5, put.tm_hour = 7, put.tm_min = 8, put.tm_sec = 9;
  EXPECT_EQ(p.timestamp, static_cast<uint64_t>(timegm(&put)));
  EXPECT_EQ(text(message.body), "<TimerEventData/>");
  amqp_destroy_message(&message);
}

TEST_F(AmqpMappingTest, AMessageOfAnotherApplicationGetsADescriptor) {
  RawClient raw;
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
             AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_EXPIRATION_FLAG |
             AMQP_BASIC_APP_ID_FLAG;
  p.message_id = amqp_cstring_bytes("order-17");
  p.correlation_id = amqp_cstring_bytes("0102030405060708090a0b0c0d0e0f101112131415161718");
  p.reply_to = amqp_cstring_bytes("ORDERS.REPLY");
  p.app_id = amqp_cstring_bytes("shop");
  p.expiration = amqp_cstring_bytes("3600000");
  p.timestamp = static_cast<uint64_t>(std::time(nullptr));
  raw.publish(brokerQueue, p, "order");

  Message m = client.get(hobj, MQGMO_WAIT, 5000);
  ASSERT_EQ(m.codes, kOk);
  EXPECT_EQ(m.body, "order");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(m.md.MsgId), 8), "order-17");
  EXPECT_EQ(m.md.MsgId[8], 0);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(m.md.CorrelId[i], i + 1);
  EXPECT_STREQ(m.md.ReplyToQ, "ORDERS.REPLY");
  EXPECT_EQ(std::string(m.md.PutApplName, 28), "shop" + std::string(24, ' '));
  EXPECT_EQ(m.md.Persistence, MQPER_NOT_PERSISTENT);
  EXPECT_EQ(m.md.MsgType, MQMT_DATAGRAM);
  EXPECT_GT(m.md.Expiry, 35000);
  EXPECT_LE(m.md.Expiry, 36000);
  // The put date comes from the timestamp; the check allows for a run across midnight.
  char today[9] = {}, before[9] = {};
  std::time_t now = std::time(nullptr), earlier = now - 60;
  std::strftime(today, sizeof today, "%Y%m%d", std::gmtime(&now));
  std::strftime(before, sizeof before, "%Y%m%d", std::gmtime(&earlier));
  std::string date(m.md.PutDate, 8);
  EXPECT_TRUE(date == today || date == before) << date;
}

// Ids as other applications send them: each comes back as the same text wherever the queue
// manager sends it on, here as the MsgId and CorrelId of a reply put under the same unit of work
// (as a flow passes a request on) and the CorrelId of a second message (as a timer event).
TEST_F(AmqpMappingTest, IdsComeBackAsTheyWereSent) {
  const std::string longA = "request-" + std::string(16, 'a') + "-first!!!";
  const std::string longB = "request-" + std::string(16, 'a') + "-second!!";
  struct Case {
    const char *why;
    std::string sent;
    std::string bytes;  // what MQGET shows; "" when not checked
  } cases[] = {
      {"text", "order-17", std::string("order-17") + std::string(16, '\0')},
      {"text of 24 bytes", std::string(24, 'x'), std::string(24, 'x')},
      {"lowercase hex", "0102030405060708090a0b0c0d0e0f101112131415161718",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"},
      {"uppercase hex", "0102030405060708090A0B0C0D0E0F101112131415161718",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"},
      {"hex of printable bytes", "6f726465722d3137" + std::string(32, '0'), ""},
      {"long text", longA, ""},
      {"another long text with the same first 24 bytes", longB, ""},
      {"text that is not ASCII", "caf\xc3\xa9", ""},
  };
  RawClient raw;
  std::vector<std::string> msgIds;
  for (const Case &c : cases) {
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    p.message_id = {c.sent.size(), const_cast<char *>(c.sent.data())};
    p.correlation_id = p.message_id;
    raw.publish(brokerQueue, p, "request");
    Message m = client.get(hobj, MQGMO_WAIT | MQGMO_SYNCPOINT, 5000);
    ASSERT_EQ(m.codes, kOk) << c.why;
    std::string msgId(reinterpret_cast<char *>(m.md.MsgId), MQ_MSG_ID_LENGTH);
    if (!c.bytes.empty()) {
      EXPECT_EQ(msgId, c.bytes) << c.why;
    }
    msgIds.push_back(msgId);
    MQMD passedOn = m.md;
    ASSERT_EQ(client.put(out, "passed on", passedOn, MQPMO_SYNCPOINT | MQPMO_SET_ALL_CONTEXT), kOk);
    MQMD event = MQMD_DEFAULT;
    std::memcpy(event.CorrelId, m.md.MsgId, MQ_CORREL_ID_LENGTH);
    ASSERT_EQ(client.put(out, "event", event, MQPMO_SYNCPOINT), kOk);
    ASSERT_EQ(client.commit(), kOk);
    for (const char *body : {"passed on", "event"}) {
      amqp_message_t out;
      ASSERT_TRUE(raw.get(brokerOut, out)) << c.why;
      EXPECT_EQ(text(out.body), body);
      if (std::string(body) == "passed on") {
        EXPECT_EQ(text(out.properties.message_id), c.sent) << c.why;
      }
      EXPECT_EQ(text(out.properties.correlation_id), c.sent) << c.why << " " << body;
      amqp_destroy_message(&out);
    }
  }
  EXPECT_NE(msgIds[5], msgIds[6]) << "long ids sharing their first 24 bytes";
}

// A message without a message-id, or with an empty one, gets a new MsgId of its own, which a
// backout keeps.
TEST_F(AmqpMappingTest, AMessageWithoutAnIdGetsAUniqueOne) {
  RawClient raw;
  amqp_basic_properties_t none{};
  amqp_basic_properties_t empty{};
  empty._flags = AMQP_BASIC_MESSAGE_ID_FLAG;
  empty.message_id = amqp_empty_bytes;
  raw.publish(brokerQueue, none, "one");
  raw.publish(brokerQueue, empty, "two");
  Message one = client.get(hobj, MQGMO_WAIT, 5000);
  Message two = client.get(hobj, MQGMO_WAIT | MQGMO_SYNCPOINT, 5000);
  ASSERT_EQ(one.codes, kOk);
  ASSERT_EQ(two.codes, kOk);
  const MQBYTE zero[MQ_MSG_ID_LENGTH] = {};
  EXPECT_NE(std::memcmp(one.md.MsgId, zero, MQ_MSG_ID_LENGTH), 0);
  EXPECT_NE(std::memcmp(two.md.MsgId, zero, MQ_MSG_ID_LENGTH), 0);
  EXPECT_NE(hex(one.md.MsgId, MQ_MSG_ID_LENGTH), hex(two.md.MsgId, MQ_MSG_ID_LENGTH));
  ASSERT_EQ(client.backout(), kOk);
  Message again = client.get(hobj, MQGMO_WAIT, 5000);
  ASSERT_EQ(again.codes, kOk);
  EXPECT_EQ(hex(again.md.MsgId, MQ_MSG_ID_LENGTH), hex(two.md.MsgId, MQ_MSG_ID_LENGTH));
  EXPECT_EQ(again.md.BackoutCount, 1);
}

// What an application sent beside the descriptor travels with the message passed on; a message
// of the queue manager's own with an XML body is labelled as XML, and no header is all NULs.
TEST_F(AmqpMappingTest, ForeignPropertiesArePassedOn) {
  RawClient raw;
  amqp_table_entry_t entries[2];
  entries[0].key = amqp_cstring_bytes("customer");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[0].value.value.bytes = amqp_cstring_bytes("c-42");
  entries[1].key = amqp_cstring_bytes("attempt");
  entries[1].value.kind = AMQP_FIELD_KIND_I32;
  entries[1].value.value.i32 = 3;
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG |
             AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.message_id = amqp_cstring_bytes("order-18");
  p.content_type = amqp_cstring_bytes("text/csv");
  p.content_encoding = amqp_cstring_bytes("gzip");
  p.type = amqp_cstring_bytes("order.created");
  p.headers = {2, entries};
  raw.publish(brokerQueue, p, "a,b");
  Message m = client.get(hobj, MQGMO_WAIT | MQGMO_SYNCPOINT, 5000);
  ASSERT_EQ(m.codes, kOk);
  MQMD passedOn = m.md;
  ASSERT_EQ(client.put(this->out, "a,b", passedOn, MQPMO_SYNCPOINT | MQPMO_SET_ALL_CONTEXT), kOk);
  ASSERT_EQ(client.commit(), kOk);
  ASSERT_EQ(client.put(this->out, "<TimerEventData/>"), kOk);

  amqp_message_t out;
  ASSERT_TRUE(raw.get(brokerOut, out));
  const amqp_basic_properties_t &q = out.properties;
  EXPECT_EQ(text(q.content_type), "text/csv");
  EXPECT_EQ(text(q.content_encoding), "gzip");
  EXPECT_EQ(text(q.type), "order.created");
  std::map<std::string, std::string> headers;
  for (int i = 0; i < q.headers.num_entries; ++i) {
    const amqp_table_entry_t &e = q.headers.entries[i];
    headers[text(e.key)] = e.value.kind == AMQP_FIELD_KIND_UTF8 ? text(e.value.value.bytes)
                           : e.value.kind == AMQP_FIELD_KIND_I32 ? std::to_string(e.value.value.i32)
                                                                 : "?";
  }
  EXPECT_EQ(headers["customer"], "c-42");
  EXPECT_EQ(headers["attempt"], "3");
  amqp_destroy_message(&out);

  ASSERT_TRUE(raw.get(brokerOut, out));
  EXPECT_EQ(text(out.properties.content_type), "application/xml");
  EXPECT_FALSE(out.properties._flags & AMQP_BASIC_TYPE_FLAG);
  for (int i = 0; i < out.properties.headers.num_entries; ++i) {
    const amqp_field_value_t &v = out.properties.headers.entries[i].value;
    if (v.kind != AMQP_FIELD_KIND_UTF8) continue;
    std::string value = text(v.value.bytes);
    EXPECT_NE(value.find_first_not_of('\0'), std::string::npos) << text(out.properties.headers.entries[i].key);
  }
  amqp_destroy_message(&out);
}

TEST_F(AmqpMappingTest, AQueueTheBrokerLostIsDeclaredAgain) {
  RawClient raw;
  raw.deleteQueue(brokerQueue);
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  raw.deleteQueue(brokerQueue);
  EXPECT_EQ(client.put(hobj, "still defined"), kOk);
  EXPECT_EQ(client.get(hobj).body, "still defined");
  // A queue deleted through the queue manager stays deleted.
  ASSERT_EQ(qmgr::deleteQueue(kQmgr, "Q1", true), MQRC_NONE);
  EXPECT_EQ(client.put(hobj, "gone"), failedWith(MQRC_UNKNOWN_OBJECT_NAME));
}

// Settings files of queue manager CONFQM, and what defining a queue on it answers.
TEST_F(AmqpTest, SettingsFilesThatAreRejected) {
  struct Case {
    const char *why;
    std::string content;
    bool othersMayRead;
    MQLONG expected;
    bool anotherOwner = false;  // the file belongs to another user (the test must run as root)
  } cases[] = {
      {"no url", "prefix = x.\n", false, MQRC_Q_MGR_NOT_AVAILABLE},
      {"not an amqp url", "url = http://127.0.0.1/\n", false, MQRC_Q_MGR_NOT_AVAILABLE},
      {"unknown key", "url = amqp://127.0.0.1:1/\ncolour = red\n", false, MQRC_Q_MGR_NOT_AVAILABLE},
      {"line without =", "url = amqp://127.0.0.1:1/\njunk\n", false, MQRC_Q_MGR_NOT_AVAILABLE},
      {"timeout not a number", "url = amqp://127.0.0.1:1/\ntimeout_ms = 5s\n", false,
       MQRC_Q_MGR_NOT_AVAILABLE},
      {"prefix with a blank", "url = amqp://127.0.0.1:1/\nprefix = a b\n", false,
       MQRC_Q_MGR_NOT_AVAILABLE},
      {"password readable by others", "url = amqp://u:secret@127.0.0.1:1/\n", true,
       MQRC_NOT_AUTHORIZED},
      {"nobody listens", "url = amqp://u:secret@127.0.0.1:1/\n", false, MQRC_Q_MGR_NOT_AVAILABLE},
      {"no password, readable", "# comment\n\nurl = amqp://guest@127.0.0.1:1/\n", true,
       MQRC_Q_MGR_NOT_AVAILABLE},
      {"a password in the vhost only", "url = amqp://127.0.0.1:1/a:b@c\n", true,
       MQRC_Q_MGR_NOT_AVAILABLE},
      {"private but another user's", "url = amqp://u:secret@127.0.0.1:1/\n", false,
       MQRC_NOT_AUTHORIZED, true},
      {"no password, another user's", "url = amqp://guest@127.0.0.1:1/\n", false,
       MQRC_NOT_AUTHORIZED, true},
  };
  std::string path = dataDir + "/CONFQM.amqp";
  for (const Case &c : cases) {
    if (c.anotherOwner && geteuid() != 0) {
      std::cout << "not checked without root, who can give a file away: " << c.why << '\n';
      continue;
    }
    std::filesystem::remove(path);
    std::ofstream(path) << c.content;
    if (c.anotherOwner) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_read | perms::owner_write |
                                           (c.othersMayRead ? perms::others_read : perms::none));
    qmgr::QueueDefinition d;
    d.name = "Q";
    EXPECT_EQ(qmgr::defineQueue("CONFQM", d), c.expected) << c.why;
  }
}

// A listener on loopback that takes connections into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port = 0;

 private:
  int fd_;
};

TEST_F(AmqpTest, ABrokerThatNeverAnswersEndsInTheTimeout) {
  SilentListener silent;
  std::string path = dataDir + "/MUTEQM.amqp";
  std::ofstream(path) << "url = amqp://127.0.0.1:" << silent.port << "/\ntimeout_ms = 200\n";
  qmgr::QueueDefinition d;
  d.name = "Q";
  EXPECT_EQ(qmgr::defineQueue("MUTEQM", d), MQRC_Q_MGR_NOT_AVAILABLE);
  Client c;
  EXPECT_EQ(c.connect("MUTEQM"), failedWith(MQRC_Q_MGR_NOT_AVAILABLE));
}

// The broker's TLS listener, whose certificate for "localhost" a CA of the test node signed.
TEST_F(AmqpTest, ATlsBrokerMustShowACertificateForItsName) {
  if (!onAmqp()) GTEST_SKIP() << "needs an AMQP broker";
  std::string urlFile = std::string(std::getenv("QMGR_TEST_AMQP_URL_FILE")) + "-tls";
  std::ifstream in(urlFile);
  std::string url;
  if (!std::getline(in, url)) GTEST_SKIP() << "the test broker has no TLS listener";
  std::string ca = std::filesystem::path(urlFile).parent_path().string() + "/tls/ca.pem";
  std::string byAddress = url;
  byAddress.replace(byAddress.find("@localhost:"), 11, "@127.0.0.1:");
  struct Case {
    const char *why;
    std::string settings;
    MQLONG expected;
  } cases[] = {
      {"the node's CA", "url = " + url + "\nca_file = " + ca + "\n", MQRC_NONE},
      {"the system's CAs", "url = " + url + "\n", MQRC_Q_MGR_NOT_AVAILABLE},
      {"another name", "url = " + byAddress + "\nca_file = " + ca + "\n", MQRC_Q_MGR_NOT_AVAILABLE},
  };
  std::string path = dataDir + "/TLSQM.amqp";
  auto use = [&](const std::string &settings) {
    std::ofstream(path) << settings << "prefix = "
                        << std::filesystem::path(dataDir).filename().string() << ".\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  };
  for (const Case &c : cases) {
    use(c.settings);
    qmgr::QueueDefinition d;
    d.name = "TLS.Q";
    EXPECT_EQ(qmgr::defineQueue("TLSQM", d, true), c.expected) << c.why;
  }
  use(cases[0].settings);
  Client tls("TLSQM");
  MQHOBJ h = tls.openAll("TLS.Q");
  EXPECT_EQ(tls.put(h, "sealed"), kOk);
  EXPECT_EQ(tls.get(h).body, "sealed");
  EXPECT_EQ(qmgr::deleteQueue("TLSQM", "TLS.Q", true), MQRC_NONE);
}

TEST_F(AmqpTest, AWrongPasswordIsNotAuthorized) {
  if (!onAmqp()) GTEST_SKIP() << "needs an AMQP broker";
  std::ifstream in(std::getenv("QMGR_TEST_AMQP_URL_FILE"));
  std::string url;
  std::getline(in, url);
  // amqp://user:password@host:port/ with the password replaced.
  auto colon = url.find(':', url.find("//") + 2), at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  url.replace(colon + 1, at - colon - 1, "wrong");
  std::string path = dataDir + "/BADQM.amqp";
  std::ofstream(path) << "url = " << url << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  qmgr::QueueDefinition d;
  d.name = "Q";
  EXPECT_EQ(qmgr::defineQueue("BADQM", d), MQRC_NOT_AUTHORIZED);
}

}  // namespace
}  // namespace qmtest
