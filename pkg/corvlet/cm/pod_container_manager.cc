/*
 * Places pods in cgroups under the tier of their QoS class, and keeps the CPU and memory settings
 * of the tiers in step with the active pods. A pod's cgroup name is built from its class and UID,
 * checked, and then used to find or create the cgroup; removal kills the processes first.
 * QOSContainerManager::Start has to succeed before the tier names can be used, since it makes the
 * tiers and then records their names. From then on a thread calls UpdateCgroups, which builds
 * fresh settings for both tiers and tries once more if the first attempt fails.
 */
#include "pkg/corvlet/cm/pod_container_manager.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/list_dir.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/cm/pod_resources.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

using dirs::JoinPath;

constexpr int kKillAttempts = 5;

// Sums over the whole pod through PodRequestsAndLimits. A resource that was not requested counts
// as 0, so callers can add the result without a check. CPU is read in thousandths, memory in whole
// bytes.
int64_t RequestOf(const v1::Pod& pod, const char* resource, bool milli) {
  auto [requests, limits] = api::helper::PodRequestsAndLimits(pod);
  auto it = requests.find(resource);
  if (it == requests.end()) return 0;
  return milli ? it->second.MilliValue() : it->second.Value();
}

}  // namespace

// Joins the tier of the pod's QoS class and the leaf made from its UID: UID "42" under a tier
// "/q/burstable" gives "/q/burstable/pod42". With an empty tier name the leaf stands alone.
// Nothing is checked here, so code that goes on to use the cgroup has to call CheckPodCgroupName
// first, as Exists and EnsureExists do.
std::pair<CgroupName, std::string> PodContainerManagerImpl::GetPodContainerName(const v1::Pod& pod) const {
  std::string qos = api::helper::GetPodQOS(pod);
  CgroupName parent;
  if (qos == api::kQOSBurstable) parent = qos_.Burstable;
  else if (qos == api::kQOSBestEffort) parent = qos_.BestEffort;
  else if (qos == api::kQOSGuaranteed) parent = qos_.Guaranteed;
  std::string leaf = std::string(kPodCgroupNamePrefix) + pod.ObjectMeta.UID;
  CgroupName name = parent.empty() ? leaf : JoinPath(parent, leaf);
  return {name, cgroups_->Name(name)};
}

// A static pod chooses its own UID: the pod's cgroup must stay one level
// below its tier, under its own name ("/" would climb out of the tier or
// into another pod's cgroup, and under systemd a leaf ending in ".slice"
// would lose its "pod" prefix or name no slice at all).
base::Status PodContainerManagerImpl::CheckPodCgroupName(const v1::Pod& pod, const CgroupName& name) const {
  const std::string& uid = pod.ObjectMeta.UID;
  auto refuse = [&](std::string_view why) {
    return base::InvalidArgument(
        fmt::format("pod UID {} cannot name the pod's cgroup: {}", base::strings::Quote(uid), why));
  };
  if (uid.empty()) return refuse("it is empty");
  if (uid.find('/') != std::string::npos || uid.find('\0') != std::string::npos) return refuse("it holds a \"/\"");
  if (cgroups_->Driver() == "systemd" && uid.ends_with(".slice")) return refuse("it ends in \".slice\"");
  // The cgroup manager has the last word: a name it cannot turn into a literal one is refused with
  // its own reason.
  if (auto literal = cgroups_->Literal(name); !literal.ok()) return refuse(literal.status().message());
  return base::OkStatus();
}

// A pod whose name is refused is reported as having no cgroup, without asking the cgroup manager
// about that name.
bool PodContainerManagerImpl::Exists(const v1::Pod& pod) const {
  CgroupName name = GetPodContainerName(pod).first;
  return CheckPodCgroupName(pod, name).ok() && cgroups_->Exists(name);
}

base::Status PodContainerManagerImpl::EnsureExists(const v1::Pod& pod) const {
  CgroupName name = GetPodContainerName(pod).first;
  // The check comes before the lookup. Otherwise a UID that points at some other cgroup would be
  // accepted just because that cgroup is there.
  UNICORV_RETURN_IF_ERROR(CheckPodCgroupName(pod, name));
  // A cgroup that already exists is left as it is; the pod's resource settings are written only on
  // creation.
  if (cgroups_->Exists(name)) return base::OkStatus();
  base::Status s = cgroups_->Create({.Name = name, .ResourceParameters = ResourceConfigForPod(pod)});
  if (!s.ok())
    return base::Status(s.code(), fmt::format("failed to create container for {} : {}", name, s.message()));
  return base::OkStatus();
}

