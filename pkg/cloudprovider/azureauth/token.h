// The service principal's access token for the cloud's service-management
// resource, which every Resource Manager request carries as its bearer
// token. It comes from the machine's managed identity when the
// configuration asks for it, else from the client secret, else from the
// client certificate (a PKCS#12 file and its password); the first token is
// fetched when the token is made, so credentials that do not work fail
// there, and it is fetched again shortly before it expires.
//
// Thread safety: Token may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/cloudprovider/azureauth/config.h"

namespace unicorv::pkg::cloudprovider::azureauth {

class ServicePrincipalToken {
 public:
  virtual ~ServicePrincipalToken() = default;
  // The current access token; an error when it had to be fetched again and
  // that failed (the next call tries again).
  virtual base::Result<std::string> Token() = 0;
};

struct TokenSettings {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // Through the environment's proxy (NO_PROXY's hosts and loopback direct).
  bool proxied = false;
};

// Errors: "creating the OAuth config: ..." (the Active Directory endpoint is
// no absolute URL), "No credentials provided for AAD application <id>", the
// certificate file's reading and decoding, and the first fetch's failure.
// The secret, the certificate and the tokens reach no error or log line.
base::Result<std::shared_ptr<ServicePrincipalToken>> GetServicePrincipalToken(const Config& config,
                                                                              const Environment& env,
                                                                              const TokenSettings& settings = {});

// What the provider's requests say they come from: the client's own name and
// the build's version.
inline constexpr char kBaseUserAgent[] = "unicorv";
std::string UserAgent();

}  // namespace unicorv::pkg::cloudprovider::azureauth
