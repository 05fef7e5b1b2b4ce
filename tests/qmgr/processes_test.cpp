// Several processes on one queue manager: concurrent producers and consumers, processes killed
// with SIGKILL after or during their puts and while they hold a message under syncpoint, and gets
// waiting in one process for a commit in another.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include "qm_fixture.hpp"
#include "qmgr/unit.hpp"

namespace qmtest {
namespace {

// A pipe a child writes one line per event to, read by the parent.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  // closeWriter leaves -1 in fds[1], so the write end is not closed a second time here, when its
  // number may already belong to another descriptor.
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  // The line goes out in one write, which a pipe keeps whole up to PIPE_BUF bytes, so a killed
  // child leaves no half line. An empty line must not be sent: hear would return it just like end
  // of file.
  void say(const std::string &line) {
    std::string text = line + "\n";
    (void)!write(fds[1], text.data(), text.size());
  }
  // Reads one line; empty at end of file.
  std::string hear() {
    std::string line;
    // Reading one byte at a time takes nothing beyond the newline, so the next line stays in the
    // pipe for the next call.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // After a fork the parent holds a write end too; until it is closed here, hear blocks instead of
  // reporting end of file.
  void closeWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

class ProcessesTest : public QueueManagerTest {
 protected:
  // A child process gets this many messages from the queue under syncpoint and is killed
  // holding them.
  void killHoldingGets(const std::string &queue, int gets) {
    Pipe events;
    pid_t child = fork([&] {
      Client c(kQmgr);
      MQHOBJ h = c.openAll(queue);
      for (int i = 0; i < gets; ++i) c.get(h, MQGMO_SYNCPOINT);
      events.say("got");
      pause();
      return 0;
    });
    ASSERT_EQ(events.hear(), "got");
    kill(child, SIGKILL);
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  }
};

TEST_F(ProcessesTest, ProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int producers = 2, consumers = 2, perProducer = 300;
  std::vector<pid_t> producing;
  for (int p = 0; p < producers; ++p)
    producing.push_back(fork([p] {
      Client c(kQmgr);
      MQHOBJ h = c.openAll("Q1");
      for (int n = 0; n < perProducer; ++n)
        if (c.put(h, "p" + std::to_string(p) + "-" + std::to_string(n)) != kOk) return 1;
      return 0;
    }));
  std::vector<pid_t> consuming;
  for (int k = 0; k < consumers; ++k)
    consuming.push_back(fork([this, k] {
      Client c(kQmgr);
      MQHOBJ h = c.openAll("Q1");
      // One file per consumer keeps lines from mixing. Leaving the lambda destroys the stream and
      // flushes it before fork's _exit, which would not.
      std::ofstream out(dataDir + "/got" + std::to_string(k));
      for (;;) {
        Message m = c.get(h, MQGMO_WAIT, MQWI_UNLIMITED);
        if (m.codes != kOk) return 2;
        if (m.body == "STOP") return 0;
        // Neither the hex id nor a body such as "p1-299" contains a blank, so the parent can read
        // the pairs back with >>.
        out << hex(m.md.MsgId, MQ_MSG_ID_LENGTH) << ' ' << m.body << '\n';
      }
    }));
  for (pid_t pid : producing) EXPECT_EQ(waitChild(pid), 0);
  // Every consumer stops at its own STOP, put after everything else.
  for (int k = 0; k < consumers; ++k) ASSERT_EQ(client.put(client.openAll("Q1"), "STOP"), kOk);
  for (pid_t pid : consuming) EXPECT_EQ(waitChild(pid), 0);

  // The multiset keeps repeated bodies and the set drops repeated ids, so a message delivered
  // twice makes the first too large and leaves the second unchanged.
  std::multiset<std::string> bodies;
  std::set<std::string> ids;
  for (int k = 0; k < consumers; ++k) {
    std::ifstream in(dataDir + "/got" + std::to_string(k));
    std::string id, body;
    while (in >> id >> body) {
      bodies.insert(body);
      ids.insert(id);
    }
  }
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(producers * perProducer));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(producers * perProducer));
  // One lost and one duplicated message would still add up to 600 bodies; counting each body
  // separately catches that.
  for (int p = 0; p < producers; ++p)
    for (int n = 0; n < perProducer; ++n)
      EXPECT_EQ(bodies.count("p" + std::to_string(p) + "-" + std::to_string(n)), 1u);
  EXPECT_EQ(depth("Q1"), 0);
}

TEST_F(ProcessesTest, PersistentMessageSurvivesAProcessKilledAfterItsPut) {
  Pipe events;
  pid_t child = fork([&] {
    Client c(kQmgr);
    MQHOBJ h = c.openAll("Q1");
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    events.say(c.put(h, "survivor", md) == kOk ? "put" : "failed");
    // Returning would run the Client destructor and disconnect; pausing keeps the connection open
    // until SIGKILL ends the process without cleanup.
    pause();
    return 0;
  });
  ASSERT_EQ(events.hear(), "put");
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  Message m = client.get(client.openAll("Q1"));
  EXPECT_EQ(m.codes, kOk);
  EXPECT_EQ(m.body, "survivor");
}

TEST_F(ProcessesTest, AProcessKilledMidPutLeavesEveryCompletedPut) {
  Pipe events;
  pid_t child = fork([&] {
    Client c(kQmgr);
    MQHOBJ h = c.openAll("Q1");
    std::string padding(2000, 'x');
    for (int n = 0;; ++n) {
      if (c.put(h, std::to_string(n) + " " + padding) != kOk) return 1;
      // The number is sent only after its put returned, so a number read by the parent stands for
      // a completed put. A kill between the two steps leaves a put that nobody reported.
      events.say(std::to_string(n));
    }
  });
  std::string last;
  for (int i = 0; i < 50; ++i) last = events.hear();
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  events.closeWriter();
  // The child ran on after its 50th line, so the rest of the pipe is drained to find the highest
  // number reported before the kill.
  for (std::string line; !(line = events.hear()).empty();) last = line;
  int acknowledged = std::stoi(last);

  MQHOBJ h = client.openAll("Q1");
  int n = 0;
  for (;; ++n) {
    Message m = client.get(h, MQGMO_NO_WAIT, 0, 8192);
    if (m.codes == failedWith(MQRC_NO_MSG_AVAILABLE)) break;
    ASSERT_EQ(m.codes, kOk);
    EXPECT_EQ(m.body, std::to_string(n) + " " + std::string(2000, 'x'));
  }
  // Every acknowledged put is there; at most the one in flight when the kill came is extra.
  EXPECT_GE(n, acknowledged + 1);
  // Numbers start at 0: if the last one read is 49, puts 0 to 49 make 50 messages, and one
  // unreported put makes 51.
  EXPECT_LE(n, acknowledged + 2);
  EXPECT_EQ(client.put(h, "still usable"), kOk);
}

TEST_F(ProcessesTest, AMessageHeldByAKilledProcessReturnsToTheQueue) {
  ASSERT_EQ(client.put(client.openAll("Q1"), "work"), kOk);
  Pipe events;
  pid_t child = fork([&] {
    Client c(kQmgr);
    MQHOBJ h = c.openAll("Q1");
    events.say(c.get(h, MQGMO_SYNCPOINT).body);
    pause();
    return 0;
  });
  ASSERT_EQ(events.hear(), "work");
  MQHOBJ h = client.openAll("Q1");
  // While the holder lives, its uncommitted get hides the message from others without removing it
  // for good.
  EXPECT_EQ(client.get(h).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  // A waiting consumer finds the dead process's unit of work and backs it out.
  Message m = client.get(h, MQGMO_WAIT, 10000);
  EXPECT_EQ(m.codes, kOk);
  EXPECT_EQ(m.body, "work");
  EXPECT_EQ(m.md.BackoutCount, 1);
}

// A process killed in a unit that got many messages loses none of them: a new connection backs
// the unit out, and every message comes back, those it got with BackoutCount 1. Those it was
// handed ahead of its gets may count one too (the store cannot tell whether the process was
// given them); the rest count none.
TEST_F(ProcessesTest, AKilledProcessGivesBackEveryMessageOfItsUnit) {
  MQHOBJ h = client.openAll("Q1");
  constexpr int kPut = 40, kGot = 7;
  for (int i = 0; i < kPut; ++i) ASSERT_EQ(client.put(h, std::to_string(100 + i)), kOk);
  killHoldingGets("Q1", kGot);
  Client after(kQmgr);
  MQHOBJ q = after.openAll("Q1");
  std::map<std::string, MQLONG> found;
  for (Message m = after.get(q, MQGMO_WAIT, 2000); m.codes == kOk; m = after.get(q)) found[m.body] = m.md.BackoutCount;
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kPut));
  for (int i = 0; i < kPut; ++i) {
    MQLONG count = found[std::to_string(100 + i)];
    if (i < kGot) {
      EXPECT_EQ(count, 1) << i;
    } else {
      EXPECT_LE(count, 1) << i;
    }
  }
}

