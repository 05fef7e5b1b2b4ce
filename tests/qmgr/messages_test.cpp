// Message traffic on one process: put and get order, descriptor fields, browsing, matching by
// ids, truncation, waits, expiry, syncpoint and bad arguments. Several processes are tested in
// processes_test.cpp.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "qm_fixture.hpp"
#include "qmgr/unit.hpp"

namespace qmtest {
namespace {

// Gives each test an empty-handed start on Q1: one connection from the base fixture and one handle
// opened through openAll. The handle belongs to client, so other connections in these tests open
// their own.
class MessagesTest : public QueueManagerTest {
 protected:
  void SetUp() override {
    // The base has to run first, as client and the queue manager are used on the next line.
    QueueManagerTest::SetUp();
    hobj = client.openAll("Q1");
  }
  // Ids are 24 raw bytes that may include zeros, so the length is given instead of looking for a
  // terminator. As strings they can be compared, printed and kept in a set.
  std::string id(const MQBYTE *bytes) { return std::string(reinterpret_cast<const char *>(bytes), 24); }

  // Stays unusable until SetUp has opened the queue.
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
};

// The empty body is a message like the others: it counts towards the depth of 4, keeps its place
// in the order and is returned with kOk and length 0. That is what tells it from an empty queue,
// which gives MQRC_NO_MSG_AVAILABLE.
TEST_F(MessagesTest, GetReturnsMessagesInPutOrder) {
  for (const char *body : {"first", "second", "", "fourth"}) ASSERT_EQ(client.put(hobj, body), kOk);
  EXPECT_EQ(depth("Q1"), 4);
  for (const char *body : {"first", "second", "", "fourth"}) {
    Message m = client.get(hobj);
    EXPECT_EQ(m.codes, kOk);
    EXPECT_EQ(m.body, body);
    EXPECT_EQ(m.dataLength, static_cast<MQLONG>(std::strlen(body)));
  }
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_EQ(depth("Q1"), 0);
}

TEST_F(MessagesTest, ALargeMessageComesBackWhole) {
  std::string body(1 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power of
  // two, and a block lost, doubled or swapped on the way would show. It also contains zero bytes,
  // which must not end the body.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  ASSERT_EQ(client.put(hobj, body), kOk);
  // The buffer size is passed because the message is 1,048,576 bytes long and has to fit whole.
  Message m = client.get(hobj, MQGMO_NO_WAIT, 0, body.size());
  EXPECT_EQ(m.codes, kOk);
  EXPECT_EQ(m.dataLength, static_cast<MQLONG>(body.size()));
  // EXPECT_TRUE keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(m.body == body);
}

// The priorities are put interleaved, so plain put order would give low1 first. Within priority 5
// and within priority 0 the put order still has to hold.
TEST_F(MessagesTest, HigherPriorityFirstThenPutOrder) {
  const std::pair<MQLONG, const char *> puts[] = {{0, "low1"}, {5, "high1"}, {0, "low2"}, {5, "high2"}};
  for (auto [priority, body] : puts) {
    MQMD md = MQMD_DEFAULT;
    md.Priority = priority;
    ASSERT_EQ(client.put(hobj, body, md), kOk);
  }
  for (const char *body : {"high1", "high2", "low1", "low2"}) EXPECT_EQ(client.get(hobj).body, body);
}

TEST_F(MessagesTest, DescriptorComesBackAsPut) {
  MQMD md = MQMD_DEFAULT;
  md.MsgType = MQMT_REQUEST;
  md.Expiry = MQEI_UNLIMITED;
  md.Persistence = MQPER_PERSISTENT;
  std::memcpy(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
  std::memset(md.CorrelId, 0xAB, MQ_CORREL_ID_LENGTH);
  fill(md.ReplyToQ, MQ_Q_NAME_LENGTH, "REPLY.Q");
  // The text is 20 letters and 8 blanks, exactly the 28 characters of the field. No room is left
  // for a terminator, so the check below passes the length.
  fill(md.PutApplName, MQ_PUT_APPL_NAME_LENGTH, "TimerNodeTimerThread        ");
  md.PutApplType = 6;
  std::memcpy(md.PutDate, "20260205", 8);
  std::memcpy(md.PutTime, "07080900", 8);
  // The put writes into the descriptor it is given, so the values as sent are kept in a copy for
  // comparison.
  MQMD sent = md;
  // Without MQPMO_SET_ALL_CONTEXT the put would fill in application name, type, date and time
  // itself, as DefaultContextIsFilledByThePut shows.
  ASSERT_EQ(client.put(hobj, "<a/>", md, MQPMO_SET_ALL_CONTEXT), kOk);
  // The default MsgId is all zeros, which asks for a generated one; the put hands it back in md.
  EXPECT_FALSE(std::all_of(md.MsgId, md.MsgId + 24, [](MQBYTE b) { return b == 0; }));

  Message m = client.get(hobj);
  ASSERT_EQ(m.codes, kOk);
  EXPECT_EQ(id(m.md.MsgId), id(md.MsgId));
  EXPECT_EQ(id(m.md.CorrelId), id(sent.CorrelId));
  EXPECT_EQ(m.md.MsgType, MQMT_REQUEST);
  EXPECT_EQ(m.md.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(m.md.Expiry, MQEI_UNLIMITED);
  EXPECT_EQ(m.md.BackoutCount, 0);
  EXPECT_EQ(std::string(m.md.Format, 8), MQFMT_STRING);
  // Compared as a C string, so the name must come back ended by a null and not padded with blanks.
  EXPECT_STREQ(m.md.ReplyToQ, "REPLY.Q");
  EXPECT_EQ(std::string(m.md.PutApplName, 28), "TimerNodeTimerThread        ");
  EXPECT_EQ(std::string(m.md.PutDate, 8), "20260205");
  EXPECT_EQ(std::string(m.md.PutTime, 8), "07080900");
}

TEST_F(MessagesTest, DefaultContextIsFilledByThePut) {
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(client.put(hobj, "x", md), kOk);
  Message m = client.get(hobj);
  ASSERT_EQ(m.codes, kOk);
  // Date and time are fields of eight characters without a terminator.
  std::string date(m.md.PutDate, 8), time(m.md.PutTime, 8);
  EXPECT_TRUE(std::all_of(date.begin(), date.end(), ::isdigit)) << date;
  EXPECT_TRUE(std::all_of(time.begin(), time.end(), ::isdigit)) << time;
  // The date starts with the year, so comparing strings works: "20260205" sorts after "2020".
  EXPECT_GE(date, "2020");
  EXPECT_EQ(m.md.PutApplType, MQAT_UNIX);
  EXPECT_NE(m.md.PutApplName[0], ' ');
  // The queue's defaults stand in for "as queue definition".
  EXPECT_EQ(m.md.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(m.md.Priority, 0);

  // A put that sets all context but leaves the date blank gets it filled.
  MQHOBJ outputOnly;
  ASSERT_EQ(client.open("Q1", MQOO_OUTPUT | MQOO_SET_ALL_CONTEXT, outputOnly), kOk);
  md = MQMD_DEFAULT;
  ASSERT_EQ(client.put(outputOnly, "y", md, MQPMO_SET_ALL_CONTEXT), kOk);
  // Checked in the descriptor handed back by the put; the message itself is not read.
  EXPECT_NE(md.PutDate[0], 0);
}

// Unique across connections; those of one connection sort in the order they were made (past the
// 256th too), which keeps the store's indexes of ids and the timers' journal compact to write.
TEST_F(MessagesTest, GeneratedMsgIdsAreUniqueAndSortInTheOrderMade) {
  std::set<std::string> ids;
  std::vector<std::string> made;
  for (int i = 0; i < 500; ++i) {
    MQMD md = MQMD_DEFAULT;
    ASSERT_EQ(client.put(hobj, "x", md), kOk);
    made.push_back(id(md.MsgId));
    ids.insert(made.back());
  }
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  Client other(kQmgr);
  MQHOBJ h2 = other.openAll("Q1");
  for (int i = 0; i < 500; ++i) {
    MQMD md = MQMD_DEFAULT;
    ASSERT_EQ(other.put(h2, "x", md), kOk);
    ids.insert(id(md.MsgId));
  }
  EXPECT_EQ(ids.size(), 1000u);
  // A given MsgId is kept, unless a new one is asked for.
  MQMD md = MQMD_DEFAULT;
  std::memset(md.MsgId, 7, 24);
  ASSERT_EQ(client.put(hobj, "x", md), kOk);
  EXPECT_EQ(md.MsgId[23], 7);
  ASSERT_EQ(client.put(hobj, "x", md, MQPMO_NEW_MSG_ID), kOk);
  EXPECT_NE(id(md.MsgId), std::string(24, '\7'));
}

// A browse leaves the depth at 3 even after the cursor has run off the end. MQGMO_BROWSE_FIRST
// then puts it back on the first message.
TEST_F(MessagesTest, BrowseFirstAndNextLeaveMessagesInPlace) {
  if (onAmqp()) GTEST_SKIP() << "an AMQP broker cannot browse: see WhatAnAmqpBrokerCannotDo";
  for (const char *body : {"a", "b", "c"}) ASSERT_EQ(client.put(hobj, body), kOk);
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_FIRST).body, "a");
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_NEXT).body, "b");
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_NEXT).body, "c");
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_NEXT).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_FIRST).body, "a");
  EXPECT_EQ(depth("Q1"), 3);
  // A message put after the cursor is seen by the next browse.
  ASSERT_EQ(client.put(hobj, "d"), kOk);
  // The cursor stands on "a" since the last browse first, so the next one is "b". The plain get
  // that follows ignores the cursor and removes the head of the queue.
  EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_NEXT).body, "b");
  EXPECT_EQ(client.get(hobj).body, "a");
}

