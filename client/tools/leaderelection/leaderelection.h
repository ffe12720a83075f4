// Leader election: a component runs its work only while it holds a lease
// kept in a lock object (resourcelock/). The elector acquires the lease,
// calls OnStartedLeading with a stop token, renews the lease every retry
// period and, when it cannot renew within the renew deadline, fires that
// stop token and calls OnStoppedLeading. Run returns then (or when its own
// stop token fires), so the owner decides what a lost lease means; it is
// never the end of the process from here.
//
//   LeaderElectionConfig c{lock, 15s, 10s, 2s, {on_started, on_stopped}};
//   auto elector = LeaderElector::New(std::move(c));
//   (*elector)->Run(stop);
//
// Thread safety: Run on one thread; GetLeader and IsLeader from any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/leaderelection/resourcelock/interface.h"

namespace unicorv::client::tools::leaderelection {

inline constexpr double kJitterFactor = 1.2;

struct LeaderCallbacks {
  std::function<void(std::stop_token)> OnStartedLeading;
  std::function<void()> OnStoppedLeading;
  std::function<void(const std::string&)> OnNewLeader;  // may be empty
};

struct LeaderElectionConfig {
  std::shared_ptr<resourcelock::Interface> Lock;
  base::clock::Duration LeaseDuration{};
  base::clock::Duration RenewDeadline{};
  base::clock::Duration RetryPeriod{};
  LeaderCallbacks Callbacks;
  base::clock::Clock* Clock = nullptr;  // null: the real one
  // The lines for a lease taken and renewed, each followed by the lock's
  // description: a component whose readers match its own wording sets it.
  std::string AcquiredLine = "successfully acquired lease";
  std::string RenewedLine = "successfully renewed lease";
};

// The outcome of the task an election is held for (true: it succeeded),
// handed to the elector one at a time. The elector looks once per acquire
// attempt and once per renewal cycle: while acquiring, success ends the
// election without leading and failure is passed over; while leading,
// either ends leadership.
class TaskSignals {
 public:
  // Waits until the elector has taken `succeeded`; false when closed first.
  bool Offer(bool succeeded);
  // Ends every Offer, pending or later. The elector's owner calls it once
  // the election is over.
  void Close();
  // The waiting signal, if any; never blocks.
  std::optional<bool> TryTake();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<bool> pending_ GUARDED_BY(mu_);
  uint64_t offered_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class LeaderElector {
 public:
  // Refuses a lease not longer than the renew deadline, a renew deadline not
  // longer than the jittered retry period, and no lock.
  static base::Result<std::unique_ptr<LeaderElector>> New(LeaderElectionConfig config);
  ~LeaderElector();

  // Acquires (until `stop`), leads, renews; returns once leadership ended
  // or `stop` came. OnStartedLeading runs on the caller's thread while the
  // renewals run on clock timers and a shared pool, and has returned before
  // OnStoppedLeading; OnStoppedLeading runs only if leading began.
  // `signals` (may be null) end the election early as TaskSignals says.
  void Run(std::stop_token stop, TaskSignals* signals = nullptr);

  std::string GetLeader();
  bool IsLeader();

 private:
  explicit LeaderElector(LeaderElectionConfig config);
  bool TryAcquireOrRenew();
  void MaybeReportTransition();
  bool Acquire(std::stop_token stop, TaskSignals* signals);
  class Renewal;

  LeaderElectionConfig config_;
  base::clock::Clock* const clock_;
  base::Mutex mu_;
  resourcelock::LeaderElectionRecord observed_ GUARDED_BY(mu_);
  base::clock::Time observed_time_ GUARDED_BY(mu_){};
  std::string reported_leader_;
};

}  // namespace unicorv::client::tools::leaderelection
