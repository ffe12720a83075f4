// The cluster API server's authenticator: what its options name, built in a
// fixed order (front-proxy headers, passwords, client certificates, tokens
// of each kind) into one union behind the group adder, with the anonymous
// user last and only when switched on; and the security definitions the
// server publishes for it.
//
// There is no accept-every-token setting: that authenticator exists for
// tests only. A configuration that names no credential at all (and does not
// switch anonymous access on) is refused, so a server never starts without
// authentication.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/authentication/authenticatorfactory/delegating.h"

namespace unicorv::pkg::corvapiserver::authenticator {

namespace authn = server::authentication::authenticator;
namespace factory = server::authentication::authenticatorfactory;

// Builds the service-account token checker over the keys of the files
// (public keys, or private keys whose public half is used), with or without
// the lookup of the account and its secret. Provided by the service-account
// code; absent while it is not linked.
using ServiceAccountTokenAuthenticatorFactory =
    std::function<base::Result<authn::TokenPtr>(const std::vector<std::string>& key_files, bool lookup)>;

struct OIDCSettings {
  std::string IssuerURL, ClientID, CAFile, UsernameClaim, GroupsClaim;
};
using OIDCAuthenticatorFactory = std::function<base::Result<authn::TokenPtr>(const OIDCSettings&)>;

struct AuthenticatorConfig {
  bool Anonymous = false;  // off unless switched on
  std::string BasicAuthFile;
  bool BootstrapToken = false;
  std::string ClientCAFile;
  std::string TokenAuthFile;
  std::string OIDCIssuerURL, OIDCClientID, OIDCCAFile, OIDCUsernameClaim, OIDCGroupsClaim;
  std::vector<std::string> ServiceAccountKeyFiles;
  bool ServiceAccountLookup = false;
  std::string KeystoneURL, KeystoneCAFile;
  std::string WebhookTokenAuthnConfigFile;
  base::clock::Duration WebhookTokenAuthnCacheTTL = std::chrono::minutes(2);
  std::shared_ptr<const factory::RequestHeaderConfig> RequestHeaderConfig;
  ServiceAccountTokenAuthenticatorFactory ServiceAccountTokenAuthenticator;
  authn::TokenPtr BootstrapTokenAuthenticator;
  // The OpenID Connect token checker; null: the built-in one.
  OIDCAuthenticatorFactory OIDCAuthenticator;
  base::clock::Clock* Clock = nullptr;  // null: the real one

  // The first construction error stops the assembly and is returned.
  base::Result<factory::Assembled> New() const;
};

// Whether the file holds at least one RSA or ECDSA key, public or private,
// in PEM form.
bool IsValidServiceAccountKeyFile(const std::string& file);

}  // namespace unicorv::pkg::corvapiserver::authenticator
