// What the node reclaims: unused images when the image file system fills,
// and pods evicted when an eviction threshold is met.
#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/pod/mirror_client.h"
#include "pkg/corvlet/pod_reclaim.h"
#include "pkg/corvlet/preemption/preemption.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::corvlet {
namespace {

// Puts the image collector behind the interface the eviction manager calls. The collector is
// borrowed and must outlive this object.
class ImagesReclaim final : public eviction::ImageGC {
 public:
  explicit ImagesReclaim(images::ImageGCManager* m) : m_(m) {}
  std::pair<int64_t, base::Status> DeleteUnusedImages() override { return m_->DeleteUnusedImages(); }

 private:
  images::ImageGCManager* m_;
};

class ContainersReclaim final : public eviction::ContainerGC {
 public:
  explicit ContainersReclaim(std::function<base::Status()> fn) : fn_(std::move(fn)) {}
  base::Status DeleteAllUnusedContainers() override { return fn_(); }

 private:
  std::function<base::Status()> fn_;
};

// The engine's running containers' writable layers, by the pod and
// container names their labels carry (the pods' sandboxes left out).
cm::WritableLayersFunc EngineLayers(devedaruza::libdocker::Interface* engine) {
  if (!engine) return nullptr;
  return [engine] {
    std::map<std::pair<std::string, std::string>, uint64_t> out;
    devedaruza::libdocker::CallContext ctx;
    // Within one monitoring period: a slow walk costs the figures, not the pass.
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto list = engine->ListContainers(ctx, {.Size = true});
    // An empty map can also mean a failed listing: the error goes only to the verbose log, never
    // to the caller.
    if (!list.ok()) {
      UNICORV_V(4)("Listing the engine's containers with their sizes: {}", list.status().message());
      return out;
    }
    for (const auto& c : *list) {
      auto uid = c.Labels.find(corvruntime::kPodUIDLabel);
      auto name = c.Labels.find(corvruntime::kContainerNameLabel);
      // A container with no measured size is left out rather than entered as 0.
      if (uid == c.Labels.end() || name == c.Labels.end() || name->second == "POD" || !c.SizeRw) continue;
      // Containers that share pod and name add up: layers of 300 and 200 bytes give 500. A
      // negative size counts as 0, since the cast would turn -1 into 18446744073709551615.
      out[{uid->second, name->second}] += static_cast<uint64_t>(std::max<int64_t>(*c.SizeRw, 0));
    }
    return out;
  };
}

}  // namespace

base::Result<std::unique_ptr<PodReclaim>> PodReclaim::New(const PodRuntimeOptions& o, const PodRuntimeDeps& d,
                                                          const std::string& images_dir, Deps deps) {
  // The constructor is private, out of std::make_unique's reach. If Build fails, r takes down
  // whatever was already made.
  std::unique_ptr<PodReclaim> r(new PodReclaim(o, d));
  UNICORV_RETURN_IF_ERROR(r->Build(images_dir, deps));
  return r;
}

