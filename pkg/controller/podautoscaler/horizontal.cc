/*
 * Keeps the replica count of scale targets in line with their HorizontalPodAutoscalers. Informer
 * events put keys on a rate-limited queue; a worker takes a key, looks the autoscaler up through
 * the lister and reconciles it. A reconcile reads the target's scale, picks a count from the
 * bounds or from the metrics, limits it, writes the scale if the forbidden windows allow, and
 * stores the status last. Conditions and events gather on a private converted copy along the way,
 * and the status is sent only if it differs from the one read. An error puts the key back on the
 * queue.
 */
#include "pkg/controller/podautoscaler/horizontal.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/apis/autoscaling/v1/register.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::podautoscaler {

namespace {

using metrics::metav1::Time;

// Takes finished text and formats nothing itself: callers run fmt::format first, so braces within
// a server's message do no harm.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }
void HandleError(const Error& e) { machinery::util::runtime::HandleError(e.ToStatus()); }

base::clock::Time ToClock(const Time& t) {
  return base::clock::Time(std::chrono::duration_cast<base::clock::Time::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos())));
}
// Splits the count into seconds and a remainder: 1500000000 ns becomes 1 s and 500000000 ns.
// ToClock joins the two again.
Time FromClock(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Time::Unix(ns / 1000000000, ns % 1000000000);
}

// The calculator works in thousandths: 1500 here is the quantity 1.5.
machinery::api::resource::Quantity Milli(int64_t v) {
  return machinery::api::resource::Quantity::FromMilli(v, machinery::api::resource::Format::kDecimalSI);
}

// Forwards to the clientset's scale calls and shares its ownership, so the clientset lives as long
// as this object.
class RealScaleClient final : public ScaleClient {
 public:
  explicit RealScaleClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<Scale, Error> Get(const std::string& ns, const std::string& kind, const std::string& name) override {
    return cs_->ExtensionsV1beta1()->Scales(ns).Get(kind, name);
  }
  std::pair<Scale, Error> Update(const std::string& ns, const std::string& kind, const Scale& scale) override {
    return cs_->ExtensionsV1beta1()->Scales(ns).Update(kind, scale);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Like RealScaleClient, but takes the namespace from the autoscaler itself.
class RealAutoscalerClient final : public AutoscalerClient {
 public:
  explicit RealAutoscalerClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<autoscalingv1::HorizontalPodAutoscaler, Error> UpdateStatus(
      const autoscalingv1::HorizontalPodAutoscaler& hpa) override {
    return cs_->AutoscalingV1()->HorizontalPodAutoscalers(hpa.ObjectMeta.Namespace).UpdateStatus(hpa);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

// The most replicas one step may reach from `current`: a multiple of it, or a fixed floor that
// lets small targets grow faster.
int32_t CalculateScaleUpLimit(int32_t current) {
  // A count takes up to 2^31 - 1: twice one past 2^30 is held there.
  const double limit = std::max(kScaleUpLimitFactor * current, kScaleUpLimitMinimum);
  // Clamps before casting, for converting a double beyond int32_t's range is undefined. A count of
  // 1500000000 doubles to 3000000000 and comes out as 2147483647.
  return static_cast<int32_t>(std::min(limit, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

std::shared_ptr<ScaleClient> NewScaleClient(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<RealScaleClient>(std::move(cs));
}
std::shared_ptr<AutoscalerClient> NewAutoscalerClient(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<RealAutoscalerClient>(std::move(cs));
}

// Builds the controller and hooks it to the informer. This is a factory and not part of the
// constructor because the handlers need a weak pointer, which exists only once a shared_ptr owns
// the object.
std::shared_ptr<HorizontalController> HorizontalController::New(
    Deps deps, std::shared_ptr<cache::SharedIndexInformer> informer,
    client::listers::autoscaling::v1::HorizontalPodAutoscalerLister lister, Windows windows) {
  auto c = std::make_shared<HorizontalController>(std::move(deps), std::move(lister), windows);
  // The handlers outlive neither check: each locks this pointer first and does nothing once the
  // controller is gone. A shared pointer here would let the informer keep the controller alive.
  std::weak_ptr<HorizontalController> weak = c;
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->EnqueueHPA(o);
  };
  // Whatever changed; the resync offers every autoscaler again once a period.
  h->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto self = weak.lock()) self->UpdateHPA(o, n);
  };
  h->DeleteFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->DeleteHPA(o);
  };
  informer->AddEventHandlerWithResyncPeriod(h, windows.resync);
  // Holds the informer by shared pointer, so the check stays valid for as long as the controller
  // keeps it.
  c->synced_ = [informer] { return informer->HasSynced(); };
  return c;
}

// Falls back to the real clock, and to an event recording of its own when the caller brings no
// recorder. A clock passed in is held by plain pointer and must outlive the controller.
HorizontalController::HorizontalController(Deps deps,
                                           client::listers::autoscaling::v1::HorizontalPodAutoscalerLister lister,
                                           Windows windows)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &base::clock::RealClock::Get()),
      windows_(windows),
      lister_(std::move(lister)),
      queue_(std::make_shared<client::util::workqueue::RateLimitingQueue>(
          std::make_shared<FixedItemIntervalRateLimiter>(windows.resync), "horizontalpodautoscaler", clock_)) {
  recorder_ = deps_.recorder;
  if (!recorder_) {
    events_ = ::unicorv::client::corvane::events::NewEventRecording(deps_.events_client, "horizontal-pod-autoscaler");
    recorder_ = events_.recorder;
  }
}

HorizontalController::~HorizontalController() {
  // Shut down first, so that a worker asking for a key is told to end. The broadcaster is set only
  // if the constructor made its own recording, hence the check.
  queue_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

Time HorizontalController::Now() const { return FromClock(clock_->Now()); }

// Used for adds and updates, and so the usual way a key comes in. An object without a key is
// reported and dropped, as a retry could not name it.
void HorizontalController::EnqueueHPA(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    HandleError(Errorf(fmt::format("couldn't get key for object {}: {}", obj.Describe(true), key.status().message())));
    return;
  }
  queue_->AddRateLimited(*key);
}

void HorizontalController::UpdateHPA(const cache::Item&, const cache::Item& new_obj) { EnqueueHPA(new_obj); }

void HorizontalController::DeleteHPA(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    HandleError(Errorf(fmt::format("couldn't get key for object {}: {}", obj.Describe(true), key.status().message())));
    return;
  }
  // A waiting key ends in the reconcile's "has been deleted".
  queue_->Forget(*key);
}

// The loop holds a plain `this`, unlike the handlers made in New: the controller must stay alive
// until the returned workers have ended.
std::shared_ptr<StartedWorkers> HorizontalController::Start(std::stop_token stop) {
  // Keys are forgotten only when their autoscaler is deleted (DeleteHPA).
  return StartWorkers({.starting = "Starting HPA controller",
                       .shutting = "Shutting down HPA controller",
                       .cache = "HPA",
                       .workers = 1,
                       .synced = {synced_},
                       .loops = {{queue_,
                                  [this] {
                                    if (ProcessNextWorkItem()) return true;
                                    base::LogInfo("horizontal pod autoscaler controller worker shutting down");
                                    return false;
                                  }}}},
                      stop);
}

void HorizontalController::Run(std::stop_token stop) { Start(stop)->Wait(); }

// Handles one key, and returns false only when the queue gives none, which ends the loop. A failed
// reconcile still returns true, so one bad autoscaler does not stop the worker.
bool HorizontalController::ProcessNextWorkItem() {
  auto key = queue_->Get();
  if (!key) return false;
  if (Error err = ReconcileKey(*key)) {
    // Asked for before Done: the queue will not hand the key to anyone while it is being
    // processed, and Done releases it. A successful pass adds nothing; the next one comes from an
    // informer event.
    queue_->AddRateLimited(*key);
    HandleError(err);
  }
  queue_->Done(*key);
  return true;
}

// Turns a key into a reconcile of the lister's object. An autoscaler that is not found counts as
// success, since an error would put the deleted key back on the queue.
Error HorizontalController::ReconcileKey(const std::string& key) {
  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [hpa, err] = lister_.HorizontalPodAutoscalers(nn->ns).Get(nn->name);
  if (machinery::api::errors::IsNotFound(err)) {
    base::LogInfo("Horizontal Pod Autoscaler has been deleted {}", key);
    return {};
  }
  if (err) return err;
  return ReconcileAutoscaler(*hpa);
}

// Events need an object with a version and kind. The internal form is not the one served by the
// API, so a v1 shell is made with the metadata alone; spec and status are left out.
machinery::runtime::Object HorizontalController::EventObject(const autoscaling::HorizontalPodAutoscaler& hpa) const {
  autoscalingv1::HorizontalPodAutoscaler v1;
  v1.TypeMeta.APIVersion = "autoscaling/v1";
  v1.TypeMeta.Kind = "HorizontalPodAutoscaler";
  v1.ObjectMeta = hpa.ObjectMeta;
  return machinery::runtime::Object::From(v1);
}

void HorizontalController::Event(const autoscaling::HorizontalPodAutoscaler& hpa, const char* type,
                                 const std::string& reason, const std::string& message) {
  recorder_->Event(EventObject(hpa), type, reason, message);
}

// Sets the condition of the given type, adding it when absent, and returns the new list. A type
// thus appears once, and a later call in the same pass overwrites an earlier one's reason and
// message.
std::vector<autoscaling::HorizontalPodAutoscalerCondition> SetConditionInList(
    std::vector<autoscaling::HorizontalPodAutoscalerCondition> list, const std::string& type,
    const std::string& status, const std::string& reason, const std::string& message, const Time& now) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.Type == type; });
  if (it == list.end()) {
    list.push_back({});
    // push_back may move the elements, so the iterator is taken afresh.
    it = list.end() - 1;
    it->Type = type;
  }
  // The time marks a change of status, not of reason or message: "False" to "False" with another
  // reason keeps the old time. It must be tested before the status is overwritten.
  if (it->Status != status) it->LastTransitionTime = now;
  it->Status = status;
  it->Reason = reason;
  it->Message = message;
  return list;
}

