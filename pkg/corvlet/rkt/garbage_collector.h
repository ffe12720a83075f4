// Garbage collection: inactive pods that are broken or whose pod the agent
// no longer knows removed at once, then the oldest inactive pods past the
// minimum age while the node holds more dead containers than the policy's
// limit (there is no per-pod count here), each with its network, unit file,
// finished marker and termination message files; unit files left without a
// pod removed.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/pod_network.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {

// The age order of pods: the earlier creation first.
bool PodsByCreatedAt(const v1alpha::Pod* a, const v1alpha::Pod* b);

class GarbageCollector {
 public:
  GarbageCollector(Core& core, UnitFiles& units, PodNetwork& network) : core_(core), units_(units), network_(network) {}

  base::Status GarbageCollect(const container::ContainerGCPolicy& policy, bool all_sources_ready,
                              bool evict_non_deleted);

 private:
  std::vector<std::string> CleanupByPodID(const std::string& uuid);
  base::Status RemovePod(const v1alpha::Pod& pod);
  // The marker named in the unit file of `unit`, which must still be there.
  base::Status RemoveFinishedMarkerFile(const std::string& unit);
  // Each app's termination-message file; the failed removals.
  std::vector<std::string> RemoveTerminationFiles(const v1alpha::Pod& pod);

  Core& core_;
  UnitFiles& units_;
  PodNetwork& network_;
};

}  // namespace unicorv::pkg::corvlet::rkt
