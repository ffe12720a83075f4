#include "cmd/corv-controller-manager/app/controllermanager.h"

#include <gtest/gtest.h>

namespace unicorv::cmd::corv_controller_manager::app {
namespace {

TEST(ControllerTable, KnownNamesAndTheEnableRule) {
  auto known = KnownControllers();
  EXPECT_EQ(known.size(), 26u);
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  EXPECT_TRUE(std::count(known.begin(), known.end(), "serviceaccount-token"));

  const auto& off = ControllersDisabledByDefault();
  struct {
    std::vector<std::string> controllers;
    const char* name;
    bool want;
  } cases[] = {
      {{"*"}, "node", true},
      {{"*"}, "bootstrapsigner", false},
      {{"*", "-node"}, "node", false},
      {{"-node", "*"}, "node", false},
      {{"node", "-node"}, "node", true},
      {{"bootstrapsigner"}, "bootstrapsigner", true},
      {{"bootstrapsigner"}, "replicaset", false},
      {{"*", "bootstrapsigner"}, "bootstrapsigner", true},
      {{"*", "bootstrapsigner"}, "tokencleaner", false},
      {{}, "replicaset", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsControllerEnabled(c.name, off, c.controllers), c.want)
        << c.name << " with " << ::testing::PrintToString(c.controllers);
  }
}

TEST(Options, DefaultsAndValidation) {
  auto s = options::NewCMServer();
  const auto& c = s.CorvControllerManagerConfiguration;
  EXPECT_TRUE(c.LeaderElection.LeaderElect);
  EXPECT_EQ(c.LeaderElection.ResourceLock, "endpoints");
  EXPECT_EQ(c.Port, 10252);
  EXPECT_FALSE(c.EnableProfiling);
  EXPECT_FALSE(options::Validate(s, KnownControllers(), {}));

  struct {
    std::vector<std::string> controllers;
    const char* want;
  } cases[] = {
      {{"*", "-node", "bootstrapsigner"}, ""},
      {{"-nosuch"}, "\"nosuch\" is not in the list of known controllers"},
      {{"--node"}, "\"-node\" is not in the list of known controllers"},
      {{"-"}, "\"\" is not in the list of known controllers"},
      {{"a", "b"}, "[\"a\" is not in the list of known controllers, \"b\" is not in the list of known controllers]"},
  };
  for (const auto& tc : cases) {
    s.CorvControllerManagerConfiguration.Controllers = tc.controllers;
    EXPECT_EQ(options::Validate(s, KnownControllers(), {}).Text(), tc.want);
  }
}

TEST(StartControllers, DisabledSkippedAndTheFirstErrorStopsTheRest) {
  ControllerContext ctx;
  ctx.Options = options::NewCMServer();
  ctx.Options.CorvControllerManagerConfiguration.Controllers = {"*", "-b"};
  std::vector<std::string> called;
  auto rec = [&](std::string name, bool started, Error err) -> InitFunc {
    return [&called, name, started, err](const ControllerContext&) {
      called.push_back(name);
      return std::pair<bool, Error>{started, err};
    };
  };
  std::map<std::string, InitFunc> table{{"a", rec("a", false, {})},
                                        {"b", rec("b", true, {})},
                                        {"c", rec("c", true, Error(base::Internal("broken")))},
                                        {"d", rec("d", true, {})}};
  Error err = StartControllers(ctx, table);
  EXPECT_EQ(err.Text(), "broken");
  EXPECT_EQ(called, (std::vector<std::string>{"a", "c"}));
}

TEST(ControllerManagerRun, RefusesUnknownControllersAndUnreachableConfiguration) {
  auto s = options::NewCMServer();
  s.CorvControllerManagerConfiguration.Controllers = {"nosuch"};
  std::stop_source stop;
  EXPECT_EQ(app::Run(s, stop.get_token()).message(), "\"nosuch\" is not in the list of known controllers");

  // No server named and no configuration file: an error, not a fatal.
  s = options::NewCMServer();
  s.Corvconfig = "/nonexistent/corvconfig";
  EXPECT_FALSE(app::Run(s, stop.get_token()).ok());
}

TEST(ResyncPeriod, BetweenOnceAndTwiceTheMinimum) {
  auto s = options::NewCMServer();
  auto f = ResyncPeriod(s);
  for (int i = 0; i < 20; ++i) {
    auto d = f();
    EXPECT_GE(d, std::chrono::hours(12));
    EXPECT_LT(d, std::chrono::hours(24));
  }
  s.CorvControllerManagerConfiguration.MinResyncPeriod = {};
  EXPECT_EQ(ResyncPeriod(s)(), base::clock::Duration(0));
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
