// The housekeeping of pod cgroups whose pods are no longer active: removed
// on a thread of their own, at most one per pod UID at a time, or held at
// minimal CPU while the pod's volumes are still mounted.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "pkg/corvlet/cm/pod_container_manager.h"
#include "pkg/corvlet/podworkers/pod_killer.h"

namespace unicorv::pkg::corvlet::podsync {

// `pcm` must outlive the removals `runner` starts.
void CleanupOrphanedPodCgroups(std::shared_ptr<const cm::PodContainerManager> pcm,
                               const std::map<std::string, cm::CgroupName>& cgroup_pods,
                               const std::set<std::string>& active_uids,
                               const std::function<bool(const std::string& uid)>& volumes_exist,
                               bool keep_terminated_pod_volumes, podworkers::KeyedRunner& runner);

}  // namespace unicorv::pkg::corvlet::podsync