TEST_F(MessagesTest, GetMatchesMsgIdOrCorrelId) {
  if (onAmqp()) GTEST_SKIP() << "an AMQP broker cannot match ids: see WhatAnAmqpBrokerCannotDo";
  MQMD ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i] = MQMD_DEFAULT;
    // The three messages get CorrelIds filled with 0x10, 0x11 and 1, so each can be told apart.
    // The put adds the generated MsgId to ids[i], which the cases below then match on.
    std::memset(ids[i].CorrelId, i == 2 ? 1 : 0x10 + i, 24);
    ASSERT_EQ(client.put(hobj, "m" + std::to_string(i), ids[i]), kOk);
  }
  struct Case {
    const char *why;
    MQLONG match;
    MQMD md;
    const char *body;
  } cases[] = {
      {"by MsgId of the second", MQMO_MATCH_MSG_ID, ids[1], "m1"},
      {"by CorrelId of the third", MQMO_MATCH_CORREL_ID, ids[2], "m2"},
      {"both ids of the first", MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID, ids[0], "m0"},
  };
  // Taken in the order m1, m2, m0, so the first two are each fetched from behind m0. A get that
  // ignored the match would return m0 at once.
  for (const Case &c : cases) {
    Message m = client.get(hobj, MQGMO_NO_WAIT, 0, 100, c.match, &c.md);
    EXPECT_EQ(m.codes, kOk) << c.why;
    EXPECT_EQ(m.body, c.body) << c.why;
  }
  MQMD gone = ids[1];
  EXPECT_EQ(client.get(hobj, MQGMO_NO_WAIT, 0, 100, MQMO_MATCH_MSG_ID, &gone).codes,
            failedWith(MQRC_NO_MSG_AVAILABLE));
  MQMD mixed = ids[0];
  std::memcpy(mixed.CorrelId, ids[2].CorrelId, 24);
  EXPECT_EQ(client.get(hobj, MQGMO_NO_WAIT, 0, 100, MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID, &mixed)
                .codes,
            failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_EQ(depth("Q1"), 0);
}

