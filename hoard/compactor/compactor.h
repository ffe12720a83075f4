// The periodic compactor: samples the store revision every 5 minutes and,
// once a retention period has passed since its last compaction, asks the
// server to compact at the revision sampled one retention period ago.
//
// Thread safety: Run and Stop come from the server's start and shutdown;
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

class Periodic {
 public:
  // InvalidArgument unless the retention is a positive number of hours.
  static base::Result<std::unique_ptr<Periodic>> New(int period_in_hour, RevGetter* rg,
                                                     Compactable* c, Clock* clock = &RealClock());
  ~Periodic();

  void Run();
  void Stop();
  void Pause();
  void Resume();

 private:
  Periodic(int period, RevGetter* rg, Compactable* c, Clock* clock)
      : period_in_hour_(period), rg_(rg), c_(c), clock_(clock) {}
  void Loop(std::stop_token st);
  bool Paused();

  const int period_in_hour_;
  RevGetter* rg_;
  Compactable* c_;
  Clock* clock_;
  std::vector<int64_t> revs_;
  base::Mutex mu_;
  bool paused_ GUARDED_BY(mu_) = false;
  std::jthread loop_;
};

}  // namespace unicorv::hoard::compactor
