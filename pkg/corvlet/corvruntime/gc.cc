/*
 * Removes dead containers first, then pod sandboxes, then leftover log directories and links; a
 * stage that returns an error ends the run. Containers are grouped by pod UID and container name,
 * and both they and a pod's sandboxes are kept newest first, so trimming takes from the end of a
 * list. The sandbox stage lists the containers again, so a sandbox emptied by the first stage can
 * go in the same run. A single removal that fails is logged and passed over, while a failed
 * listing of containers or sandboxes is returned.
 */
#include "pkg/corvlet/corvruntime/gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/corvlet/corvruntime/labels.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;
using container::Time;

}  // namespace

// RemoveOldestN depends on this order. Entries with equal times keep the order they had.
void ContainerCollector::SortNewestFirst(std::vector<ContainerGCInfo>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.create_time > b.create_time; });
}

size_t ContainerCollector::NumContainers(const ByEvictUnit& u) {
  size_t n = 0;
  for (const auto& [k, v] : u) n += v.size();
  return n;
}

base::Status ContainerCollector::Run(const container::ContainerGCPolicy& policy, bool all_ready,
                                     bool evict_non_deleted) {
  UNICORV_RETURN_IF_ERROR(EvictContainers(policy, all_ready, evict_non_deleted));
  UNICORV_RETURN_IF_ERROR(EvictSandboxes(evict_non_deleted));
  return EvictPodLogsDirectories(all_ready);
}

bool ContainerCollector::IsPodDeleted(const std::string& uid) {
  const auto& exists = opts_.PodExists;
  // Without a PodExists callback every pod counts as deleted.
  return !exists || !exists(uid);
}

base::Result<std::vector<rt::Container>> ContainerCollector::ListAll() {
  auto r = client_->ListContainers(nullptr);
  if (!r.ok()) base::LogError("getCorvletContainers failed: {}", r.status().message());
  return r;
}

// Needs a list sorted newest first and returns the part that is kept. Of 5 entries with n = 2, it
// removes index 4, then 3, and keeps 0 to 2. An entry whose removal failed is dropped from the
// list as well, so later counts do not include it.
std::vector<ContainerCollector::ContainerGCInfo> ContainerCollector::RemoveOldestN(std::vector<ContainerGCInfo> list,
                                                                                 size_t n) {
  size_t keep = list.size() - std::min(n, list.size());
  for (size_t i = list.size(); i-- > keep;) {
    if (auto s = remove_(list[i].id); !s.ok()) {
      base::LogError("Failed to remove container {}: {}", Quote(list[i].id), s.message());
    }
  }
  list.resize(keep);
  return list;
}

void ContainerCollector::EnforceMaxPerUnit(ByEvictUnit& units, int max) {
  for (auto& [k, list] : units) {
    // With max 1 a unit of three keeps its newest container; with max 0 it is emptied. A negative
    // max must not get here, and EvictContainers checks for that.
    if (static_cast<int>(list.size()) > max) {
      size_t surplus = list.size() - static_cast<size_t>(max);
      list = RemoveOldestN(std::move(list), surplus);
    }
  }
}

base::Result<ContainerCollector::ByEvictUnit> ContainerCollector::EvictableContainers(container::Duration min_age) {
  UNICORV_ASSIGN_OR_RETURN(auto all, ListAll());
  Time now = opts_.Clock ? opts_.Clock->Now() : std::chrono::system_clock::now();
  // Age counts from creation, not from exit. With now at 100 s and a minimum age of 60 s, a
  // container created at 41 s is kept and one created at 40 s may go.
  int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>((now - min_age).time_since_epoch()).count();
  ByEvictUnit units;
  for (const auto& c : all) {
    if (c.state() == rt::CONTAINER_RUNNING) continue;
    if (c.created_at() > cutoff) continue;
    auto info = GetContainerInfoFromLabels(c.labels());
    units[{info.PodUID, c.metadata().name()}].push_back({c.id(), c.metadata().name(), c.pod_sandbox_id(), c.created_at()});
  }
  for (auto& [k, v] : units) SortNewestFirst(v);
  return units;
}

