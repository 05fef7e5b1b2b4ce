// The timer event message put straight from a timer, without the alarm thread: the body for each
// kind of saved data, the descriptor and options as sent and as read back, the queue-handle
// table, and the Greenwich date and time texts.
#include <cstdint>

#include "alarm_fixture.h"

namespace alarmtest {
namespace {

// Records of a serialised tree as the TimerCreate evaluation stores them (values as text).
std::string treeRecord(int32_t depth, int32_t elementType, const std::u16string &name, const char *value,
                       bool hasChildren) {
  // The header length counts the five 32-bit fields (20 bytes) and, if there is a name, its UTF-16
  // text with the terminator, but not the value. The name "A" gives 20 + 2 * 2 = 24.
  const int32_t headerLength = name.empty() ? 20 : 20 + 2 * static_cast<int32_t>(name.size() + 1);
  // Bit 1 says a name follows, bit 2 a value, bit 4 that deeper records belong to this one. The
  // folder X in the cases below has 1 + 4 = 5, a leaf A with value "1" has 1 + 2 = 3.
  const int32_t flags = (name.empty() ? 0 : 1) | (value != nullptr ? 2 : 0) | (hasChildren ? 4 : 0);
  const int32_t valueType = value != nullptr ? CCI_VALUE_TYPE_CHARACTER : 0;
  std::string record;
  // The order of this list is the layout of the record, so it must not be rearranged. The fields
  // are written in the machine's own byte order.
  for (int32_t field : {headerLength, depth, flags, elementType, valueType})
    record.append(reinterpret_cast<const char *>(&field), sizeof field);
  if (!name.empty()) record.append(reinterpret_cast<const char *>(name.c_str()), 2 * (name.size() + 1));
  // The value is single-byte text, unlike the name, and its terminator is stored with it.
  if (value != nullptr) record.append(value, std::strlen(value) + 1);
  return record;
}

// Puts on a connection of its own, as the alarm thread does.
class EventMessageTest : public TimerQueueTest {
 protected:
  void SetUp() override {
    TimerQueueTest::SetUp();
    // Events are put here and read through the fixture's `client`, so a test sees a message only
    // once the producer has committed it.
    ASSERT_EQ(producer.connect(qmtest::kQmgr), qmtest::kOk);
  }
  void TearDown() override {
    // The table is global and its handles belong to the producer's connection. It is emptied while
    // that connection is still open, and the next test then starts without entries of this one.
    emptyQueueHandleTable();
    producer.disconnect();
    TimerQueueTest::TearDown();
  }

  // Puts under syncpoint, then commits, as the alarm thread does at the end of a batch.
  int put(timerInstance_t *timerP) {
    MutexGuard chains(timerChainMutex);
    const int result = generateTimerEventMessage(producer.hconn, timerP);
    // The commit is expected to work even when nothing was put, so tests of failing puts can use
    // this helper too. What is returned is the outcome of the put alone.
    EXPECT_EQ(producer.commit(), qmtest::kOk);
    return result;
  }

