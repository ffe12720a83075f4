// The platform's application default credentials, as the "gcp" plug-in
// uses them when no command is configured: access tokens for one OAuth2
// scope from, in this order,
//   1. the key file named by GOOGLE_APPLICATION_CREDENTIALS;
//   2. the well-known file application_default_credentials.json in the
//      cloud SDK's configuration directory ($CLOUDSDK_CONFIG, else
//      ~/.config/gcloud);
//   3. the instance's metadata server ($GCE_METADATA_HOST, else the
//      platform's metadata address), when the plug-in is made and the
//      server answers as the platform's does.
// A key file is a "service_account" key (a JWT signed with its RS256 key
// is exchanged at its "token_uri") or an "authorized_user" record (its
// refresh token is exchanged at its "token_uri", else the platform's token
// endpoint).
//
// Thread safety: a source may be asked from any thread; each Fetch makes
// its own request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {

inline constexpr char kCloudPlatformScope[] = "https://www.googleapis.com/auth/cloud-platform";

struct DefaultToken {
  std::string access_token;
  std::optional<base::clock::Time> expiry;  // none: unknown
};

class DefaultTokenSource {
 public:
  virtual ~DefaultTokenSource() = default;
  virtual base::Result<DefaultToken> Fetch() = 0;
};

struct DefaultCredentialsOptions {
  base::clock::Clock* clock = nullptr;  // token times; null: the real one
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// The first source found, as above. Fails when none is: no file names one
// and no metadata server answers; a file that names one but cannot be read
// or holds no usable key fails with what is wrong with it.
base::Result<std::unique_ptr<DefaultTokenSource>> FindDefaultCredentials(const std::string& scope,
                                                                        const DefaultCredentialsOptions& o = {});

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