base::Status ContainerCollector::EvictContainers(const container::ContainerGCPolicy& policy, bool all_ready, bool evict_non_deleted) {
  UNICORV_ASSIGN_OR_RETURN(ByEvictUnit units, EvictableContainers(policy.MinAge));
  // Until all pod sources have reported, a pod the agent does not know may simply not have been
  // heard of yet, so whole units are not cleared on that ground.
  if (all_ready) {
    for (auto it = units.begin(); it != units.end();) {
      if (evict_non_deleted || IsPodDeleted(it->first.first)) {
        size_t all = it->second.size();
        RemoveOldestN(std::move(it->second), all);
        // The unit is erased so that the limits below count only what is left.
        it = units.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A negative limit means no limit, here and for MaxContainers.
  if (policy.MaxPerPodContainer >= 0) EnforceMaxPerUnit(units, policy.MaxPerPodContainer);
  if (policy.MaxContainers >= 0 && NumContainers(units) > static_cast<size_t>(policy.MaxContainers)) {
    // With a limit of 10 and 4 units each may keep 2. With 15 units the share would be 0 and is
    // raised to 1, which can leave 15 containers; the 5 oldest across all units then go below.
    int share = units.empty() ? 1 : std::max<int>(1, policy.MaxContainers / static_cast<int>(units.size()));
    EnforceMaxPerUnit(units, share);
    size_t total = NumContainers(units);
    if (total > static_cast<size_t>(policy.MaxContainers)) {
      std::vector<ContainerGCInfo> flat;
      for (auto& [k, v] : units) flat.insert(flat.end(), v.begin(), v.end());
      SortNewestFirst(flat);
      RemoveOldestN(std::move(flat), total - static_cast<size_t>(policy.MaxContainers));
    }
  }
  return base::OkStatus();
}

void ContainerCollector::RemoveSandbox(const std::string& id) {
  UNICORV_V(4)("Removing sandbox {}", Quote(id));
  if (auto s = client_->StopPodSandbox(id); !s.ok()) {
    base::LogError("Failed to stop sandbox {} before removing: {}", Quote(id), s.message());
    // A sandbox that could not be stopped is not removed. It stays listed for a later run.
    return;
  }
  if (auto s = client_->RemovePodSandbox(id); !s.ok()) {
    base::LogError("Failed to remove sandbox {}: {}", Quote(id), s.message());
  }
}

base::Status ContainerCollector::EvictSandboxes(bool evict_non_deleted) {
  UNICORV_ASSIGN_OR_RETURN(auto containers, ListAll());
  auto sandboxes = client_->ListPodSandbox(nullptr);
  if (!sandboxes.ok()) {
    base::LogError("ListPodSandbox failed: {}", sandboxes.status().message());
    return sandboxes.status();
  }
  std::map<std::string, std::vector<SandboxGCInfo>> by_pod;
  for (const auto& s : *sandboxes) {
    SandboxGCInfo info{s.id(), s.created_at(), s.state() == rt::SANDBOX_READY};
    for (const auto& c : containers) {
      // One container is enough to keep a sandbox, even a dead one, and so is the ready state.
      if (c.pod_sandbox_id() == s.id()) info.active = true;
    }
    by_pod[s.metadata().uid()].push_back(info);
  }
  for (auto& [uid, list] : by_pod) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.create_time > b.create_time; });
    // All of a gone pod's sandboxes, else all but the newest.
    size_t keep = (evict_non_deleted || IsPodDeleted(uid)) ? 0 : 1;
    // For three sandboxes, n is 2 while the pod is known and 3 once it is gone.
    RemoveOldestNSandboxes(list, list.size() - std::min(keep, list.size()));
  }
  return base::OkStatus();
}

void ContainerCollector::RemoveOldestNSandboxes(const std::vector<SandboxGCInfo>& list, size_t n) {
  const size_t first = list.size() - std::min(n, list.size());
  for (size_t i = list.size(); i-- > first;) {
    // An active sandbox among the n oldest is skipped, and no newer one is taken in its place.
    if (!list[i].active) RemoveSandbox(list[i].id);
  }
}

base::Status ContainerCollector::EvictPodLogsDirectories(bool all_ready) {
  auto& os = os_;
  const std::string& root = opts_.PodLogsRoot;
  if (all_ready) {
    auto dirs = os.ReadDir(root);
    if (!dirs.ok()) {
      return base::Internal(fmt::format("failed to read podLogsRootDirectory {}: {}", Quote(root),
                                        dirs.status().message()));
    }
    for (const auto& name : *dirs) {
      // The directory's name is taken as the pod's UID.
      if (!IsPodDeleted(name)) continue;
      if (auto s = os.RemoveAll(base::strings::JoinPath(root, name)); !s.ok()) {
        base::LogError("Failed to remove pod logs directory {}: {}", Quote(name), s.message());
      }
    }
  }
  // Dead links are cleared whether or not the sources are ready, since this does not depend on
  // which pods are known. A failed search is passed over.
  auto links = os.Glob(base::strings::JoinPath(opts_.ContainerLogsDir, "*.log"));
  if (links.ok()) {
    for (const auto& link : *links) {
      // Only a target reported as not found marks the link as dead. After any other error the link
      // stays.
      if (auto s = os.Stat(link); !s.ok() && s.code() == base::Code::kNotFound) {
        if (auto r = os.Remove(link); !r.ok()) {
          base::LogError("Failed to remove container log dead symlink {}: {}", Quote(link), r.message());
        }
      }
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::corvruntime
