// The "timers" control topic's encoding: rows and requests come back as they went, whatever bytes
// their names hold, and malformed input is refused rather than misread.
#include <gtest/gtest.h>

#include "plugin/timerswire.h"

namespace {

TEST(TimersWire, RowsAndRequestsComeBackAsTheyWentWhateverTheirBytes) {
  timerRow_t row;
  row.scope = 2;
  row.group = "g1";
  row.flow = "Orders\tEU";
  row.node = "100%";
  row.named = true;
  row.name = std::string("line\nbreak\0nul", 14);
  row.msgId.fill(0xAB);
  row.correlId[0] = 0x01;
  row.armed = true;
  row.due = 4102444800;  // beyond 2038
  row.interval = 2147483647;
  row.popsLeft = 3;
  row.queue = "Q";
  row.pid = 42;
  row.handle = 4096;
  std::string line;
  appendRow(line, row);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  timerRow_t back;
  ASSERT_TRUE(decodeRow(line, &back));
  EXPECT_EQ(back.flow, row.flow);
  EXPECT_EQ(back.node, row.node);
  EXPECT_EQ(back.name, row.name);
  EXPECT_EQ(back.msgId, row.msgId);
  EXPECT_EQ(back.correlId, row.correlId);
  EXPECT_EQ(back.due, row.due);
  EXPECT_EQ(back.interval, row.interval);
  EXPECT_EQ(back.handle, row.handle);

  timerFilter_t filter;
  filter.name = "a=b\tc";
  filter.scope = 3;
  filter.msgId = row.msgId;
  filter.dueBefore = -5;
  std::string operation, reason;
  timerFilter_t decoded;
  ASSERT_TRUE(decodeRequest(encodeRequest("cancel", filter), &operation, &decoded, &reason)) << reason;
  EXPECT_EQ(operation, "cancel");
  EXPECT_EQ(decoded.name, filter.name);
  EXPECT_EQ(decoded.scope, filter.scope);
  EXPECT_EQ(decoded.msgId, filter.msgId);
  EXPECT_EQ(decoded.dueBefore, filter.dueBefore);
  EXPECT_FALSE(decoded.flow.has_value());
}

TEST(TimersWire, MalformedInputIsRefused) {
  struct Case {
    const char *what;
    std::string arguments;
  };
  const Case requests[] = {
      {"escape cut short", "list\tname=ab%4"},
      {"escape not hex", "list\tname=%zz"},
      {"scope out of range", "list\tscope=4"},
      {"id too short", "list\tmsgid=abcd"},
      {"time not a number", "list\tduebefore=soon"},
      {"no value", "list\tflow"},
      {"unknown key", "list\tcolour=blue"},
  };
  for (const Case &c : requests) {
    std::string operation, reason;
    timerFilter_t filter;
    EXPECT_FALSE(decodeRequest(c.arguments, &operation, &filter, &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
  timerRow_t row;
  EXPECT_FALSE(decodeRow("timer\t1\tg", &row));
  EXPECT_FALSE(decodeRow("count\t1\t5", &row));
}

}  // namespace
