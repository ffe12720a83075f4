#include "client/tools/leaderelection/leaderelection.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/serial_turns.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/wait/periodic.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::client::tools::leaderelection {

using resourcelock::Error;
namespace metav1 = resourcelock::metav1;

namespace {

metav1::Time ToTime(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

base::clock::Duration Jittered(base::clock::Duration d) {
  return machinery::util::wait::Jitter(d, kJitterFactor);
}

}  // namespace

bool TaskSignals::Offer(bool succeeded) {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !pending_ || closed_; });
  if (closed_) return false;
  pending_ = succeeded;
  const uint64_t mine = ++offered_;
  cv_.NotifyAll();
  cv_.Wait(l, [&]() REQUIRES(mu_) { return taken_ >= mine || closed_; });
  if (taken_ >= mine) return true;
  pending_.reset();
  return false;
}

void TaskSignals::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

std::optional<bool> TaskSignals::TryTake() {
  base::MutexLock l(mu_);
  if (!pending_ || closed_) return std::nullopt;
  std::optional<bool> v = pending_;
  pending_.reset();
  ++taken_;
  cv_.NotifyAll();
  return v;
}

base::Result<std::unique_ptr<LeaderElector>> LeaderElector::New(LeaderElectionConfig c) {
  if (c.LeaseDuration <= c.RenewDeadline) return base::InvalidArgument("leaseDuration must be greater than renewDeadline");
  auto jittered = base::clock::Duration(static_cast<int64_t>(static_cast<double>(c.RetryPeriod.count()) * kJitterFactor));
  if (c.RenewDeadline <= jittered) {
    return base::InvalidArgument("renewDeadline must be greater than retryPeriod*JitterFactor");
  }
  if (!c.Lock) return base::InvalidArgument("Lock must not be nil.");
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(c)));
}

LeaderElector::LeaderElector(LeaderElectionConfig config)
    : config_(std::move(config)), clock_(config_.Clock ? config_.Clock : &base::clock::RealClock::Get()) {}

LeaderElector::~LeaderElector() = default;

std::string LeaderElector::GetLeader() {
  base::MutexLock l(mu_);
  return observed_.HolderIdentity;
}

bool LeaderElector::IsLeader() { return GetLeader() == config_.Lock->Identity(); }

bool LeaderElector::TryAcquireOrRenew() {
  auto now = clock_->Now();
  resourcelock::LeaderElectionRecord r;
  r.HolderIdentity = config_.Lock->Identity();
  r.LeaseDurationSeconds =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(config_.LeaseDuration).count());
  r.AcquireTime = r.RenewTime = ToTime(now);

  auto [old, err] = config_.Lock->Get();
  if (err) {
    if (!machinery::api::errors::IsNotFound(err)) {
      base::LogError("error retrieving resource lock {}: {}", config_.Lock->Describe(), err.Text());
      return false;
    }
    if (Error e = config_.Lock->Create(r)) {
      base::LogError("error initially creating leader election record: {}", e.Text());
      return false;
    }
    base::MutexLock l(mu_);
    observed_ = r;
    observed_time_ = clock_->Now();
    return true;
  }
  {
    base::MutexLock l(mu_);
    if (!(old == observed_)) {
      observed_ = old;
      observed_time_ = clock_->Now();
    }
    if (observed_time_ + config_.LeaseDuration > now && old.HolderIdentity != r.HolderIdentity) {
      UNICORV_V(4)("lock is held by {} and has not yet expired", old.HolderIdentity);
      return false;
    }
  }
  if (old.HolderIdentity == r.HolderIdentity) {
    r.AcquireTime = old.AcquireTime;
    r.LeaderTransitions = old.LeaderTransitions;
  } else {
    r.LeaderTransitions = old.LeaderTransitions + 1;
  }
  if (Error e = config_.Lock->Update(r)) {
    base::LogError("Failed to update lock: {}", e.Text());
    return false;
  }
  base::MutexLock l(mu_);
  observed_ = r;
  observed_time_ = clock_->Now();
  return true;
}

void LeaderElector::MaybeReportTransition() {
  std::string holder = GetLeader();
  if (holder == reported_leader_) return;
  reported_leader_ = holder;
  if (config_.Callbacks.OnNewLeader) std::thread(config_.Callbacks.OnNewLeader, holder).detach();
}

bool LeaderElector::Acquire(std::stop_token stop, TaskSignals* signals) {
  base::LogInfo("attempting to acquire leader lease...");
  while (!stop.stop_requested()) {
    // A failed task is passed over: another candidate may still succeed.
    if (signals && signals->TryTake() == true) {
      base::LogInfo("stopped trying to acquire lease {}, task succeeded", config_.Lock->Describe());
      return false;
    }
    bool ok = TryAcquireOrRenew();
    MaybeReportTransition();
    if (ok) {
      config_.Lock->RecordEvent("became leader");
      base::LogInfo("{} {}", config_.AcquiredLine, config_.Lock->Describe());
      return true;
    }
    UNICORV_V(4)("failed to acquire lease {}", config_.Lock->Describe());
    clock_->Sleep(Jittered(config_.RetryPeriod), stop);
  }
  return false;
}

