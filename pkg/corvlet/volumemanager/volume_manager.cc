#include "pkg/corvlet/volumemanager/volume_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::corvlet::volumemanager {

using base::strings::Quote;

namespace {

// The names of the pod spec's volumes, in spec order.
std::vector<std::string> GetExpectedVolumes(const v1::Pod& pod) {
  std::vector<std::string> out;
  for (const auto& v : pod.Spec.Volumes) out.push_back(v.Name);
  return out;
}

// The expected names, in their order, that no mounted volume carries as its
// name in the pod spec.
std::vector<std::string> FilterUnmountedVolumes(const std::set<std::string>& mounted,
                                                const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& name : expected) {
    if (!mounted.count(name)) out.push_back(name);
  }
  return out;
}

// The group id a volume's gid text asks for, unless it does not parse or
// the pod lists it among its supplemental groups already.
std::optional<int64_t> GetExtraSupplementalGid(const std::string& text, const v1::Pod& pod) {
  // A decimal with an optional sign, as the annotation's writers print it.
  auto id = base::strings::ParseDecimalInt(text);
  if (!id) return std::nullopt;
  const auto& sc = pod.Spec.SecurityContext;
  if (sc && std::find(sc->SupplementalGroups.begin(), sc->SupplementalGroups.end(), *id) != sc->SupplementalGroups.end()) {
    return std::nullopt;
  }
  return *id;
}

}  // namespace

VolumeManager::VolumeManager(Options o, Deps d) : o_(std::move(o)), plugins_(d.plugins) {
  dsw_ = std::make_unique<cache::DesiredStateOfWorld>(plugins_);
  asw_ = std::make_unique<cache::ActualStateOfWorld>(o_.node_name, plugins_);
  asw_->SetOnChange([this] { ActualStateChanged(); });
  // An operation's end frees its volume for the next step: a pass that
  // found it still pending must not wait out the period.
  executor_ = oe::NewOperationExecutor(
      oe::NewOperationGenerator(d.get_node, plugins_, d.recorder, o_.check_node_capabilities_before_mount),
      [this] { reconciler_wake_.Notify(); });
  d.pods.keep_terminated_pod_volumes = o_.keep_terminated_pod_volumes;
  d.pods.wake = &populator_wake_;
  d.pods.added = [this] { reconciler_wake_.Notify(); };
  populator_ = std::make_unique<populator::DesiredStateOfWorldPopulator>(std::move(d.pods), dsw_.get());
  reconciler::Options ro;
  ro.controller_attach_detach_enabled = o_.controller_attach_detach_enabled;
  ro.node_name = o_.node_name;
  ro.pods_dir = o_.pods_dir;
  ro.loop_sleep = o_.reconciler_period;
  reconciler::Deps rd;
  rd.dsw = dsw_.get();
  rd.asw = asw_.get();
  populator::DesiredStateOfWorldPopulator* p = populator_.get();
  rd.populator_has_added_pods = [p] { return p->HasAddedPods(); };
  rd.executor = executor_.get();
  rd.mounter = d.mounter;
  rd.plugins = plugins_;
  rd.get_node = d.get_node;
  rd.wake = &reconciler_wake_;
  reconciler_ = std::make_unique<reconciler::Reconciler>(std::move(ro), std::move(rd));
}

VolumeManager::~VolumeManager() {
  Stop();
  executor_->Wait();  // operations still report into the caches
}

void VolumeManager::Stop() {
  stop_.request_stop();
  threads_.clear();  // joins
}

void VolumeManager::Run(std::function<bool()> sources_ready, std::stop_token stop) {
  // The agent's stop ends the loops and the waits, as Stop does.
  follow_.emplace(stop, std::function<void()>([this] {
    base::LogInfo("Shutting down Corvlet Volume Manager");
    stop_.request_stop();
  }));
  std::stop_token own = stop_.get_token();
  threads_.emplace_back([this, sources_ready, own] { populator_->Run(sources_ready, own); });
  UNICORV_V(2)("The desired_state_of_world populator starts");
  base::LogInfo("Starting Corvlet Volume Manager");
  threads_.emplace_back([this, own] { reconciler_->Run(own); });
}

