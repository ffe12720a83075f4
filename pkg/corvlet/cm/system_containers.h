// Where the host's own processes live: the host's processes gathered into
// a system cgroup, the agent's process kept in a cgroup of its own with a
// protective OOM score, and the cgroups of the engine and of the agent found
// for the statistics. Only what the settings name is moved: with
// SystemCgroups and CorvletCgroups empty (the launcher's setting, since the
// process also holds the store and the API server) no process but the
// engine's changes cgroup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/cm/cgroup_manager.h"

namespace unicorv::pkg::corvlet::cm {

inline constexpr int kCorvletOOMScoreAdj = -999;
inline constexpr char kDockerPidFile[] = "/var/run/docker.pid";
inline constexpr char kContainerdPidFile[] = "/run/docker/libcontainerd/docker-containerd.pid";

// What the operations read and write of the host; tests point the proc root
// at their own files and the OOM score writer at a recorder.
struct SystemHost {
  std::string ProcRoot = "/proc";
  // Whose pid namespace is the host's: init's.
  int InitPid = 1;
  // The agent's own process.
  std::function<int()> SelfPid;
  std::function<base::Status(int pid, int score)> ApplyOOMScoreAdj;
  std::function<base::Result<std::vector<int>>(const std::string& name)> PidOf;
  std::string DockerPidFile = kDockerPidFile;
  std::string ContainerdPidFile = kContainerdPidFile;
};
// The host's: /proc, getpid, /proc/<pid>/oom_score_adj, the process table.
SystemHost RealSystemHost();

// One cgroup in every mounted hierarchy; Apply makes it where missing and
// moves the process into it. The name is taken below the root and clean
// ("corvlet" and "/corvlet/" are "/corvlet"), as a process's cgroup file
// names it.
class ProcessCgroup {
 public:
  ProcessCgroup(CgroupSubsystems subsystems, const std::string& name);
  const std::string& Name() const { return name_; }
  base::Status Apply(int pid) const;
  // The processes directly in the cgroup (not its children), ascending; a
  // hierarchy whose list cannot be read fails it.
  base::Result<std::vector<int>> Pids() const;

 private:
  std::vector<std::string> Dirs() const;
  CgroupSubsystems subsystems_;
  std::string name_;
};

base::Result<int> GetPidFromPidFile(const std::string& path);
base::Result<std::vector<int>> GetPidsForProcess(const SystemHost& h, const std::string& name,
                                                 const std::string& pid_file);
bool IsKernelPid(const SystemHost& h, int pid);
base::Result<bool> IsProcessRunningInHost(const SystemHost& h, int pid);
// The cgroup of a process: its "name=systemd" path when listed, else its
// "cpu" path; cpu and memory must agree.
base::Result<std::string> GetContainer(const SystemHost& h, int pid);
base::Result<std::string> GetContainerNameForProcess(const SystemHost& h, const std::string& name,
                                                     const std::string& pid_file);
// Moves the process into `m` (when given and not there yet) and sets its
// OOM score; a process of another pid namespace is left alone.
base::Status EnsureProcessInContainerWithOOMScore(const SystemHost& h, int pid, int score, const ProcessCgroup* m);
// Moves every process of `root` other than 1 and kernel threads into `m`,
// at most 11 attempts.
base::Status EnsureSystemCgroups(const SystemHost& h, const ProcessCgroup& root, const ProcessCgroup& m);
// The engine's daemon (and containerd from API version 1.23 on) with the
// score, in `m` when given.
base::Status EnsureDockerInContainer(const SystemHost& h, const std::string& api_version, int score,
                                     const ProcessCgroup* m);

struct SystemContainer {
  std::string name;
  int64_t cpuMillicores = 0;
  std::function<base::Status(const ProcessCgroup&)> ensureState;
  std::shared_ptr<ProcessCgroup> manager;
};

// The system containers and periodic tasks the settings ask for; the
// discovery tasks report the names they find through the two setters.
struct SystemSetup {
  std::vector<SystemContainer> containers;
  std::vector<std::function<void()>> periodic;
};
struct SystemNames {
  std::string SystemCgroupsName, CorvletCgroupsName, ContainerRuntime;
  std::function<void(const std::string&)> SetRuntimeCgroupsName, SetCorvletCgroupsName;
};
base::Result<SystemSetup> SetupSystemContainers(const SystemNames& names, const CgroupSubsystems& subsystems,
                                                std::shared_ptr<const SystemHost> host);

}  // namespace unicorv::pkg::corvlet::cm
