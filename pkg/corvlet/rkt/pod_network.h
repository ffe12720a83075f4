// The pods' network: a namespace of their own made and set up through the
// plug-ins, or the host's or the runtime's network, and its tear-down from
// what the unit file records.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {

// A fresh namespace name ("cvz_" and a new UUID) as a ContainerID with an
// empty type, as the network plug-in receives it.
container::ContainerID GenerateNetworkNamespaceUUID();

class PodNetwork {
 public:
  PodNetwork(Core& core, UnitFiles& units) : core_(core), units_(units) {}

  bool ShouldCreateNetns(const v1::Pod& pod);
  bool UsesRktHostNetwork(const v1::Pod& pod);
  struct NetworkSetup {
    container::ContainerID netns;
    std::string ip;
  };
  // On failure the namespace made so far is in `*made`.
  base::Result<NetworkSetup> SetupPodNetwork(const v1::Pod& pod, container::ContainerID* made);
  base::Status CleanupPodNetwork(const v1::Pod& pod, const container::ContainerID& netns);
  base::Status CleanupPodNetworkFromServiceFile(const std::string& path);
  base::Result<container::ContainerID> GetNetworkNamespace(const std::string& uid, const v1alpha::Pod& pod);

 private:
  base::Status Ip(const std::vector<std::string>& args);

  Core& core_;
  UnitFiles& units_;
};

}  // namespace unicorv::pkg::corvlet::rkt