void HorizontalController::SetCondition(autoscaling::HorizontalPodAutoscaler* hpa, const std::string& type,
                                        const std::string& status, const std::string& reason,
                                        const std::string& message) {
  // Moves the list out and assigns the result back, so no other condition is lost.
  hpa->Status.Conditions = SetConditionInList(std::move(hpa->Status.Conditions), type, status, reason, message, Now());
}

// Replaces the whole status. What is to survive must be carried over by hand: the last scale time
// and the conditions set so far in this pass. `rescale` moves the last scale time to now, which
// starts the forbidden windows anew.
void HorizontalController::SetStatus(autoscaling::HorizontalPodAutoscaler* hpa, int32_t current, int32_t desired,
                                     std::vector<autoscaling::MetricStatus> statuses, bool rescale) {
  autoscaling::HorizontalPodAutoscalerStatus st;
  st.CurrentReplicas = current;
  st.DesiredReplicas = desired;
  st.LastScaleTime = hpa->Status.LastScaleTime;
  st.CurrentMetrics = std::move(statuses);
  st.Conditions = std::move(hpa->Status.Conditions);
  if (rescale) st.LastScaleTime = Now();
  hpa->Status = std::move(st);
}

void HorizontalController::SetCurrentReplicasInStatus(autoscaling::HorizontalPodAutoscaler* hpa, int32_t current) {
  // For the failure paths: only the observed count changes. The metrics are passed as a copy, so
  // SetStatus may replace the status they came from.
  SetStatus(hpa, current, hpa->Status.DesiredReplicas, hpa->Status.CurrentMetrics, false);
}

// Skips the write when nothing changed. `before` must be a copy taken before the first
// SetCondition, or the two would look equal.
Error HorizontalController::UpdateStatusIfNeeded(const autoscaling::HorizontalPodAutoscalerStatus& before,
                                                 const autoscaling::HorizontalPodAutoscaler& hpa) {
  if (before == hpa.Status) return {};
  return UpdateStatus(hpa);
}

// Converts back to v1, the version the API client takes, and writes the status. Either failure is
// recorded as an event and returned, so the caller can have the key tried again.
Error HorizontalController::UpdateStatus(const autoscaling::HorizontalPodAutoscaler& hpa) {
  autoscalingv1::HorizontalPodAutoscaler v1;
  if (auto s = autoscalingv1::Convert_autoscaling_HorizontalPodAutoscaler_To_v1_HorizontalPodAutoscaler(hpa, &v1);
      !s.ok()) {
    Event(hpa, "Warning", "FailedConvertHPA", s.message());
    return Errorf(fmt::format("failed to convert the given HPA to autoscaling/v1: {}", s.message()));
  }
  v1.TypeMeta.APIVersion = "autoscaling/v1";
  v1.TypeMeta.Kind = "HorizontalPodAutoscaler";
  auto [stored, err] = deps_.autoscalers->UpdateStatus(v1);
  if (err) {
    Event(hpa, "Warning", "FailedUpdateStatus", err.Text());
    return Errorf(fmt::format("failed to update status for {}: {}", hpa.ObjectMeta.Name, err.Text()));
  }
  UNICORV_V(2)("Successfully updated status for {}", hpa.ObjectMeta.Name);
  return {};
}

