// Fails a pod that has been active on the node longer than its
// ActiveDeadlineSeconds: the sync loop syncs it at once and the status
// generation gives it phase "Failed" with "DeadlineExceeded".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "client/tools/record/event.h"
#include "pkg/corvlet/lifecycle/admission.h"

namespace unicorv::pkg::corvlet::lifecycle {

class ActiveDeadlineHandler final : public PodSyncLoopHandler, public PodSyncHandler {
 public:
  using StatusProvider = std::function<std::optional<v1::PodStatus>(const std::string& uid)>;
  static base::Result<std::shared_ptr<ActiveDeadlineHandler>> New(
      StatusProvider statuses, std::shared_ptr<client::tools::record::EventRecorder> recorder,
      const base::clock::PassiveClock* clock);
  bool ShouldSync(const v1::Pod& pod) override;
  // Records "DeadlineExceeded" on the pod each time it answers yes.
  ShouldEvictResponse ShouldEvict(const v1::Pod& pod) override;

 private:
  ActiveDeadlineHandler(StatusProvider s, std::shared_ptr<client::tools::record::EventRecorder> r,
                        const base::clock::PassiveClock* c)
      : statuses_(std::move(s)), recorder_(std::move(r)), clock_(c) {}
  bool PastActiveDeadline(const v1::Pod& pod) const;
  StatusProvider statuses_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  const base::clock::PassiveClock* clock_;
};

}  // namespace unicorv::pkg::corvlet::lifecycle