// Each attempt lists the processes afresh, and a process already gone
// (ESRCH) counts as killed: exits between listing and killing are normal.
base::Status PodContainerManagerImpl::KillCgroupProcesses(const CgroupName& name) const {
  std::vector<std::string> errors;
  for (int attempt = 0; attempt < kKillAttempts; ++attempt) {
    std::vector<int> pids = cgroups_->Pids(name);
    if (pids.empty()) return base::OkStatus();
    if (attempt > 0) {
      UNICORV_V(3)("Attempt {} failed to kill all unwanted process. Retyring", attempt);
    }
    // Only the failures of the latest round count, so a process that resisted once and is gone by
    // the next listing leaves no error behind.
    errors.clear();
    for (int pid : pids) {
      UNICORV_V(3)("Attempt to kill process with pid: {}", pid);
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        const int err = errno;  // before the log line, which may set it
        UNICORV_V(3)("failed to kill process with pid: {}", pid);
        errors.push_back(fmt::format("kill {}: {}", pid, std::strerror(err)));
      }
    }
    if (errors.empty()) {
      UNICORV_V(3)("successfully killed all unwanted processes.");
      return base::OkStatus();
    }
  }
  // Reached only when the last round still had failures, so there is at least one error. A single
  // one is returned bare, several are put in brackets.
  return base::UnknownError(errors.size() == 1 ? errors[0] : "[" + base::strings::Join(errors, ", ") + "]");
}

base::Status PodContainerManagerImpl::Destroy(const CgroupName& name) const {
  // The processes have to go first, because the kernel does not remove a cgroup that still holds
  // any. If killing fails, the cgroup is left in place and the status code is passed on.
  base::Status s = KillCgroupProcesses(name);
  if (!s.ok()) {
    UNICORV_V(3)("failed to kill all the processes attached to the {} cgroups", name);
    return base::Status(s.code(), fmt::format("failed to kill all the processes attached to the {} cgroups : {}",
                                              name, s.message()));
  }
  s = cgroups_->Destroy({.Name = name});
  if (!s.ok()) return base::Status(s.code(), fmt::format("failed to delete cgroup paths for {} : {}", name, s.message()));
  return base::OkStatus();
}

base::Status PodContainerManagerImpl::ReduceCPULimits(const CgroupName& name) const {
  return cgroups_->ReduceCPULimits(name);
}

// Walks every controller mount and every tier below it. A pod found under several controllers
// writes the same UID key again, so it appears once, and one that is left under a single
// controller is still found.
base::Result<std::map<std::string, CgroupName>> PodContainerManagerImpl::GetAllPodsFromCgroups() const {
  std::map<std::string, CgroupName> out;
  for (const auto& [controller, mount] : cgroups_->Subsystems().MountPoints) {
    for (const CgroupName& tier : {qos_.BestEffort, qos_.Burstable, qos_.Guaranteed}) {
      std::string literal = cgroups_->Name(tier);
      std::string dir = JoinPath(mount, literal);
      // A listing cut short by a read error would hide the pods past it
      // from the orphan clean-up: it fails the listing as an unreadable
      // directory does.
      auto entries = base::ListSubdirs(dir);
      if (!entries.ok()) {
        // A tier that is absent under this controller holds no pods there, so it is no error.
        if (entries.status().code() == base::Code::kNotFound) continue;
        return base::UnknownError(
            fmt::format("failed to read the cgroup directory {} : {}", dir, entries.status().message()));
      }
      for (const auto& n : *entries) {
        std::string path = JoinPath(literal, n);
        CgroupName abstract = cgroups_->CgroupNameOf(path);
        // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
        std::string last = abstract.substr(abstract.rfind('/') + 1);
        // The Guaranteed tier is the QoS root, so its listing also shows the other two tiers; they
        // lack the pod prefix and are passed over here.
        if (last.find(kPodCgroupNamePrefix) == std::string::npos) continue;
        size_t at = last.find(kPodCgroupNamePrefix);
        if (last.find(kPodCgroupNamePrefix, at + 3) != std::string::npos) {
          base::LogError("pod cgroup manager ignoring unexpected cgroup {} because it is not a pod", path);
          continue;
        }
        // The 3 is the length of the "pod" prefix: "pod42" is stored under "42". The search above
        // starts after the prefix for the same reason, so a second "pod" in the name gets it
        // ignored.
        out[last.substr(at + 3)] = abstract;
      }
    }
  }
  return out;
}

