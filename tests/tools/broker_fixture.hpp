// Test fixture for the broker program: a private data directory, a flow file written from the
// case, the program run as a child process with its output kept in a file, and queue helpers
// over the queue manager's client (tests/qmgr). Every case stops its broker and removes the folder.
#ifndef TESTS_TOOLS_BROKER_FIXTURE_HPP
#define TESTS_TOOLS_BROKER_FIXTURE_HPP

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmgr/admin.hpp"
#include "qmgr/mqi.h"
#include "qmgr/qm_fixture.hpp"

namespace brokertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bounds for conditions that a working broker meets in well under a second.
inline constexpr auto kPatience = 30s;

inline std::string readFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string hex(const MQBYTE *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

struct Finished {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/broker-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;
    setenv("QMGR_DATA_DIR", (root / "qm").c_str(), 1);
  }

  void TearDown() override {
    if (brokerPid > 0) stop(SIGKILL);
    unsetenv("QMGR_DATA_DIR");
    fs::remove_all(root);
  }

  fs::path writeFlow(const std::string &json, const std::string &name = "flow.json") {
    fs::path file = root / name;
    std::ofstream(file) << json;
    return file;
  }

  // Runs the program to its end (for --check and the like).
  Finished run(const std::vector<std::string> &arguments) { return runProgram(BROKER_EXE, arguments); }

  // Runs another program to its end, with this case's environment.
  Finished runProgram(const std::string &program, const std::vector<std::string> &arguments) {
    fs::path out = root / "run.txt";
    pid_t pid = spawn(program, arguments, out);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(out)};
  }

  // Starts the broker on a flow file and waits until its input nodes read their queues (the log
  // file is appended to, so only lines of this start count).
  void start(const fs::path &flow, int inputNodes, const std::vector<std::string> &options = {}) {
    int before = occurrences(" reading ");
    std::vector<std::string> arguments{"--plugin-path", PLUGIN_DIR, "--log-file", logFile().string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(flow.string());
    brokerPid = spawn(BROKER_EXE, arguments, root / "broker.txt");
    ASSERT_TRUE(waitFor([&] { return occurrences(" reading ") >= before + inputNodes; })) << output();
  }

  // Stops the broker with a signal and returns its exit code.
  int stop(int sig = SIGTERM) {
    kill(brokerPid, sig);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (waitpid(brokerPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(brokerPid, SIGKILL);
        waitpid(brokerPid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    brokerPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path logFile() const { return root / "broker.log"; }
  std::string output() const { return readFile(root / "broker.txt"); }
  std::string log() const { return readFile(logFile()); }
  int occurrences(const std::string &text) const {
    std::string l = log();
    int n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  // The process ids of an execution group, in the order the broker started them.
  std::vector<pid_t> groupPids(const std::string &group) const {
    const std::string started = "execution group " + group + " started as process ";
    std::vector<pid_t> pids;
    std::string l = log();
    for (std::size_t at = l.find(started); at != std::string::npos; at = l.find(started, at + 1)) {
      const std::size_t digits = at + started.size();
      if (digits < l.size() && std::isdigit(static_cast<unsigned char>(l[digits])))
        pids.push_back(std::stoi(l.substr(digits)));
    }
    return pids;
  }

  static bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds patience = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  long depth(const std::string &qmgr, const std::string &queue) {
    qmgr::QueueStatus status;
    return qmgr::queueStatus(qmgr, queue, status) == MQRC_NONE ? status.depth : -1;
  }
  long uncommitted(const std::string &qmgr, const std::string &queue) {
    qmgr::QueueStatus status;
    return qmgr::queueStatus(qmgr, queue, status) == MQRC_NONE ? status.uncommitted : -1;
  }
  // True when the queue holds no message, neither waiting nor in a unit of work, in one look: two
  // looks could straddle a unit that gives back messages it took ahead and did not use.
  bool emptyAndSettled(const std::string &qmgr, const std::string &queue) {
    qmgr::QueueStatus status;
    return qmgr::queueStatus(qmgr, queue, status) == MQRC_NONE && status.depth == 0 && status.uncommitted == 0;
  }

  // Puts messages (bodies) with the given CorrelIds and MsgIds (hex; missing or "" for none, and
  // for a new MsgId); returns the MsgIds.
  std::vector<std::string> put(const std::string &qmgr, const std::string &queue, const std::vector<std::string> &bodies,
                               const std::vector<std::string> &correlIds = {},
                               const std::vector<std::string> &msgIds = {}) {
    qmtest::Client client(qmgr.c_str());
    MQHOBJ hobj = client.openAll(queue);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      MQMD md = MQMD_DEFAULT;
      std::memcpy(md.Format, MQFMT_STRING, 8);
      if (i < correlIds.size()) fromHex(correlIds[i], md.CorrelId);
      if (i < msgIds.size()) fromHex(msgIds[i], md.MsgId);
      EXPECT_EQ(client.put(hobj, bodies[i], md), qmtest::kOk);
      ids.push_back(hex(md.MsgId, sizeof md.MsgId));
    }
    return ids;
  }

  // Takes every message off a queue.
  std::vector<qmtest::Message> drain(const std::string &qmgr, const std::string &queue) {
    qmtest::Client client(qmgr.c_str());
    MQHOBJ hobj = client.openAll(queue);
    std::vector<qmtest::Message> messages;
    for (;;) {
      qmtest::Message m = client.get(hobj, MQGMO_NO_WAIT, 0, 1 << 20);
      if (m.codes.cc == MQCC_FAILED) break;
      messages.push_back(m);
    }
    return messages;
  }

  static void fromHex(const std::string &text, MQBYTE *out) {
    for (std::size_t i = 0; i + 1 < text.size() && i / 2 < MQ_MSG_ID_LENGTH; i += 2)
      out[i / 2] = static_cast<MQBYTE>(std::stoi(text.substr(i, 2), nullptr, 16));
  }

  fs::path root;
  pid_t brokerPid = -1;

 private:
  static pid_t spawn(const std::string &program, const std::vector<std::string> &arguments, const fs::path &output) {
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its broker with it
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execv(storage[0].c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
};

}  // namespace brokertest

#endif
