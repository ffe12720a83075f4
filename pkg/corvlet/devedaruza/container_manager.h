// Keeps the engine's own processes in good standing: at start and then every
// five minutes their OOM score adjustment is set to -999 (raised to what the
// host allows), so that the kernel's OOM killer spares them, and, when a
// runtime cgroup is named, they are moved into it (made where missing).
// Processes of another PID namespace are left alone.
//
// The runtime cgroup's memory limit (70 percent of the machine's memory, at
// least 150 MiB) is recorded and logged only: nothing writes it into the
// cgroup's files.
//
// Thread safety: Start once; the check runs on a thread of its own until the
// manager is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/status.h"
#include "pkg/corvlet/cm/cgroup_manager.h"
#include "pkg/corvlet/cm/system_containers.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza {

inline constexpr uint64_t kMinEngineMemoryLimit = 150ull << 20;

struct ContainerManagerOptions {
  // The runtime cgroup; empty: the processes stay where they are.
  std::string cgroups_name;
  // Where the processes, their pid files and their scores are; the host's
  // unless a test points it elsewhere.
  std::shared_ptr<const cm::SystemHost> host;
  // The hierarchies the runtime cgroup is made in; none given: the host's
  // mounts, read when the manager is made.
  std::optional<cm::CgroupSubsystems> subsystems;
  std::string meminfo = "/proc/meminfo";
  int64_t oom_score_adj = -999;
  int64_t oom_score_adj_floor = INT64_MIN;
  std::chrono::milliseconds period = std::chrono::minutes(5);
};

// The runtime cgroup's configuration: parent "/", all devices allowed, swap
// unlimited. Only its name is acted on (the processes move into it); the
// limits are what the configuration says, never written to the cgroup.
struct EngineCgroupConfig {
  std::string name;
  std::string parent = "/";
  bool allow_all_devices = true;
  uint64_t memory_limit = 0;
  int64_t memory_swap = -1;  // memory plus swap: unlimited
};

// Bytes of "MemTotal:" in a meminfo text.
base::Result<uint64_t> ParseMemoryCapacity(const std::string& meminfo_text);
// The machine's memory in bytes, from a meminfo file.
base::Result<uint64_t> GetMemoryCapacity(const std::string& meminfo);
// 70 percent of the capacity read from `meminfo`, at least 150 MiB (also
// when the file cannot be read or parsed).
uint64_t EngineMemoryLimit(const std::string& meminfo);

class ContainerManager {
 public:
  ContainerManager(std::shared_ptr<libdocker::Interface> client, ContainerManagerOptions o);
  ~ContainerManager() { thread_.request_stop(); }
  void Start();
  // One run of the check.
  base::Status DoWork();
  // Set at construction when a runtime cgroup is named.
  const std::optional<EngineCgroupConfig>& Cgroup() const { return cgroup_; }

 private:
  // The runtime cgroup's configuration (logged) and the manager that moves
  // processes into it.
  void CreateCgroupManager(const std::string& name);

  std::shared_ptr<libdocker::Interface> client_;
  ContainerManagerOptions opts_;
  std::optional<EngineCgroupConfig> cgroup_;
  std::unique_ptr<cm::ProcessCgroup> cgroup_manager_;
  std::jthread thread_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