// The loop uses this object's fields, so it is stopped and joined before they are destroyed. It is
// not joinable if Start was not called or failed.
QOSContainerManager::~QOSContainerManager() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

base::Status QOSContainerManager::Start(AllocatableFunc allocatable, ActivePodsFunc active_pods, std::stop_token stop,
                                        std::chrono::nanoseconds period) {
  if (!cgroups_->Exists(root_)) return base::FailedPrecondition(fmt::format("root container {} doesn't exist", root_));
  std::map<std::string, CgroupName> tiers = {{api::kQOSBurstable, JoinPath(root_, "burstable")},
                                             {api::kQOSBestEffort, JoinPath(root_, "besteffort")}};
  for (const auto& [qos, name] : tiers) {
    CgroupConfig c{.Name = name, .ResourceParameters = ResourceConfig{}};
    // BestEffort gets the lowest weight from the start. The Burstable weight depends on the pods
    // and is left to the first UpdateCgroups.
    if (qos == api::kQOSBestEffort) c.ResourceParameters->CpuShares = kMinShares;
    if (cgroups_->Exists(name)) {
      base::Status s = cgroups_->Update(c);
      if (!s.ok())
        return base::Status(s.code(), fmt::format("failed to update top level {} QOS cgroup : {}", qos, s.message()));
    } else {
      base::Status s = cgroups_->Create(c);
      if (!s.ok())
        return base::Status(s.code(), fmt::format("failed to create top level {} QOS cgroup : {}", qos, s.message()));
    }
  }
  // The names and callbacks are set before the thread starts, because UpdateCgroups reads them
  // from its first run on.
  info_ = {.Guaranteed = root_, .BestEffort = tiers[api::kQOSBestEffort], .Burstable = tiers[api::kQOSBurstable]};
  allocatable_ = std::move(allocatable);
  active_pods_ = std::move(active_pods);
  loop_ = std::jthread([this, stop, period](std::stop_token own) {
    // Ends on the caller's stop or on this manager's destruction.
    std::stop_source either;
    // Both callbacks refer to `either`, so it is declared before them and destroyed after them.
    std::stop_callback outer(stop, [&] { either.request_stop(); });
    std::stop_callback mine(own, [&] { either.request_stop(); });
    // The first update runs at once instead of after a full period, even if a stop has already
    // been requested.
    do {
      // A run that throws is reported as a crash; the loop goes on.
      machinery::util::runtime::HandleCrash([this] {
        base::Status s = UpdateCgroups();
        if (!s.ok()) base::LogWarning("[ContainerManager] Failed to reserve QoS requests: {}", s.message());
      });
    } while (base::SleepFor(either.get_token(), period));
  });
  return base::OkStatus();
}

