#include "pkg/unicorv/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/stop.h"

namespace unicorv::pkg::unicorv {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorTest, RestartLoopPrintsExitLinesAndRunsAgain) {
  std::ostringstream out;
  std::stop_source stop;
  int runs = 0;
  RunFunc run = [&](std::stop_token) -> base::Status {
    if (++runs == 3) stop.request_stop();
    if (runs == 1) return base::Internal("boom");
    return base::OkStatus();
  };
  Until(run, out, "scheduler", 0ms, stop.get_token());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(out.str(),
            "\nscheduler: Exit with error: boom\n"
            "\nscheduler: Exited with no errors.\n\n"
            "\nscheduler: Exited with no errors.\n\n");
}

TEST(SupervisorTest, StopEndsTheLoopAfterTheCurrentRun) {
  std::ostringstream out;
  base::Notification entered, release, done;
  std::atomic<int> runs{0};
  auto s = std::make_unique<SimpleServer>("corvlet", 200ms,
                 [&](std::stop_token stop) -> base::Status {
                   ++runs;
                   entered.Notify();
                   release.Wait();
                   done.Notify();
                   return base::OkStatus();
                 },
                 Noop(), out);
  s->Start();
  entered.Wait();
  s->Stop();
  release.Notify();
  done.Wait();
  s.reset();  // joins the loop: the stop request ended it without a rerun
  EXPECT_EQ(runs.load(), 1);
}

class FakeServer : public Server {
 public:
  FakeServer(std::string name, std::vector<std::string>& log, int not_ready_checks = 0)
      : name_(std::move(name)), log_(log), pending_(not_ready_checks) {}
  const std::string& Name() const override { return name_; }
  bool Ready() override { return pending_-- <= 0; }
  void Start() override { log_.push_back("start " + name_); }
  void Stop() override { log_.push_back("stop " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  int pending_;
};

TEST(SupervisorTest, StartsInOrderWaitingForEachAndStopsInReverse) {
  std::vector<std::string> log;
  Servers servers;
  servers.Add(std::make_unique<FakeServer>("apiserver", log, 2));
  servers.Add(std::make_unique<FakeServer>("scheduler", log));
  std::ostringstream out;
  ASSERT_TRUE(servers.StartAll(out, std::stop_token(), 0ms));
  EXPECT_EQ(out.str(),
            "Starting apiserver...\nWaiting for apiserver to be healthy...\napiserver is ready!\n"
            "Starting scheduler...\nWaiting for scheduler to be healthy...\nscheduler is ready!\n");
  servers.StopAll(out);
  EXPECT_EQ(log, (std::vector<std::string>{"start apiserver", "start scheduler", "stop scheduler",
                                           "stop apiserver"}));
  EXPECT_NE(out.str().find("Stopping scheduler...\nStopping apiserver...\n"), std::string::npos);
}

TEST(SupervisorTest, LookupIsExactAndAbortStopsWaiting) {
  std::vector<std::string> log;
  Servers servers;
  servers.Add(std::make_unique<FakeServer>("apiserver", log, 1000000));
  EXPECT_EQ(servers.Start("APIServer").message(), "server 'APIServer' does not exist");
  std::stop_source abort;
  abort.request_stop();
  std::ostringstream out;
  EXPECT_FALSE(servers.StartAll(out, abort.get_token(), 0ms));
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
