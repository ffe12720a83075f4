// The lock contention profile: while it is on, every wait to take a
// base::Mutex or SharedMutex is recorded under its caller's stack with the
// time waited. Off (the default) a wait costs one relaxed load more.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unicorv::base::contention {

void SetEnabled(bool on);
bool Enabled();

struct Sample {
  std::vector<uintptr_t> pcs;  // innermost first, the lock's own frames left out
  uint64_t count = 0;
  int64_t waited_ns = 0;
};
// The stacks recorded so far, at most kMaxStacks of them; waits under a
// stack not yet seen once the table is full are counted in Dropped().
std::vector<Sample> Samples();
uint64_t Dropped();
inline constexpr size_t kMaxStacks = 4096;

void ResetForTesting();

}  // namespace unicorv::base::contention
