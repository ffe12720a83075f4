#include "pkg/unicorv/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/mutex.h"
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

TEST(SupervisorTest, StopEndsTheLoopAfterTheCurrentRunAndWaitsForIt) {
  std::ostringstream out;
  base::Notification entered, release;
  std::atomic<int> runs{0};
  auto s = std::make_unique<SimpleServer>("corvlet", 200ms,
                 [&](std::stop_token stop) -> base::Status {
                   ++runs;
                   entered.Notify();
                   release.Wait();  // deaf to the stop
                   return base::OkStatus();
                 },
                 Noop(), out);
  ASSERT_TRUE(s->Start().ok());
  entered.Wait();
  s->RequestStop();
  EXPECT_EQ(s->Wait(10ms).code(), base::Code::kDeadlineExceeded);
  release.Notify();
  EXPECT_TRUE(s->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_EQ(runs.load(), 1);  // the stop request ended the loop without a rerun
}

class FakeServer final : public Server {
 public:
  FakeServer(std::string name, std::vector<std::string>& log, int not_ready_checks = 0)
      : name_(std::move(name)), log_(log), pending_(not_ready_checks) {}
  ~FakeServer() override { StopAndJoin(); }
  const std::string& Name() const override { return name_; }
  bool Ready() override { return pending_-- <= 0; }
  base::Notification release_stop;
  bool hold_stop = false;
  base::Status start_result;

 protected:
  base::Status OnStart() override {
    Log("start " + name_);
    return start_result;
  }
  base::Status OnStop() override {
    if (hold_stop) release_stop.Wait();
    Log("stop " + name_);
    return base::OkStatus();
  }

 private:
  // Services stop on threads of their own, at once when a deadline passed.
  void Log(std::string line) {
    static base::Mutex mu;
    base::MutexLock lock(mu);
    log_.push_back(std::move(line));
  }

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
  EXPECT_TRUE(servers.StopAll(out, base::Service::Clock::time_point::max()).ok());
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

TEST(SupervisorTest, StopAllReportsAComponentThatOutlivesTheDeadlineAndStopsTheRest) {
  std::vector<std::string> log;
  Servers servers;
  servers.Add(std::make_unique<FakeServer>("apiserver", log));
  auto stuck = std::make_unique<FakeServer>("corvlet", log);
  stuck->hold_stop = true;
  FakeServer* corvlet = stuck.get();
  servers.Add(std::move(stuck));
  std::ostringstream out;
  ASSERT_TRUE(servers.StartAll(out, std::stop_token(), 0ms));
  base::Status st = servers.StopAll(out, base::Service::Clock::now() + 20ms);
  EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(st.message(), "corvlet: service did not stop in time");
  EXPECT_NE(out.str().find("corvlet: service did not stop in time\n"), std::string::npos);
  EXPECT_TRUE(servers.Get("apiserver").value()->StopRequested());
  corvlet->release_stop.Notify();
  EXPECT_TRUE(servers.Stop("corvlet").ok());
}

TEST(SupervisorTest, StartAllEndsAtAComponentThatFailsToStart) {
  std::vector<std::string> log;
  Servers servers;
  auto broken = std::make_unique<FakeServer>("apiserver", log);
  broken->start_result = base::Unavailable("port 8443 in use");
  servers.Add(std::move(broken));
  servers.Add(std::make_unique<FakeServer>("scheduler", log));
  std::ostringstream out;
  EXPECT_FALSE(servers.StartAll(out, std::stop_token(), 0ms));
  EXPECT_TRUE(servers.Get("apiserver").value()->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_NE(out.str().find("apiserver failed to start: port 8443 in use\n"), std::string::npos);
  EXPECT_EQ(log, (std::vector<std::string>{"start apiserver", "stop apiserver"}));
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