// Asks the calculator for a proposal per metric and keeps the highest, so the neediest metric
// decides. One failing metric fails the whole computation, even if earlier ones gave a proposal.
// The caller then still finds a "ScalingActive" condition set on `hpa`, but has to store the
// status itself.
std::pair<HorizontalController::Computed, Error> HorizontalController::ComputeReplicasForMetrics(
    autoscaling::HorizontalPodAutoscaler* hpa, const Scale& scale) {
  // The observed count from the status, not the wanted one in the spec.
  const int32_t current = scale.Status.Replicas;
  const std::string& ns = hpa->ObjectMeta.Namespace;
  Computed out;
  // One slot per metric, in the order of the spec; each turn of the loop fills slot i.
  out.statuses.resize(hpa->Spec.Metrics.size());
  // Common end of a failed metric: warns, marks scaling inactive and returns an empty result, so
  // half-filled statuses never reach the caller.
  auto fail = [&](const std::string& reason, const std::string& event_text, const std::string& message,
                  std::string error) -> std::pair<Computed, Error> {
    Event(*hpa, "Warning", reason, event_text);
    SetCondition(hpa, "ScalingActive", "False", reason, message);
    return {Computed{}, Errorf(std::move(error))};
  };
  for (size_t i = 0; i < hpa->Spec.Metrics.size(); ++i) {
    const auto& spec = hpa->Spec.Metrics[i];
    machinery::labels::Selector sel;
    const auto& st = scale.Status;
    // Either form of selector will do. The check covers Object metrics too, although their
    // calculation is not given `sel`.
    if ((!st.Selector || st.Selector->empty()) && st.TargetSelector.empty()) {
      Event(*hpa, "Warning", "SelectorRequired", "selector is required");
      SetCondition(hpa, "ScalingActive", "False", "InvalidSelector", "the HPA target's scale is missing a selector");
      return {Computed{}, Errorf("selector is required")};
    }
    // The map form wins when both are present; the text form is parsed only without it.
    if (st.Selector && !st.Selector->empty()) {
      sel = machinery::labels::SelectorFromValidatedSet(*st.Selector);
    } else {
      auto parsed = machinery::labels::Parse(st.TargetSelector);
      if (!parsed.ok()) {
        auto text = "couldn't convert selector into a corresponding internal selector object: " +
                    parsed.status().message();
        Event(*hpa, "Warning", "InvalidSelector", text);
        SetCondition(hpa, "ScalingActive", "False", "InvalidSelector", text);
        return {Computed{}, Errorf(text)};
      }
      sel = *parsed;
    }
    int32_t proposal = 0;
    std::string name;
    Time ts;
    auto& status = out.statuses[i];
    auto unable = [](const std::string& e) { return "the HPA was unable to compute the replica count: " + e; };
    // The type must match and its source must be set. A type whose source is absent matches no
    // branch and ends as unknown.
    if (spec.Type == autoscaling::kObjectMetricSourceType && spec.Object) {
      const auto& src = *spec.Object;
      auto [r, err] = deps_.calculator->GetObjectMetricReplicas(current, src.TargetValue.MilliValue(), src.MetricName,
                                                                ns, src.Target);
      if (err) {
        return fail("FailedGetObjectMetric", err.Text(), unable(err.Text()),
                    "failed to get object metric value: " + err.Text());
      }
      proposal = r.replicas;
      ts = r.timestamp;
      name = fmt::format("{} metric {}", src.Target.Kind, src.MetricName);
      status.Type = autoscaling::kObjectMetricSourceType;
      status.Object = autoscaling::ObjectMetricStatus{src.Target, src.MetricName, Milli(r.average)};
    } else if (spec.Type == autoscaling::kPodsMetricSourceType && spec.Pods) {
      const auto& src = *spec.Pods;
      auto [r, err] = deps_.calculator->GetMetricReplicas(current, src.TargetAverageValue.MilliValue(), src.MetricName,
                                                          ns, sel);
      if (err) {
        return fail("FailedGetPodsMetric", err.Text(), unable(err.Text()),
                    "failed to get pods metric value: " + err.Text());
      }
      proposal = r.replicas;
      ts = r.timestamp;
      name = "pods metric " + src.MetricName;
      status.Type = autoscaling::kPodsMetricSourceType;
      status.Pods = autoscaling::PodsMetricStatus{src.MetricName, Milli(r.average)};
    } else if (spec.Type == autoscaling::kResourceMetricSourceType && spec.Resource) {
      const auto& src = *spec.Resource;
      auto failed = [&](const Error& err) {
        return fail("FailedGetResourceMetric", err.Text(), unable(err.Text()),
                    fmt::format("failed to get {} utilization: {}", src.Name, err.Text()));
      };
      status.Type = autoscaling::kResourceMetricSourceType;
      // An average value takes precedence: when a utilization target is set too, it is not looked
      // at.
      if (src.TargetAverageValue) {
        auto [r, err] = deps_.calculator->GetRawResourceReplicas(current, src.TargetAverageValue->MilliValue(),
                                                                 src.Name, ns, sel);
        if (err) return failed(err);
        proposal = r.replicas;
        ts = r.timestamp;
        name = src.Name + " resource";
        status.Resource = autoscaling::ResourceMetricStatus{src.Name, std::nullopt, Milli(r.average)};
      } else if (src.TargetAverageUtilization) {
        auto [r, err] =
            deps_.calculator->GetResourceReplicas(current, *src.TargetAverageUtilization, src.Name, ns, sel);
        if (err) return failed(err);
        proposal = r.replicas;
        ts = r.timestamp;
        name = src.Name + " resource utilization (percentage of request)";
        // Reports the utilization and the raw average, whereas the value target above leaves the
        // utilization empty.
        status.Resource = autoscaling::ResourceMetricStatus{src.Name, r.utilization, Milli(r.raw_average)};
      } else {
        const std::string text = "invalid resource metric source: neither a utilization target nor a value target was set";
        return fail("FailedGetResourceMetric", text, unable(text), text);
      }
    } else {
      const std::string text = "unknown metric source type " + base::strings::Quote(spec.Type);
      return fail("InvalidMetricSourceType", text, unable(text), text);
    }
    // Zero means nothing chosen yet. Proposals of 3, 5 and 4 leave 5, with the second metric's
    // name and timestamp: the three must change together, since the caller uses them for the
    // reason and for the forbidden windows.
    if (out.replicas == 0 || proposal > out.replicas) {
      out.replicas = proposal;
      out.metric = name;
      out.timestamp = ts;
    }
  }
  SetCondition(hpa, "ScalingActive", "True", "ValidMetricFound",
               "the HPA was able to succesfully calculate a replica count from " + out.metric);
  return {std::move(out), {}};
}