TEST_F(MessagesTest, WhatAnAmqpBrokerCannotDo) {
  if (!onAmqp()) GTEST_SKIP() << "the SQLite store can do all of these";
  MQMD md = MQMD_DEFAULT;
  // md receives the ids of this message, so the matching cases ask for ids that do exist, and the
  // refusal is about the option and not about a missing message.
  ASSERT_EQ(client.put(hobj, "stays", md), kOk);
  struct Case {
    const char *why;
    MQLONG options;
    MQLONG match;
  } cases[] = {
      {"browse first", MQGMO_BROWSE_FIRST, MQMO_NONE},
      {"browse next", MQGMO_BROWSE_NEXT, MQMO_NONE},
      {"match MsgId", MQGMO_NO_WAIT, MQMO_MATCH_MSG_ID},
      {"match CorrelId", MQGMO_SYNCPOINT, MQMO_MATCH_CORREL_ID},
  };
  for (const Case &c : cases)
    EXPECT_EQ(client.get(hobj, c.options, 0, 100, c.match, &md).codes, kNotSupported) << c.why;
  // A refused get must not take the message first and fail afterwards.
  EXPECT_EQ(depth("Q1"), 1);
  EXPECT_EQ(client.get(hobj).body, "stays");
}

TEST_F(MessagesTest, TruncatedMessages) {
  ASSERT_EQ(client.put(hobj, "0123456789"), kOk);
  // With room for 4 of 10 bytes the get fails, the message stays, and dataLength gives the full 10
  // so that a caller can come back with a buffer large enough.
  Message m = client.get(hobj, MQGMO_NO_WAIT, 0, 4);
  EXPECT_EQ(m.codes, (Codes{MQCC_WARNING, MQRC_TRUNCATED_MSG_FAILED}));
  EXPECT_EQ(m.dataLength, 10);
  EXPECT_EQ(depth("Q1"), 1);
  // Accepting the truncation removes the message: "0123" is returned and the last six bytes are
  // gone for good.
  m = client.get(hobj, MQGMO_ACCEPT_TRUNCATED_MSG, 0, 4);
  EXPECT_EQ(m.codes, (Codes{MQCC_WARNING, MQRC_TRUNCATED_MSG_ACCEPTED}));
  EXPECT_EQ(m.body, "0123");
  EXPECT_EQ(m.dataLength, 10);
  EXPECT_EQ(depth("Q1"), 0);
}

TEST_F(MessagesTest, WaitEndsAtTheIntervalWithNoMessage) {
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  // A steady clock, because a change of the system time must not affect the measured wait. Only
  // the lower bound is checked; how much later the get returns depends on the load of the machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.get(hobj, MQGMO_WAIT, 150).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(MessagesTest, WaitEndsWhenAMessageArrives) {
  // The producer makes its own connection inside its thread. The pause lets the get below start
  // waiting first, on an empty queue.
  std::thread producer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client other(kQmgr);
    MQHOBJ h = other.openAll("Q1");
    other.put(h, "late");
  });
  Message m = client.get(hobj, MQGMO_WAIT, 10000);
  // Joined before any check. Leaving the test with the thread still joinable would end the whole
  // process, so no ASSERT may be placed between its start and this line.
  producer.join();
  EXPECT_EQ(m.codes, kOk);
  EXPECT_EQ(m.body, "late");
}

