/*
 * Assembles a single request authenticator from whichever methods the configuration sets. New
 * collects them in a list, front-proxy headers first, then client certificates, then bearer
 * tokens, and Combine wraps that list in a union, the group adder and, if wanted, the anonymous
 * fallback. A method that is configured but cannot be built fails the whole assembly instead of
 * being left out.
 */
#include "server/authentication/authenticatorfactory/delegating.h"

#include "server/authentication/group/group_adder.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authentication/request/bearertoken/bearertoken.h"
#include "server/authentication/request/headerrequest/requestheader.h"
#include "server/authentication/request/unionauth/union.h"
#include "server/authentication/request/x509/x509.h"

namespace unicorv::server::authentication::authenticatorfactory {

SecurityScheme HTTPBasicScheme() { return {"basic", "", "", "HTTP Basic authentication"}; }
SecurityScheme BearerTokenScheme() { return {"apiKey", "authorization", "header", "Bearer Token authentication"}; }

authenticator::RequestPtr Combine(std::vector<authenticator::RequestPtr> list, bool anonymous) {
  // The group adder wraps only the real methods. The anonymous authenticator is joined on outside
  // it, so anonymous users do not pass through the adder; swapping these two steps would change
  // that.
  authenticator::RequestPtr auth = group::NewAuthenticatedGroupAdder(request::unionauth::New(std::move(list)));
  if (anonymous) auth = request::unionauth::NewFailOnError({auth, request::anonymous::NewAuthenticator()});
  return auth;
}

base::Result<authenticator::RequestPtr> NewFromClientCAFile(const std::string& file) {
  UNICORV_ASSIGN_OR_RETURN(request::x509::VerifyOptions opts, request::x509::OptionsFromFile(file));
  return request::x509::New(std::move(opts), request::x509::CommonNameUserConversion());
}

base::Result<Assembled> DelegatingAuthenticatorConfig::New() const {
  std::vector<authenticator::RequestPtr> list;
  SecurityDefinitions security;
  if (RequestHeader) {
    UNICORV_ASSIGN_OR_RETURN(
        authenticator::RequestPtr a,
        request::headerrequest::NewSecure(RequestHeader->ClientCA, RequestHeader->AllowedClientNames,
                                          {RequestHeader->UsernameHeaders, RequestHeader->GroupHeaders,
                                           RequestHeader->ExtraHeaderPrefixes}));
    list.push_back(std::move(a));
  }
  if (!ClientCAFile.empty()) {
    // Handled by hand so that the message can name the file while the original status code is
    // kept.
    base::Result<authenticator::RequestPtr> a = NewFromClientCAFile(ClientCAFile);
    if (!a.ok()) {
      return base::Status(a.status().code(),
                          "unable to load client CA file " + ClientCAFile + ": " + a.status().message());
    }
    list.push_back(std::move(*a));
  }
  if (TokenAccessReviewClient) {
    list.push_back(request::bearertoken::New(
        plugin::pkg::authenticator::token::webhook::NewFromInterface(TokenAccessReviewClient, CacheTTL, Clock)));
    // Only the token method adds a published security scheme; header and certificate
    // authentication leave the map as it is.
    security["BearerToken"] = BearerTokenScheme();
  }
  // With anonymous access as the sole method, its authenticator is returned bare, without union or
  // group adder. With nothing enabled at all, the call fails rather than return an authenticator
  // over an empty list.
  if (list.empty()) {
    if (Anonymous) return Assembled{request::anonymous::NewAuthenticator(), {}};
    return base::FailedPrecondition("No authentication method configured");
  }
  return Assembled{Combine(std::move(list), Anonymous), std::move(security)};
}

}  // namespace unicorv::server::authentication::authenticatorfactory