// An operation finished: the reconciler takes the next step at once and
// the pods waiting for their volumes look again.
void VolumeManager::ActualStateChanged() {
  reconciler_wake_.Notify();
  base::MutexLock lock(changed_mu_);
  ++changes_;
  changed_cv_.NotifyAll();
}

std::vector<std::string> VolumeManager::UnmountedVolumes(const v1::Pod& pod) const {
  std::set<std::string> mounted;
  for (const auto& m : asw_->GetMountedVolumesForPod(pod.ObjectMeta.UID)) mounted.insert(m.OuterVolumeSpecName);
  return FilterUnmountedVolumes(mounted, GetExpectedVolumes(pod));
}

base::Status VolumeManager::WaitForAttachAndMount(const v1::Pod& pod, std::chrono::milliseconds timeout) {
  if (GetExpectedVolumes(pod).empty()) return base::OkStatus();
  std::string text = fmt::format("{}_{}({})", pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.UID);
  UNICORV_V(3)("Waiting for volumes to attach and mount for pod {}", Quote(text));
  // Fresh specs first, then the remount of what follows changing objects.
  populator_->ReprocessPod(pod.ObjectMeta.UID);
  asw_->MarkRemountRequired(pod.ObjectMeta.UID);
  populator_wake_.Notify();
  // A look at every change of the actual state (and at least every
  // wait_poll), not only at the poll's ticks.
  std::stop_token stop = stop_.get_token();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      base::MutexLock lock(changed_mu_);
      seen = changes_;
    }
    if (UnmountedVolumes(pod).empty()) {
      UNICORV_V(3)("All volumes are attached and mounted for pod {}", Quote(text));
      return base::OkStatus();
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    base::MutexLock lock(changed_mu_);
    changed_cv_.WaitUntil(lock, stop, std::min<std::chrono::steady_clock::time_point>(now + o_.wait_poll, deadline),
                          [&]() REQUIRES(changed_mu_) { return changes_ != seen; });
    if (stop.stop_requested()) {
      return base::Unavailable(fmt::format("stopped waiting for the volumes of pod {}: the volume manager is stopping",
                                           Quote(text)));
    }
  }
  auto left = UnmountedVolumes(pod);
  if (left.empty()) return base::OkStatus();
  return base::Status(base::Code::kDeadlineExceeded, fmt::format(
      "timeout expired waiting for volumes to attach/mount for pod {}/{}. list of unattached/unmounted volumes=[{}]",
      Quote(pod.ObjectMeta.Namespace), Quote(pod.ObjectMeta.Name), fmt::join(left, " ")));
}

VolumeMap VolumeManager::GetMountedVolumesForPod(const oe::UniquePodName& pod) const {
  VolumeMap out;
  for (const auto& m : asw_->GetMountedVolumesForPod(pod)) out[m.OuterVolumeSpecName] = m.Mounter;
  return out;
}

std::vector<int64_t> VolumeManager::GetExtraSupplementalGroupsForPod(const v1::Pod& pod) const {
  std::set<std::string> gids;
  for (const auto& m : asw_->GetMountedVolumesForPod(pod.ObjectMeta.UID)) {
    if (!m.VolumeGidValue.empty()) gids.insert(m.VolumeGidValue);
  }
  std::vector<int64_t> out;
  for (const auto& g : gids) {  // byte order of the texts
    if (auto id = GetExtraSupplementalGid(g, pod)) out.push_back(*id);
  }
  return out;
}

std::vector<oe::UniqueVolumeName> VolumeManager::GetVolumesInUse() const {
  std::vector<oe::UniqueVolumeName> out;
  std::set<oe::UniqueVolumeName> seen;
  for (const auto& v : dsw_->GetVolumesToMount()) {
    if (v.PluginIsAttachable && seen.insert(v.VolumeName).second) out.push_back(v.VolumeName);
  }
  for (const auto& v : asw_->GetGloballyMountedVolumes()) {
    if (v.PluginIsAttachable && seen.insert(v.VolumeName).second) out.push_back(v.VolumeName);
  }
  return out;
}

void VolumeManager::MarkVolumesAsReportedInUse(const std::vector<oe::UniqueVolumeName>& volumes) {
  dsw_->MarkVolumesReportedInUse(volumes);
}

}  // namespace unicorv::pkg::corvlet::volumemanager
