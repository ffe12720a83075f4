/*
 * Drives the restart loop, the component that runs it and the component list through their calls,
 * with time and thread order under the tests' control. The loop tests count runs and compare exit
 * lines and pauses, on the real clock or on a fake one moved by hand. The list tests register
 * FakeServers, which write their start and stop steps to one shared log, and compare that log with
 * the printed progress lines. Whatever a component refers to is declared before it, so that it
 * outlives the component and its threads.
 */
#include "pkg/unicorv/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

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
    // The stop comes from inside the third run, which still finishes and gets its exit line: three
    // lines for three runs, and no fourth run.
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

// The fake clock's time, with every pause the loop asks for written down
// and passed at once.
class PauseRecorder final : public base::clock::Clock {
 public:
  // Every call but Sleep goes straight to `fake`, so the run lengths the loop measures and the
  // pauses recorded here share one time line.
  base::clock::Time Now() const override { return fake.Now(); }
  base::clock::SteadyTime SteadyNow() const override { return fake.SteadyNow(); }
  std::shared_ptr<base::clock::TimeChannel> After(base::clock::Duration d) override { return fake.After(d); }
  std::unique_ptr<base::clock::Timer> NewTimer(base::clock::Duration d) override { return fake.NewTimer(d); }
  std::unique_ptr<base::clock::Timer> AfterFunc(base::clock::Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d, std::move(fn));
  }
  std::unique_ptr<base::clock::Ticker> NewTicker(base::clock::Duration d) override { return fake.NewTicker(d); }
  std::shared_ptr<base::clock::TimeChannel> Tick(base::clock::Duration d) override { return fake.Tick(d); }
  // Ignores the stop token, so a pause asked for after the stop request is recorded as well.
  // Stepping `fake` by the pause keeps the time moving as if the loop had slept.
  bool Sleep(base::clock::Duration d, std::stop_token) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    fake.Step(d);
    return true;
  }

  base::clock::FakeClock fake;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST(SupervisorTest, QuickExitsInARowBackOffToTheCapAndARunThatStayedUpStartsAgain) {
  PauseRecorder clock;
  std::ostringstream out;
  std::stop_source stop;
  int runs = 0;
  RunFunc run = [&](std::stop_token) -> base::Status {
    ++runs;
    // The other runs take no time on the fake clock and count as quick exits; only this one lasts
    // the full kStayedUp.
    if (runs == 12) clock.fake.Step(RestartBackoff::kStayedUp);  // this one stayed up
    if (runs == 15) stop.request_stop();
    return base::Unavailable("Unable to select an IP.");
  };
  Until(run, out, "apiserver", 200ms, stop.get_token(), clock);
  EXPECT_EQ(runs, 15);
  using ms = std::chrono::milliseconds;
  // Three pauses at 200ms, then doubling: 400ms after run 4, 25600ms after run 10, and after run
  // 11 the doubled 51200ms is cut to the 30s cap. Run 12 stayed up, so its pause is 200ms again
  // and it takes the first of the three places at the interval: runs 13 and 14 also get 200ms, run
  // 15 gets 400ms. The last pause is there although run 15 had already requested the stop.
  EXPECT_EQ(clock.pauses, (std::vector<ms>{200ms, 200ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms,
                                           25600ms, 30000ms, 200ms, 200ms, 200ms, 400ms}));

  // Just short of staying up is still a quick exit.
  RestartBackoff b(200ms);
  // Four quick exits give 200, 200, 200 and 400ms, so the fifth, checked below, gives 800ms. A run
  // of exactly kStayedUp is enough to reset the count.
  for (int i = 0; i < 4; ++i) b.Next(RestartBackoff::kStayedUp - 1ms);
  EXPECT_EQ(b.Next(RestartBackoff::kStayedUp - 1ms), 800ms);
  EXPECT_EQ(b.Next(RestartBackoff::kStayedUp), 200ms);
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
  // Without this wait the stop could arrive before the first run began, and the count of one run
  // below would not be certain.
  entered.Wait();
  s->RequestStop();
  // The run is blocked on `release`, so this wait must time out. The timeout does not cancel the
  // stop: once the run is released, the second wait succeeds.
  EXPECT_EQ(s->Wait(10ms).code(), base::Code::kDeadlineExceeded);
  release.Notify();
  EXPECT_TRUE(s->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_EQ(runs.load(), 1);  // the stop request ended the loop without a rerun
}

// A component that keeps exiting waits for its restart on the clock, with
// the backoff's pauses, and a stop during a pause ends the loop at once.
TEST(SupervisorTest, RestartsComeOnTheClockAndAStopDuringAPauseEndsAtOnce) {
  base::clock::FakeClock clock;
  std::ostringstream out;
  base::Mutex mu;
  base::CondVar cv;
  int runs = 0;
  // Waits in real time, not on the fake clock, so a restart that does not come fails the test
  // after 30s instead of hanging it.
  auto wait_runs = [&](int n) {
    base::MutexLock l(mu);
    return cv.WaitFor(l, 30s, [&]() REQUIRES(mu) { return runs >= n; });
  };
  auto s = std::make_unique<SimpleServer>(
      "proxy", 200ms,
      [&](std::stop_token) -> base::Status {
        base::MutexLock l(mu);
        ++runs;
        cv.NotifyAll();
        return base::Unavailable("no iptables");
      },
      Noop(), out, clock);
  ASSERT_TRUE(s->Start().ok());
  ASSERT_TRUE(wait_runs(1));
  for (int n = 2; n <= 3; ++n) {
    // The run returns before its pause timer exists. Stepping the clock too early would put the
    // start of the pause after the step, and the restart would then come later than the 200ms
    // checked here.
    clock.BlockUntilWaiters(1);
    // Both restarts in this loop follow one of the first three quick exits, so each pause is the
    // plain 200ms: nothing may run at 199ms, and the last millisecond brings the run.
    clock.Step(199ms);
    {
      base::MutexLock l(mu);
      EXPECT_EQ(runs, n - 1) << "restarted before its pause ended";
    }
    clock.Step(1ms);
    ASSERT_TRUE(wait_runs(n));
  }
  clock.BlockUntilWaiters(1);
  // The fake clock stands still from here until the wait returns, so the third pause cannot run
  // out by itself; only the stop request can end it.
  s->RequestStop();
  EXPECT_TRUE(s->Wait(base::Service::Clock::now() + 30s).ok()) << "the pause held the stop";
  // The pause's timer must be gone too, so that even an hour's step starts no fourth run.
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Step(1h);
  base::MutexLock l(mu);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(out.str().size(), 3 * std::string("\nproxy: Exit with error: no iptables\n").size());
}

// A component whose readiness, start result and stop the test sets. The plain fields are set
// before the component is started, since its hooks may read them on other threads.
class FakeServer final : public Server {
 public:
  FakeServer(std::string name, std::vector<std::string>& log, int not_ready_checks = 0)
      : name_(std::move(name)), log_(log), pending_(not_ready_checks) {}
  // Must happen in this destructor: the stop hooks use name_ and log_, which are gone by the time
  // the base class is destroyed.
  ~FakeServer() override { StopAndJoin(); }
  const std::string& Name() const override { return name_; }
  // Each call uses up one refusal: with 2 the first two checks answer false and the third true,
  // with 0 the first is already true.
  bool Ready() override { return pending_-- <= 0; }
  base::Notification release_stop;
  bool hold_stop = false;
  base::Status start_result;

 protected:
  base::Status OnStart() override {
    Log("start " + name_);
    return start_result;
  }
  void OnStopRequested() override { Log("stop requested " + name_); }
  base::Status OnStop() override {
    // With hold_stop set, the teardown stays here until the test notifies release_stop, so a test
    // that holds a component has to release it before the component is destroyed.
    if (hold_stop) release_stop.Wait();
    Log("stop " + name_);
    return base::OkStatus();
  }

 private:
  // Services stop on threads of their own, at once when a deadline passed.
  void Log(std::string line) {
    // Static, so that one lock covers all FakeServers: they append to the same vector, which a
    // lock in each object would not protect.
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
  // A default stop_token can't be requested, so only readiness or a failed start ends StartAll.
  // The API server is polled three times, yet its waiting line is printed once.
  ASSERT_TRUE(servers.StartAll(out, std::stop_token(), 0ms));
  EXPECT_EQ(out.str(),
            "Starting apiserver...\nWaiting for apiserver to be healthy...\napiserver is ready!\n"
            "Starting scheduler...\nWaiting for scheduler to be healthy...\nscheduler is ready!\n");
  EXPECT_TRUE(servers.StopAll(out, base::Service::Clock::time_point::max()).ok());
  // The signals go out in reverse order; each teardown runs on its own
  // thread from its signal on, so the scheduler's may come before the API
  // server's signal or after it.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"start apiserver", "start scheduler", "stop requested scheduler"}));
  // A missing line gives the end position, 6, which would let a comparison pass with it on the
  // right; the set check below catches that case.
  auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
  EXPECT_LT(at("stop requested scheduler"), at("stop requested apiserver"));
  EXPECT_LT(at("stop requested scheduler"), at("stop scheduler"));
  EXPECT_LT(at("stop requested apiserver"), at("stop apiserver"));
  EXPECT_EQ(std::set<std::string>(log.begin() + 3, log.end()),
            (std::set<std::string>{"stop requested apiserver", "stop scheduler", "stop apiserver"}));
  EXPECT_NE(out.str().find("Stopping scheduler...\nStopping apiserver...\n"), std::string::npos);
}

// A component slow to stop does not hold up the others' stop: every one is
// asked at once, and all of them share the deadline.
TEST(SupervisorTest, StopAllAsksEveryComponentBeforeWaitingForAny) {
  std::vector<std::string> log;
  Servers servers;
  std::vector<FakeServer*> held;
  for (const char* name : {"apiserver", "controller-manager", "corvlet"}) {
    auto s = std::make_unique<FakeServer>(name, log);
    s->hold_stop = true;
    held.push_back(s.get());
    servers.Add(std::move(s));
  }
  std::ostringstream out;
  ASSERT_TRUE(servers.StartAll(out, std::stop_token(), 0ms));
  base::Status st;
  // StopAll blocks until the held components are released, so it needs a thread of its own; `st`
  // is read only after the join.
  std::thread stopping([&] { st = servers.StopAll(out, base::Service::Clock::time_point::max()); });
  // Nothing is released until each component has seen its stop request. If StopAll waited for one
  // before asking the next, this loop would not finish.
  for (FakeServer* s : held) {
    while (!s->StopRequested()) std::this_thread::yield();
    EXPECT_FALSE(s->Stopped());
  }
  for (FakeServer* s : held) s->release_stop.Notify();
  stopping.join();
  EXPECT_TRUE(st.ok()) << st.ToString();
}

TEST(SupervisorTest, LookupIsExactAndAbortStopsWaiting) {
  std::vector<std::string> log;
  Servers servers;
  servers.Add(std::make_unique<FakeServer>("apiserver", log, 1000000));
  // Names are compared with their case, so "APIServer" does not find "apiserver".
  EXPECT_EQ(servers.Start("APIServer").message(), "server 'APIServer' does not exist");
  std::stop_source abort;
  // The abort is requested before StartAll, and the component refuses far more checks than the
  // test makes, so the false can only come from the abort.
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
  // The held component was registered last, so it is signalled first and uses up the shared 20ms.
  // Its timeout becomes the answer, with its name in front, and the API server still gets its stop
  // request.
  base::Status st = servers.StopAll(out, base::Service::Clock::now() + 20ms);
  EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(st.message(), "corvlet: service did not stop in time");
  EXPECT_NE(out.str().find("corvlet: service did not stop in time\n"), std::string::npos);
  EXPECT_TRUE(servers.Get("apiserver").value()->StopRequested());
  corvlet->release_stop.Notify();
  // The earlier timeout left the stop in progress. After the release this second Stop, with no
  // deadline, waits for it to finish and succeeds.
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
  // A failed start sets off the component's own stop, which runs on another thread, so the log may
  // be read only after this wait. The wait reports the stop's result, not the start's error.
  EXPECT_TRUE(servers.Get("apiserver").value()->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_NE(out.str().find("apiserver failed to start: port 8443 in use\n"), std::string::npos);
  // The failed component is still torn down, and the scheduler registered after it is not started.
  EXPECT_EQ(log, (std::vector<std::string>{"start apiserver", "stop requested apiserver", "stop apiserver"}));
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
