// How many cores the process may run on: the CPUs of its affinity mask (a
// process pinned with taskset or a cpuset gets its share, not the
// machine's), at least 1. Pools and event loops sized by cores use this.
#pragma once

namespace unicorv::base {

unsigned UsableCores();

// Raises the calling thread's nice value to `by` over the process's (its
// main thread's), once per thread (later calls with the same value do
// nothing). Threads whose work makes work for others run below them this
// way, so what they hand on keeps pace when every core is busy; raising it
// needs no privilege.
void RaiseThreadNice(int by);
// A new thread inherits its creator's nice value: one made from a raised
// thread takes the process's back where the process may lower it (root;
// else it keeps what it inherited). Pools call it as each thread starts.
void DropInheritedNice();

}  // namespace unicorv::base
