#include "plugin/cmd/corv-scheduler/app/server.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace unicorv::plugin::cmd::corv_scheduler::app {
namespace {

using base::testing::TempDir;

TEST(SchedulerPolicy, FromTheFileOrNone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;  // the option's value
    bool want_policy;
    std::string want_error;  // prefix
  };
  const Case cases[] = {
      {"no file named", "", false, ""},
      {"file missing", dir.File("missing.json"), false, ""},
      {"valid file", dir.Write("ok.json", R"({"kind":"Policy","apiVersion":"v1","priorities":[{"name":"EqualPriority","weight":1}]})"),
       true, ""},
      {"undecodable", dir.Write("bad.json", R"({"kind":"Policy","apiVersion":"v2"})"), false, "invalid configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = options::NewSchedulerServer();
    s.CorvSchedulerConfiguration.PolicyConfigFile = c.file;
    auto got = GetSchedulerPolicyConfig(s, nullptr);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().message().starts_with(c.want_error)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->has_value(), c.want_policy);
  }
}

TEST(SchedulerServer, DefaultsServeOnLoopbackWithoutProfiling) {
  const auto s = options::NewSchedulerServer();
  const auto& c = s.CorvSchedulerConfiguration;
  EXPECT_EQ(c.Port, 10251);
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_FALSE(c.EnableProfiling);
  EXPECT_TRUE(c.LeaderElection.LeaderElect);
  EXPECT_EQ(c.LockObjectNamespace, "corv-system");
  EXPECT_EQ(c.LockObjectName, "corv-scheduler");
  EXPECT_EQ(c.SchedulerName, "default-scheduler");
}

// Every other starting value is the versioned record's default, converted.
TEST(SchedulerServer, StartsFromTheVersionedDefaults) {
  auto c = options::NewSchedulerServer().CorvSchedulerConfiguration;
  EXPECT_EQ(c.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(c.HardPodAffinitySymmetricWeight, 1);
  EXPECT_EQ(c.CorvAPIQPS, 50.0f);
  EXPECT_EQ(c.CorvAPIBurst, 100);
  EXPECT_EQ(c.LeaderElection.ResourceLock, "endpoints");
  EXPECT_EQ(c.LeaderElection.LeaseDuration, ::unicorv::pkg::apis::componentconfig::Span(std::chrono::seconds(15)));
}

TEST(SchedulerServer, FailsBeforeOpeningItsPort) {
  TempDir dir;
  auto s = options::NewSchedulerServer();
  s.Corvconfig = dir.File("no-such-corvconfig");
  s.CorvSchedulerConfiguration.Port = 0;
  base::Status st = app::Run(s, {});
  EXPECT_TRUE(st.message().starts_with("unable to create corv client: unable to build config from flags: "))
      << st.message();
}

}  // namespace
}  // namespace unicorv::plugin::cmd::corv_scheduler::app
