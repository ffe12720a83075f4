#include "client/tools/leaderelection/leaderelection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::client::tools::leaderelection {
namespace {

using namespace std::chrono_literals;
using resourcelock::LeaderElectionRecord;
using resourcelock::Error;
namespace metav1 = resourcelock::metav1;
namespace apierrors = ::unicorv::machinery::api::errors;

// One stored lock object shared by several candidates, with the API
// server's resource-version check on update.
struct Store {
  base::Mutex mu;
  bool exists GUARDED_BY(mu) = false;
  int version GUARDED_BY(mu) = 0;
  std::string text GUARDED_BY(mu);
  bool refuse_updates GUARDED_BY(mu) = false;
  std::function<void()> on_update;  // set before any candidate runs
};

class MemLock final : public resourcelock::Interface {
 public:
  MemLock(Store* s, std::string id) : s_(s), id_(std::move(id)) {}
  Error Create(const LeaderElectionRecord& r) override {
    base::MutexLock l(s_->mu);
    if (s_->exists) return Error(apierrors::NewAlreadyExists({"", "endpoints"}, "lock"));
    s_->exists = true;
    s_->text = *resourcelock::EncodeRecord(r);
    read_version_ = ++s_->version;
    return {};
  }
  std::string Describe() const override { return "corv-system/lock"; }
  std::pair<LeaderElectionRecord, Error> Get() override {
    base::MutexLock l(s_->mu);
    if (!s_->exists) return {{}, Error(apierrors::NewNotFound({"", "endpoints"}, "lock"))};
    read_version_ = s_->version;
    if (s_->text.empty()) return {{}, {}};
    auto r = resourcelock::DecodeRecord(s_->text);
    if (!r.ok()) return {{}, Error(r.status())};
    return {*r, {}};
  }
  std::string Identity() const override { return id_; }
  void RecordEvent(const std::string&) override {}
  Error Update(const LeaderElectionRecord& r) override {
    if (s_->on_update) s_->on_update();
    base::MutexLock l(s_->mu);
    if (s_->refuse_updates || read_version_ != s_->version) {
      return Error(apierrors::NewConflict({"", "endpoints"}, "lock", Error(base::Internal("changed"))));
    }
    s_->text = *resourcelock::EncodeRecord(r);
    read_version_ = ++s_->version;
    return {};
  }

