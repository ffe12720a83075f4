// The container manager: the owner of the host's resource layout for the
// node agent. Built once before the agent record from the agent's settings
// (swap check, machine capacity, cgroup root and driver, QoS hierarchy), it
// is started once the node is known: host checks, kernel tunables, the pods
// cgroup with its limits, the QoS tiers, then the storage capacity loop.
//
// Everything it starts (the QoS loop, the limit retry, the storage loop)
// ends with the stop given to Start or with the manager's destruction, so a
// restarted agent leaves none of it behind. System containers are set up
// only when the settings name them (system_containers.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/types.h"
#include "pkg/corvlet/cm/cgroup_manager.h"
#include "pkg/corvlet/cm/kernel_tunables.h"
#include "pkg/corvlet/cm/node_allocatable.h"
#include "pkg/corvlet/cm/pod_container_manager.h"
#include "pkg/corvlet/cm/system_containers.h"
#include "pkg/corvlet/eviction/observations.h"

namespace unicorv::pkg::corvlet::cm {

inline constexpr char kScratchResource[] = "storage.corvane.internal/scratch";
inline constexpr char kOverlayResource[] = "storage.corvane.internal/overlay";
inline constexpr char kCPUHardcappingUnsupported[] = "CPU hardcapping unsupported";

struct FsCapacity {
  uint64_t Capacity = 0;
};

// What the manager reads of the machine.
class MachineInfoProvider {
 public:
  virtual ~MachineInfoProvider() = default;
  struct Machine {
    int64_t NumCores = 0;
    int64_t MemoryCapacity = 0;  // bytes
  };
  virtual base::Result<Machine> MachineInfo() = 0;
  virtual base::Result<FsCapacity> RootFsInfo() = 0;
  virtual base::Result<FsCapacity> ImagesFsInfo() = 0;
  virtual base::Result<bool> HasDedicatedImageFs() = 0;
  // Where the images live, once the engine has named its data root.
  virtual void SetImagesDir(const std::string& /*dir*/) {}
};

// The host's: /proc/meminfo, the CPU count, and the file systems of the
// agent's root directory and of the images directory (until the engine
// names its own).
std::unique_ptr<MachineInfoProvider> NewHostMachineInfo(std::string root_dir, std::string images_dir,
                                                        std::string meminfo = "/proc/meminfo");

struct NodeConfig {
  std::string RuntimeCgroupsName;
  std::string SystemCgroupsName;
  std::string CorvletCgroupsName;
  std::string ContainerRuntime = "docker";
  bool CgroupsPerQOS = true;
  std::string CgroupRoot;
  std::string CgroupDriver = "cgroupfs";
  // The service manager's bus the systemd driver talks to (empty: the
  // system bus).
  std::string SystemdBus;
  bool ProtectKernelDefaults = false;
  // Writes the expected kernel tunables only when set (else a warning).
  bool ModifyKernelTunables = false;
  std::string KernelTunablesRoot = kTunablesRoot;
  NodeAllocatableConfig NodeAllocatable;
  std::map<std::string, int64_t> ExperimentalQOSReserved;
};

struct ManagerStatus {
  std::string SoftRequirements;  // empty: none
};

// Where the manager looks on the host; tests point them at their own files.
struct HostFiles {
  std::string Mountinfo = "/proc/self/mountinfo";
  std::string SelfCgroup = "/proc/self/cgroup";
  std::string Swaps = "/proc/swaps";
  // The processes the system containers move and the OOM scores they set;
  // null: the host's.
  std::shared_ptr<const SystemHost> System;
};

class ContainerManager : public eviction::CapacityProvider {
 public:
  // Fails on no cgroup hierarchies, swap on with `fail_swap_on`, no machine
  // information, or a QoS hierarchy without an existing cgroup root.
  static base::Result<std::unique_ptr<ContainerManager>> New(NodeConfig config, std::shared_ptr<MachineInfoProvider> machine,
                                                             bool fail_swap_on,
                                                             std::shared_ptr<client::tools::record::EventRecorder> rec,
                                                             HostFiles files = {});
  ~ContainerManager() override;

  // Once, when the node is known; what it starts ends with `stop`.
  base::Status Start(const v1::Node& node, ActivePodsFunc active_pods, std::stop_token stop);

  ResourceList GetCapacity() override;
  ResourceList GetNodeAllocatableReservation() override;
  // The capacity less the reserved lists (what the pods cgroup is held to).
  ResourceList GetNodeAllocatableAbsolute();
  const CgroupSubsystems& GetMountedSubsystems() const { return subsystems_; }
  NodeConfig GetNodeConfig();
  QOSContainersInfo GetQOSContainersInfo() const;
  std::unique_ptr<PodContainerManager> NewPodContainerManager() const;
  ManagerStatus Status();
  ResourceList SystemCgroupsLimit() const;
  base::Status UpdateQOSCgroups();
  // The engine's data root: the image file system whose capacity is
  // reported when it is one of its own.
  void SetImagesDir(const std::string& dir) { machine_->SetImagesDir(dir); }
  // The pods cgroup: the root joined with "corvpods" under the QoS
  // hierarchy.
  const CgroupName& CgroupRoot() const { return cgroup_root_; }
  base::Status SetFsCapacity();

 private:
  ContainerManager() = default;
  base::Result<bool> ValidateSystemRequirements();
  base::Status CreateNodeAllocatableCgroups();
  base::Status EnforceNodeAllocatableCgroups(std::stop_token stop);
  // The system containers, kept, and the periodic tasks, returned; their
  // loops (every minute, every 5 minutes) start apart.
  base::Result<std::vector<std::function<void()>>> SetUpSystemContainers();
  void StartSystemContainerLoops(std::vector<std::function<void()>> periodic, std::stop_token stop);
  base::Status EnforceExistingCgroup(const std::string& name, const std::optional<ResourceList>& rl);
  void Event(const std::string& type, const std::string& reason, const std::string& message);

  base::SharedMutex mu_;
  std::shared_ptr<MachineInfoProvider> machine_;
  NodeConfig config_ GUARDED_BY(mu_);
  ManagerStatus status_ GUARDED_BY(mu_);
  ResourceList capacity_ GUARDED_BY(mu_);
  CgroupSubsystems subsystems_;
  std::unique_ptr<CgroupManager> cgroups_;
  CgroupName cgroup_root_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<const SystemHost> system_host_;
  std::vector<SystemContainer> system_containers_;
  v1::ObjectReference node_ref_;
  std::unique_ptr<QOSContainerManager> qos_;  // null without the QoS hierarchy
  // The caller's stop, or the destructor, ends the loops.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  std::vector<std::jthread> loops_;
};

}  // namespace unicorv::pkg::corvlet::cm
