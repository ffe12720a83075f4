// The kernel's out-of-memory score adjustment of one process or of every
// process of a cgroup.
//
// Thread safety: an OOMAdjuster may be used from any thread; the kernel
// serialises the writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::oom {

class OOMAdjuster {
 public:
  OOMAdjuster() = default;
  OOMAdjuster(const OOMAdjuster&) = delete;
  OOMAdjuster& operator=(const OOMAdjuster&) = delete;

  // The process IDs of a cgroup; a cgroup that is gone gives NotFound.
  std::function<base::Result<std::vector<int>>(const std::string& cgroup)> pidLister;
  // Writes /proc/<pid>/oom_score_adj (pid 0: the calling process).
  std::function<base::Status(int pid, int score)> ApplyOOMScoreAdj;
  // Adjusts every process of the cgroup, listing it up to max_tries times.
  std::function<base::Status(const std::string& cgroup, int score, int max_tries)> ApplyOOMScoreAdjContainer;
};

// The production adjuster: processes under /proc, cgroups of the devices
// hierarchy (or the unified one).
std::unique_ptr<OOMAdjuster> NewOOMAdjuster();

// The pieces NewOOMAdjuster is made of, with the host's roots and the pause
// between attempts given, for tests.
base::Status ApplyOOMScoreAdjAt(const std::string& proc_root, int pid, int score,
                                const std::function<void()>& pause);
base::Status ApplyOOMScoreAdjContainerWith(const OOMAdjuster& adjuster, const std::string& cgroup, int score,
                                           int max_tries);
// The IDs listed in the cgroup's "cgroup.procs" of the devices hierarchy
// found in the mount table at `mountinfo_path`, or of the unified (v2)
// hierarchy when no devices hierarchy is mounted; NotFound when the cgroup
// is gone, never when the hierarchy or this process's place in it is not
// found. The name is cleaned first; a relative one is taken below this
// process's cgroup of that hierarchy, as `self_cgroup_path` (a process's
// cgroup file) lists it.
base::Result<std::vector<int>> GetPids(const std::string& cgroup, const std::string& mountinfo_path,
                                       const std::string& self_cgroup_path = "/proc/self/cgroup");

}  // namespace unicorv::pkg::util::oom
