// The error list: adding, growing, listing and clearing, the recursion guard and long messages.
#include <gtest/gtest.h>

#include <string>

#include "runtime/error.h"
#include "runtime/trace.h"

namespace {

struct ErrorListFixture : ::testing::Test {
  // The processing flag and the list are global to the process, so both are reset here or they
  // would carry over into the next test.
  void TearDown() override {
    TraceUnsetProcessingError();
    TraceClearErrorMessages();
  }
  std::vector<std::string> listed() {
    char **list = nullptr;
    int count = -1;
    TraceListErrorMessages(&list, &count);
    // An empty list comes back as a null pointer, so the count decides whether there is a range to
    // copy. The copies stay valid after the messages are cleared.
    return count ? std::vector<std::string>(list, list + count) : std::vector<std::string>{};
  }
};

TEST_F(ErrorListFixture, MessagesAreFormattedListedAndCleared) {
  TraceGenErrorMessage("queue %s failed with %d", "Q1", 2033);
  TraceGenErrorMessage("name %S", u"caf\u00e9");
  for (int i = 0; i < 12; ++i) addErrorMessage("more");  // grows past the first 10 entries
  std::vector<std::string> messages = listed();
  ASSERT_EQ(messages.size(), 14u);
  EXPECT_EQ(messages[0], "queue Q1 failed with 2033");
  EXPECT_EQ(messages[1], "name caf\xc3\xa9");
  // The 2 formatted and 12 plain messages make 14, so the capacity has grown from 10 to 20;
  // clearing below empties the list but keeps that capacity.
  EXPECT_EQ(sizeofErrorList, 20);
  TraceClearErrorMessages();
  char **list = nullptr;
  int count = -1;
  TraceListErrorMessages(&list, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(sizeofErrorList, 20);
}

TEST_F(ErrorListFixture, MessageWhileProcessingAnErrorIsRefused) {
  TraceSetProcessingError();
  testing::internal::CaptureStderr();
  addErrorMessage("inner");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recursive error: 'inner'\n");
  EXPECT_TRUE(listed().empty());
}

TEST_F(ErrorListFixture, MessageOver4096BytesIsCutAndMarked) {
  std::string big(9000, 'e');
  TraceGenErrorMessage("value %s", big.c_str());
  std::vector<std::string> messages = listed();
  ASSERT_EQ(messages.size(), 1u);
  // One byte of the buffer is left for the terminating null, and the 14-character cut mark counts
  // towards the length.
  EXPECT_EQ(messages[0].size(), std::size_t(TRACE_BUFFER_SIZE - 1));
  EXPECT_EQ(messages[0].substr(messages[0].size() - 14), TRACE_CUT_MARK);
}

}  // namespace
