// The runtime manager's container collector: dead containers (oldest first,
// per container name and node-wide limits), dead sandboxes (the newest of a
// live pod kept) and log directories of pods that are gone, with dangling
// log links.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;

class ContainerCollector {
 public:
  // A container's removal with its log files (the manager's).
  using RemoveFunc = std::function<base::Status(const std::string& id)>;
  // Both outlive the collector (the manager holds them).
  ContainerCollector(const ManagerOptions& opts, container::OSInterface& os, RemoveFunc remove)
      : opts_(opts), client_(opts.RuntimeService), os_(os), remove_(std::move(remove)) {}

  base::Status Run(const container::ContainerGCPolicy& policy, bool all_ready, bool evict_non_deleted);

 private:
  struct ContainerGCInfo {
    std::string id, name, sandbox_id;
    int64_t create_time = 0;  // nanoseconds
  };
  struct SandboxGCInfo {
    std::string id;
    int64_t create_time = 0;  // nanoseconds
    bool active = false;      // ready, or named by a listed container
  };
  using EvictUnit = std::pair<std::string, std::string>;  // pod UID, container name
  using ByEvictUnit = std::map<EvictUnit, std::vector<ContainerGCInfo>>;

  bool IsPodDeleted(const std::string& uid);
  base::Result<std::vector<rt::Container>> ListAll();
  std::vector<ContainerGCInfo> RemoveOldestN(std::vector<ContainerGCInfo> list, size_t n);
  void EnforceMaxPerUnit(ByEvictUnit& units, int max);
  // The dead containers created at or before now minus `min_age`, by pod
  // and container name, each unit newest first.
  base::Result<ByEvictUnit> EvictableContainers(container::Duration min_age);
  base::Status EvictContainers(const container::ContainerGCPolicy& policy, bool all_ready, bool evict_non_deleted);
  void RemoveSandbox(const std::string& id);
  // The inactive ones among the `n` oldest of `list` (newest first), oldest
  // first; the active stay.
  void RemoveOldestNSandboxes(const std::vector<SandboxGCInfo>& list, size_t n);
  base::Status EvictSandboxes(bool evict_non_deleted);
  base::Status EvictPodLogsDirectories(bool all_ready);
  static void SortNewestFirst(std::vector<ContainerGCInfo>& v);
  static size_t NumContainers(const ByEvictUnit& u);

  const ManagerOptions& opts_;
  cri::RuntimeService* client_;
  container::OSInterface& os_;
  RemoveFunc remove_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime
