// The periodic compactor: samples the store revision every 5 minutes and,
// once a retention period has passed since its last compaction, asks the
// server to compact at the revision sampled one retention period ago.
//
// A base::Service: Start begins sampling, a stop cancels the loop's sleep and
// the context of a running compaction, and Wait tells when the loop is gone.
//
// Thread safety: Start and Stop come from the server's start and shutdown;
// Pause and Resume from its leadership handling; the loop runs on its own
// thread and is the only user of the samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/service.h"
#include "base/status.h"

namespace unicorv::hoard::compactor {

inline constexpr std::chrono::minutes kCheckInterval{5};

// The loop's time: steady time and stop-aware sleeps.
using Clock = base::clock::Clock;
inline Clock& RealClock() { return base::clock::RealClock::Get(); }

class RevGetter {
 public:
  virtual ~RevGetter() = default;
  virtual int64_t Rev() = 0;
};

struct CompactionRequest {
  int64_t revision = 0;
  bool physical = false;
};

class Compactable {
 public:
  virtual ~Compactable() = default;
  // `ctx` is cancelled when the compactor stops.
  virtual base::Status Compact(std::stop_token ctx, const CompactionRequest& req) = 0;
};

class Periodic : public base::Service {
 public:
  // InvalidArgument unless the retention is a positive number of hours.
  static base::Result<std::unique_ptr<Periodic>> New(int period_in_hour, RevGetter* rg,
                                                     Compactable* c, compactor::Clock* clock = &RealClock());
  ~Periodic() override;

  void Pause();
  void Resume();

 private:
  Periodic(int period, RevGetter* rg, Compactable* c, compactor::Clock* clock)
      : period_in_hour_(period), rg_(rg), c_(c), clock_(clock) {}
  void Loop(std::stop_token st);
  bool Paused();

  base::Status OnStart() override;
  base::Status OnStop() override;

  const int period_in_hour_;
  RevGetter* rg_;
  Compactable* c_;
  compactor::Clock* clock_;
  std::vector<int64_t> revs_;
  base::Mutex mu_;
  bool paused_ GUARDED_BY(mu_) = false;
  std::thread loop_;
};

}  // namespace unicorv::hoard::compactor
