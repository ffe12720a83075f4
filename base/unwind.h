// The calling thread's stack as program counters, from the unwinder itself.
//
// The C library's backtrace() loads the unwinder library on its first call
// (under the loader's lock) and is not promised safe in a signal handler;
// sanitized builds wrap it as well. This calls the unwinder directly: once
// warmed it takes no lock and allocates nothing, so the CPU profile's signal
// handler may use it, and the contention profile, which records a wait
// while it holds the lock it waited for, never loads anything there.
//
// Thread safety: any thread; after WarmUnwinder(), from a signal handler.
#pragma once

#include <cstdint>

namespace unicorv::base {

// Fills frames[0..n) innermost first, this function's caller first; n ≤ max.
int Unwind(uintptr_t* frames, int max);

// Loads and readies the unwinder: call once outside any handler or lock.
void WarmUnwinder();

}  // namespace unicorv::base
