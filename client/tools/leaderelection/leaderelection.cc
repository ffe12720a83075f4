#include "client/tools/leaderelection/leaderelection.h"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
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

void LeaderElector::Renew(std::stop_token stop, TaskSignals* signals) {
  while (!stop.stop_requested()) {
    if (auto outcome = signals ? signals->TryTake() : std::nullopt) {
      base::LogInfo("stopped trying to renew lease {}, task {}", config_.Lock->Describe(),
                    *outcome ? "succeeded" : "failed");
      return;
    }
    // One cycle: an attempt every retry period until one succeeds or the
    // renew deadline has passed.
    auto deadline = clock_->Now() + config_.RenewDeadline;
    bool ok = false;
    while (!ok) {
      auto wait = std::min<base::clock::Duration>(config_.RetryPeriod, deadline - clock_->Now());
      if (wait > base::clock::Duration(0) && !clock_->Sleep(wait, stop)) return;  // stopped
      if (stop.stop_requested()) return;
      ok = TryAcquireOrRenew();
      if (!ok && clock_->Now() >= deadline) break;
    }
    MaybeReportTransition();
    if (!ok) {
      config_.Lock->RecordEvent("stopped leading");
      base::LogInfo("failed to renew lease {}", config_.Lock->Describe());
      return;
    }
    UNICORV_V(4)("{} {}", config_.RenewedLine, config_.Lock->Describe());
  }
}

void LeaderElector::Run(std::stop_token stop, TaskSignals* signals) {
  if (!Acquire(stop, signals)) return;
  std::stop_source leading;
  std::stop_callback forward(stop, [&] { leading.request_stop(); });
  std::thread work;
  if (config_.Callbacks.OnStartedLeading) {
    work = std::thread(config_.Callbacks.OnStartedLeading, leading.get_token());
  }
  Renew(leading.get_token(), signals);
  leading.request_stop();
  if (work.joinable()) work.join();
  if (config_.Callbacks.OnStoppedLeading) config_.Callbacks.OnStoppedLeading();
}

}  // namespace unicorv::client::tools::leaderelection
