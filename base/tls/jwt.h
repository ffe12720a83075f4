// Compact JSON Web Tokens signed with RS256, as token endpoints take them in
// assertion grants.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::base::tls {

// Unpadded base64 with the URL-safe alphabet.
std::string Base64Url(std::string_view data);

// "header.claims.signature": both JSON texts base64url-encoded, signed with
// SHA-256 and the RSA `key`; `what` names the token in an error.
Result<std::string> SignJwtRS256(EVP_PKEY* key, std::string_view header_json, std::string_view claims_json,
                                 std::string_view what);

}  // namespace unicorv::base::tls