TEST_F(ProcessesTest, AForkedChildCannotUseItsParentsHandles) {
  MQHOBJ h = client.openAll("Q1");
  // The child inherits a copy of client with the same handle values, and its exit status 0 means
  // the put was refused with the expected reason.
  pid_t child = fork([&] { return client.put(h, "x") == failedWith(MQRC_HCONN_ERROR) ? 0 : 1; });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(client.put(h, "parent"), kOk);
}

// A put waiting in the busy handler for the store's write lock, which another connection holds,
// keeps its process's store handle; a put under syncpoint, which only checks its queue until
// the commit, goes on meanwhile. The other connection here is a plain SQLite one in this process,
// which does not signal the end of its transaction as the store's writers do, so the waiting put
// finds the lock free by its pauses; its thread is in the busy handler once it waits in a pause
// (clock_nanosleep, or futex where the store has its write signal).
TEST_F(ProcessesTest, AWriterWaitingForTheLockHoldsUpNoReaderOfItsProcess) {
  if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  MQHOBJ h = client.openAll("Q1");
  ASSERT_EQ(client.put(h, "first"), kOk);
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/" + kQmgr + ".qm").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::atomic<pid_t> writerTid{0};
  std::atomic<bool> writerReturned{false};
  Codes writerResult;
  std::thread writer([&] {
    writerTid = static_cast<pid_t>(syscall(SYS_gettid));
    Client c(kQmgr);
    writerResult = c.put(c.openAll("Q1"), "waited");
    writerReturned = true;
  });
  auto inBusyHandler = [&] {
    if (writerTid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(writerTid.load()) + "/syscall");
    long number = -1;
    return in >> number && (number == SYS_clock_nanosleep || number == SYS_futex);
  };
  // Between its sleeps the busy handler tries the lock again, so one look may miss the sleep.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool sleeping = false;
  while (!(sleeping = inBusyHandler()) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_TRUE(sleeping);

  // This waited for the writer before, until the lock came free or the writer's wait ended. The
  // lock is still held, so the writer is still waiting when this put is done.
  EXPECT_EQ(client.put(h, "held", MQPMO_SYNCPOINT), kOk);
  EXPECT_FALSE(writerReturned);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  writer.join();
  EXPECT_EQ(writerResult, kOk);
  EXPECT_EQ(client.commit(), kOk);
  EXPECT_EQ(depth("Q1"), 3);
}

// The store's write-ahead log is copied into the store once it holds the set number of pages
// and then written again from its start. Under steady writing from several processes a copy
// that lets writers go on never catches up with them, and the log grew by every page written.
TEST_F(ProcessesTest, TheStoresLogStaysBoundedWhileProcessesWriteWithoutPause) {
  if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  constexpr int kPages = 200, kRounds = 60, kUnit = 20;
  const std::vector<std::string> queues{"W1", "W2", "W3"};
  std::vector<pid_t> writers;
  for (const std::string &queue : queues) {
    define(queue);
    writers.push_back(fork([queue] {
      setenv("QMGR_CHECKPOINT_PAGES", std::to_string(kPages).c_str(), 1);
      Client c(kQmgr);
      MQHOBJ h = c.openAll(queue);
      const std::string body(2000, 'x');
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kUnit; ++n)
          if (c.put(h, body, MQPMO_SYNCPOINT) != kOk) return 1;
        if (c.commit() != kOk) return 2;
        for (int n = 0; n < kUnit; ++n)
          if (c.get(h, MQGMO_SYNCPOINT).codes != kOk) return 3;
        if (c.commit() != kOk) return 4;
      }
      return 0;
    }));
  }
  for (pid_t pid : writers) EXPECT_EQ(waitChild(pid), 0);
  for (const std::string &queue : queues) EXPECT_EQ(depth(queue), 0);
  // Some 14 000 pages were written in all, and the log held them all before. A copy held up by
  // another process's (it is tried again once a tenth more has come) and the commits made
  // meanwhile may take the log past the threshold, not far past it.
  auto logBytes = std::filesystem::file_size(dataDir + "/" + kQmgr + ".qm-wal");
  EXPECT_LT(logBytes, 5u * kPages * (4096 + 24)) << logBytes / (4096 + 24) << " pages";
}

