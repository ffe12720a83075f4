// The small authorizers every server assembly combines.
#pragma once

#include <string>
#include <vector>

#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::authorization::authorizerfactory {

// Allows everything.
authorizer::AuthorizerPtr NewAlwaysAllowAuthorizer();
// Allows nothing: "Everything is forbidden.".
authorizer::AuthorizerPtr NewAlwaysDenyAuthorizer();
// Allows users in any of `groups` (exact, case-sensitive); fails without a user.
authorizer::AuthorizerPtr NewPrivilegedGroups(std::vector<std::string> groups);

}  // namespace unicorv::server::authorization::authorizerfactory