// Builds in order of dependence: the image collector and the eviction manager are given raw
// pointers to the summary, and the eviction manager also to the two adapters. The members are
// declared in the same order, so each is destroyed before what it points to.
base::Status PodReclaim::Build(const std::string& images_dir, const Deps& deps) {
  v1::ObjectReference node_ref{.Kind = "Node", .Name = o_.NodeName, .UID = o_.NodeName};
  // The capacity the node reports counts the same image file system as the
  // reclaim below.
  if (d_.Containers) d_.Containers->SetImagesDir(images_dir);
  summary_ = std::make_unique<cm::HostSummary>(
      cm::HostSummaryPaths{.RootDir = o_.RootDirectory, .ImagesDir = images_dir, .PodLogsRoot = o_.PodLogsRoot},
      d_.Containers, d_.ActivePods, d_.Volumes.VolumeStats, EngineLayers(deps.engine));
  auto image_gc = images::NewImageGCManager(deps.runtime, summary_.get(), d_.Recorder.get(), node_ref, o_.ImageGC);
  if (!image_gc.ok()) {
    return base::Status(image_gc.status().code(),
                        fmt::format("failed to initialize image manager: {}", image_gc.status().message()));
  }
  image_gc_ = std::move(*image_gc);
  eviction_images_ = std::make_unique<ImagesReclaim>(image_gc_.get());
  // Copied out because deps refers to a parameter of New, which is gone by the time the eviction
  // manager calls the lambda.
  container::ContainerGC* containers = deps.containers;
  eviction_containers_ =
      std::make_unique<ContainersReclaim>([containers] { return containers->DeleteAllUnusedContainers(); });
  podworkers::KillPodFunc kill_now = podworkers::KillPodNow(deps.workers, d_.Recorder);
  pod::Manager* pods = d_.Pods;
  eviction::Manager::Deps ed;
  ed.summary = summary_.get();
  // The eviction manager passes a plain pod while the workers take the shared pointer, so the pod
  // is looked up again. The UID is the key: a pod re-created under the same name is a different
  // one and is not killed in its place.
  kill_now_ = [kill_now, pods](const v1::Pod& pod, const v1::PodStatus& status, std::optional<int64_t> grace) {
    pod::PodPtr p = pods->GetPodByUID(pod.ObjectMeta.UID);
    if (!p) return base::NotFound("pod " + pod.ObjectMeta.Name + " is gone");
    return kill_now(p, status, grace);
  };
  // A copy, as ed is moved away below while KillPodNow() goes on handing out the member.
  ed.kill = kill_now_;
  ed.images = eviction_images_.get();
  ed.containers = eviction_containers_.get();
  ed.recorder = d_.Recorder;
  ed.node_ref = node_ref;
  ed.clock = &base::clock::RealClock::Get();
  const auto& gates = features::ProcessFeatureGate();
  if (gates.Enabled(features::kExperimentalCriticalPodAnnotation)) {
    ed.critical = [](const v1::Pod& p) { return preemption::IsCriticalPod(p); };
    ed.is_static = [](const v1::Pod& p) { return pod::IsStaticPod(p); };
  }
  eviction::Config ec = o_.Eviction;
  ec.LocalStorageCapacityIsolation = gates.Enabled(features::kLocalStorageCapacityIsolation);
  if (d_.Containers) {
    const auto& mounts = d_.Containers->GetMountedSubsystems().MountPoints;
    // The cgroup root's usage: the host's root under the launcher's "/",
    // a test bed's own cgroup in its suites.
    if (auto it = mounts.find("memory"); it != mounts.end()) {
      // Plain concatenation, no separator added: a mount at /sys/fs/cgroup/memory and the root /
      // give /sys/fs/cgroup/memory/. Without a memory mount the field keeps its value from the
      // options.
      ec.MemoryCgroupRoot = it->second + d_.Containers->GetNodeConfig().CgroupRoot;
    }
  }
  eviction_ = std::make_unique<eviction::Manager>(std::move(ec), std::move(ed));
  return base::OkStatus();
}

PodReclaim::~PodReclaim() = default;

void PodReclaim::StartImageGC(std::stop_token stop) {
  podsync::GCLoop gc{.collect = [this] { return image_gc_->GarbageCollect(); },
                     .recorder = d_.Recorder,
                     .node_ref = v1::ObjectReference{.Kind = "Node", .Name = o_.NodeName, .UID = o_.NodeName}};
  // The lambda owns the GCLoop, so any state it keeps carries over from run to run; mutable lets
  // each run call RunImageGC on that same object.
  image_loop_ = std::make_unique<machinery::util::wait::Periodic>(
      [gc = std::move(gc)]() mutable { gc.RunImageGC(); },
      machinery::util::wait::Periodic::Options{.period = o_.ImageGCPeriod}, base::clock::RealClock::Get(), stop);
}

// The image manager's loops start in either case. Without the active pods or the container manager
// the eviction loop does not, though Eviction() still returns the manager.
void PodReclaim::Start(std::function<bool(const v1::Pod&)> reclaimed, std::stop_token stop) {
  image_gc_->Start(stop);
  // Allocatable thresholds need the container manager's capacity.
  if (d_.ActivePods && d_.Containers) {
    eviction_->Start(summary_.get(), d_.ActivePods, std::move(reclaimed), d_.Containers.get(), o_.EvictionPeriod, stop);
  }
}

}  // namespace unicorv::pkg::corvlet
