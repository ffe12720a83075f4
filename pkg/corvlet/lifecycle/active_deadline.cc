/*
 * Both sync hooks put one question to PastActiveDeadline: has the pod run for at least its
 * deadline by the injected clock? ShouldSync just passes the answer on, while ShouldEvict also
 * records an event and returns its reason and message. New refuses a missing argument, so the
 * other methods use all three without a check.
 */
#include "pkg/corvlet/lifecycle/active_deadline.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

constexpr char kDeadlineReason[] = "DeadlineExceeded";
constexpr char kDeadlineMessage[] = "Pod was active on the node longer than the specified deadline";

}  // namespace

base::Result<std::shared_ptr<ActiveDeadlineHandler>> ActiveDeadlineHandler::New(
    StatusProvider statuses, std::shared_ptr<client::tools::record::EventRecorder> recorder,
    const base::clock::PassiveClock* clock) {
  if (!statuses || !recorder || clock == nullptr)
    return base::InvalidArgument(fmt::format("Required arguments must not be nil: {}, {}, {}",
                                             clock ? "clock" : "<nil>", statuses ? "provider" : "<nil>",
                                             recorder ? "recorder" : "<nil>"));
  return std::shared_ptr<ActiveDeadlineHandler>(
      new ActiveDeadlineHandler(std::move(statuses), std::move(recorder), clock));
}

bool ActiveDeadlineHandler::PastActiveDeadline(const v1::Pod& pod) const {
  if (!pod.Spec.ActiveDeadlineSeconds) return false;
  std::optional<v1::PodStatus> held = statuses_(pod.ObjectMeta.UID);
  // The provider's status wins; the pod's own is used only when the provider holds none for this
  // UID.
  const v1::PodStatus& s = held ? *held : pod.Status;
  if (!s.StartTime || s.StartTime->IsZero()) return false;
  auto start = base::clock::Time(std::chrono::seconds(s.StartTime->UnixSeconds()) +
                                 std::chrono::nanoseconds(s.StartTime->Nanos()));
  // Reaching the deadline counts as past it: with a start at 100 s and a deadline of 30, the
  // answer is no at 129 s and yes at 130 s.
  return clock_->Now() - start >= std::chrono::seconds(*pod.Spec.ActiveDeadlineSeconds);
}

bool ActiveDeadlineHandler::ShouldSync(const v1::Pod& pod) { return PastActiveDeadline(pod); }

ShouldEvictResponse ActiveDeadlineHandler::ShouldEvict(const v1::Pod& pod) {
  if (!PastActiveDeadline(pod)) return {};
  recorder_->Event(machinery::runtime::Object::From(pod), "Normal", kDeadlineReason, kDeadlineMessage);
  return {true, kDeadlineReason, kDeadlineMessage};
}

}  // namespace unicorv::pkg::corvlet::lifecycle
