// Service-account tokens: compact JSON Web Tokens naming an account and the
// token secret that holds them, signed with the key file the controller
// manager is given (the launcher names the API server's serving key, whose
// public half the API server checks tokens with), and the authenticator
// that accepts them.
//
// A token is good only while its secret exists, still belongs to the
// account and still holds this very token, and while the account exists
// with the same UID: deleting the secret (or the account) revokes it.
//
// Thread safety: generators and authenticators are immutable once built.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/tls/pem.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvapiserver/authenticator/config.h"
#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::pkg::serviceaccount {

namespace v1 = ::unicorv::pkg::api::v1;
namespace authn = ::unicorv::server::authentication::authenticator;

inline constexpr char kIssuer[] = "corvane/serviceaccount";

// Unpadded base64url (RFC 4648 section 5), as signatures are written.
std::string Base64URL(std::string_view data);

// The first private key (RSA or ECDSA) of a PEM file.
base::Result<base::tls::Key> ReadPrivateKey(const std::string& path);
// Every RSA or ECDSA key of a PEM file as a verifying key: public keys and
// the public halves of private keys, in file order.
base::Result<std::vector<std::shared_ptr<base::tls::Key>>> ReadPublicKeys(const std::string& path);
// The signing key at `path`; a new RSA key is written there (mode 0600,
// directory created) when the file is absent, and an existing file readable
// by others is narrowed to 0600. For a setup that keeps a key of its own;
// the launcher's does not.
base::Result<base::tls::Key> EnsureSigningKey(const std::string& path);

class TokenGenerator {
 public:
  virtual ~TokenGenerator() = default;
  // The signed token for the account, issued through `secret`.
  virtual base::Result<std::string> GenerateToken(const v1::ServiceAccount& account, const v1::Secret& secret) const = 0;
};
// RS256 over an RSA key, ES256/384/512 over a P-256/384/521 key.
base::Result<std::shared_ptr<const TokenGenerator>> NewJWTTokenGenerator(base::tls::Key key);

// How the authenticator finds the account and the secret a token names.
class ServiceAccountTokenGetter {
 public:
  virtual ~ServiceAccountTokenGetter() = default;
  virtual base::Result<v1::ServiceAccount> GetServiceAccount(const std::string& ns, const std::string& name) const = 0;
  virtual base::Result<v1::Secret> GetSecret(const std::string& ns, const std::string& name) const = 0;
};

// Accepts tokens signed by any of the keys whose account and secret still
// stand. A token of another issuer, or not a token at all, is not ours
// (not ok, no error).
authn::TokenPtr NewJWTTokenAuthenticator(std::vector<std::shared_ptr<base::tls::Key>> keys,
                                         std::shared_ptr<const ServiceAccountTokenGetter> getter);

// The factory the authenticator assembly takes. The lookup is always made:
// without it a token could not be revoked, so a missing getter is an error
// and a lookup switched off is warned about and made all the same.
corvapiserver::authenticator::ServiceAccountTokenAuthenticatorFactory NewAuthenticatorFactory(
    std::shared_ptr<const ServiceAccountTokenGetter> getter);

}  // namespace unicorv::pkg::serviceaccount
