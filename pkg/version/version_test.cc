/*
 * Checks the live record loosely, since parts of it vary with the build, and both renderings
 * exactly on a fixed record.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::version {
namespace {

TEST(BuildVersionTest, RecordAndJSON) {
  Info i = Get();
  EXPECT_EQ(i.GitVersion, "v1.7.5");
  EXPECT_EQ(i.Platform.rfind("linux/", 0), 0u);
  // The length of a date like "1970-01-01T00:00:00Z": 10 for the day, 8 for the time, plus "T" and
  // "Z".
  EXPECT_EQ(i.BuildDate.size(), 20u);
  // The quote inside g"cc shows that JSON escapes it while Fields() prints it raw.
  Info fixed{"1", "7", "v1.7.5", "abc", "clean", "2017-09-07T18:20:02Z", "g\"cc", "gcc", "linux/amd64"};
  EXPECT_EQ(fixed.ToJSON(),
            "{\"major\":\"1\",\"minor\":\"7\",\"gitVersion\":\"v1.7.5\",\"gitCommit\":\"abc\",\"gitTreeState\":"
            "\"clean\",\"buildDate\":\"2017-09-07T18:20:02Z\",\"goVersion\":\"g\\\"cc\",\"compiler\":\"gcc\","
            "\"platform\":\"linux/amd64\"}");
  EXPECT_EQ(fixed.Fields(),
            "{Major:1 Minor:7 GitVersion:v1.7.5 GitCommit:abc GitTreeState:clean BuildDate:2017-09-07T18:20:02Z "
            "GoVersion:g\"cc Compiler:gcc Platform:linux/amd64}");
}

}  // namespace
}  // namespace unicorv::pkg::version
