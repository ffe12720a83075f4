// The runtime manager's pod sandboxes: configuration, creation, lookup by
// pod UID, listing, and port forwarding into a pod.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;
namespace v1 = ::unicorv::pkg::api::v1;

struct StartOutcome {
  std::string Message;
  base::Status Error;
};

class PodSandboxes {
 public:
  // All three outlive the sandboxes (the manager holds them).
  PodSandboxes(const ManagerOptions& opts, cri::RuntimeService& service, container::OSInterface& os)
      : opts_(opts), service_(service), os_(os) {}

  // Makes the pod's log directory and runs its sandbox; `id` gets its ID.
  StartOutcome Create(const v1::Pod& pod, uint32_t attempt, std::string* id);
  base::Result<rt::PodSandboxConfig> GeneratePodSandboxConfig(const v1::Pod& pod, uint32_t attempt);
  base::Result<rt::LinuxPodSandboxConfig> GeneratePodSandboxLinuxConfig(const v1::Pod& pod);
  // Newest first.
  base::Result<std::vector<std::string>> IDsByPodUID(const std::string& uid, std::optional<rt::PodSandboxState> state);
  // Every sandbox, or only the ready ones.
  base::Result<std::vector<rt::PodSandbox>> List(bool all);
  base::Result<std::string> GetPortForward(const std::string& pod_name, const std::string& pod_ns,
                                           const std::string& pod_uid, const std::vector<int32_t>& ports);
  // Where the pod's container logs go.
  std::string LogDirectory(const std::string& uid) const;

 private:
  const ManagerOptions& opts_;
  cri::RuntimeService& service_;
  container::OSInterface& os_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime
