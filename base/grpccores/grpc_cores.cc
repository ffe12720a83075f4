// The RPC library sizes its thread pools (its event engine's workers, the
// callback queue's pollers, its executor) by the processors the machine
// has. A process pinned to a few cores then runs a pool per machine core on
// them. Defined here, in the program, this count takes the place of the
// library's own for every caller in the library: the cores of the process's
// affinity mask, read once, as the program's own pools count them, and at
// most kMaxCores. In this program the library serves only the store's
// outside clients (its own components call the store in-process), and its
// pools start more threads while work waits, so what the count sets is the
// reserve an idle process keeps, not what a loaded one may use.
#include <grpc/support/cpu.h>

#include <algorithm>

#include "base/cores.h"

namespace {
constexpr unsigned kMaxCores = 4;
}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) {
  static const unsigned cores = std::min(unicorv::base::UsableCores(), kMaxCores);
  return cores;
}