 private:
  Store* s_;
  std::string id_;
  int read_version_ = -1;
};

TEST(LeaderElector, RefusesInconsistentDurations) {
  Store s;
  struct {
    base::clock::Duration lease, renew, retry;
    bool lock;
    const char* want;
  } cases[] = {
      {10s, 10s, 2s, true, "leaseDuration must be greater than renewDeadline"},
      {15s, 2400ms, 2s, true, "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {15s, 2500ms, 2s, false, "Lock must not be nil."},
      {15s, 2500ms, 2s, true, ""},
  };
  for (const auto& c : cases) {
    LeaderElectionConfig cfg;
    if (c.lock) cfg.Lock = std::make_shared<MemLock>(&s, "a");
    cfg.LeaseDuration = c.lease;
    cfg.RenewDeadline = c.renew;
    cfg.RetryPeriod = c.retry;
    auto e = LeaderElector::New(std::move(cfg));
    EXPECT_EQ(e.ok() ? "" : e.status().message(), c.want);
  }
  EXPECT_EQ(resourcelock::New("configmap", "ns", "n", nullptr, {}).status().message(), "Invalid lock-type configmap");
}

TEST(LeaderElector, RecordForm) {
  LeaderElectionRecord r;
  r.HolderIdentity = "host_1";
  r.LeaseDurationSeconds = 15;
  r.RenewTime = metav1::Time::Unix(1500000000, 0);
  EXPECT_EQ(*resourcelock::EncodeRecord(r),
            R"({"holderIdentity":"host_1","leaseDurationSeconds":15,"acquireTime":null,)"
            R"("renewTime":"2017-07-14T02:40:00Z","leaderTransitions":0})");
  EXPECT_FALSE(resourcelock::DecodeRecord("{not json").ok());
}

// The holders a candidate reported as new leaders, in order. Shared with
// the threads the reports run on, which may outlive the candidate.
struct Leaders {
  base::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
  std::vector<std::string> Get() {
    base::MutexLock l(mu);
    return seen;
  }
};

// Two candidates on one lock under a fake clock: one leads; when it stops,
// the other takes over once the lease has run out, one transition later.
class Election {
 public:
  Election(Store* s, base::clock::FakeClock* clock, std::string id, TaskSignals* signals = nullptr,
           std::string acquired_line = "") {
    LeaderElectionConfig c;
    if (!acquired_line.empty()) c.AcquiredLine = acquired_line;
    c.Lock = std::make_shared<MemLock>(s, id);
    c.LeaseDuration = 15s;
    c.RenewDeadline = 10s;
    c.RetryPeriod = 2s;
    c.Clock = clock;
    c.Callbacks.OnStartedLeading = [this](std::stop_token stop) {
      leading = true;
      base::Mutex mu;
      base::CondVar cv;
      base::MutexLock l(mu);
      cv.Wait(l, stop, [&]() REQUIRES(mu) { return false; });
      leading = false;
    };
    c.Callbacks.OnStoppedLeading = [this] { stopped_leading = true; };
    c.Callbacks.OnNewLeader = [leaders = leaders](const std::string& holder) {
      base::MutexLock l(leaders->mu);
      leaders->seen.push_back(holder);
    };
    elector = *LeaderElector::New(std::move(c));
    thread = std::jthread([this, signals](std::stop_token stop) {
      elector->Run(stop, signals);
      done = true;
    });
  }
  std::shared_ptr<Leaders> leaders = std::make_shared<Leaders>();
  std::unique_ptr<LeaderElector> elector;
  std::atomic<bool> leading{false}, stopped_leading{false}, done{false};
  std::jthread thread;
};

// Steps the clock whenever something waits on it, until `pred` holds (which
// may come true with nothing left waiting, so no blocking wait for waiters).
template <typename P>
void StepUntil(base::clock::FakeClock& clock, P pred) {
  while (!pred()) {
    if (clock.Waiters() > 0) {
      clock.Step(500ms);
    } else {
      std::this_thread::yield();
    }
  }
}

TEST(LeaderElector, OneLeadsTheOtherTakesOverAfterTheLease) {
  base::testing::LogCapture log;
  base::clock::FakeClock clock;
  Store s;
  Election a(&s, &clock, "a");
  StepUntil(clock, [&] { return a.leading.load(); });
  Election b(&s, &clock, "b");
  StepUntil(clock, [&] { return b.elector->GetLeader() == "a"; });
  EXPECT_FALSE(b.leading);

  auto stopped_at = clock.Now();
  a.thread.request_stop();
  a.thread.join();
  EXPECT_TRUE(a.stopped_leading);
  StepUntil(clock, [&] { return b.leading.load(); });
  EXPECT_GE(clock.Now() - stopped_at, base::clock::Duration(15s));
  LeaderElectionRecord r;
  {
    base::MutexLock l(s.mu);
    r = *resourcelock::DecodeRecord(s.text);
  }
  EXPECT_EQ(r.HolderIdentity, "b");
  EXPECT_EQ(r.LeaderTransitions, 1);
  EXPECT_EQ(r.LeaseDurationSeconds, 15);
  EXPECT_TRUE(log.Has("successfully acquired lease corv-system/lock"));
}

LeaderElectionRecord Stored(Store& s) {
  base::MutexLock l(s.mu);
  return *resourcelock::DecodeRecord(s.text);
}

// What the holder writes: a first record with no transition, renewals that
// move only the renew time; an object without a record is taken at once, one
// transition up. Each holder is reported once, the empty one never.
TEST(LeaderElector, RecordsOfAcquiringRenewingAndTakingOver) {
  base::clock::FakeClock clock;
  {
    Store s;
    Election a(&s, &clock, "a");
    StepUntil(clock, [&] { return a.leading.load(); });
    const LeaderElectionRecord first = Stored(s);
    EXPECT_EQ(first.HolderIdentity, "a");
    EXPECT_EQ(first.LeaseDurationSeconds, 15);
    EXPECT_EQ(first.LeaderTransitions, 0);
    EXPECT_TRUE(first.AcquireTime.Equal(first.RenewTime));
    StepUntil(clock, [&] { return !Stored(s).RenewTime.Equal(first.RenewTime); });
    StepUntil(clock, [&] { return Stored(s).RenewTime.UnixSeconds() - first.RenewTime.UnixSeconds() >= 10; });
    const LeaderElectionRecord renewed = Stored(s);
    EXPECT_EQ(renewed.HolderIdentity, "a");
    EXPECT_TRUE(renewed.AcquireTime.Equal(first.AcquireTime));
    EXPECT_EQ(renewed.LeaderTransitions, 0);
    StepUntil(clock, [&] { return !a.leaders->Get().empty(); });
    EXPECT_EQ(a.leaders->Get(), std::vector<std::string>{"a"});
  }
  Store bare;
  {
    base::MutexLock l(bare.mu);
    bare.exists = true;
  }
  const auto start = clock.Now();
  Election c(&bare, &clock, "c");
  StepUntil(clock, [&] { return c.leading.load(); });
  EXPECT_LT(clock.Now() - start, base::clock::Duration(15s));
  EXPECT_EQ(Stored(bare).LeaderTransitions, 1);
  StepUntil(clock, [&] { return !c.leaders->Get().empty(); });
  EXPECT_EQ(c.leaders->Get(), std::vector<std::string>{"c"});
}

// A candidate judges another's lease by when it last saw the record change
// on its own clock, never by the times written inside it: a record stamped
// long ago is not taken while its holder keeps rewriting it, and is taken
// once it has stood still for the lease, one transition up.
TEST(LeaderElector, TakesOverOnlyARecordSeenUnchangedForTheLease) {
  base::clock::FakeClock clock;
  Store s;
  LeaderElectionRecord held;
  held.HolderIdentity = "x";
  held.LeaseDurationSeconds = 15;
  held.AcquireTime = held.RenewTime = metav1::Time::Unix(1500000000, 0);
  held.LeaderTransitions = 4;
  auto write = [&] {
    base::MutexLock l(s.mu);
    s.exists = true;
    s.text = *resourcelock::EncodeRecord(held);
    ++s.version;
  };
  write();
  Election c(&s, &clock, "c");
  for (int i = 1; i <= 20; ++i) {
    const auto t = clock.Now();
    StepUntil(clock, [&] { return clock.Now() - t >= 2s; });
    held.RenewTime = metav1::Time::Unix(1500000000 + i, 0);
    write();
    ASSERT_FALSE(c.leading) << "taken while its holder still renews, after " << i << " renewals";
  }
  const auto quiet = clock.Now();
  StepUntil(clock, [&] { return c.leading.load(); });
  EXPECT_GT(clock.Now() - quiet, base::clock::Duration(15s));
  const LeaderElectionRecord taken = Stored(s);
  EXPECT_EQ(taken.HolderIdentity, "c");
  EXPECT_EQ(taken.LeaderTransitions, 5);
}

// A record that does not decode, or an update that loses a race with
// another writer, fails that attempt alone: the candidate logs it, does not
// lead, and goes on trying.
TEST(LeaderElector, UnreadableRecordsAndLostRacesFailTheAttemptOnly) {
  struct Case {
    std::string name;
    std::string text;     // the stored annotation
    bool race;            // another writer updates between read and write
    std::string line;
  };
  const std::vector<Case> cases = {
      {"undecodable record", "{not json", false, "error retrieving resource lock corv-system/lock: "},
      {"lost race", "", true, "Failed to update lock: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    base::clock::FakeClock clock;
    Store s;
    {
      base::MutexLock l(s.mu);
      s.exists = true;
      s.text = c.text;
    }
    std::atomic<int> races{c.race ? 1 : 0};
    s.on_update = [&] {
      if (races.fetch_sub(1) <= 0) return;
      base::MutexLock l(s.mu);
      ++s.version;
    };
    auto logged = [&] {
      for (const auto& l : log.Lines()) {
        if (l.rfind(c.line, 0) == 0) return true;
      }
      return false;
    };
    Election e(&s, &clock, "me");
    const auto start = clock.Now();
    StepUntil(clock, [&] { return logged() || e.leading.load(); });
    EXPECT_TRUE(logged());
    if (!c.race) {
      StepUntil(clock, [&] { return clock.Now() - start >= 30s; });
      EXPECT_FALSE(e.leading) << "a record it cannot read is not taken";
      base::MutexLock l(s.mu);
      s.text.clear();  // replaced: an object without a record
      ++s.version;
    }
    StepUntil(clock, [&] { return e.leading.load(); });
    EXPECT_EQ(Stored(s).HolderIdentity, "me");
    EXPECT_EQ(Stored(s).LeaderTransitions, 1);
  }
}

TEST(LeaderElector, LostLeaseEndsLeadingAndRun) {
  base::clock::FakeClock clock;
  Store s;
  Election a(&s, &clock, "a");
  StepUntil(clock, [&] { return a.leading.load(); });
  {
    base::MutexLock l(s.mu);
    s.refuse_updates = true;
  }
  StepUntil(clock, [&] { return a.done.load(); });
  EXPECT_FALSE(a.leading);
  EXPECT_TRUE(a.stopped_leading);
}

// A stop while a renewal's update is under way: leading ends at once, and
// Run waits for the update before OnStoppedLeading and its return.
TEST(LeaderElector, AStopDuringARenewalWaitsForIt) {
  base::clock::FakeClock clock;
  Store s;
  std::atomic<bool> hold{false}, stopped_before_update_ended{true};
  base::Notification in_update, release;
  Election* a = nullptr;
  s.on_update = [&] {
    if (!hold.exchange(false)) return;
    in_update.Notify();
    (void)release.WaitFor(30s);
    stopped_before_update_ended = a->stopped_leading.load();
  };
  Election e(&s, &clock, "a");
  a = &e;
  StepUntil(clock, [&] { return e.leading.load(); });
  hold = true;
  StepUntil(clock, [&] { return in_update.HasBeenNotified(); });
  e.thread.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (e.leading && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(e.leading) << "the work ends with the stop";
  release.Notify();
  e.thread.join();
  EXPECT_FALSE(stopped_before_update_ended.load());
  EXPECT_TRUE(e.stopped_leading);
  EXPECT_EQ(clock.Waiters(), 0u) << "no renewal armed after the end";
}

// A stop that comes from inside a timer of the elector's own clock (as a
// term limit's does) ends leading and Run while the renewals wait.
TEST(LeaderElector, AStopFromATimerOfTheSameClockEndsRun) {
  base::clock::FakeClock clock;
  Store s;
  Election e(&s, &clock, "a");
  StepUntil(clock, [&] { return e.leading.load(); });
  auto term = clock.AfterFunc(5s, [&] { e.thread.request_stop(); });
  StepUntil(clock, [&] { return e.done.load(); });
  EXPECT_FALSE(e.leading);
  EXPECT_TRUE(e.stopped_leading);
}

// The task's outcome, offered while acquiring and while leading: success
// ends an election that has not been won without any callback, failure is
// passed over; while leading either ends leadership. An offer is handed over
// only when taken, and ends unanswered once the signals are closed.
TEST(LeaderElector, TaskSignalsEndTheElection) {
  struct Case {
    std::string name;
    bool held;  // another candidate holds the lock for good
    std::vector<bool> offers;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"success while acquiring", true, {true}, "stopped trying to acquire lease corv-system/lock, task succeeded"},
      {"failure while acquiring, then success", true, {false, true},
       "stopped trying to acquire lease corv-system/lock, task succeeded"},
      {"failure while leading", false, {false}, "stopped trying to renew lease corv-system/lock, task failed"},
      {"success while leading", false, {true}, "stopped trying to renew lease corv-system/lock, task succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    base::clock::FakeClock clock;
    Store s;
    if (c.held) {
      base::MutexLock l(s.mu);
      LeaderElectionRecord r;
      r.HolderIdentity = "holder";
      r.LeaseDurationSeconds = 15;
      s.exists = true;
      s.text = *resourcelock::EncodeRecord(r);
      s.refuse_updates = true;
    }
    TaskSignals signals;
    Election e(&s, &clock, "me", &signals, "taken lease");
    if (!c.held) StepUntil(clock, [&] { return e.leading.load(); });
    for (bool outcome : c.offers) {
      std::atomic<bool> taken{false};
      std::jthread offer([&] { taken = signals.Offer(outcome); });
      StepUntil(clock, [&] { return taken.load(); });
    }
    StepUntil(clock, [&] { return e.done.load(); });
    EXPECT_EQ(e.stopped_leading, !c.held);
    EXPECT_FALSE(e.leading);
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_EQ(log.Has("taken lease corv-system/lock"), !c.held);
    EXPECT_FALSE(log.Has("successfully acquired lease corv-system/lock"));
    // The election is over: nobody takes a later offer.
    signals.Close();
    EXPECT_FALSE(signals.Offer(true));
  }
}

TEST(LeaderElector, AnOfferNobodyTakesEndsWhenClosed) {
  TaskSignals signals;
  std::atomic<int> answered{0};
  std::jthread a([&] { answered += signals.Offer(true) ? 10 : 1; });
  std::jthread b([&] { answered += signals.Offer(false) ? 10 : 1; });
  EXPECT_EQ(answered, 0);
  signals.Close();
  a.join();
  b.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(signals.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace unicorv::client::tools::leaderelection
