// Flow files whose JSON is well formed but holds numbers no type can take: reported as bad JSON
// by the check, like a syntax error, instead of ending the program.
#include "broker_fixture.hpp"

namespace brokertest {
namespace {

using ::testing::HasSubstr;

TEST_F(BrokerTest, NumbersTooLargeForAnyTypeAreReportedAsBadJson) {
  for (const char *content : {R"({"broker": 1e999})", R"({"broker": "B", "restart": {"limit": -1e400}})"}) {
    Finished r = run({"--check", writeFlow(content).string()});
    EXPECT_EQ(r.exitCode, 2) << content;
    EXPECT_THAT(r.output, HasSubstr("bad JSON: number overflow")) << content;
  }
}

}  // namespace
}  // namespace brokertest
