// Several authorizers asked in turn: the first allow wins and drops what the
// ones before it said; when none allows, their reasons are joined by line
// feeds and their errors aggregated. The list is always wrapped, also when it
// holds one authorizer or none.
#pragma once

#include <vector>

#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::authorization::unionauthz {

authorizer::AuthorizerPtr New(std::vector<authorizer::AuthorizerPtr> authorizers);

}  // namespace unicorv::server::authorization::unionauthz
