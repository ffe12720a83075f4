/*
 * Goes through the pod cgroups and, for each one whose pod is not active, either hands its removal
 * to the keyed runner or, while volumes remain, lowers its CPU limits on the calling thread.
 */
#include "pkg/corvlet/podsync/cleanup.h"

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::podsync {

void CleanupOrphanedPodCgroups(std::shared_ptr<const cm::PodContainerManager> pcm,
                               const std::map<std::string, cm::CgroupName>& cgroup_pods,
                               const std::set<std::string>& active_uids,
                               const std::function<bool(const std::string& uid)>& volumes_exist,
                               bool keep_terminated_pod_volumes, podworkers::KeyedRunner& runner) {
  for (const auto& [uid, name] : cgroup_pods) {
    if (active_uids.contains(uid)) continue;
    // With `keep_terminated_pod_volumes` set, left-over volumes must not hold the cgroup, so
    // `volumes_exist` is not even asked. A null `volumes_exist` counts as no volumes.
    if (keep_terminated_pod_volumes || !volumes_exist || !volumes_exist(uid)) {
      UNICORV_V(3)("Orphaned pod {} found, removing pod cgroups", base::strings::Quote(uid));
      // A removal still running for this pod is left to finish.
      runner.Start(uid, [pcm, name = name] { (void)pcm->Destroy(name); });
      continue;
    }
    UNICORV_V(3)("Orphaned pod {} found, but volumes not yet removed.  Reducing cpu to minimum", base::strings::Quote(uid));
    // A failure is only logged, so the other pods still get their turn.
    base::Status s = pcm->ReduceCPULimits(name);
    if (!s.ok()) base::LogWarning("Failed to reduce cpu time for pod {} pending volume cleanup due to {}", base::strings::Quote(uid),
                                    s.message());
  }
}

}  // namespace unicorv::pkg::corvlet::podsync
