// The pods' unit files: the options of a pod's transient service, and what
// the unit files on the host record (the cluster pod, its network
// namespace, when it finished).
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"

namespace unicorv::pkg::corvlet::rkt {

class UnitFiles {
 public:
  explicit UnitFiles(Core& core) : core_(core) {}

  std::vector<UnitOption> PodUnitOptions(const v1::Pod& pod, const std::string& exec_start,
                                         const std::string& stop_post, const std::string& netns) const;
  base::Result<PodServiceDirective> GetCorvaneDirective(const std::string& path);
  base::Result<std::vector<std::string>> GetPodSystemdServiceFiles();
  Clock::time_point PodFinishedAt(const std::string& pod_uid, const std::string& uuid);

 private:
  Core& core_;
};

}  // namespace unicorv::pkg::corvlet::rkt
