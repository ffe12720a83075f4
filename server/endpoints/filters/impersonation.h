// The impersonation filter: a caller that may act as another user sends
// Impersonate-User, Impersonate-Group and Impersonate-Extra-<key> headers.
// Every requested user, group and extra value is checked with the
// "impersonate" verb against the server's authorizer; only when all pass
// does the request go on as the impersonated user, with the headers gone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::server::endpoints::filters {

inline constexpr std::string_view kImpersonateUserHeader = "Impersonate-User";
inline constexpr std::string_view kImpersonateGroupHeader = "Impersonate-Group";
inline constexpr std::string_view kImpersonateUserExtraHeaderPrefix = "Impersonate-Extra-";

// One identity element the caller asks to act as.
struct ImpersonationRequest {
  std::string Kind;  // "ServiceAccount", "User", "Group", "UserExtra"
  std::string Namespace;
  std::string Name;
  std::string APIVersion;  // extra values: "authentication.cvz.internal/v1"
  std::string FieldPath;   // extra values: the lower-cased key
};

// "{Kind Namespace Name UID APIVersion ResourceVersion FieldPath}" entries in
// brackets, as error texts show them.
std::string FormatRequests(const std::vector<ImpersonationRequest>& reqs);

// "{name uid [groups] map[key:[values]]}", as the request log's
// "... is acting as ..." note shows a user.
std::string UserText(const authentication::user::Info& u);

// The requested elements in header order; groups or extra values without a
// user are a client error (InvalidArgument).
base::Result<std::vector<ImpersonationRequest>> BuildImpersonationRequests(
    const base::http::Request& msg);

// A client error in the headers is answered 400; a refused element 403.
base::http::Handler WithImpersonation(base::http::Handler next,
                                      std::shared_ptr<request::RequestContextMapper> mapper,
                                      authorization::authorizer::AuthorizerPtr authz);

}  // namespace unicorv::server::endpoints::filters
