// The store's loops: base::Periodic, on the process's loop pool
// (base::LoopPool) unless the options name another (the store may use
// nothing above base).
//
// Thread safety: that of base::Periodic.
#pragma once

#include "base/periodic.h"

namespace unicorv::hoard::pkg::wait {

using Periodic = base::Periodic;

}  // namespace unicorv::hoard::pkg::wait
