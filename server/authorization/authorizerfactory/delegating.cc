#include "server/authorization/authorizerfactory/delegating.h"

namespace unicorv::server::authorization::authorizerfactory {

base::Result<authorizer::AuthorizerPtr> DelegatingAuthorizerConfig::New() const {
  // A missing client would fail every request at its first use; say so now.
  if (SubjectAccessReviewClient == nullptr) return base::FailedPrecondition("no SubjectAccessReview client given");
  return authorizer::AuthorizerPtr(plugin::pkg::authorizer::webhook::NewFromInterface(
      SubjectAccessReviewClient, AllowCacheTTL, DenyCacheTTL, Clock));
}

}  // namespace unicorv::server::authorization::authorizerfactory
