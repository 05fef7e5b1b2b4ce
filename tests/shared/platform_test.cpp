// The machine-wide Platform segment end to end, with the real libtimernodes.so in a forked
// process. Its key is fixed, so these tests run alone, and are skipped while another Platform
// segment is in use on the machine.
#include "pluginprocess.h"

namespace {

using namespace globaltest;

constexpr int BROKER = 1;
constexpr int PLATFORM = 0;

// The machine-wide Platform segment: any scope text but the two keywords selects it, the last
// node context removes the registration and the segment.
TEST(PlatformScope, AttachedByAnyOtherScopeTextAndLeftByTheLastNode) {
  const key_t key = static_cast<key_t>(sharedSegmentKey("", PLATFORM));
  if (segmentExists(key)) GTEST_SKIP() << "a Platform segment is in use on this machine";
  const std::string broker = privateBrokerName("P");
  dataDirectory data;
  EXPECT_EQ(runChild([&] {
              loadPluginAs(broker, "EG1");
              createFlow timers("broker");
              ASSERT_TRUE(timers.flow.deliver(timers.node, messageWithMsgId('A')).delivered());
              EXPECT_FALSE(segmentExists(keyOf(broker, BROKER))) << "no Broker segment for this scope";
              {
                observer view(broker, PLATFORM);
                EXPECT_EQ(msgIdIndexOwners(PLATFORM), std::vector<int32_t>{getpid()});
                using entries = std::vector<std::pair<std::string, int32_t>>;
                EXPECT_EQ(registry(PLATFORM), (entries{{broker + "_EG1", getpid()}}));
              }
              timers.flow.remove(timers.node);
              EXPECT_FALSE(segmentExists(key)) << "the last node context removed the segment";
            }),
            0);
  removeSegment(key);
}

}  // namespace
