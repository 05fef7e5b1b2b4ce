// Journals and the thread's own connection: records change only at MQCMIT, in the same unit as
// the unit's messages, are dropped by MQBACK and by the death of the process, and read back in
// key order; MQCNO_THREAD_CONNECTION finds the calling thread's connection and nobody else's.
#include <algorithm>
#include <thread>

#include "qm_fixture.hpp"

namespace qmtest {
namespace {

// The defaulted comparison lets a test compare a whole vector of records, order included, in one
// expectation.
struct Record {
  std::string key, stamp, data;
  bool operator==(const Record &) const = default;
};
// GoogleTest finds this operator through the type's namespace and prints readable records when a
// comparison fails.
std::ostream &operator<<(std::ostream &out, const Record &r) {
  return out << "{" << r.key << ", " << r.stamp << ", " << r.data << "}";
}

class JournalTest : public QueueManagerTest {
 protected:
  static constexpr const char *kJournal = "TIMERS";

  // Makes one change in the unit of the given connection and leaves the commit to the caller.
  // Taking the handle as an argument lets tests use a second connection, a child process or the
  // thread's connection.
  static Codes change(MQHCONN hconn, MQLONG operation, const std::string &key, const std::string &stamp,
                      const std::string &data = {}) {
    MQCHAR name[MQ_Q_NAME_LENGTH];
    fill(name, sizeof name, kJournal);
    Codes c;
    // Key, stamp and data travel with explicit lengths and need no terminator. The casts only
    // satisfy the call's non-const pointer parameters.
    MQJPUT(hconn, name, operation, static_cast<MQLONG>(key.size()), const_cast<char *>(key.data()),
           static_cast<MQLONG>(stamp.size()), const_cast<char *>(stamp.data()), static_cast<MQLONG>(data.size()),
           const_cast<char *>(data.data()), &c.cc, &c.rc);
    return c;
  }
  Codes write(const std::string &key, const std::string &stamp, const std::string &data) {
    return change(client.hconn, MQJO_WRITE, key, stamp, data);
  }