// Holds back a share of the memory requested by higher classes from the tiers below them. With
// 1000 allocatable, 200 requested by Guaranteed pods, 300 by Burstable ones and 50 percent,
// Burstable gets 1000 - 100 = 900 and BestEffort 900 - 150 = 750. The caller must have set
// active_pods_ and given both configs their ResourceParameters. When the allocatable memory is
// missing or 0, the limits stay unset.
void QOSContainerManager::SetMemoryReserve(std::map<std::string, CgroupConfig>& configs, int64_t percent) {
  std::map<std::string, int64_t> requests = {{api::kQOSGuaranteed, 0}, {api::kQOSBurstable, 0}};
  for (const auto& pod : active_pods_()) {
    std::string qos = api::helper::GetPodQOS(*pod);
    if (qos == api::kQOSBestEffort) continue;
    requests[qos] += RequestOf(*pod, api::kResourceMemory, false);
  }
  api::ResourceList alloc = allocatable_ ? allocatable_() : api::ResourceList{};
  auto it = alloc.find(api::kResourceMemory);
  if (it == alloc.end()) {
    UNICORV_V(2)("[Container Manager] Allocatable memory value could not be determined.  Not setting QOS memory limts.");
    return;
  }
  int64_t allocatable = it->second.Value();
  if (allocatable == 0) {
    UNICORV_V(2)("[Container Manager] Memory allocatable reported as 0, might be in standalone mode.  Not setting QOS memory limts.");
    return;
  }
  for (const auto& [qos, total] : requests)
    UNICORV_V(2)("[Container Manager] {} pod requests total {} bytes (reserve {}%)", qos, total, percent);
  int64_t burstable = allocatable - requests[api::kQOSGuaranteed] * percent / 100;
  int64_t best_effort = burstable - requests[api::kQOSBurstable] * percent / 100;
  configs[api::kQOSBurstable].ResourceParameters->Memory = burstable;
  configs[api::kQOSBestEffort].ResourceParameters->Memory = best_effort;
}

// Lifts a limit that lies below the memory a tier already uses, since the kernel can refuse such a
// limit: 750 with 800 in use becomes 800. Unset limits stay unset. If the usage of one tier cannot
// be read, the work stops there and the remaining limits keep their values.
void QOSContainerManager::RetrySetMemoryReserve(std::map<std::string, CgroupConfig>& configs) {
  for (auto& [qos, c] : configs) {
    auto stats = cgroups_->GetResourceStats(c.Name);
    if (!stats.ok()) {
      UNICORV_V(2)("[Container Manager] {}", stats.status().message());
      return;
    }
    auto& mem = c.ResourceParameters->Memory;
    if (mem && stats->MemoryUsage && *stats->MemoryUsage > *mem) mem = *stats->MemoryUsage;
  }
}

base::Status QOSContainerManager::UpdateCgroups() {
  // The loop and direct callers may both get here; the lock keeps their updates from mixing.
  base::MutexLock l(mu_);
  std::map<std::string, CgroupConfig> configs = {
      {api::kQOSBurstable, {.Name = info_.Burstable, .ResourceParameters = ResourceConfig{}}},
      {api::kQOSBestEffort, {.Name = info_.BestEffort, .ResourceParameters = ResourceConfig{}}},
  };
  int64_t burstable_cpu = 0;
  for (const auto& pod : active_pods_ ? active_pods_() : std::vector<std::shared_ptr<const v1::Pod>>{})
    if (api::helper::GetPodQOS(*pod) == api::kQOSBurstable) burstable_cpu += RequestOf(*pod, api::kResourceCPU, true);
  configs[api::kQOSBestEffort].ResourceParameters->CpuShares = kMinShares;
  // Burstable pods asking for 100m and 250m give 350 * 1024 / 1000 = 358 shares.
  configs[api::kQOSBurstable].ResourceParameters->CpuShares = SharesFromMilliCPU(burstable_cpu);
  bool reserve = false;
  for (const auto& [resource, percent] : qos_reserved_)
    if (resource == api::kResourceMemory && active_pods_) {
      SetMemoryReserve(configs, percent);
      reserve = true;
    }
  bool ok = true;
  // The call stands to the left of `&&`, so the second tier is updated even when the first one
  // failed.
  for (const auto& [qos, c] : configs) ok = cgroups_->Update(c).ok() && ok;
  if (ok) {
    UNICORV_V(2)("[ContainerManager]: Updated QoS cgroup configuration");
    return base::OkStatus();
  }
  // Only memory limits set in this run need lifting; without a reservation the same settings are
  // simply tried again. This second pass stops at the first failure and returns it.
  if (reserve) RetrySetMemoryReserve(configs);
  for (const auto& [qos, c] : configs) {
    base::Status s = cgroups_->Update(c);
    if (!s.ok()) {
      UNICORV_V(2)("[ContainerManager]: Failed to update QoS cgroup configuration");
      return s;
    }
  }
  UNICORV_V(2)("[ContainerManager]: Updated QoS cgroup configuration on retry");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::cm
