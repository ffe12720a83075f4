// The pods as the runtime's API service lists them: the ones this agent
// manages, converted into the agent's pods and pod statuses.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/pod_network.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {

struct DecodedManifest;

class PodLister {
 public:
  PodLister(Core& core, UnitFiles& units, PodNetwork& network) : core_(core), units_(units), network_(network) {}

  base::Result<std::vector<container::PodPtr>> GetPods(bool all);
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns);
  // The rkt pods of this node agent; with a `uid`, only those of that pod
  // (an empty UID matches the pods carrying an empty UID, never all).
  base::Result<v1alpha::ListPodsResponse> ListManagedPods(const std::optional<std::string>& uid, bool detail,
                                                          std::optional<v1alpha::PodState> state);
  base::Result<container::Pod> ConvertRktPod(const v1alpha::Pod& pod);

  // A listed pod's decoded manifest and its restart count (0 without the
  // annotation); a manifest or count that cannot be read is the error.
  struct PodInfo {
    std::unique_ptr<DecodedManifest> manifest;
    int64_t restart_count = 0;
  };
  static base::Result<PodInfo> GetPodInfo(const v1alpha::Pod& pod);
  // The status of app `i` of `pod` from the manifest's app of the same
  // index; fails when that app has no readable container hash.
  static base::Result<container::ContainerStatusPtr> PopulateContainerStatus(const v1alpha::Pod& pod, int i,
                                                                             const DecodedManifest& manifest,
                                                                             int64_t restart_count,
                                                                             Clock::time_point finished_at);

 private:
  Core& core_;
  UnitFiles& units_;
  PodNetwork& network_;
};

}  // namespace unicorv::pkg::corvlet::rkt
