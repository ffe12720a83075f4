// The identities that a bound shared by every user keeps room for: the
// cluster's administrators (the group "system:masters", the server's own
// loopback client among them) and the cluster's own components, known by
// the names their credentials carry (the controller manager, the scheduler,
// the service proxy, and each node as "system:node:<name>" in
// "system:nodes"). Nothing a user can choose for itself names one of them:
// service accounts, bootstrap tokens and the anonymous user have names and
// groups of their own.
#pragma once

#include <algorithm>
#include <string_view>

#include "server/authentication/user/user.h"

namespace unicorv::server::authentication::user {

inline constexpr std::string_view kMastersGroup = "system:masters";

inline bool IsAdminOrComponent(const Info& u) {
  const auto& groups = u.GetGroups();
  auto in = [&](std::string_view g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  if (in(kMastersGroup)) return true;
  const std::string& name = u.GetName();
  if (name == "system:corv-controller-manager" || name == "system:corv-scheduler" || name == "system:corv-proxy") {
    return true;
  }
  return name.starts_with("system:node:") && name.size() > 12 && in("system:nodes");
}

}  // namespace unicorv::server::authentication::user
