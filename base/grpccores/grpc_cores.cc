// The RPC library sizes its thread pools (its event engine's workers, the
// callback queue's pollers, its executor) by the processors the machine
// has. A process pinned to a few cores then runs a pool per machine core on
// them. Defined here, in the program, this count takes the place of the
// library's own for every caller in the library: the cores of the process's
// affinity mask, read once, as the program's own pools count them.
#include <grpc/support/cpu.h>

#include "base/cores.h"

extern "C" unsigned gpr_cpu_num_cores(void) {
  static const unsigned cores = unicorv::base::UsableCores();
  return cores;
}
