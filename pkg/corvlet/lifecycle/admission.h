// The admission chains: the hard chain a new pod must pass before it is
// started, and the active deadline that fails a pod active for longer than
// its ActiveDeadlineSeconds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "client/tools/record/event.h"
#include "pkg/corvlet/lifecycle/admit.h"

namespace unicorv::pkg::corvlet::lifecycle {

struct AdmitDecision {
  bool admitted = true;
  std::string reason, message;
};
// The first refusal of `handlers`, then "OutOfDisk" when `out_of_disk`.
AdmitDecision CanAdmitPod(const PodAdmitHandlers& handlers, const PodAdmitAttributes& attrs,
                          const std::function<bool()>& out_of_disk);
// The status a rejected pod gets: phase "Failed", the reason, "Pod " + message.
v1::PodStatus RejectedStatus(const std::string& reason, const std::string& message);

class ActiveDeadlineHandler {
 public:
  using StatusProvider = std::function<std::optional<v1::PodStatus>(const std::string& uid)>;
  static base::Result<std::unique_ptr<ActiveDeadlineHandler>> New(
      StatusProvider statuses, std::shared_ptr<client::tools::record::EventRecorder> recorder,
      const base::clock::PassiveClock* clock);
  bool ShouldSync(const v1::Pod& pod) const;
  struct Evict {
    bool evict = false;
    std::string reason, message;
  };
  // Records "DeadlineExceeded" on the pod each time it answers yes.
  Evict ShouldEvict(const v1::Pod& pod) const;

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