// The renewals while leading, as Renew's loop was: cycles of attempts, each
// cycle an attempt every retry period until one succeeds or the renew
// deadline has passed. A pause is a clock timer and an attempt a run on the
// shared loop pool, so leading holds no thread between attempts.
class LeaderElector::Renewal : public std::enable_shared_from_this<Renewal> {
 public:
  Renewal(LeaderElector& e, std::stop_source leading, TaskSignals* signals)
      : e_(e), leading_(std::move(leading)), signals_(signals) {}

  void Start() {
    on_stop_.emplace(leading_.get_token(), std::function<void()>([this] { OnStop(); }));
    {
      base::MutexLock l(mu_);
      if (ended_) return;
      running_ = true;
    }
    if (!Cycle()) return Finish();
    Next();
  }

  // Until the renewals ended: the lease lost, the stop, or a task's signal.
  // The pause's timer goes here, on Run's thread: the stop may come from
  // inside another timer's callback, where the clock is not to be used.
  void Wait() {
    std::unique_ptr<base::clock::Timer> t;
    {
      base::MutexLock l(mu_);
      cv_.Wait(l, [&]() REQUIRES(mu_) { return ended_; });
      t = std::move(timer_);
    }
    if (t) t->Stop();  // a run it handed over finds the renewals ended
    on_stop_.reset();  // waits for a stop callback under way
  }

 private:
  // A new cycle: false when a task's signal ends the renewals.
  bool Cycle() {
    if (auto outcome = signals_ ? signals_->TryTake() : std::nullopt) {
      base::LogInfo("stopped trying to renew lease {}, task {}", e_.config_.Lock->Describe(),
                    *outcome ? "succeeded" : "failed");
      return false;
    }
    deadline_ = e_.clock_->Now() + e_.config_.RenewDeadline;
    return true;
  }

  // The pause before the next attempt, from a step (running_ set).
  void Next() {
    const auto wait = std::min<base::clock::Duration>(e_.config_.RetryPeriod, deadline_ - e_.clock_->Now());
    base::MutexLock l(mu_);
    if (leading_.stop_requested()) {
      l.Unlock();
      return Finish();
    }
    if (wait <= base::clock::Duration(0)) {
      l.Unlock();
      return Submit();
    }
    running_ = false;
    if (!timer_) {
      std::weak_ptr<Renewal> weak = weak_from_this();
      timer_ = e_.clock_->AfterFunc(wait, [weak] {
        if (auto self = weak.lock()) self->Submit();  // under the clock's lock: only hands over
      });
    } else {
      timer_->Reset(wait);
    }
  }

  // May run under the clock's lock (a pause's end): hands over only.
  void Submit() {
    std::shared_ptr<Renewal> self = shared_from_this();
    if (machinery::util::wait::PeriodicPool().TrySubmit([self] { self->Step(); })) return;
    if (base::WaitingPool().TrySubmit([self] { self->Step(); })) return;
    base::LogError("failed to renew lease {}: too many runs queued", e_.config_.Lock->Describe());
    // No attempt runs: leading ends as a stop would end it.
    leading_.request_stop();
  }

  void Step() {
    {
      base::MutexLock l(mu_);
      if (ended_) return;
      running_ = true;
    }
    if (leading_.stop_requested()) return Finish();
    bool ok;
    {
      base::WorkerPool::Blocking waits;  // a request to the API server
      ok = e_.TryAcquireOrRenew();
    }
    if (!ok && e_.clock_->Now() < deadline_) return Next();
    e_.MaybeReportTransition();
    if (!ok) {
      e_.config_.Lock->RecordEvent("stopped leading");
      base::LogInfo("failed to renew lease {}", e_.config_.Lock->Describe());
      return Finish();
    }
    UNICORV_V(4)("{} {}", e_.config_.RenewedLine, e_.config_.Lock->Describe());
    if (leading_.stop_requested() || !Cycle()) return Finish();
    Next();
  }

  // The stop came: a pause ends here, a step under way ends itself. Never
  // uses the clock (see Wait).
  void OnStop() {
    {
      base::MutexLock l(mu_);
      if (ended_ || running_) return;
      running_ = true;  // no step starts: it finds the renewals ended
    }
    Finish();
  }

  // Last thing a step (or the stop) does: the elector may go once Wait
  // returned.
  void Finish() {
    leading_.request_stop();  // OnStop finds running_ set: nothing to do
    {
      base::MutexLock l(mu_);
      ended_ = true;
    }
    cv_.NotifyAll();
  }

  LeaderElector& e_;
  std::stop_source leading_;
  TaskSignals* const signals_;
  base::clock::Time deadline_{};  // the cycle's; the steps' only
  base::Mutex mu_;
  base::CondVar cv_;
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a step is queued or under way
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

void LeaderElector::Run(std::stop_token stop, TaskSignals* signals) {
  if (!Acquire(stop, signals)) return;
  std::stop_source leading;
  std::stop_callback forward(stop, [&] { leading.request_stop(); });
  auto renewal = std::make_shared<Renewal>(*this, leading, signals);
  renewal->Start();
  // The work runs here while the renewals run on the clock's timers; it
  // ends with `leading`, which a lost lease or the stop fires.
  if (config_.Callbacks.OnStartedLeading) config_.Callbacks.OnStartedLeading(leading.get_token());
  renewal->Wait();
  leading.request_stop();
  if (config_.Callbacks.OnStoppedLeading) config_.Callbacks.OnStoppedLeading();
}

}  // namespace unicorv::client::tools::leaderelection