  qmtest::Client producer;
};

struct bodyCase_t {
  const char *name;
  std::string data;
  bool dataIsTree;
  std::string expectedBody;
};

class EventBodyTest : public EventMessageTest, public ::testing::WithParamInterface<bodyCase_t> {};

TEST_P(EventBodyTest, BodyHoldsTheSavedData) {
  const bodyCase_t &c = GetParam();
  // The node's flag, not the data, decides whether the saved bytes are read as tree records or
  // copied as they are, so it has to be set before the put builds the body.
  deployed.messageDataIsPath = c.dataIsTree;
  ASSERT_EQ(put(makeTimer(5, 1, c.data, 0x11)), TT_SUCCESS);
  qmtest::Message message = nextEvent();
  ASSERT_EQ(message.codes, qmtest::kOk);
  EXPECT_EQ(message.body, c.expectedBody);
  EXPECT_EQ(message.body.size(), c.expectedBody.size());
}

// Tree records carry no end marks: X at depth 0 opens a folder, A and B at depth 1 go inside it,
// and the end of the data closes it. A record without a name adds its text directly to its parent.
// Only tree values are escaped; a literal keeps its < and & unchanged.
INSTANTIATE_TEST_SUITE_P(
    Data, EventBodyTest,
    ::testing::Values(
        bodyCase_t{"NoData", "", false, "<TimerEventData/>"},
        bodyCase_t{"Literal", "abc", false, "<TimerEventData>abc</TimerEventData>"},
        bodyCase_t{"LiteralKeptByteForByte", "a<b&c>", false, "<TimerEventData>a<b&c></TimerEventData>"},
        bodyCase_t{"TreeRendered",
                   treeRecord(0, CCI_ELEMENT_TYPE_NAME, u"X", nullptr, true) +
                       treeRecord(1, CCI_ELEMENT_TYPE_NAME_VALUE, u"A", "1", false) +
                       treeRecord(1, CCI_ELEMENT_TYPE_NAME_VALUE, u"B", "TRUE", false),
                   true, "<TimerEventData><X><A>1</A><B>TRUE</B></X></TimerEventData>"},
        bodyCase_t{"TreeValuesEscaped",
                   treeRecord(0, CCI_ELEMENT_TYPE_NAME, u"Order", nullptr, true) +
                       treeRecord(1, CCI_ELEMENT_TYPE_VALUE, u"", "1<2&3", false),
                   true, "<TimerEventData><Order>1&lt;2&amp;3</Order></TimerEventData>"}),
    [](const auto &info) { return std::string(info.param.name); });

// A tree the renderer stops in (a record of another parser, here after a folder it had opened)
// gives an event without the data and an error entry, never a body with its tags left open.
TEST_F(EventMessageTest, DataThatCannotBeRenderedIsLoggedAndLeftOut) {
  deployed.messageDataIsPath = 1;
  const std::string data = treeRecord(0, CCI_ELEMENT_TYPE_NAME, u"X", nullptr, true) +
                           treeRecord(1, CCI_ELEMENT_TYPE_NAME_VALUE, u"A", "1", false) +
                           treeRecord(1, 0x05000000, u"Other", "2", false);
  // The put still succeeds: losing the data must not lose the event itself.
  ASSERT_EQ(put(makeTimer(5, 1, data, 0x11)), TT_SUCCESS);
  EXPECT_EQ(nextEvent().body, "<TimerEventData/>");
  std::vector<broker::Report> log = broker::logEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, CCI_LOG_ERROR);
  EXPECT_EQ(log[0].messageNumber, 30);
  // The second insert is the timer's MsgId in hexadecimal: 24 bytes of 0x11 make 48 digits "1".
  EXPECT_EQ(log[0].inserts, (std::vector<std::string>{kBroker, std::string(48, '1'), "2"}));
}

TEST_F(EventMessageTest, BodyLongerThanTheFirstKilobyteIsKeptWhole) {
  const std::string data(5000, 'x');
  ASSERT_EQ(put(makeTimer(5, 1, data, 0x11)), TT_SUCCESS);
  // The two tags add 16 and 17 bytes, so the body is 5033 bytes long, well within the 65536 that
  // nextEvent reads.
  EXPECT_EQ(nextEvent().body, "<TimerEventData>" + data + "</TimerEventData>");
}

TEST_F(EventMessageTest, DescriptorAsSentAndAsReadBack) {
  ASSERT_EQ(put(makeTimer(5, 1, "abc", 0x42, 60)), TT_SUCCESS);
  ASSERT_EQ(seen().putDescriptors.size(), 1u);
  // This is the descriptor as handed to the put, before the queue manager fills anything in. The
  // literal numbers pin the values on the wire rather than the names of constants.
  const MQMD &sent = seen().putDescriptors[0];
  const std::string zeros48(48, '\0');
  EXPECT_EQ(std::string(sent.StrucId, 4), "MD  ");
  EXPECT_EQ(sent.Version, 1);
  EXPECT_EQ(sent.Report, 0);
  EXPECT_EQ(sent.MsgType, 8);
  EXPECT_EQ(sent.Expiry, 600);
  EXPECT_EQ(sent.Feedback, 0);
  EXPECT_EQ(sent.Encoding, 273);
  EXPECT_EQ(sent.CodedCharSetId, 0);
  EXPECT_EQ(std::string(sent.Format, 8), "        ");
  EXPECT_EQ(sent.Priority, -1);
  EXPECT_EQ(sent.Persistence, 1);
  EXPECT_EQ(bytesOf(sent.MsgId, 24), std::string(24, '\0'));
  // The timer's MsgId travels as the CorrelId, which is how a reader matches an event to its
  // timer.
  EXPECT_EQ(bytesOf(sent.CorrelId, 24), idOf(0x42));
  EXPECT_EQ(sent.BackoutCount, 0);
  EXPECT_EQ(std::string(sent.ReplyToQ, 48), zeros48);
  EXPECT_EQ(std::string(sent.ReplyToQMgr, 48), zeros48);
  EXPECT_EQ(std::string(sent.UserIdentifier, 12), std::string(12, '\0'));
  EXPECT_EQ(bytesOf(sent.AccountingToken, 32), std::string(32, '\0'));
  EXPECT_EQ(std::string(sent.ApplIdentityData, 32), std::string(32, '\0'));
  EXPECT_EQ(sent.PutApplType, 6);
  // MQ character fields have a fixed width without a terminator: 20 characters of name and 8
  // blanks fill the 28.
  EXPECT_EQ(std::string(sent.PutApplName, 28), "TimerNodeTimerThread        ");
  EXPECT_EQ(std::string(sent.PutDate, 8), "20260205");
  EXPECT_EQ(std::string(sent.PutTime, 8), "07080900");
  EXPECT_EQ(std::string(sent.ApplOriginData, 4), std::string(4, '\0'));
  ASSERT_EQ(seen().putOptions.size(), 1u);
  // Setting all context lets the program supply the put date, time and application name itself.
  // Without it the queue manager would fill them in, and the texts from the manual clock would not
  // survive to the read below.
  EXPECT_EQ(seen().putOptions[0], MQPMO_SET_ALL_CONTEXT | MQPMO_SYNCPOINT);
  ASSERT_EQ(seen().openOptions.size(), 1u);
  // 0x2810 is output (0x10), set all context (0x800) and fail if quiescing (0x2000). The put
  // option for context is refused on a handle opened without the matching open option.
  EXPECT_EQ(seen().openOptions[0], 0x2810);

  qmtest::Message message = nextEvent();
  ASSERT_EQ(message.codes, qmtest::kOk);
  EXPECT_EQ(message.body, "<TimerEventData>abc</TimerEventData>");
  EXPECT_EQ(bytesOf(message.md.CorrelId, 24), idOf(0x42));
  // The message was sent with an empty MsgId, so the queue manager has generated one.
  EXPECT_NE(bytesOf(message.md.MsgId, 24), std::string(24, '\0'));
  EXPECT_EQ(message.md.MsgType, MQMT_DATAGRAM);
  EXPECT_EQ(message.md.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(std::string(message.md.PutApplName, 28), "TimerNodeTimerThread        ");
  EXPECT_EQ(std::string(message.md.PutDate, 8), "20260205");
  EXPECT_EQ(std::string(message.md.PutTime, 8), "07080900");
}

// The timer holds its expiry in seconds, the message descriptor in tenths of a second, with -1 for
// unlimited.
struct expiryCase_t {
  const char *name;
  int32_t messageExpiry;
  MQLONG expectedTenths;
};

class EventExpiryTest : public EventMessageTest, public ::testing::WithParamInterface<expiryCase_t> {};

TEST_P(EventExpiryTest, ExpiryInTenthsOfASecond) {
  ASSERT_EQ(put(makeTimer(5, 1, "", 0x01, GetParam().messageExpiry)), TT_SUCCESS);
  ASSERT_EQ(seen().putDescriptors.size(), 1u);
  EXPECT_EQ(seen().putDescriptors[0].Expiry, GetParam().expectedTenths);
}

// 60 seconds become 600 tenths. 300000000 seconds would be 3000000000 tenths, above the 2147483647
// a 32-bit field holds, so the result is unlimited instead of a wrapped negative number.
INSTANTIATE_TEST_SUITE_P(Expiry, EventExpiryTest,
                         ::testing::Values(expiryCase_t{"Sixty", 60, 600}, expiryCase_t{"Infinite", INFINITE, -1},
                                           // Beyond what the field holds in tenths: unlimited.
                                           expiryCase_t{"TooLongForTheField", 300000000, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EventMessageTest, ElevenQueuesFillElevenEntriesOfTwentySlots) {
  for (int i = 0; i < 11; i++) {
    const std::string queue = "Q." + std::to_string(i);
    define(queue);
    setQueueName(deployed.timerQueue, queue);
    ASSERT_EQ(put(makeTimer(5, 1, "", static_cast<unsigned char>(i))), TT_SUCCESS) << queue;
  }
  EXPECT_EQ(numQueueHandleEntries, 11);
  EXPECT_EQ(numQueueHandleSlots, 20);
  // Entries stand in the order in which their queues were first used, so the eleventh queue is at
  // index 10. Nine of the twenty slots are still spare.
  EXPECT_EQ(std::string(queueHandleTable[10].queueName), "Q.10");
  EXPECT_EQ(nextEvent("Q.10").codes, qmtest::kOk);

  emptyQueueHandleTable();
  EXPECT_EQ(numQueueHandleEntries, 0);
  EXPECT_EQ(numQueueHandleSlots, 0);
  EXPECT_EQ(queueHandleTable, nullptr);
}

TEST_F(EventMessageTest, TwoPopsOnOneQueueOpenItOnce) {
  timerInstance_t *timerP = makeTimer(5, 2, "abc", 0x07);
  ASSERT_EQ(put(timerP), TT_SUCCESS);
  ASSERT_EQ(put(timerP), TT_SUCCESS);
  // The second put finds the handle in the table by queue name, so no further open is made.
  EXPECT_EQ(seen().outputOpens, 1);
  EXPECT_EQ(numQueueHandleEntries, 1);
  EXPECT_EQ(depth(), 2);
}

TEST_F(EventMessageTest, QueueThatCannotBeOpenedIsNotCachedAndTriedAgain) {
  setQueueName(deployed.timerQueue, "NOT.DEFINED");
  timerInstance_t *timerP = makeTimer(5, 2, "abc", 0x07);
  EXPECT_EQ(put(timerP), TT_FAILED);
  EXPECT_EQ(put(timerP), TT_FAILED);
  // The count includes opens that fail: each put tries again, so a queue defined later would be
  // reached without a restart.
  EXPECT_EQ(seen().outputOpens, 2);
  EXPECT_EQ(numQueueHandleEntries, 0);
  EXPECT_TRUE(seen().putDescriptors.empty());
}

// A queue deleted and defined anew: the put on the old handle fails and closes it, and the next
// pop opens the new queue and reaches it. (On an AMQP broker a handle names its queue, so the
// old handle reaches the new queue at once.)
TEST_F(EventMessageTest, AQueueDefinedAnewIsOpenedAgainAfterAFailedPut) {
  timerInstance_t *timerP = makeTimer(5, 3, "abc", 0x07);
  ASSERT_EQ(put(timerP), TT_SUCCESS);
  ASSERT_EQ(qmgr::deleteQueue(qmtest::kQmgr, kQueue, true), MQRC_NONE);
  define("OTHER.QUEUE");
  define(kQueue);
  if (!onAmqp()) {
    EXPECT_EQ(put(timerP), TT_FAILED);
    // The failed put removes the entry, which is what makes the next put open the queue afresh.
    EXPECT_EQ(numQueueHandleEntries, 0);
  }
  EXPECT_EQ(put(timerP), TT_SUCCESS);
  EXPECT_EQ(seen().outputOpens, onAmqp() ? 1 : 2);
  // The first event went with the deleted queue, so only the last put counts here.
  EXPECT_EQ(depth(), 1);
  // OTHER.QUEUE was defined between the deletion and the new definition, so an old handle that
  // wrongly led to whichever queue came next would leave its message there.
  EXPECT_EQ(depth("OTHER.QUEUE"), 0);
}

TEST_F(EventMessageTest, EmptyQueueNameFails) {
  setQueueName(deployed.timerQueue, "");
  EXPECT_EQ(put(makeTimer(5, 1, "abc", 0x07)), TT_FAILED);
  EXPECT_EQ(numQueueHandleEntries, 0);
}

struct dateCase_t {
  const char *name;
  int64_t second;
  const char *date;
  const char *time;
};

class GmtDateAndTimeTest : public ::testing::TestWithParam<dateCase_t> {
 protected:
  // The manual clock is shared by the whole process and would otherwise stay set for later tests.
  void TearDown() override { clockUseReal(); }
};

TEST_P(GmtDateAndTimeTest, EightDigitsEach) {
  // The 999 milliseconds must not show: the last two digits of the time are hundredths and are
  // expected as 00, with no rounding up to the next second.
  clockUseManual(GetParam().second, 999);
  // Eight digits and the terminator.
  char date[9];
  char time[9];
  genGMTDateAndTime(date, time);
  EXPECT_STREQ(date, GetParam().date);
  EXPECT_STREQ(time, GetParam().time);
}

// 946684799 is one second before the year 2000 begins, so a rounding error would change every part
// of the date. 951782400 is 59 days after that new year, 31 of January and 28 of February, which
// lands on 29 February because 2000 is divisible by 400.
INSTANTIATE_TEST_SUITE_P(Dates, GmtDateAndTimeTest,
                         ::testing::Values(dateCase_t{"FifthOfFebruary", kStartSecond, "20260205", "07080900"},
                                           dateCase_t{"LastSecondOf1999", 946684799, "19991231", "23595900"},
                                           dateCase_t{"LeapDay2000", 951782400, "20000229", "00000000"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace alarmtest
