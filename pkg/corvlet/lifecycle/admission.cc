#include "pkg/corvlet/lifecycle/admission.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

constexpr char kDeadlineReason[] = "DeadlineExceeded";
constexpr char kDeadlineMessage[] = "Pod was active on the node longer than the specified deadline";

}  // namespace

AdmitDecision CanAdmitPod(const PodAdmitHandlers& handlers, const PodAdmitAttributes& attrs,
                          const std::function<bool()>& out_of_disk) {
  for (const auto& h : handlers) {
    PodAdmitResult r = h->Admit(attrs);
    if (!r.Admit) return {false, r.Reason, r.Message};
  }
  if (out_of_disk && out_of_disk()) {
    base::LogWarning("Failed to admit pod {} - {}", attrs.Pod->ObjectMeta.Name, "predicate fails due to OutOfDisk");
    return {false, "OutOfDisk", "cannot be started due to lack of disk space."};
  }
  return {};
}

v1::PodStatus RejectedStatus(const std::string& reason, const std::string& message) {
  v1::PodStatus s;
  s.Phase = api::kPodFailed;
  s.Reason = reason;
  s.Message = "Pod " + message;
  return s;
}

base::Result<std::unique_ptr<ActiveDeadlineHandler>> ActiveDeadlineHandler::New(
    StatusProvider statuses, std::shared_ptr<client::tools::record::EventRecorder> recorder,
    const base::clock::PassiveClock* clock) {
  if (!statuses || !recorder || clock == nullptr)
    return base::InvalidArgument(fmt::format("Required arguments must not be nil: {}, {}, {}",
                                             clock ? "clock" : "<nil>", statuses ? "provider" : "<nil>",
                                             recorder ? "recorder" : "<nil>"));
  return std::unique_ptr<ActiveDeadlineHandler>(new ActiveDeadlineHandler(std::move(statuses), std::move(recorder), clock));
}

bool ActiveDeadlineHandler::PastActiveDeadline(const v1::Pod& pod) const {
  if (!pod.Spec.ActiveDeadlineSeconds) return false;
  std::optional<v1::PodStatus> held = statuses_(pod.ObjectMeta.UID);
  const v1::PodStatus& s = held ? *held : pod.Status;
  if (!s.StartTime || s.StartTime->IsZero()) return false;
  auto start = base::clock::Time(std::chrono::seconds(s.StartTime->UnixSeconds()) +
                                 std::chrono::nanoseconds(s.StartTime->Nanos()));
  return clock_->Now() - start >= std::chrono::seconds(*pod.Spec.ActiveDeadlineSeconds);
}

bool ActiveDeadlineHandler::ShouldSync(const v1::Pod& pod) const { return PastActiveDeadline(pod); }

ActiveDeadlineHandler::Evict ActiveDeadlineHandler::ShouldEvict(const v1::Pod& pod) const {
  if (!PastActiveDeadline(pod)) return {};
  recorder_->Event(machinery::runtime::Object::From(pod), "Normal", kDeadlineReason, kDeadlineMessage);
  return {true, kDeadlineReason, kDeadlineMessage};
}

}  // namespace unicorv::pkg::corvlet::lifecycle