// The store file read beside the queue manager: each queue's depth as kept, its rows as
// counted, the format and whether the triggers of the first format are there.
class StoreFile {
 public:
  explicit StoreFile(const std::string &path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~StoreFile() { sqlite3_close(db_); }
  void exec(const char *sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // The first column of every row, each followed by ';'.
  std::string text(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) + ";";
    sqlite3_finalize(stmt);
    return out;
  }
  // "name depth rows;" for each queue, in name order.
  std::string depths() { return queues(""); }
  // The same for the queues whose depth is not their count of rows.
  std::string wrongDepths() { return queues(" WHERE depth != rows"); }
  // How many messages are of no queue.
  std::string orphans() {
    return text("SELECT count(*) FROM messages WHERE queue_id NOT IN (SELECT id FROM queues)");
  }
  std::string format() { return text("SELECT value FROM meta WHERE key = 'format'"); }
  std::string triggers() {
    return text("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  }

 private:
  std::string queues(const std::string &where) {
    return text(
        "SELECT name || ' ' || depth || ' ' || rows FROM (SELECT name, depth, "
        "(SELECT count(*) FROM messages WHERE queue_id = queues.id) AS rows FROM queues)" +
        where + " ORDER BY name");
  }

  sqlite3 *db_ = nullptr;
};

// Each queue's depth is kept by the transactions that add and remove its messages, a count per
// queue and transaction: after every way a message comes or goes it is the queue's rows, and a
// queue deleted with its messages leaves none behind.
TEST_F(ProcessesTest, QueueDepthsAreTheirMessagesAfterEveryWayTheyComeAndGo) {
  if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  define("OUT");
  define("SHORT");
  qmgr::QueueDefinition small;
  small.name = "SMALL";
  small.maxDepth = 2;
  ASSERT_EQ(qmgr::defineQueue(kQmgr, small), MQRC_NONE);
  MQHOBJ in = client.openAll("Q1"), out = client.openAll("OUT"), full = client.openAll("SMALL");
  StoreFile file(dataDir + "/" + kQmgr + ".qm");
  struct Step {
    const char *name;
    std::function<void()> run;
  } steps[] = {
      {"puts outside syncpoint",
       [&] {
         for (int i = 0; i < 12; ++i) ASSERT_EQ(client.put(in, "m" + std::to_string(i)), kOk);
       }},
      {"puts to two queues, committed",
       [&] {
         for (MQHOBJ h : {in, in, out}) ASSERT_EQ(client.put(h, "held", MQPMO_SYNCPOINT), kOk);
         ASSERT_EQ(client.commit(), kOk);
       }},
      {"puts backed out",
       [&] {
         for (MQHOBJ h : {in, out}) ASSERT_EQ(client.put(h, "dropped", MQPMO_SYNCPOINT), kOk);
         ASSERT_EQ(client.backout(), kOk);
       }},
      {"a get outside syncpoint", [&] { ASSERT_EQ(client.get(in).codes, kOk); }},
      {"gets taken ahead, some delivered, committed with puts",
       [&] {
         for (int i = 0; i < 3; ++i) ASSERT_EQ(client.get(in, MQGMO_SYNCPOINT).codes, kOk);
         ASSERT_EQ(client.put(out, "moved", MQPMO_SYNCPOINT), kOk);
         ASSERT_EQ(client.commit(), kOk);
       }},
      {"gets backed out",
       [&] {
         for (int i = 0; i < 2; ++i) ASSERT_EQ(client.get(in, MQGMO_SYNCPOINT).codes, kOk);
         ASSERT_EQ(client.backout(), kOk);
       }},
      {"a unit backed out to a mark, then committed",
       [&] {
         for (int i = 0; i < 2; ++i) {
           ASSERT_EQ(qmgr::markUnit(client.hconn), MQRC_NONE);
           ASSERT_EQ(client.get(in, MQGMO_SYNCPOINT).codes, kOk);
           ASSERT_EQ(client.put(out, "from a get", MQPMO_SYNCPOINT), kOk);
         }
         ASSERT_EQ(qmgr::backoutToMark(client.hconn), MQRC_NONE);
         ASSERT_EQ(client.commit(), kOk);
       }},
      {"expired messages removed by a get",
       [&] {
         MQHOBJ h = client.openAll("SHORT");
         MQMD md = MQMD_DEFAULT;
         md.Expiry = 1;  // a tenth of a second
         for (int i = 0; i < 2; ++i) ASSERT_EQ(client.put(h, "short-lived", md), kOk);
         ASSERT_EQ(client.put(h, "lasting"), kOk);
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         ASSERT_EQ(client.get(h).body, "lasting");
       }},
      {"messages taken ahead that expire before their turn, then a commit",
       [&] {
         MQHOBJ h = client.openAll("SHORT");
         MQMD md = MQMD_DEFAULT;
         md.Expiry = 3;
         for (int i = 0; i < 8; ++i) ASSERT_EQ(client.put(h, "short-lived", md), kOk);
         // Whatever these find before the expiry, the unit ends with the rest taken ahead.
         for (int i = 0; i < 3; ++i) client.get(h, MQGMO_SYNCPOINT);
         std::this_thread::sleep_for(std::chrono::milliseconds(350));
         ASSERT_EQ(client.get(h, MQGMO_SYNCPOINT).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
         ASSERT_EQ(client.commit(), kOk);
       }},
      {"a commit whose queue filled meanwhile",
       [&] {
         ASSERT_EQ(client.put(full, "held", MQPMO_SYNCPOINT), kOk);
         ASSERT_EQ(client.put(in, "held", MQPMO_SYNCPOINT), kOk);
         Client other(kQmgr);
         MQHOBJ h = other.openAll("SMALL");
         for (int i = 0; i < 2; ++i) ASSERT_EQ(other.put(h, "fills"), kOk);
         ASSERT_EQ(client.commit(), failedWith(MQRC_Q_FULL));
       }},
      {"a disconnect in a unit",
       [&] {
         Client other(kQmgr);
         MQHOBJ h = other.openAll("Q1");
         for (int i = 0; i < 2; ++i) ASSERT_EQ(other.get(h, MQGMO_SYNCPOINT).codes, kOk);
       }},
      {"a killed process's unit, backed out by the next connection",
       [&] {
         killHoldingGets("Q1", 2);
         Client after(kQmgr);
       }},
      {"a queue deleted with its messages, one of them in a unit",
       [&] {
         define("GONE");
         MQHOBJ h = client.openAll("GONE");
         for (int i = 0; i < 3; ++i) ASSERT_EQ(client.put(h, "purged"), kOk);
         ASSERT_EQ(client.get(h, MQGMO_SYNCPOINT).codes, kOk);
         ASSERT_EQ(qmgr::deleteQueue(kQmgr, "GONE", true), MQRC_NONE);
         ASSERT_EQ(client.commit(), kOk);
       }},
  };
  for (const Step &step : steps) {
    step.run();
    EXPECT_EQ(file.wrongDepths(), "") << "after " << step.name;
    EXPECT_EQ(file.orphans(), "0;") << "after " << step.name;
  }
  EXPECT_EQ(file.depths(), "OUT 3 3;Q1 9 9;SHORT 0 0;SMALL 2 2;");
}

// A store of the first format, whose triggers kept the depths, is moved to the second by the
// first connection that finds no other live connection on it. Until then a connection leaves the
// depths to the triggers, as every process that has it open may still do.
TEST_F(ProcessesTest, AStoreOfTheFirstFormatIsMovedOnOnlyByAConnectionAlone) {
  if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  MQHOBJ h = client.openAll("Q1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.put(h, "before"), kOk);
  StoreFile file(dataDir + "/" + kQmgr + ".qm");
  file.exec(
      "CREATE TRIGGER messages_in AFTER INSERT ON messages BEGIN "
      "UPDATE queues SET depth = depth + 1 WHERE id = NEW.queue_id; END;"
      "CREATE TRIGGER messages_out AFTER DELETE ON messages BEGIN "
      "UPDATE queues SET depth = depth - 1 WHERE id = OLD.queue_id; END;"
      "UPDATE meta SET value = '1' WHERE key = 'format';");
  // Some work of every kind that adds or removes messages, on a connection opened now.
  auto work = [&] {
    Client c(kQmgr);
    MQHOBJ q = c.openAll("Q1");
    ASSERT_EQ(c.put(q, "plain"), kOk);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.put(q, "held", MQPMO_SYNCPOINT), kOk);
    ASSERT_EQ(c.commit(), kOk);
    ASSERT_EQ(c.get(q).codes, kOk);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.get(q, MQGMO_SYNCPOINT).codes, kOk);
    ASSERT_EQ(c.commit(), kOk);
  };
  work();  // `client` is still connected
  EXPECT_EQ(file.format(), "1;");
  EXPECT_EQ(file.triggers(), "messages_in;messages_out;");
  EXPECT_EQ(file.depths(), "Q1 2 2;");
  ASSERT_EQ(client.disconnect(), kOk);
  work();
  EXPECT_EQ(file.format(), "2;");
  EXPECT_EQ(file.triggers(), "");
  EXPECT_EQ(file.depths(), "Q1 1 1;");
}

// Waiting gets sleep on the count in the file beside the store, which every process's commits
// bump. The file's second word counts the threads asleep on it; waitForSleepers returns once at
// least `count` are, so that a test commits (or kills) only after its getter went to sleep.
class SignalTest : public ProcessesTest {
 protected:
  void SetUp() override {
    ProcessesTest::SetUp();
    if (onAmqp()) GTEST_SKIP() << "the messages are on the AMQP broker";
  }
  void waitForSleepers(uint32_t count) {
    int fd = open((dataDir + "/" + kQmgr + ".qm-wake").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t sleepers = 0;
    // Bounded only so that a broken build fails instead of hanging.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pread(fd, &sleepers, sizeof sleepers, 4) == sizeof sleepers && sleepers < count &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(fd);
    ASSERT_GE(sleepers, count);
  }
  // A child that waits up to a minute for a message of Q1 and exits 0 when it got `body`.
  pid_t waitingGetter(const std::string &body) {
    return fork([body] {
      Client c(kQmgr);
      Message m = c.get(c.openAll("Q1"), MQGMO_WAIT | MQGMO_SYNCPOINT, 60000);
      return m.codes == kOk && m.body == body && c.commit() == kOk ? 0 : 1;
    });
  }
  void putAndCommit(const std::string &body) {
    ASSERT_EQ(client.put(client.openAll("Q1"), body, MQPMO_SYNCPOINT), kOk);
    ASSERT_EQ(client.commit(), kOk);
  }
};

TEST_F(SignalTest, AGetWaitingInOneProcessGetsWhatAnotherCommits) {
  pid_t getter = waitingGetter("news");
  waitForSleepers(1);
  putAndCommit("news");
  EXPECT_EQ(waitChild(getter), 0);
  EXPECT_EQ(depth("Q1"), 0);
}

// A process killed while it sleeps on the count leaves it counted as asleep: writers then wake
// nobody in vain, and the next waiting get is woken as before.
TEST_F(SignalTest, AProcessKilledWhileWaitingLeavesNothingStuck) {
  pid_t killed = waitingGetter("never");
  waitForSleepers(1);
  kill(killed, SIGKILL);
  EXPECT_EQ(waitChild(killed), 128 + SIGKILL);
  pid_t getter = waitingGetter("after");
  waitForSleepers(2);
  putAndCommit("after");
  EXPECT_EQ(waitChild(getter), 0);
  ASSERT_EQ(client.put(client.openAll("Q1"), "plain"), kOk);
  EXPECT_EQ(client.get(client.openAll("Q1")).body, "plain");
}

}  // namespace
}  // namespace qmtest
