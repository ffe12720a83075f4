// The authorization attributes an access review asks about.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/apis/authorization/types.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::pkg::registry::authorization::util {

namespace authorizer = ::unicorv::server::authorization::authorizer;
namespace api = ::unicorv::pkg::apis::authorization;

// The subject's extra values as a user record holds them: the same keys,
// each with its list.
server::authentication::user::ExtraMap ConvertToUserInfoExtra(
    const std::map<std::string, std::vector<std::string>>& extra);

// The resource form when resource attributes are given, else the
// non-resource form; the subject becomes a user with no UID.
authorizer::AttributesRecord AuthorizationAttributesFrom(const api::SubjectAccessReviewSpec& spec);
// The same for a caller asking about itself.
authorizer::AttributesRecord AttributesFor(server::authentication::user::InfoPtr user,
                                           const std::optional<api::ResourceAttributes>& resource,
                                           const std::optional<api::NonResourceAttributes>& non_resource);

// The review's status from the authorizer's decision; an error of the
// authorizer is the evaluation error, not a failure of the call.
api::SubjectAccessReviewStatus StatusFrom(const authorizer::Decision& d);

}  // namespace unicorv::pkg::registry::authorization::util
