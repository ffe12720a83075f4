// Compact JSON Web Tokens signed with RSA (RS256/384/512) or ECDSA
// (ES256/384/512), and the JSON Web Keys that verify them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/tls/pem.h"
#include "machinery/reflect/value.h"

namespace unicorv::server::plugin::pkg::authenticator::token::oidc {

struct JWT {
  machinery::reflect::Value header, claims;
  std::string alg, kid;
  std::string signing_input;  // header.payload as sent
  std::string signature;      // raw bytes
};

// Splits and decodes a compact token; no signature check.
base::Result<JWT> ParseJWT(std::string_view token);

// base64url without padding (RFC 7515).
base::Result<std::string> Base64URLDecode(std::string_view in);

struct JWK {
  std::string kid, alg;
  base::tls::Key key;  // shared by nobody; the set owns it
};
using KeySet = std::vector<std::shared_ptr<const JWK>>;

// The RSA and EC signing keys of a JWK Set document; other keys are passed
// over.
base::Result<KeySet> ParseKeySet(std::string_view json);

// Whether `key` signed the token under its algorithm.
base::Status VerifySignature(const JWT& jwt, EVP_PKEY* key);

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
