// Keeps the engine's own processes in good standing: at start and then every
// five minutes their OOM score adjustment is set to -999 (raised to what the
// host allows), so that the kernel's OOM killer spares them. Processes of
// another PID namespace are left alone.
//
// The runtime does not move the engine into a cgroup of its own: the node's
// cgroup manager is not part of it, so no memory limit is set or claimed.
//
// Thread safety: Start once; the check runs on a thread of its own until the
// manager is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza {

struct ContainerManagerOptions {
  std::string cgroups_name;  // logged only
  // The engine's processes: a pid file each, else found by name; the
  // second one only for engine API versions from 1.23 on.
  struct Process {
    std::string name;
    std::string pid_file;
  };
  std::vector<Process> processes{{"docker", "/var/run/docker.pid"},
                                 {"docker-containerd", "/run/docker/libcontainerd/docker-containerd.pid"}};
  std::string proc_root = "/proc";
  int64_t oom_score_adj = -999;
  int64_t oom_score_adj_floor = INT64_MIN;
  std::chrono::milliseconds period = std::chrono::minutes(5);
};

class ContainerManager {
 public:
  ContainerManager(std::shared_ptr<libdocker::Interface> client, ContainerManagerOptions o)
      : client_(std::move(client)), opts_(std::move(o)) {}
  ~ContainerManager() { thread_.request_stop(); }
  void Start();
  // One run of the check.
  base::Status DoWork();

 private:
  std::shared_ptr<libdocker::Interface> client_;
  ContainerManagerOptions opts_;
  std::jthread thread_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