// One full pass for one autoscaler. The cached object is shared with the informer, so all changes
// go to the converted copy. Failures return an error after trying to store the conditions that
// explain them; only a failed conversion has no status to store.
Error HorizontalController::ReconcileAutoscaler(const autoscalingv1::HorizontalPodAutoscaler& cached) {
  autoscaling::HorizontalPodAutoscaler hpa;
  {
    autoscalingv1::HorizontalPodAutoscaler copy = cached;  // conversion may change its input
    if (auto s = autoscalingv1::Convert_v1_HorizontalPodAutoscaler_To_autoscaling_HorizontalPodAutoscaler(copy, &hpa);
        !s.ok()) {
      // The failed conversion may have left `hpa` incomplete; the event needs just the metadata,
      // taken from the cached object.
      autoscaling::HorizontalPodAutoscaler bare;
      bare.ObjectMeta = cached.ObjectMeta;
      Event(bare, "Warning", "FailedConvertHPA", s.message());
      return Errorf("failed to convert the given HPA to autoscaling/v2alpha1: " + s.message());
    }
  }
  // Taken after the conversion, so that differences it makes do not count as a change of status.
  const auto before = hpa.Status;
  // These refer into the spec and metadata, which the rest of the pass leaves alone; only the
  // status is replaced.
  const auto& target = hpa.Spec.ScaleTargetRef;
  const std::string& ns = hpa.ObjectMeta.Namespace;
  const std::string reference = fmt::format("{}/{}/{}", target.Kind, ns, target.Name);

  auto [scale, scale_err] = deps_.scales->Get(ns, target.Kind, target.Name);
  if (scale_err) {
    Event(hpa, "Warning", "FailedGetScale", scale_err.Text());
    SetCondition(&hpa, "AbleToScale", "False", "FailedGetScale",
                 "the HPA controller was unable to get the target's current scale: " + scale_err.Text());
    (void)UpdateStatusIfNeeded(before, hpa);
    return Errorf(fmt::format("failed to query scale subresource for {}: {}", reference, scale_err.Text()));
  }
  SetCondition(&hpa, "AbleToScale", "True", "SucceededGetScale",
               "the HPA controller was able to get the target's current scale");

  const int32_t current = scale.Status.Replicas;
  const int32_t max = hpa.Spec.MaxReplicas;
  int32_t desired = 0;
  std::string reason;
  std::vector<autoscaling::MetricStatus> statuses;
  // Starts true: the bounds cases below scale at once. They skip the metrics, the scale-up limit
  // and the forbidden windows.
  bool rescale = true;
  Time timestamp = Now();

  // Looks at the wanted count, unlike the cases below: a target set to zero is left alone even
  // while old pods still run.
  if (scale.Spec.Replicas == 0) {
    rescale = false;
    SetCondition(&hpa, "ScalingActive", "False", "ScalingDisabled",
                 "scaling is disabled since the replica count of the target is zero");
  } else if (current > max) {
    // With a maximum of 10 and 12 replicas running, 10 is wanted whatever the metrics say.
    reason = "Current number of replicas above Spec.MaxReplicas";
    desired = max;
  } else if (hpa.Spec.MinReplicas && current < *hpa.Spec.MinReplicas) {
    reason = "Current number of replicas below Spec.MinReplicas";
    desired = *hpa.Spec.MinReplicas;
  } else if (current == 0) {
    reason = "Current number of replicas must be greater than 0";
    desired = 1;
  } else {
    // From here on `current` is at least 1 and lies between the minimum, if set, and the maximum.
    auto [computed, err] = ComputeReplicasForMetrics(&hpa, scale);
    if (err) {
      // Keeps the earlier desired count and metrics, for the failed computation has none to offer.
      SetCurrentReplicasInStatus(&hpa, current);
      // A failed status write is only reported, so the computation's own error is the one
      // returned.
      if (Error e = UpdateStatusIfNeeded(before, hpa)) HandleError(e);
      Event(hpa, "Warning", "FailedComputeMetricsReplicas", err.Text());
      return Errorf(fmt::format("failed to compute desired number of replicas based on listed metrics for {}: {}",
                                reference, err.Text()));
    }
    UNICORV_V(4)("proposing {} desired replicas (based on {} from {}) for {}", computed.replicas, computed.metric,
                 timestamp.String(), reference);
    statuses = std::move(computed.statuses);
    std::string rescale_metric;
    // A result of zero leaves `desired` at 0 and the timestamp at now; the limits below then raise
    // it to the minimum or to 1.
    if (computed.replicas > 0) {
      desired = computed.replicas;
      timestamp = computed.timestamp;
      rescale_metric = computed.metric;
    }
    if (desired > current) {
      reason = rescale_metric + " above target";
    } else if (desired < current) {
      reason = "All metrics below target";
    }
    // Tested before the other bounds. Say 50 are wanted and the limit is 20: a maximum of 15 gives
    // 15 and "TooManyReplicas", a maximum of 30 gives 20 and "ScaleUpLimit".
    const int32_t limit = CalculateScaleUpLimit(current);
    if (desired > limit) {
      // The rate limit never lifts the count past the maximum.
      if (limit > max) {
        SetCondition(&hpa, "ScalingLimited", "True", "TooManyReplicas",
                     "the desired replica count was more than the maximum replica count");
        desired = max;
      } else {
        SetCondition(&hpa, "ScalingLimited", "True", "ScaleUpLimit",
                     "the desired replica count is increasing faster than the maximum scale rate");
        desired = limit;
      }
    } else if (hpa.Spec.MinReplicas && desired < *hpa.Spec.MinReplicas) {
      SetCondition(&hpa, "ScalingLimited", "True", "TooFewReplicas",
                   "the desired replica count was less than the minimum replica count");
      desired = *hpa.Spec.MinReplicas;
    } else if (desired == 0) {
      SetCondition(&hpa, "ScalingLimited", "True", "TooFewReplicas", "the desired replica count was zero");
      desired = 1;
    } else if (desired > max) {
      SetCondition(&hpa, "ScalingLimited", "True", "TooManyReplicas",
                   "the desired replica count was more than the maximum replica count");
      desired = max;
    } else {
      SetCondition(&hpa, "ScalingLimited", "False", "DesiredWithinRange",
                   "the desired replica count is within the acceptible range");
    }
    // A reference into the status, valid here because SetCondition touches only the conditions;
    // SetStatus, which replaces the status, comes after its last use.
    const auto& last = hpa.Status.LastScaleTime;
    // Measured up to the chosen metric's timestamp, not the present, and strict: with a window of
    // 3 minutes and a scale at 12:00:00, a sample of 12:03:00 is still too early. Needs `last` to
    // be set.
    auto passed = [&](base::clock::Duration w) { return ToClock(*last) + w < ToClock(timestamp); };
    // Compares the count after limiting, so a proposal cut back to the current size causes no
    // write. The test for a missing last scale time must come before the two that read it.
    if (desired == current) {
      rescale = false;
    } else if (!last) {
      rescale = true;
    } else if (desired < current) {
      rescale = passed(windows_.downscale_forbidden);
    } else {
      rescale = passed(windows_.upscale_forbidden);
    }
    // The condition tells of both windows, whichever way this pass wants to scale, so it can read
    // "False" while a rescale in the other direction goes ahead.
    bool blocked = false;
    if (last) {
      bool down = !passed(windows_.downscale_forbidden);
      if (down) {
        SetCondition(&hpa, "AbleToScale", "False", "BackoffDownscale",
                     "the time since the previous scale is still within the downscale forbidden window");
        blocked = true;
      }
      if (!passed(windows_.upscale_forbidden)) {
        // Replaces the "BackoffDownscale" condition set just above, as both windows are still
        // running.
        if (down) {
          SetCondition(&hpa, "AbleToScale", "False", "BackoffBoth",
                       "the time since the previous scale is still within both the downscale and upscale forbidden "
                       "windows");
        } else {
          SetCondition(&hpa, "AbleToScale", "False", "BackoffUpscale",
                       "the time since the previous scale is still within the upscale forbidden window");
        }
        blocked = true;
      }
    }
    if (!blocked) {
      SetCondition(&hpa, "AbleToScale", "True", "ReadyForNewScale",
                   "the last scale time was sufficiently old as to warrant a new scale");
    }
  }

  if (rescale) {
    // Starts from the scale as read and changes just the count, so its other fields go back
    // unaltered.
    Scale next = scale;
    next.Spec.Replicas = desired;
    auto [updated, err] = deps_.scales->Update(ns, target.Kind, next);
    if (err) {
      Event(hpa, "Warning", "FailedRescale",
            fmt::format("New size: {}; reason: {}; error: {}", desired, reason, err.Text()));
      SetCondition(&hpa, "AbleToScale", "False", "FailedUpdateScale",
                   "the HPA controller was unable to update the target scale: " + err.Text());
      // Leaves the last scale time alone: a scale that failed starts no forbidden window, and the
      // retry is not held up by it.
      SetCurrentReplicasInStatus(&hpa, current);
      if (Error e = UpdateStatusIfNeeded(before, hpa)) HandleError(e);
      return Errorf(fmt::format("failed to rescale {}: {}", reference, err.Text()));
    }
    SetCondition(&hpa, "AbleToScale", "True", "SucceededRescale",
                 fmt::format("the HPA controller was able to update the target scale to {}", desired));
    Event(hpa, "Normal", "SuccessfulRescale", fmt::format("New size: {}; reason: {}", desired, reason));
    base::LogInfo("Successful rescale of {}, old size: {}, new size: {}, reason: {}", hpa.ObjectMeta.Name, current,
                  desired, reason);
  } else {
    UNICORV_V(4)("decided not to scale {} to {} (last scale time was {})", reference, desired,
                 hpa.Status.LastScaleTime ? hpa.Status.LastScaleTime->String() : std::string("<nil>"));
    // The status then shows the count being kept, not the one that was turned down.
    desired = current;
  }
  // Comes after the scale write, so a new last scale time is set only for a rescale that
  // succeeded. In the cases that skipped the metrics `statuses` is empty, which clears the old
  // ones.
  SetStatus(&hpa, current, desired, std::move(statuses), rescale);
  return UpdateStatusIfNeeded(before, hpa);
}

}  // namespace unicorv::pkg::controller::podautoscaler
