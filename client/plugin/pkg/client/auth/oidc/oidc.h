// The "oidc" credential plug-in: sends the stored OpenID Connect ID token as
// a bearer token and, once it is within 10 s of its "exp", gets a new one
// from the identity provider with the refresh token (the token endpoint
// found through the issuer's discovery document) and persists the new
// tokens. The first tokens come from a login elsewhere.
//
// Providers live in a process-wide cache keyed by the cluster address and
// every setting that names the identity (issuer, client, secret, authority),
// so configurations that differ in any of them never share a token; the
// stored tokens are not part of the key, so a configuration still holding
// tokens that were refreshed since finds the provider that holds the new
// ones.
//
// Only https issuers and token endpoints are used: the refresh token and the
// client secret never cross a plain connection. Errors never carry a token.
//
// Thread safety: a provider serialises its token lookups (and so its
// refreshes); each exchange with the identity provider has a time-out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/rest/config.h"

namespace unicorv::client::plugin::pkg::client::auth::oidc {

inline constexpr char kPluginName[] = "oidc";

inline constexpr char kIssuerURL[] = "idp-issuer-url";
inline constexpr char kClientID[] = "client-id";
inline constexpr char kClientSecret[] = "client-secret";
inline constexpr char kCertificateAuthority[] = "idp-certificate-authority";
inline constexpr char kCertificateAuthorityData[] = "idp-certificate-authority-data";
inline constexpr char kIDToken[] = "id-token";
inline constexpr char kRefreshToken[] = "refresh-token";
inline constexpr char kExtraScopes[] = "extra-scopes";

struct ProviderOptions {
  base::clock::Clock* clock = nullptr;  // token expiry; null: the real one
  // Each exchange with the identity provider (discovery, refresh), body included.
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(30);
};

// The plug-in's factory (the registered one uses the default options). The
// options only matter for the provider this call creates: a cached one keeps
// its own.
base::Result<std::shared_ptr<::unicorv::client::rest::AuthProvider>> NewOIDCAuthProvider(
    const std::string& cluster_address, const std::map<std::string, std::string>& settings,
    std::shared_ptr<::unicorv::client::rest::AuthProviderConfigPersister> persister,
    const ProviderOptions& options = {});

// Registers the factory under "oidc".
base::Status Register();

}  // namespace unicorv::client::plugin::pkg::client::auth::oidc
