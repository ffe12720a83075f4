// The kernel settings the node agent expects (below /proc/sys). By default
// a differing value is only warned about: the agent shares the host with
// everything else, so it rewrites the host's kernel settings only when told
// to ("modify"), and refuses to start on a difference with "error".
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::corvlet::cm {

inline constexpr char kTunablesRoot[] = "/proc/sys";

struct KernelTunable {
  const char* path;  // below the root, "/"-separated
  int64_t expected;
};
const std::vector<KernelTunable>& ExpectedKernelTunables();

enum class TunableBehaviour { kWarn, kError, kModify };
// "error" when protecting the kernel defaults, "modify" only when asked,
// else "warn".
TunableBehaviour KernelTunablesBehaviour(bool protect_kernel_defaults, bool modify_kernel_tunables);

// Every failure in one aggregate error; `root` is where /proc/sys is.
base::Status SetupKernelTunables(TunableBehaviour behaviour, const std::string& root = kTunablesRoot);

}  // namespace unicorv::pkg::corvlet::cm
