// The OAuth 2.0 JWT bearer grant of a service account key: an assertion
// signed with the key's RSA private key, exchanged at the key's token
// endpoint for an access token.
#pragma once

#include <chrono>
#include <string>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::credentialprovider::gcp {

struct ServiceAccountKey {
  std::string private_key_pem;
  std::string client_email;
  std::string token_uri;  // kDefaultTokenURL when the key names none
};

// The JSON key file; a key that does not load is the error (never quoting it).
base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed assertion for `scope`, valid for one hour from `now`.
base::Result<std::string> SignAssertion(const ServiceAccountKey& key, const std::string& scope,
                                        base::clock::Time now);

// The access token; "" when the endpoint's answer holds none or an expired one.
base::Result<std::string> ExchangeJwtForToken(const ServiceAccountKey& key, const std::string& scope,
                                              base::http::Client& client, base::clock::Time now,
                                              std::chrono::nanoseconds timeout);

}  // namespace unicorv::pkg::credentialprovider::gcp
