/*
 * Translates between the review types and the authorizer's types. A spec becomes an attributes
 * record on the way in, and a decision becomes a status on the way out. Self reviews call
 * AttributesFor directly with the caller's info; the other reviews go through
 * AuthorizationAttributesFrom, which first builds the user from the spec.
 */
#include "pkg/registry/authorization/util/util.h"

namespace unicorv::pkg::registry::authorization::util {

// Resource attributes win if both kinds are given, and with neither only User is filled in, so
// callers validate first.
authorizer::AttributesRecord AttributesFor(server::authentication::user::InfoPtr user,
                                           const std::optional<api::ResourceAttributes>& resource,
                                           const std::optional<api::NonResourceAttributes>& non_resource) {
  authorizer::AttributesRecord a;
  a.User = std::move(user);
  if (resource) {
    a.Verb = resource->Verb;
    a.Namespace = resource->Namespace;
    a.APIGroup = resource->Group;
    a.APIVersion = resource->Version;
    a.Resource = resource->Resource;
    a.Subresource = resource->Subresource;
    a.Name = resource->Name;
    // Set on this branch alone; it is how the authorizer tells a resource request from a path such
    // as /healthz.
    a.ResourceRequest = true;
    return a;
  }
  if (non_resource) {
    a.Verb = non_resource->Verb;
    a.Path = non_resource->Path;
  }
  return a;
}

server::authentication::user::ExtraMap ConvertToUserInfoExtra(
    const std::map<std::string, std::vector<std::string>>& extra) {
  server::authentication::user::ExtraMap out;
  // A key with no values is kept, as an empty list.
  for (const auto& [key, values] : extra) out[key] = values;
  return out;
}

authorizer::AttributesRecord AuthorizationAttributesFrom(const api::SubjectAccessReviewSpec& spec) {
  return AttributesFor(server::authentication::user::MakeInfo(spec.User, "", spec.Groups,
                                                              ConvertToUserInfoExtra(spec.Extra)),
                       spec.ResourceAttributes, spec.NonResourceAttributes);
}

api::SubjectAccessReviewStatus StatusFrom(const authorizer::Decision& d) {
  api::SubjectAccessReviewStatus s;
  s.Allowed = d.allowed;
  s.Reason = d.reason;
  // Carried apart from Allowed: a failure with the message rules unavailable gives Allowed false
  // and that text here.
  if (!d.error.ok()) s.EvaluationError = d.error.message();
  return s;
}

}  // namespace unicorv::pkg::registry::authorization::util
