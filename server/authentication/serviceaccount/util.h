// The user names service accounts act under:
// "system:serviceaccount:<namespace>:<name>".
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::server::authentication::serviceaccount {

inline constexpr std::string_view kServiceAccountUsernamePrefix = "system:serviceaccount:";
inline constexpr std::string_view kAllServiceAccountsGroup = "system:serviceaccounts";
inline constexpr std::string_view kServiceAccountGroupPrefix = "system:serviceaccounts:";

// The one error every malformed service-account user name gives.
extern const base::ErrorKind kErrInvalidUsername;

std::string MakeUsername(std::string_view ns, std::string_view name);

struct Split {
  std::string ns, name;
};
// A namespace that is a DNS label and a name that is a DNS subdomain, or
// kErrInvalidUsername.
base::Result<Split> SplitUsername(std::string_view username);

}  // namespace unicorv::server::authentication::serviceaccount
