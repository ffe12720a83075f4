// Bootstrap tokens: "<id>.<secret>" (6 and 16 characters of [a-z0-9]) held
// in the secret "bootstrap-token-<id>" of corv-system, of type
// "bootstrap.corvane.internal/token", marked for authentication and not
// expired. The user is "system:bootstrap:<id>" in "system:bootstrappers"
// and any extra groups the secret names.
//
// Every refusal reads the same from outside: a token either names a valid
// secret or it is not a bootstrap token at all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap {

namespace v1 = ::unicorv::pkg::api::v1;
namespace authn = ::unicorv::server::authentication::authenticator;

inline constexpr char kSecretType[] = "bootstrap.corvane.internal/token";
inline constexpr char kSecretPrefix[] = "bootstrap-token-";
inline constexpr char kTokenIDKey[] = "token-id";
inline constexpr char kTokenSecretKey[] = "token-secret";
inline constexpr char kExpirationKey[] = "expiration";
inline constexpr char kUsageAuthenticationKey[] = "usage-bootstrap-authentication";
inline constexpr char kExtraGroupsKey[] = "auth-extra-groups";
inline constexpr char kUserPrefix[] = "system:bootstrap:";
inline constexpr char kGroup[] = "system:bootstrappers";

// A secret of corv-system by name (NotFound when absent).
using SecretGetter = std::function<base::Result<v1::Secret>(const std::string& name)>;

authn::TokenPtr NewTokenAuthenticator(SecretGetter secrets, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap
