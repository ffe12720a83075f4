// Features switched on by the cluster version. The state only moves forward:
// a version not above the current one changes nothing.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver::api {

inline constexpr std::string_view kAuthCapability = "auth";
inline constexpr std::string_view kV3rpcCapability = "v3rpc";

void UpdateCapability(const std::optional<version::SemVer>& v);
bool IsCapabilityEnabled(std::string_view c);

// Clears the process-wide state; tests only.
void ResetCapabilitiesForTest();

}  // namespace unicorv::hoard::hoardserver::api
