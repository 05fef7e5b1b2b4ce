// Growth of piecewise-built buffers: whole kilobytes, the write position kept at its offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "message/utilities.h"

namespace {

struct growthCase {
  int32_t required;
  int32_t expectedResult;
  int32_t expectedGrowth;
};

void PrintTo(const growthCase &c, std::ostream *os) { *os << c.required << " bytes"; }

class BufferGrowth : public testing::TestWithParam<growthCase> {};

// A 1024-byte buffer with 924 bytes used, so 100 bytes free.
TEST_P(BufferGrowth, GrowsByTheRule) {
  int32_t length = 1024;
  char *start = static_cast<char *>(std::malloc(1024));
  std::memset(start, 'a', 924);
  char *position = start + 924;
  EXPECT_EQ(extendBufferIfRequired(GetParam().required, &start, &position, &length), GetParam().expectedResult);
  EXPECT_EQ(length, 1024 + GetParam().expectedGrowth);
  EXPECT_EQ(position - start, 924);
  EXPECT_EQ(std::string(start, 924), std::string(924, 'a'));
  std::free(start);
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowth,
                         testing::Values(growthCase{100, 0, 0}, growthCase{101, 1, 1024}, growthCase{1124, 1, 1024},
                                         growthCase{1125, 1, 2048}, growthCase{2148, 1, 3072}));

TEST(BufferGrowthLimits, ImpossibleRequestsLeaveTheBufferAlone) {
  int32_t length = 1024;
  char *start = static_cast<char *>(std::malloc(1024));
  char *position = start + 10;
  EXPECT_EQ(extendBufferIfRequired(-1, &start, &position, &length), BUFFER_EXTEND_FAILED);
  length = INT32_MAX - 100;  // claimed only: growing past the 32-bit range is refused before allocating
  EXPECT_EQ(extendBufferIfRequired(INT32_MAX, &start, &position, &length), BUFFER_EXTEND_FAILED);
  EXPECT_EQ(position - start, 10);
  std::free(start);
}

}  // namespace
