// The container runtime contract as the agent's frame sees it: the seam the
// runtime manager plugs into. Until one is given, no runtime answers and
// every container of a pod waits to be created.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::container {

namespace v1 = ::unicorv::pkg::api::v1;

// One container as the runtime reports it.
struct ContainerStatus {
  std::string name;
  std::string id;     // "<type>://<id>"
  std::string state;  // "running", "exited", "created", "unknown"
};

struct PodStatus {
  std::string uid, name, ns, ip;
  std::vector<ContainerStatus> containers;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::string Type() const = 0;
  virtual base::Result<std::string> Version() const = 0;
  // The runtime's view of one pod's containers.
  virtual base::Result<PodStatus> GetPodStatus(const v1::Pod& pod) const = 0;
  // Makes the pod's containers run as its spec says.
  virtual base::Status SyncPod(const v1::Pod& pod, const PodStatus& status) = 0;
  virtual base::Status KillPod(const v1::Pod& pod) = 0;
};

}  // namespace unicorv::pkg::corvlet::container
