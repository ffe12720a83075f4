// Pod and QoS cgroups: the "burstable" and "besteffort" tiers under the QoS
// root (Guaranteed pods sit in the root itself), one cgroup "pod<UID>" per
// pod under its tier, and the tier settings kept in step with the pods.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/cm/cgroup_manager.h"

namespace unicorv::pkg::corvlet::cm {

namespace v1 = ::unicorv::pkg::api::v1;

struct QOSContainersInfo {
  CgroupName Guaranteed, BestEffort, Burstable;
};

using ActivePodsFunc = std::function<std::vector<std::shared_ptr<const v1::Pod>>()>;
using AllocatableFunc = std::function<api::ResourceList()>;

class PodContainerManager {
 public:
  virtual ~PodContainerManager() = default;
  virtual bool Exists(const v1::Pod& pod) const = 0;
  // Refuses a pod whose UID cannot name a cgroup of its own in its tier.
  virtual base::Status EnsureExists(const v1::Pod& pod) const = 0;
  // The abstract name and the literal one (the runtime's cgroup parent).
  virtual std::pair<CgroupName, std::string> GetPodContainerName(const v1::Pod& pod) const = 0;
  // Kills what runs in the cgroup, then removes it.
  virtual base::Status Destroy(const CgroupName& name) const = 0;
  virtual base::Status ReduceCPULimits(const CgroupName& name) const = 0;
  // Pod UID → abstract name of every pod cgroup on the host.
  virtual base::Result<std::map<std::string, CgroupName>> GetAllPodsFromCgroups() const = 0;
};

class PodContainerManagerImpl final : public PodContainerManager {
 public:
  PodContainerManagerImpl(QOSContainersInfo qos, const CgroupManager* cgroups) : qos_(std::move(qos)), cgroups_(cgroups) {}
  bool Exists(const v1::Pod& pod) const override;
  base::Status EnsureExists(const v1::Pod& pod) const override;
  std::pair<CgroupName, std::string> GetPodContainerName(const v1::Pod& pod) const override;
  base::Status Destroy(const CgroupName& name) const override;
  base::Status ReduceCPULimits(const CgroupName& name) const override;
  base::Result<std::map<std::string, CgroupName>> GetAllPodsFromCgroups() const override;

 private:
  base::Status KillCgroupProcesses(const CgroupName& name) const;
  base::Status CheckPodCgroupName(const v1::Pod& pod, const CgroupName& name) const;
  QOSContainersInfo qos_;
  const CgroupManager* cgroups_;
};

class PodContainerManagerNoop final : public PodContainerManager {
 public:
  explicit PodContainerManagerNoop(CgroupName root) : root_(std::move(root)) {}
  bool Exists(const v1::Pod&) const override { return true; }
  base::Status EnsureExists(const v1::Pod&) const override { return base::OkStatus(); }
  std::pair<CgroupName, std::string> GetPodContainerName(const v1::Pod&) const override { return {root_, root_}; }
  base::Status Destroy(const CgroupName&) const override { return base::OkStatus(); }
  base::Status ReduceCPULimits(const CgroupName&) const override { return base::OkStatus(); }
  base::Result<std::map<std::string, CgroupName>> GetAllPodsFromCgroups() const override {
    return std::map<std::string, CgroupName>{};
  }

 private:
  CgroupName root_;
};

class QOSContainerManager {
 public:
  QOSContainerManager(CgroupName root, const CgroupManager* cgroups, std::map<std::string, int64_t> qos_reserved)
      : root_(std::move(root)), cgroups_(cgroups), qos_reserved_(std::move(qos_reserved)) {}
  ~QOSContainerManager();

  // Makes or updates the two tiers, then updates them every `period` on a
  // thread of its own until `stop` (or destruction).
  base::Status Start(AllocatableFunc allocatable, ActivePodsFunc active_pods, std::stop_token stop,
                     std::chrono::nanoseconds period = std::chrono::seconds(60));
  base::Status UpdateCgroups();
  QOSContainersInfo GetQOSContainersInfo() const { return info_; }

 private:
  void SetMemoryReserve(std::map<std::string, CgroupConfig>& configs, int64_t percent);
  void RetrySetMemoryReserve(std::map<std::string, CgroupConfig>& configs);

  CgroupName root_;
  const CgroupManager* cgroups_;
  std::map<std::string, int64_t> qos_reserved_;
  QOSContainersInfo info_;
  AllocatableFunc allocatable_;
  ActivePodsFunc active_pods_;
  base::Mutex mu_;
  std::jthread loop_;
};

}  // namespace unicorv::pkg::corvlet::cm
