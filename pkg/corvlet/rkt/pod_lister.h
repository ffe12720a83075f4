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

class PodLister {
 public:
  PodLister(Core& core, UnitFiles& units, PodNetwork& network) : core_(core), units_(units), network_(network) {}

  base::Result<std::vector<container::PodPtr>> GetPods(bool all);
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns);
  base::Result<v1alpha::ListPodsResponse> ListManagedPods(const std::string& uid, bool detail,
                                                          std::optional<v1alpha::PodState> state);
  base::Result<container::Pod> ConvertRktPod(const v1alpha::Pod& pod);

 private:
  Core& core_;
  UnitFiles& units_;
  PodNetwork& network_;
};

}  // namespace unicorv::pkg::corvlet::rkt
