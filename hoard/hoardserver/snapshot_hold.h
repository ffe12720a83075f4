// The hold on log compaction while snapshots are on their way to followers:
// a follower that is sent a snapshot then catches up from the entries after
// it, which the leader must still have. Each snapshot sent holds
// compaction until its delivery fails, or for a while after it arrived.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::hoardserver {

class SnapshotHold {
 public:
  static constexpr std::chrono::seconds kAfterDelivery{30};

  explicit SnapshotHold(base::clock::Clock& clock) : clock_(clock) {}

  // Counts one snapshot handed to the transport. The job returned waits for
  // its outcome (and, once delivered, kAfterDelivery more) and then ends
  // the hold; a stop ends the job and leaves the hold in place.
  std::function<void(std::stop_token)> Begin(std::shared_ptr<snap::CloseQueue> outcome);
  // Whether compaction is held.
  bool Held() const { return inflight_.load() != 0; }

 private:
  base::clock::Clock& clock_;
  std::atomic<int64_t> inflight_{0};
};

}  // namespace unicorv::hoard::hoardserver
