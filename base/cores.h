// How many cores the process may run on: the CPUs of its affinity mask (a
// process pinned with taskset or a cpuset gets its share, not the
// machine's), at least 1. Pools and event loops sized by cores use this.
#pragma once

namespace unicorv::base {

unsigned UsableCores();

// Sets the calling thread's nice value to `by` over the process's (its main
// thread's), 19 at most. Threads whose work makes work for others run below
// them this way, so what they hand on keeps pace when every core is busy.
// Linux keeps the value per thread and a new thread inherits its creator's:
// pools set it as each thread starts. Raising needs no privilege; taking an
// inherited raise back needs it (root), else the thread keeps what it got.
void SetThreadNice(int by);

}  // namespace unicorv::base
