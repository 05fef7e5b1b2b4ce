// Test fixture for the queue manager: a private data directory with one queue manager, a
// connection, and one-line helpers to put, get and fork child processes. The cases are in the
// *_test.cpp files beside it. With QMGR_TEST_AMQP_URL_FILE naming a file that holds a broker's
// amqp:// URL, the queue manager keeps its messages on that broker, under a prefix of its own.
#ifndef TESTS_QMGR_QM_FIXTURE_HPP
#define TESTS_QMGR_QM_FIXTURE_HPP

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"

namespace qmtest {

inline constexpr const char *kQmgr = "TESTQM";

// The codes of one call, compared as a pair so that failures print both.
struct Codes {
  MQLONG cc = -1;
  MQLONG rc = -1;
  bool operator==(const Codes &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Codes &c) {
  return out << "{cc " << c.cc << ", " << MQReasonText(c.rc) << "}";
}
inline const Codes kOk{MQCC_OK, MQRC_NONE};
inline const Codes kNotSupported{MQCC_FAILED, MQRC_FUNCTION_NOT_SUPPORTED};
inline Codes failedWith(MQLONG rc) { return {MQCC_FAILED, rc}; }

inline std::string hex(const MQBYTE *bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline void fill(MQCHAR *field, std::size_t size, const std::string &text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

inline MQOD objectDescriptor(const std::string &queue) {
  MQOD od = MQOD_DEFAULT;
  fill(od.ObjectName, MQ_Q_NAME_LENGTH, queue);
  return od;
}

struct Message {
  Codes codes;
  MQMD md = MQMD_DEFAULT;
  std::string body;
  MQLONG dataLength = 0;
};

// Connection-level helpers usable in the parent and in forked children.
class Client {
 public:
  Client() = default;
  explicit Client(const char *qmgr) { connect(qmgr); }
  ~Client() {
    if (hconn != MQHC_UNUSABLE_HCONN) disconnect();
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  Codes connect(const char *qmgr) {
    char name[MQ_Q_MGR_NAME_LENGTH];
    fill(name, sizeof name, qmgr);
    Codes c;
    MQCONN(name, &hconn, &c.cc, &c.rc);
    return c;
  }
  Codes disconnect() {
    Codes c;
    MQDISC(&hconn, &c.cc, &c.rc);
    return c;
  }
  Codes open(const std::string &queue, MQLONG options, MQHOBJ &hobj) {
    MQOD od = objectDescriptor(queue);
    Codes c;
    MQOPEN(hconn, &od, options, &hobj, &c.cc, &c.rc);
    return c;
  }
  // Opens for output, input and browse, and fails the test when that does not work.
  MQHOBJ openAll(const std::string &queue) {
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    Codes c = open(queue, MQOO_OUTPUT | MQOO_INPUT_SHARED | MQOO_BROWSE | MQOO_SET_ALL_CONTEXT, hobj);
    EXPECT_EQ(c, kOk) << queue;
    return hobj;
  }
  Codes put(MQHOBJ hobj, const std::string &body, MQMD &md, MQLONG options = MQPMO_NO_SYNCPOINT) {
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = options;
    Codes c;
    MQPUT(hconn, hobj, &md, &pmo, static_cast<MQLONG>(body.size()),
          const_cast<char *>(body.data()), &c.cc, &c.rc);
    return c;
  }
  Codes put(MQHOBJ hobj, const std::string &body, MQLONG options = MQPMO_NO_SYNCPOINT) {
    MQMD md = MQMD_DEFAULT;
    return put(hobj, body, md, options);
  }
  // Gets with the given options; md carries the ids to match, gmo its options.
  Message get(MQHOBJ hobj, MQLONG options = MQGMO_NO_WAIT, MQLONG waitMs = 0,
              std::size_t bufferSize = 4096, MQLONG matchOptions = MQMO_NONE,
              const MQMD *match = nullptr) {
    Message m;
    if (match) m.md = *match;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = options;
    gmo.WaitInterval = waitMs;
    gmo.MatchOptions = matchOptions;
    std::vector<char> buffer(bufferSize);
    MQGET(hconn, hobj, &m.md, &gmo, static_cast<MQLONG>(bufferSize), buffer.data(), &m.dataLength,
          &m.codes.cc, &m.codes.rc);
    if (m.codes.cc != MQCC_FAILED) m.body.assign(buffer.data(), gmo.ReturnedLength);
    return m;
  }
  Codes commit() {
    Codes c;
    MQCMIT(hconn, &c.cc, &c.rc);
    return c;
  }
  Codes backout() {
    Codes c;
    MQBACK(hconn, &c.cc, &c.rc);
    return c;
  }

  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
};

// A private data directory holding queue manager TESTQM with queue Q1, and a connection to it.
class QueueManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qmgr-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dataDir = dir;
    setenv("QMGR_DATA_DIR", dir, 1);
    if (onAmqp()) writeAmqpSettings();
    define("Q1");
    ASSERT_EQ(client.connect(kQmgr), kOk);
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (client.hconn != MQHC_UNUSABLE_HCONN) client.disconnect();
    if (onAmqp()) {
      // The broker is shared: its queues of this case go with the case.
      std::vector<qmgr::QueueStatus> queues;
      qmgr::listQueues(kQmgr, queues);
      for (const auto &q : queues) qmgr::deleteQueue(kQmgr, q.definition.name, true);
    }
    unsetenv("QMGR_DATA_DIR");
    std::filesystem::remove_all(dataDir);
  }

  // True when the queue manager's messages are on an AMQP broker.
  static bool onAmqp() {
    const char *file = std::getenv("QMGR_TEST_AMQP_URL_FILE");
    return file && *file;
  }
  // The settings file of TESTQM: the broker's URL and a queue-name prefix unique to this case.
  void writeAmqpSettings() {
    std::ifstream in(std::getenv("QMGR_TEST_AMQP_URL_FILE"));
    std::string url;
    ASSERT_TRUE(std::getline(in, url)) << "no URL in QMGR_TEST_AMQP_URL_FILE";
    std::string path = dataDir + "/" + kQmgr + ".amqp";
    std::ofstream out(path);
    out << "url = " << url << "\nprefix = " << std::filesystem::path(dataDir).filename().string()
        << ".\n";
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }

  void define(const std::string &queue, MQLONG maxDepth = 100000) {
    qmgr::QueueDefinition d;
    d.name = queue;
    d.maxDepth = maxDepth;
    ASSERT_EQ(qmgr::defineQueue(kQmgr, d), MQRC_NONE) << queue;
  }
  long depth(const std::string &queue) {
    qmgr::QueueStatus status;
    EXPECT_EQ(qmgr::queueStatus(kQmgr, queue, status), MQRC_NONE);
    return status.depth;
  }
  // Runs body in a child process that exits with its result; the child is reaped in TearDown
  // unless waitChild reaped it first.
  pid_t fork(std::function<int()> body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 99;
      try {
        rc = body();
      } catch (...) {
      }
      _exit(rc);
    }
    children.push_back(pid);
    return pid;
  }
  int waitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::erase(children, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dataDir;
  Client client;
  std::vector<pid_t> children;
};

}  // namespace qmtest

#endif
