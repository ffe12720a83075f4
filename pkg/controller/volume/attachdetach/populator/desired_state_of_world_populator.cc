/*
 * Repairs the desired state from the pod lister in repeated passes. Each pass first removes stale
 * pods, then, if the list-retry period has run out, lists all pods and hands those not terminated
 * to ProcessPodVolumes. Removal goes first because AddPod keeps the first object stored under a
 * pod name, so an outdated one has to leave before its successor can be stored.
 */
#include "pkg/controller/volume/attachdetach/populator/desired_state_of_world_populator.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/controller/volume/attachdetach/util/util.h"

namespace unicorv::pkg::controller::volume::attachdetach::populator {

namespace apierrors = ::unicorv::machinery::api::errors;
using base::strings::Quote;

DesiredStateOfWorldPopulator::DesiredStateOfWorldPopulator(
    Options o, client::listers::core::v1::PodLister pods, cache::DesiredStateOfWorld* dsw,
    const pkg::volume::VolumePluginMgr* plugins, client::listers::core::v1::PersistentVolumeClaimLister claims,
    client::listers::core::v1::PersistentVolumeLister volumes)
    : options_(o),
      clock_(o.clock ? o.clock : &base::clock::RealClock::Get()),
      pods_(std::move(pods)),
      dsw_(dsw),
      plugins_(plugins),
      claims_(std::move(claims)),
      volumes_(std::move(volumes)) {}

void DesiredStateOfWorldPopulator::Run(std::stop_token stop) {
  // The handle has to live until the stop, since the passes end when it is destroyed.
  auto passes = Start(stop);
  machinery::util::wait::AwaitStop(stop);
}

std::unique_ptr<machinery::util::wait::Periodic> DesiredStateOfWorldPopulator::Start(std::stop_token stop) {
  // The callback holds a bare `this`, so the populator must outlive the returned handle.
  return std::make_unique<machinery::util::wait::Periodic>(
      [this] { Populate(); }, machinery::util::wait::Periodic::Options{.period = options_.loop_sleep}, *clock_, stop);
}

void DesiredStateOfWorldPopulator::Populate() {
  FindAndRemoveDeletedPods();
  const auto next = last_list_ + options_.list_pods_retry;
  // A zero last_list_ lets the first pass list at once. With a retry of 3 minutes and a list at
  // 0:00, passes at 1:00 and 2:00 skip, and one at 3:00 lists again.
  if (last_list_ != base::clock::Time{} && clock_->Now() < next) {
    namespace metav1 = ::unicorv::machinery::apis::meta::v1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    UNICORV_V(5)("Skipping findAndAddActivePods(). Not permitted until {} (listPodsRetryDuration {}).",
                 metav1::Time::Unix(ns / 1000000000, ns % 1000000000).String(),
                 metav1::Duration{options_.list_pods_retry.count()}.String());
    return;
  }
  FindAndAddActivePods();
}

void DesiredStateOfWorldPopulator::FindAndRemoveDeletedPods() {
  // The loop walks a copy, so DeletePod can take the writer lock and change the state inside it.
  for (const auto& [pod_name, entry] : dsw_->GetPodToAdd()) {
    const auto& meta = entry.Pod->ObjectMeta;
    const std::string key = meta.Namespace + "/" + meta.Name;
    auto [pod, err] = pods_.Pods(meta.Namespace).Get(meta.Name);
    // Only "not found" proves that the pod is gone. After another error the entry stays and is
    // checked again on the next pass.
    if (err && !apierrors::IsNotFound(err)) {
      base::LogError("podLister Get failed for pod {} (UID {}) with {}", Quote(key), Quote(meta.UID), err.Text());
      continue;
    }
    // A pod found under the same name but with another UID is a different pod, so the old entry is
    // removed.
    if (!err && pod && pod->ObjectMeta.UID == meta.UID && util::DetermineVolumeAction(pod.get(), *dsw_, true)) {
      UNICORV_V(10)("Verified pod {} (UID {}) from dsw exists in pod informer.", Quote(key), Quote(meta.UID));
      continue;
    }
    UNICORV_V(1)("Removing pod {} (UID {}) from dsw because it does not exist in pod informer.", Quote(key),
                 Quote(meta.UID));
    dsw_->DeletePod(pod_name, entry.VolumeName, entry.NodeName);
  }
}

void DesiredStateOfWorldPopulator::FindAndAddActivePods() {
  auto [pods, err] = pods_.List(machinery::labels::Selector::Everything());
  if (err) {
    base::LogError("podLister List failed: {}", err.Text());
    return;  // listed again on the next pass
  }
  // Set only after a successful list, so a failed one does not start the retry period.
  last_list_ = clock_->Now();
  for (const auto& pod : pods) {
    if (util::IsPodTerminated(*pod)) continue;
    util::ProcessPodVolumes(pod, true, *dsw_, *plugins_, claims_, volumes_);
  }
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::populator
