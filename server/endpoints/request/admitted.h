// What the filters asked before a request's body came (the server's body
// admission) found, handed to the same filters of the request's own chain:
// its request info, its user as authenticated, and the user the authorizer
// allowed it for. The chain's filters take these up in place of asking the
// resolver, the authenticator and the authorizer again.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::endpoints::request {

// Each answer holds only for a filter asking the same resolver,
// authenticator or authorizer.
struct AdmittedRequest final : base::http::Admitted {
  std::shared_ptr<const RequestInfoFactory> resolver;
  std::shared_ptr<const RequestInfo> info;
  const void* authenticator = nullptr;
  authentication::user::InfoPtr authenticated;
  const void* authorizer = nullptr;
  // Allowed by the authorizer for `info` (after impersonation).
  authentication::user::InfoPtr authorized;
};

// What the admission left on `r`; null when it left nothing.
inline const AdmittedRequest* AdmittedOf(const base::http::ServerRequest& r) {
  return dynamic_cast<const AdmittedRequest*>(r.admitted.get());
}

}  // namespace unicorv::server::endpoints::request
