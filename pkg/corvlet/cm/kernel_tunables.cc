/*
 * Compares the kernel settings below a root directory with a fixed table and, depending on the
 * behaviour, logs, reports or rewrites each difference. KernelTunablesBehaviour turns the two
 * flags into that behaviour, and SetupKernelTunables walks the table with it, gathering failures
 * instead of stopping at the first.
 */
#include "pkg/corvlet/cm/kernel_tunables.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/text.h"
#include "pkg/util/sysctl/sysctl.h"

namespace unicorv::pkg::corvlet::cm {
const std::vector<KernelTunable>& ExpectedKernelTunables() {
  static const std::vector<KernelTunable> kTunables = {
      {"vm/overcommit_memory", 1},          {"vm/panic_on_oom", 0},
      {"kernel/panic", 10},                 {"kernel/panic_on_oops", 1},
      {"kernel/keys/root_maxkeys", 1000000}, {"kernel/keys/root_maxbytes", 25000000},
  };
  return kTunables;
}

TunableBehaviour KernelTunablesBehaviour(bool protect_kernel_defaults, bool modify_kernel_tunables) {
  // Protection is tested first, so it wins when both flags are set and nothing is written.
  if (protect_kernel_defaults) return TunableBehaviour::kError;
  return modify_kernel_tunables ? TunableBehaviour::kModify : TunableBehaviour::kWarn;
}

base::Status SetupKernelTunables(TunableBehaviour behaviour, const std::string& root) {
  std::vector<std::string> failures;
  auto tunables = util::sysctl::New(root);
  for (const auto& t : ExpectedKernelTunables()) {
    auto current = tunables->GetSysctl(t.path);
    if (!current.ok()) {
      // A setting that cannot be read counts as a failure under every behaviour, kWarn included;
      // the remaining settings are still checked.
      failures.push_back(current.status().message());
      continue;
    }
    // Matching values are skipped before the switch, so kModify writes only what differs.
    if (*current == t.expected) continue;
    std::string text =
        fmt::format("kernel flag: {}, expected value: {}, actual value: {}", t.path, t.expected, *current);
    switch (behaviour) {
      case TunableBehaviour::kWarn:
        base::LogWarning("Invalid {}", text);
        break;
      case TunableBehaviour::kError:
        failures.push_back("Invalid " + text);
        break;
      case TunableBehaviour::kModify: {
        UNICORV_V(2)("Updating {}", text);
        base::Status s = tunables->SetSysctl(t.path, t.expected);
        if (!s.ok()) failures.push_back(s.message());
        break;
      }
    }
  }
  if (failures.empty()) return base::OkStatus();
  if (failures.size() == 1) return base::FailedPrecondition(failures[0]);
  // Two failures "a" and "b" read "[a, b]"; a single one is returned without brackets.
  return base::FailedPrecondition("[" + base::strings::Join(failures, ", ") + "]");
}

}  // namespace unicorv::pkg::corvlet::cm
