/*
 * The count rises in Begin itself; the job only lowers it.
 */
#include "hoard/hoardserver/snapshot_hold.h"

namespace unicorv::hoard::hoardserver {

std::function<void(std::stop_token)> SnapshotHold::Begin(std::shared_ptr<snap::CloseQueue> outcome) {
  inflight_.fetch_add(1);
  return [this, outcome = std::move(outcome)](std::stop_token stop) {
    // No value means a stop came first; false means delivery failed, which releases at once.
    std::optional<bool> sent = outcome->Wait(stop);
    if (!sent) return;
    if (*sent && !clock_.Sleep(kAfterDelivery, stop)) return;
    inflight_.fetch_sub(1);
  };
}

}  // namespace unicorv::hoard::hoardserver
