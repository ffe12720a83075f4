#include "cmd/corv-controller-manager/app/controllermanager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/stop.h"
#include "client/util/workqueue/rate_limiter.h"
#include "cmd/corv-controller-manager/app/controller_context.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/worker_runner.h"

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

namespace workqueue = ::unicorv::client::util::workqueue;

// A controller with the thread-free start form.
struct Startable {
  std::shared_ptr<workqueue::RateLimitingInterface> queue = workqueue::NewRateLimitingQueue(
      std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(1),
                                                                     std::chrono::seconds(1)));
  std::atomic<bool> ended{false};
  std::shared_ptr<pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop) {
    return pkg::controller::StartWorkers({.cache = "startable",
                                          .workers = workers,
                                          .loops = {{queue, [this] { return queue->Get().has_value(); }}},
                                          .on_end = [this] { ended = true; }},
                                         stop);
  }
};

// One that only has the blocking Run.
struct RunOnly {
  std::atomic<bool> ended{false};
  void Run(int, std::stop_token stop) {
    base::SleepFor(stop, std::chrono::hours(1));
    ended = true;
  }
};

// Either form is kept alive and waited for at JoinAll; the start form runs
// on no thread of the controller manager's.
TEST(LaunchController, BothFormsEndAtStopAndAreWaitedFor) {
  RunningControllers running;
  std::stop_source stop;
  auto startable = std::make_shared<Startable>();
  auto run_only = std::make_shared<RunOnly>();
  std::weak_ptr<Startable> weak_startable = startable;
  std::weak_ptr<RunOnly> weak_run_only = run_only;
  LaunchController(running, std::move(startable), 2, stop.get_token());
  LaunchController(running, std::move(run_only), 1, stop.get_token());
  EXPECT_FALSE(weak_startable.expired()) << "the started controller was not kept";
  EXPECT_FALSE(weak_run_only.expired()) << "the running controller was not kept";
  auto s = weak_startable.lock();
  auto r = weak_run_only.lock();
  stop.request_stop();
  running.JoinAll();
  EXPECT_TRUE(s->ended) << "JoinAll returned before the started controller ended";
  EXPECT_TRUE(s->queue->ShuttingDown());
  EXPECT_TRUE(r->ended) << "JoinAll returned before Run did";
  s.reset();
  r.reset();
  EXPECT_TRUE(weak_startable.expired());
  EXPECT_TRUE(weak_run_only.expired());
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
