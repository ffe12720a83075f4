// The horizontal pod autoscaler controller: keeps a scalable target's
// replica count in line with observed load. For each autoscaler it reads the
// target's scale, asks the replica calculator for a count, clamps it by the
// bounds and a scale-up rate (never beyond maxReplicas), holds changes back
// inside the forbidden windows, writes the scale and records the outcome in
// the autoscaler's status and its three conditions.
//
//   auto c = HorizontalController::New(...);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: one worker reconciles; handlers only queue keys.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "client/corvane/events/event_sink.h"
#include "client/informers/factory.h"
#include "client/listers/autoscaling/v1/listers.h"
#include "client/tools/record/event.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/autoscaling/v1/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "pkg/controller/podautoscaler/replica_calculator.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::podautoscaler {

namespace cache = ::unicorv::client::tools::cache;
namespace autoscaling = ::unicorv::pkg::apis::autoscaling;
namespace autoscalingv1 = ::unicorv::pkg::apis::autoscaling::v1;
using Scale = ::unicorv::pkg::apis::extensions::v1beta1::Scale;

inline constexpr double kScaleUpLimitFactor = 2.0;
inline constexpr double kScaleUpLimitMinimum = 4.0;

// The larger of twice the current count and 4.
int32_t CalculateScaleUpLimit(int32_t current);

// `conditions` with the first one of `type` (appended when there is none)
// set to status, reason and message; its transition time becomes `now`
// only when its status changes.
std::vector<autoscaling::HorizontalPodAutoscalerCondition> SetConditionInList(
    std::vector<autoscaling::HorizontalPodAutoscalerCondition> conditions, const std::string& type,
    const std::string& status, const std::string& reason, const std::string& message,
    const metrics::metav1::Time& now);

// Every rate-limited add waits exactly `interval`, however often it failed.
class FixedItemIntervalRateLimiter final : public client::util::workqueue::RateLimiter {
 public:
  explicit FixedItemIntervalRateLimiter(base::clock::Duration interval) : interval_(interval) {}
  base::clock::Duration When(const std::string&) override { return interval_; }
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 1; }

 private:
  const base::clock::Duration interval_;
};

// The scale subresource of the extensions group.
class ScaleClient {
 public:
  virtual ~ScaleClient() = default;
  virtual std::pair<Scale, Error> Get(const std::string& ns, const std::string& kind, const std::string& name) = 0;
  virtual std::pair<Scale, Error> Update(const std::string& ns, const std::string& kind, const Scale& scale) = 0;
};
class AutoscalerClient {
 public:
  virtual ~AutoscalerClient() = default;
  virtual std::pair<autoscalingv1::HorizontalPodAutoscaler, Error> UpdateStatus(
      const autoscalingv1::HorizontalPodAutoscaler& hpa) = 0;
};
std::shared_ptr<ScaleClient> NewScaleClient(std::shared_ptr<client::corvane::Clientset> cs);
std::shared_ptr<AutoscalerClient> NewAutoscalerClient(std::shared_ptr<client::corvane::Clientset> cs);

struct Windows {
  base::clock::Duration resync = std::chrono::seconds(30);
  base::clock::Duration upscale_forbidden = std::chrono::minutes(3);
  base::clock::Duration downscale_forbidden = std::chrono::minutes(5);
};

class HorizontalController : public std::enable_shared_from_this<HorizontalController> {
 public:
  struct Deps {
    std::shared_ptr<ScaleClient> scales;
    std::shared_ptr<AutoscalerClient> autoscalers;
    std::shared_ptr<ReplicaCalculator> calculator;
    std::shared_ptr<client::tools::record::EventRecorder> recorder;  // null: to the API server
    std::shared_ptr<client::corvane::Clientset> events_client;       // for the default recorder
    base::clock::Clock* clock = nullptr;
  };
  static std::shared_ptr<HorizontalController> New(Deps deps, std::shared_ptr<cache::SharedIndexInformer> informer,
                                                   client::listers::autoscaling::v1::HorizontalPodAutoscalerLister lister,
                                                   Windows windows = {});
  HorizontalController(Deps deps, client::listers::autoscaling::v1::HorizontalPodAutoscalerLister lister,
                       Windows windows);
  ~HorizontalController();

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(std::stop_token stop);
  Error ReconcileKey(const std::string& key);

  // Handlers (public for tests that fill the cache by hand).
  void EnqueueHPA(const cache::Item& obj);
  // Whatever changed, the new object is queued.
  void UpdateHPA(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeleteHPA(const cache::Item& obj);
  // Reconciles one key; a failure comes back one interval later and goes to
  // the error handler, a success is not re-added (the resync brings it
  // back). False once the queue shuts down.
  bool ProcessNextWorkItem();

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

 private:
  Error ReconcileAutoscaler(const autoscalingv1::HorizontalPodAutoscaler& cached);
  struct Computed {
    int32_t replicas = 0;
    std::string metric;
    std::vector<autoscaling::MetricStatus> statuses;
    metrics::metav1::Time timestamp;
  };
  std::pair<Computed, Error> ComputeReplicasForMetrics(autoscaling::HorizontalPodAutoscaler* hpa, const Scale& scale);
  void SetCondition(autoscaling::HorizontalPodAutoscaler* hpa, const std::string& type, const std::string& status,
                    const std::string& reason, const std::string& message);
  void SetStatus(autoscaling::HorizontalPodAutoscaler* hpa, int32_t current, int32_t desired,
                 std::vector<autoscaling::MetricStatus> statuses, bool rescale);
  // The new current count, with the desired count and metrics kept.
  void SetCurrentReplicasInStatus(autoscaling::HorizontalPodAutoscaler* hpa, int32_t current);
  Error UpdateStatusIfNeeded(const autoscaling::HorizontalPodAutoscalerStatus& before,
                             const autoscaling::HorizontalPodAutoscaler& hpa);
  Error UpdateStatus(const autoscaling::HorizontalPodAutoscaler& hpa);
  machinery::runtime::Object EventObject(const autoscaling::HorizontalPodAutoscaler& hpa) const;
  void Event(const autoscaling::HorizontalPodAutoscaler& hpa, const char* type, const std::string& reason,
             const std::string& message);
  metrics::metav1::Time Now() const;

  Deps deps_;
  base::clock::Clock* const clock_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  const Windows windows_;
  client::listers::autoscaling::v1::HorizontalPodAutoscalerLister lister_;
  std::function<bool()> synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

}  // namespace unicorv::pkg::controller::podautoscaler
