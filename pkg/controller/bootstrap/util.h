// Bootstrap token secrets as the signer and the cleaner read them: the
// secret type, the name rule ("bootstrap-token-" and a six-character ID),
// the data keys and the expiry rule.
#pragma once

#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::bootstrap {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kSecretTypeBootstrapToken[] = "bootstrap.corvane.internal/token";
inline constexpr char kBootstrapTokenSecretPrefix[] = "bootstrap-token-";
inline constexpr char kBootstrapTokenIDKey[] = "token-id";
inline constexpr char kBootstrapTokenSecretKey[] = "token-secret";
inline constexpr char kBootstrapTokenExpirationKey[] = "expiration";
inline constexpr char kBootstrapTokenUsageSigningKey[] = "usage-bootstrap-signing";

// The token ID of a valid secret name.
std::optional<std::string> ParseSecretName(const std::string& name);
// The text of a data entry ("" when absent).
std::string SecretData(const v1::Secret& s, const std::string& key);
// Past its "expiration" (an unparsable one counts as past); none: never.
bool IsSecretExpired(const v1::Secret& s, const base::clock::PassiveClock& clock);

}  // namespace unicorv::pkg::controller::bootstrap
