/*
 * Accepts a profile name by whole match or by prefix alone, so "localhost/" with nothing after it
 * passes and "runtime/default2" doesn't.
 */
#include "pkg/security/apparmor/helpers.h"

#include "base/strings/quote.h"

namespace unicorv::pkg::security::apparmor {

base::Status ValidateProfileFormat(std::string_view profile) {
  if (profile.empty() || profile == kProfileRuntimeDefault || profile.starts_with(kProfileNamePrefix)) {
    return base::OkStatus();
  }
  return base::InvalidArgument("invalid AppArmor profile name: " + base::strings::Quote(profile));
}

}  // namespace unicorv::pkg::security::apparmor