  // Every committed record, read one after another as a restore does.
  std::vector<Record> records(MQHCONN hconn = MQHC_UNUSABLE_HCONN) {
    // A default argument cannot name the member client, so the unusable handle stands for it.
    if (hconn == MQHC_UNUSABLE_HCONN) hconn = client.hconn;
    MQCHAR name[MQ_Q_NAME_LENGTH];
    fill(name, sizeof name, kJournal);
    std::vector<Record> out;
    std::string after;
    // The buffer starts too small for most records, which exercises the truncation path: {a, 1,
    // alpha} needs 12 bytes of lengths and 7 of text, 19 in all.
    std::vector<char> buffer(16);
    for (;;) {
      MQLONG length = 0;
      Codes c;
      // Returns the first record whose key follows the given one; the empty key of the first round
      // starts at the beginning.
      MQJGET(hconn, name, static_cast<MQLONG>(after.size()), after.data(), static_cast<MQLONG>(buffer.size()),
             buffer.data(), &length, &c.cc, &c.rc);
      if (c.rc == MQRC_TRUNCATED_MSG_FAILED) {
        // The call has reported the full length, so the buffer grows to it and the same key is
        // asked for again. No record is skipped, because after has not moved.
        buffer.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (c.rc == MQRC_NO_MSG_AVAILABLE) break;
      EXPECT_EQ(c, kOk);
      // EXPECT_EQ does not stop the loop, and after would not advance, so without this break a
      // lasting error would repeat forever.
      if (c != kOk) break;
      // A record comes as three lengths followed by key, stamp and data with nothing between them.
      // For {b, 1, first} the lengths are 1, 1 and 5, so the texts start at offsets 0, 1 and 2
      // from p.
      MQLONG sizes[3];
      std::memcpy(sizes, buffer.data(), sizeof sizes);
      const char *p = buffer.data() + sizeof sizes;
      Record r{std::string(p, sizes[0]), std::string(p + sizes[0], sizes[1]),
               std::string(p + sizes[0] + sizes[1], sizes[2])};
      after = r.key;
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(JournalTest, ChangesTakeEffectAtCommitInTheOrderMade) {
  ASSERT_EQ(write("b", "1", "first"), kOk);
  ASSERT_EQ(write("a", "1", "alpha"), kOk);
  EXPECT_TRUE(records().empty()) << "nothing is visible before the commit";
  ASSERT_EQ(client.commit(), kOk);
  // b was written first, but records are read back in key order.
  EXPECT_EQ(records(), (std::vector<Record>{{"a", "1", "alpha"}, {"b", "1", "first"}}));

  struct Case {
    const char *what;
    MQLONG operation;
    const char *key, *stamp, *data;
  };
  // A stamp that does not match is no error: each step returns kOk and the change just has no
  // effect. So a keeps alpha until the last step removes it, and c, written in this same unit with
  // stamp 1, survives the delete with stamp 9.
  const Case steps[] = {
      {"an update of the right stamp replaces the data", MQJO_UPDATE, "b", "1", "second"},
      {"an update of another stamp changes nothing", MQJO_UPDATE, "a", "2", "stale"},
      {"a write replaces record and stamp", MQJO_WRITE, "c", "1", "gamma"},
      {"a delete of another stamp leaves the record", MQJO_DELETE, "c", "9", ""},
      {"a delete without stamp removes it", MQJO_DELETE, "a", "", ""},
  };
  for (const Case &step : steps) ASSERT_EQ(change(client.hconn, step.operation, step.key, step.stamp, step.data), kOk) << step.what;
  // Deleted and written again in one unit: the order decides.
  ASSERT_EQ(change(client.hconn, MQJO_DELETE, "d", ""), kOk);
  // Were the delete applied after this write, d would be missing below. The delete itself was
  // accepted although no d existed.
  ASSERT_EQ(write("d", "2", "delta"), kOk);
  ASSERT_EQ(client.commit(), kOk);
  EXPECT_EQ(records(), (std::vector<Record>{{"b", "1", "second"}, {"c", "1", "gamma"}, {"d", "2", "delta"}}));
}

// A unit that writes records and passes a message on: whoever gets the message finds the records,
// however soon it looks (a reply that cancels the timer of the request just passed on deletes
// its record).
TEST_F(JournalTest, WhoGetsAUnitsMessageFindsTheRecordsItWrote) {
  Client other(kQmgr);
  MQHOBJ out = client.openAll("Q1"), in = other.openAll("Q1");
  for (int i = 0; i < 20; ++i) {
    // Each round has a key of its own, so a record left by an earlier round cannot satisfy the
    // check.
    std::string key = "timer" + std::to_string(i);
    ASSERT_EQ(write(key, "s", "made"), kOk);
    ASSERT_EQ(client.put(out, key, MQPMO_SYNCPOINT), kOk);
    // The commit runs on its own thread so that the other connection can be waiting in its get
    // while it happens.
    std::thread commit([&] { EXPECT_EQ(client.commit(), kOk); });
    Message got = other.get(in, MQGMO_WAIT, 10000);
    // The records are read before the join, possibly while commit() has not yet returned; reading
    // them later would hide a record that arrives after its message.
    std::vector<Record> seen = records(other.hconn);
    // The join comes before the assertion, because leaving the test with a joinable thread would
    // end the process.
    commit.join();
    ASSERT_EQ(got.body, key);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Record &r) { return r.key == key; }))
        << key << " was not written when its message was got";
  }
}

TEST_F(JournalTest, BackoutAndDeathDropTheUnitsChangesWithItsMessages) {
  MQHOBJ q = client.openAll("Q1");
  ASSERT_EQ(client.put(q, "request"), kOk);
  ASSERT_EQ(client.get(q, MQGMO_SYNCPOINT).codes, kOk);
  ASSERT_EQ(write("t1", "s", "timer"), kOk);
  ASSERT_EQ(client.backout(), kOk);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(depth("Q1"), 1) << "the get went back with the journal change";

  // A process that dies before its commit leaves no record; the one that commits leaves both.
  pid_t child = fork([&] {
    Client c(kQmgr);
    MQHOBJ h = c.openAll("Q1");
    if (c.get(h, MQGMO_SYNCPOINT).codes != kOk) return 1;
    if (change(c.hconn, MQJO_WRITE, "t2", "s", "lost") != kOk) return 2;
    // SIGKILL cannot be handled and no destructor runs, so the child never disconnects or backs
    // out by itself. The distinct return values tell which step failed if it does not get this
    // far.
    kill(getpid(), SIGKILL);
    return 3;
  });
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  EXPECT_TRUE(records().empty());

  Client other(kQmgr);
  MQHOBJ h = other.openAll("Q1");
  // The request can be got again, which shows that the dead child's get was undone along with its
  // record.
  ASSERT_EQ(other.get(h, MQGMO_SYNCPOINT).codes, kOk);
  ASSERT_EQ(change(other.hconn, MQJO_WRITE, "t3", "s", "kept"), kOk);
  ASSERT_EQ(other.commit(), kOk);
  EXPECT_EQ(records(), (std::vector<Record>{{"t3", "s", "kept"}}));
  EXPECT_EQ(depth("Q1"), 0);
}

TEST_F(JournalTest, BadArgumentsAreRefused) {
  std::string longKey(MQ_JOURNAL_KEY_LENGTH + 1, 'k');
  std::string longStamp(MQ_JOURNAL_STAMP_LENGTH + 1, 's');
  EXPECT_EQ(change(client.hconn, MQJO_WRITE, "", "s"), failedWith(MQRC_JOURNAL_ERROR)) << "empty key";
  EXPECT_EQ(change(client.hconn, MQJO_WRITE, longKey, "s"), failedWith(MQRC_JOURNAL_ERROR));
  EXPECT_EQ(change(client.hconn, MQJO_WRITE, "k", longStamp), failedWith(MQRC_JOURNAL_ERROR));
  EXPECT_EQ(change(client.hconn, 7, "k", "s"), failedWith(MQRC_JOURNAL_ERROR)) << "unknown operation";
  EXPECT_EQ(change(MQHC_UNUSABLE_HCONN, MQJO_WRITE, "k", "s"), failedWith(MQRC_HCONN_ERROR));
  Codes c;
  // change always fills in a journal name, so the null name needs a direct call.
  MQJPUT(client.hconn, nullptr, MQJO_WRITE, 1, const_cast<char *>("k"), 0, nullptr, 0, nullptr, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_JOURNAL_ERROR)) << "no journal name";
  // The commit would bring out any refused change that had still entered the unit.
  ASSERT_EQ(client.commit(), kOk);
  EXPECT_TRUE(records().empty());
}

TEST_F(JournalTest, ThreadConnectionIsTheThreadsOwnNewest) {
  MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
  fill(name, sizeof name, kQmgr);
  MQCNO cno = MQCNO_DEFAULT;
  cno.Options = MQCNO_THREAD_CONNECTION;
  // The answer depends on the thread that calls the lambda, which is why the same lambda serves
  // for the check on another thread below.
  auto threadConnection = [&] {
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    Codes c;
    MQCONNX(name, &cno, &h, &c.cc, &c.rc);
    return std::make_pair(h, c);
  };
  Client second(kQmgr);
  auto [h, c] = threadConnection();
  // The result is a warning, not a failure: the handle returned belongs to a connection that
  // already exists, so it is left to its owner to disconnect.
  EXPECT_EQ(c, (Codes{MQCC_WARNING, MQRC_ALREADY_CONNECTED}));
  EXPECT_EQ(h, second.hconn);
  ASSERT_EQ(second.disconnect(), kOk);
  std::tie(h, c) = threadConnection();
  EXPECT_EQ(h, client.hconn) << "the older connection once the newer one is gone";

  // Work on it is the connection's own: committed by its owner's MQCMIT.
  ASSERT_EQ(change(h, MQJO_WRITE, "k", "s", "d"), kOk);
  ASSERT_EQ(client.commit(), kOk);
  EXPECT_EQ(records().size(), 1u);

  // The new thread has made no connection of its own, so the call fails although client is still
  // connected in the same process.
  std::thread([&] {
    auto [other, codes] = threadConnection();
    EXPECT_EQ(codes, failedWith(MQRC_HCONN_ERROR)) << "another thread has none";
    EXPECT_EQ(other, MQHC_UNUSABLE_HCONN);
  }).join();
  MQCNO bad = MQCNO_DEFAULT;
  bad.Options = 0x100;
  MQHCONN unused;
  MQCONNX(name, &bad, &unused, &c.cc, &c.rc);
  EXPECT_EQ(c, failedWith(MQRC_OPTIONS_ERROR));
}

}  // namespace
}  // namespace qmtest
