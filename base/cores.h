// How many cores the process may run on: the CPUs of its affinity mask (a
// process pinned with taskset or a cpuset gets its share, not the
// machine's), at least 1. Pools and event loops sized by cores use this.
#pragma once

namespace unicorv::base {

unsigned UsableCores();

}  // namespace unicorv::base