// A get waiting on a queue that is deleted meanwhile fails instead of waiting on it to the end.
TEST_F(MessagesTest, AWaitOnADeletedQueueFails) {
  if (onAmqp()) GTEST_SKIP() << "the AMQP broker's own affair";
  define("GOING");
  MQHOBJ h = client.openAll("GOING");
  std::thread remover([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qmgr::deleteQueue(kQmgr, "GOING");
  });
  Message m = client.get(h, MQGMO_WAIT | MQGMO_SYNCPOINT, 30000);
  remover.join();
  EXPECT_EQ(m.codes, failedWith(MQRC_UNKNOWN_OBJECT_NAME));
}

TEST_F(MessagesTest, ExpiredMessagesAreNeverReturned) {
  MQMD md = MQMD_DEFAULT;
  // Expiry counts tenths of a second: 1 runs out after 100 ms, well within the sleep of 250 ms,
  // while 36000 lasts an hour.
  md.Expiry = 1;  // a tenth of a second
  ASSERT_EQ(client.put(hobj, "short", md), kOk);
  md = MQMD_DEFAULT;
  md.Expiry = 36000;
  ASSERT_EQ(client.put(hobj, "long", md), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // An AMQP broker drops an expired message in its own time, but never hands it out.
  if (!onAmqp()) {
    EXPECT_EQ(depth("Q1"), 1);
    EXPECT_EQ(client.get(hobj, MQGMO_BROWSE_FIRST).body, "long");
  }
  Message m = client.get(hobj);
  EXPECT_EQ(m.body, "long");
  // The get returns the life that remains, not the value put, so it is checked as a range: above 0
  // and at most 36000.
  EXPECT_GT(m.md.Expiry, 0);
  EXPECT_LE(m.md.Expiry, 36000);
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(MessagesTest, SyncpointGetIsBackedOutOrCommitted) {
  ASSERT_EQ(client.put(hobj, "work"), kOk);
  Message m = client.get(hobj, MQGMO_SYNCPOINT);
  ASSERT_EQ(m.codes, kOk);
  // A message got under syncpoint leaves the depth at once and is hidden from other connections,
  // although its removal is not yet final.
  EXPECT_EQ(depth("Q1"), 0);
  Client other(kQmgr);
  MQHOBJ h2 = other.openAll("Q1");
  EXPECT_EQ(other.get(h2).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_EQ(client.backout(), kOk);

  // Another connection fetches the message now and still sees a count of 1: the count goes with
  // the message and not with the connection that backed it out.
  m = other.get(h2, MQGMO_SYNCPOINT);
  EXPECT_EQ(m.body, "work");
  EXPECT_EQ(m.md.BackoutCount, 1);
  EXPECT_EQ(other.commit(), kOk);
  // The commit ended the unit, so this backout has nothing to undo and the message does not
  // return.
  EXPECT_EQ(other.backout(), kOk);
  EXPECT_EQ(depth("Q1"), 0);
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
}

// Every backout counts, so that a message that always fails reaches any threshold, and the
// message keeps its MsgId.
TEST_F(MessagesTest, EachBackoutRaisesTheCount) {
  MQMD md = MQMD_DEFAULT;
  ASSERT_EQ(client.put(hobj, "poison", md), kOk);
  // The count read is the number of backouts before this get, so the four rounds see 0, 1, 2 and 3
  // and the get after the loop sees 4.
  for (MQLONG expected = 0; expected < 4; ++expected) {
    // The wait allows for a message that is not back on the queue the moment the backout returns.
    Message m = client.get(hobj, MQGMO_SYNCPOINT | MQGMO_WAIT, 5000);
    ASSERT_EQ(m.codes, kOk);
    EXPECT_EQ(m.body, "poison");
    EXPECT_EQ(m.md.BackoutCount, expected);
    EXPECT_EQ(id(m.md.MsgId), id(md.MsgId));
    ASSERT_EQ(client.backout(), kOk);
  }
  // Got outside syncpoint, so this one is final and leaves the queue empty.
  Message m = client.get(hobj, MQGMO_WAIT, 5000);
  EXPECT_EQ(m.body, "poison");
  EXPECT_EQ(m.md.BackoutCount, 4);
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(MessagesTest, SyncpointPutIsSeenOnlyAfterCommit) {
  ASSERT_EQ(client.put(hobj, "discarded", MQPMO_SYNCPOINT), kOk);
  // Even the connection that made the put cannot get the message before the commit.
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  EXPECT_EQ(client.backout(), kOk);
  ASSERT_EQ(client.put(hobj, "kept", MQPMO_SYNCPOINT), kOk);
  EXPECT_EQ(client.commit(), kOk);
  EXPECT_EQ(client.get(hobj).body, "kept");
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(MessagesTest, DisconnectBacksOutUncommittedGets) {
  ASSERT_EQ(client.put(hobj, "work"), kOk);
  {
    Client consumer(kQmgr);
    MQHOBJ h = consumer.openAll("Q1");
    // The block ends with this get neither committed nor backed out; destroying consumer has to
    // release the message.
    ASSERT_EQ(consumer.get(h, MQGMO_SYNCPOINT).body, "work");
  }
  Message m = client.get(hobj);
  EXPECT_EQ(m.body, "work");
  // The count is raised just as by an explicit backout.
  EXPECT_EQ(m.md.BackoutCount, 1);
}

// A unit that goes on getting may be handed its next messages in one read of the store; how
// the unit ends decides what becomes of those it got and of those it was never given: the ones
// it got leave (commit) or return with BackoutCount raised, the others return untouched, to any
// consumer, in their order (an AMQP broker requeues in an order of its own).
TEST_F(MessagesTest, AUnitEndsOnlyForTheMessagesItGot) {
  struct Case {
    const char *why;
    Codes (*end)(Client &);
    bool gotOnesReturn;
  } cases[] = {
      {"commit", [](Client &c) { return c.commit(); }, false},
      {"backout", [](Client &c) { return c.backout(); }, true},
      {"disconnect", [](Client &c) { return c.disconnect(); }, true},
  };
  constexpr int kPut = 20, kGot = 7;
  for (const Case &c : cases) {
    for (int i = 0; i < kPut; ++i) ASSERT_EQ(client.put(hobj, std::to_string(100 + i)), kOk);
    {
      Client consumer(kQmgr);
      MQHOBJ h = consumer.openAll("Q1");
      for (int i = 0; i < kGot; ++i) ASSERT_EQ(consumer.get(h, MQGMO_SYNCPOINT).body, std::to_string(100 + i)) << c.why;
      if (!onAmqp()) {
        // Whatever the unit holds counts as uncommitted, the rest as the queue's depth.
        qmgr::QueueStatus status;
        ASSERT_EQ(qmgr::queueStatus(kQmgr, "Q1", status), MQRC_NONE);
        EXPECT_GE(status.uncommitted, kGot) << c.why;
        EXPECT_EQ(status.depth + status.uncommitted, kPut) << c.why;
      }
      EXPECT_EQ(c.end(consumer), kOk) << c.why;
    }
    std::vector<std::pair<std::string, MQLONG>> expected, found;
    for (int i = c.gotOnesReturn ? 0 : kGot; i < kPut; ++i) expected.emplace_back(std::to_string(100 + i), i < kGot ? 1 : 0);
    for (Message m = client.get(hobj); m.codes == kOk; m = client.get(hobj)) found.emplace_back(m.body, m.md.BackoutCount);
    if (onAmqp()) std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << c.why;
  }
}

// What a consumer's unit holds back from the queue's other consumers: as many messages as its
// last committed unit got (one for a consumer that takes one a unit) and no more, and one again
// after a unit backed out.
TEST_F(MessagesTest, AUnitHoldsWhatTheLastCommittedUnitGot) {
  if (onAmqp()) GTEST_SKIP() << "an AMQP broker decides itself what it sends ahead";
  struct Case {
    const char *why;
    int lastUnitGets;
    bool committed;
    int gets;  // of the next unit, before the look
    long held;
  } cases[] = {
      {"one a unit", 1, true, 1, 1},
      {"seven committed", 7, true, 1, 7},
      {"seven backed out", 7, false, 1, 1},
      {"forty committed, its second read", 40, true, 33, 40},
      {"seventy committed, read at once", 70, true, 1, 70},
  };
  for (const Case &c : cases) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(client.put(hobj, "m" + std::to_string(i)), kOk);
    {
      Client consumer(kQmgr);
      MQHOBJ h = consumer.openAll("Q1");
      for (int i = 0; i < c.lastUnitGets; ++i) ASSERT_EQ(consumer.get(h, MQGMO_SYNCPOINT).codes, kOk) << c.why;
      ASSERT_EQ(c.committed ? consumer.commit() : consumer.backout(), kOk) << c.why;
      for (int i = 0; i < c.gets; ++i) ASSERT_EQ(consumer.get(h, MQGMO_SYNCPOINT).codes, kOk) << c.why;
      qmgr::QueueStatus status;
      ASSERT_EQ(qmgr::queueStatus(kQmgr, "Q1", status), MQRC_NONE);
      EXPECT_EQ(status.uncommitted, c.held) << c.why;
      EXPECT_EQ(consumer.backout(), kOk) << c.why;
    }
    while (client.get(hobj).codes == kOk) {
    }
  }
}

// Within such a unit, a message backed out to the mark is the next one got again, and a get by
// MsgId finds a message the unit was handed but not yet given.
TEST_F(MessagesTest, AUnitsNextMessagesStayWithinReach) {
  if (onAmqp()) GTEST_SKIP() << "an AMQP broker keeps no marks and cannot match ids";
  std::vector<MQMD> sent(12, MQMD_DEFAULT);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(client.put(hobj, "m" + std::to_string(i), sent[i]), kOk);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(client.get(hobj, MQGMO_SYNCPOINT).body, "m" + std::to_string(i));
  ASSERT_EQ(qmgr::markUnit(client.hconn), MQRC_NONE);
  ASSERT_EQ(client.get(hobj, MQGMO_SYNCPOINT).body, "m4");
  ASSERT_EQ(qmgr::backoutToMark(client.hconn), MQRC_NONE);
  Message again = client.get(hobj, MQGMO_SYNCPOINT);
  EXPECT_EQ(again.body, "m4");
  EXPECT_EQ(again.md.BackoutCount, 1);
  Message byId = client.get(hobj, MQGMO_SYNCPOINT, 0, 100, MQMO_MATCH_MSG_ID, &sent[6]);
  EXPECT_EQ(byId.body, "m6");
  EXPECT_EQ(client.commit(), kOk);
  for (int i : {5, 7, 8, 9, 10, 11}) {
    Message m = client.get(hobj);
    EXPECT_EQ(m.body, "m" + std::to_string(i));
    EXPECT_EQ(m.md.BackoutCount, 0);
  }
}

TEST_F(MessagesTest, QueueLimits) {
  qmgr::QueueDefinition small;
  small.name = "SMALL";
  small.maxDepth = 2;
  small.maxMessageLength = 5;
  ASSERT_EQ(qmgr::defineQueue(kQmgr, small), MQRC_NONE);
  MQHOBJ h = client.openAll("SMALL");
  // Six bytes against a limit of five. The refused message takes no place, so two more still fit
  // and only the third meets the depth limit of 2.
  EXPECT_EQ(client.put(h, "123456"), failedWith(MQRC_MSG_TOO_BIG_FOR_Q));
  EXPECT_EQ(client.put(h, "1"), kOk);
  EXPECT_EQ(client.put(h, "2"), kOk);
  EXPECT_EQ(client.put(h, "3"), failedWith(MQRC_Q_FULL));
}

// A put under syncpoint is written (SQLite) or published (AMQP) at the commit: when its queue has
// filled up meanwhile, the commit fails with the reason and the message is not put, never lost
// in silence behind a commit that reports success.
TEST_F(MessagesTest, ACommitWhoseQueueFilledMeanwhileFailsAndPutsNothing) {
  qmgr::QueueDefinition small;
  small.name = "SMALL";
  small.maxDepth = 2;
  ASSERT_EQ(qmgr::defineQueue(kQmgr, small), MQRC_NONE);
  MQHOBJ h = client.openAll("SMALL");
  // This succeeds because the queue is empty at the time, and it reserves no place: both puts of
  // the other connection still fit into the depth of 2.
  ASSERT_EQ(client.put(h, "held", MQPMO_SYNCPOINT), kOk);
  Client other(kQmgr);
  MQHOBJ h2 = other.openAll("SMALL");
  ASSERT_EQ(other.put(h2, "1"), kOk);
  ASSERT_EQ(other.put(h2, "2"), kOk);
  EXPECT_EQ(client.commit(), failedWith(MQRC_Q_FULL));
  // Exactly the other connection's messages are there, so the failed commit neither added "held"
  // nor pushed anything out.
  EXPECT_EQ(client.get(h).body, "1");
  EXPECT_EQ(client.get(h).body, "2");
  EXPECT_EQ(client.get(h).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  // There is no need to back out after a failed commit: the held put is not tried again, even
  // though the queue now has room.
  EXPECT_EQ(client.commit(), kOk) << "the failed unit is over";
}

// A unit of many messages backs out one message's share: its get and the puts made after the
// mark; what came before the mark stays for the commit.
TEST_F(MessagesTest, BackingOutToAMarkUndoesOnlyWhatCameAfterIt) {
  define("OUT");
  MQHOBJ out = client.openAll("OUT");
  for (const char *body : {"first", "second", "third"}) ASSERT_EQ(client.put(hobj, body), kOk);
  for (const char *body : {"first", "second"}) {
    ASSERT_EQ(qmgr::markUnit(client.hconn), MQRC_NONE);
    ASSERT_EQ(client.get(hobj, MQGMO_SYNCPOINT).body, body);
    ASSERT_EQ(client.put(out, std::string("from ") + body, MQPMO_SYNCPOINT), kOk);
  }
  ASSERT_EQ(qmgr::backoutToMark(client.hconn), MQRC_NONE);
  EXPECT_EQ(client.commit(), kOk);
  EXPECT_EQ(client.get(out).body, "from first");
  EXPECT_EQ(client.get(out).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
  // On the embedded store the message backed out keeps its place; on AMQP it goes back behind
  // those waiting.
  std::map<std::string, MQLONG> backouts;
  for (int i = 0; i < 2; ++i) {
    Message left = client.get(hobj);
    backouts[left.body] = left.md.BackoutCount;
  }
  EXPECT_EQ(backouts, (std::map<std::string, MQLONG>{{"second", 1}, {"third", 0}}));
  EXPECT_EQ(client.get(hobj).codes, failedWith(MQRC_NO_MSG_AVAILABLE));
}

// Connections of one process that commit at once may share one write to the store: each unit
// still stands or falls alone. Of eight units putting one message each into a queue with room
// for five, five commit and three fail with MQRC_Q_FULL, and nothing else is lost.
TEST_F(MessagesTest, UnitsCommittedTogetherStandOrFallAlone) {
  qmgr::QueueDefinition small;
  small.name = "SMALL";
  small.maxDepth = 5;
  ASSERT_EQ(qmgr::defineQueue(kQmgr, small), MQRC_NONE);
  constexpr int kUnits = 8;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<MQHOBJ> handles;
  for (int i = 0; i < kUnits; ++i) {
    clients.push_back(std::make_unique<Client>(kQmgr));
    handles.push_back(clients.back()->openAll("SMALL"));
    // All eight puts succeed although only five fit, since the depth is not reached until the
    // units are committed. Any failure of an ASSERT here comes before the first thread starts.
    ASSERT_EQ(clients.back()->put(handles.back(), "unit " + std::to_string(i), MQPMO_SYNCPOINT), kOk);
  }
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<Codes> results(kUnits);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUnits; ++i) threads.emplace_back([&, i] { results[i] = clients[i]->commit(); });
  // The results may be read only once all threads have finished.
  for (auto &t : threads) t.join();
  int committed = 0;
  for (const Codes &c : results) {
    if (c == kOk) {
      ++committed;
    } else {
      EXPECT_EQ(c, failedWith(MQRC_Q_FULL));
    }
  }
  // Which five units win depends on timing, so the test checks how many and not which.
  EXPECT_EQ(committed, 5);
  EXPECT_EQ(depth("SMALL"), 5);
  std::set<std::string> bodies;
  MQHOBJ h = client.openAll("SMALL");
  // A set drops duplicates, so a size of 5 proves that five different units arrived and none was
  // stored twice.
  for (int i = 0; i < 5; ++i) bodies.insert(client.get(h).body);
  EXPECT_EQ(bodies.size(), 5u);
}

// Gets of connections of one process share those writes too, and a write that a failing unit
// makes the store do again unit by unit does each get again: each message still goes to one get
// only, with the units that fail beside them. Four consumers take a queue's messages in units
// while four producers put to a queue with room for one and commit at once, over and over: all
// but one of them fail at the commit, and the one that fits takes its message out again.
TEST_F(MessagesTest, GetsWrittenWithFailingUnitsDeliverEachMessageOnce) {
  if (onAmqp()) GTEST_SKIP() << "the AMQP broker writes its own queues";
  qmgr::QueueDefinition full;
  full.name = "FULL";
  full.maxDepth = 1;
  ASSERT_EQ(qmgr::defineQueue(kQmgr, full), MQRC_NONE);
  constexpr int kMessages = 400, kConsumers = 4, kFailing = 4;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(client.put(hobj, std::to_string(i)), kOk);
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      Client consumer(kQmgr);
      MQHOBJ h = consumer.openAll("Q1");
      for (Message m = consumer.get(h, MQGMO_SYNCPOINT); m.codes == kOk; m = consumer.get(h, MQGMO_SYNCPOINT)) {
        got[c].push_back(m.body);
        if (got[c].size() % 7 == 0) consumer.commit();
      }
      consumer.commit();
    });
  for (int f = 0; f < kFailing; ++f)
    threads.emplace_back([&] {
      Client failing(kQmgr);
      MQHOBJ h = failing.openAll("FULL");
      while (!done) {
        if (failing.put(h, "one", MQPMO_SYNCPOINT) != kOk) continue;  // the queue was full
        if (failing.commit() == kOk) failing.get(h);
      }
    });
  for (int c = 0; c < kConsumers; ++c) threads[c].join();
  done = true;
  for (std::size_t t = kConsumers; t < threads.size(); ++t) threads[t].join();
  std::multiset<std::string> all;
  for (const auto &bodies : got) all.insert(bodies.begin(), bodies.end());
  EXPECT_EQ(all.size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
  EXPECT_EQ(depth("Q1"), 0);
  EXPECT_EQ(depth("FULL"), 0);
}

TEST_F(MessagesTest, BadPutArguments) {
  MQHOBJ inputOnly, noContext;
  ASSERT_EQ(client.open("Q1", MQOO_INPUT_SHARED, inputOnly), kOk);
  ASSERT_EQ(client.open("Q1", MQOO_OUTPUT, noContext), kOk);
  // Each row spoils one thing in an otherwise good put, so the reason returned can only come from
  // that. The values are chosen just outside the range: priority -2, for instance, because -1
  // means "as the queue defines".
  struct Case {
    const char *why;
    MQHOBJ hobj;
    MQLONG options;
    // Alters descriptor or options before the put; null leaves both at their defaults. A plain
    // function pointer is enough because the lambdas capture nothing.
    void (*change)(MQMD &, MQPMO &);
    MQLONG length;
    bool nullBuffer;
    MQLONG reason;
  } cases[] = {
      {"not open for output", inputOnly, 0, nullptr, 1, false, MQRC_NOT_OPEN_FOR_OUTPUT},
      {"set all context not opened", noContext, MQPMO_SET_ALL_CONTEXT, nullptr, 1, false,
       MQRC_OPTIONS_ERROR},
      {"syncpoint and no syncpoint", hobj, MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT, nullptr, 1, false,
       MQRC_OPTIONS_ERROR},
      {"unknown option", hobj, 0x10000000, nullptr, 1, false, MQRC_OPTIONS_ERROR},
      {"negative length", hobj, 0, nullptr, -1, false, MQRC_BUFFER_LENGTH_ERROR},
      {"null buffer", hobj, 0, nullptr, 3, true, MQRC_BUFFER_ERROR},
      {"md id", hobj, 0, [](MQMD &md, MQPMO &) { md.StrucId[1] = 'X'; }, 1, false, MQRC_MD_ERROR},
      {"pmo id", hobj, 0, [](MQMD &, MQPMO &pmo) { pmo.StrucId[0] = 'X'; }, 1, false,
       MQRC_PMO_ERROR},
      {"expiry 0", hobj, 0, [](MQMD &md, MQPMO &) { md.Expiry = 0; }, 1, false, MQRC_EXPIRY_ERROR},
      {"persistence 3", hobj, 0, [](MQMD &md, MQPMO &) { md.Persistence = 3; }, 1, false,
       MQRC_PERSISTENCE_ERROR},
      {"priority -2", hobj, 0, [](MQMD &md, MQPMO &) { md.Priority = -2; }, 1, false,
       MQRC_PRIORITY_ERROR},
  };
  for (const Case &c : cases) {
    // Built anew for every row, so damage done by one case does not reach the next.
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = c.options;
    if (c.change) c.change(md, pmo);
    char data[4] = "abc";
    Codes codes;
    // Called directly because the cases need broken structures, a negative length and a null
    // buffer.
    MQPUT(client.hconn, c.hobj, &md, &pmo, c.length, c.nullBuffer ? nullptr : data, &codes.cc,
          &codes.rc);
    EXPECT_EQ(codes, failedWith(c.reason)) << c.why;
  }
  Codes codes;
  MQPMO pmo = MQPMO_DEFAULT;
  MQPUT(client.hconn, hobj, nullptr, &pmo, 0, nullptr, &codes.cc, &codes.rc);
  EXPECT_EQ(codes, failedWith(MQRC_MD_ERROR));
  // No refused put may leave a message behind; the warning case below relies on this count of 0.
  EXPECT_EQ(depth("Q1"), 0);

  MQMD md = MQMD_DEFAULT;
  md.Priority = 12;
  // Too high a priority is only a warning: the message is put all the same, as the depth of 1
  // shows. A caller that treats every code other than kOk as a failure and puts again would send
  // it twice.
  EXPECT_EQ(client.put(hobj, "x", md), (Codes{MQCC_WARNING, MQRC_PRIORITY_EXCEEDS_MAXIMUM}));
  EXPECT_EQ(depth("Q1"), 1);
}

TEST_F(MessagesTest, BadGetArguments) {
  MQHOBJ outputOnly, inputOnly;
  ASSERT_EQ(client.open("Q1", MQOO_OUTPUT, outputOnly), kOk);
  ASSERT_EQ(client.open("Q1", MQOO_INPUT_AS_Q_DEF, inputOnly), kOk);
  // A message has to be waiting, so that a get which wrongly passed the checks would succeed and
  // be noticed.
  ASSERT_EQ(client.put(hobj, "x"), kOk);
  // Again one fault per row. The wait of -2 is used because -1 means waiting without limit, and
  // the two browse rows on hobj combine options that are valid singly but not together.
  struct Case {
    const char *why;
    MQHOBJ hobj;
    MQLONG options;
    MQLONG wait;
    MQLONG match;
    MQLONG reason;
  } cases[] = {
      {"not open for input", outputOnly, 0, 0, 0, MQRC_NOT_OPEN_FOR_INPUT},
      {"not open for browse", inputOnly, MQGMO_BROWSE_FIRST, 0, 0, MQRC_NOT_OPEN_FOR_BROWSE},
      {"browse under syncpoint", hobj, MQGMO_BROWSE_FIRST | MQGMO_SYNCPOINT, 0, 0,
       MQRC_OPTIONS_ERROR},
      {"browse first and next", hobj, MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT, 0, 0,
       MQRC_OPTIONS_ERROR},
      {"unknown option", hobj, 0x40000000, 0, 0, MQRC_OPTIONS_ERROR},
      {"unknown match", hobj, 0, 0, 0x100, MQRC_OPTIONS_ERROR},
      {"wait -2", hobj, MQGMO_WAIT, -2, 0, MQRC_WAIT_INTERVAL_ERROR},
      {"bad handle", 999999, 0, 0, 0, MQRC_HOBJ_ERROR},
  };
  for (const Case &c : cases) {
    MQMD match = MQMD_DEFAULT;
    EXPECT_EQ(client.get(c.hobj, c.options, c.wait, 10, c.match, &match).codes, failedWith(c.reason))
        << c.why;
  }
  MQMD md = MQMD_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  char buffer[8];
  Codes codes;
  // The place for the data length is required even when the buffer is large enough, so null is
  // refused.
  MQGET(client.hconn, hobj, &md, &gmo, sizeof buffer, buffer, nullptr, &codes.cc, &codes.rc);
  EXPECT_EQ(codes, failedWith(MQRC_DATA_LENGTH_ERROR));
  MQLONG length;
  gmo.StrucId[0] = 'X';
  MQGET(client.hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &codes.cc, &codes.rc);
  EXPECT_EQ(codes, failedWith(MQRC_GMO_ERROR));
  // Reset first, or the damaged structure id would be reported instead of the negative length.
  gmo = MQGMO_DEFAULT;
  MQGET(client.hconn, hobj, &md, &gmo, -1, buffer, &length, &codes.cc, &codes.rc);
  EXPECT_EQ(codes, failedWith(MQRC_BUFFER_LENGTH_ERROR));
  // The message is still there after all the refusals, so none of them removed it before failing.
  EXPECT_EQ(depth("Q1"), 1);
}

}  // namespace
}  // namespace qmtest
