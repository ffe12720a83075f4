// AppArmor profile names as pods give them.
#pragma once

#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::security::apparmor {

inline constexpr std::string_view kProfileRuntimeDefault = "runtime/default";
inline constexpr std::string_view kProfileNamePrefix = "localhost/";

// The empty name, "runtime/default" and "localhost/..." are accepted.
base::Status ValidateProfileFormat(std::string_view profile);

}  // namespace unicorv::pkg::security::apparmor
