// The authenticator of components that delegate token checks to the API
// server (the node agent's): front-proxy headers, client certificates and
// token reviews sent to the API server, behind the group adder, with the
// anonymous user only when switched on.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

namespace unicorv::server::authentication::authenticatorfactory {

// One OpenAPI security scheme the server publishes.
struct SecurityScheme {
  std::string Type, Name, In, Description;
  bool operator==(const SecurityScheme&) const = default;
};
using SecurityDefinitions = std::map<std::string, SecurityScheme>;
SecurityScheme HTTPBasicScheme();    // "HTTPBasic"
SecurityScheme BearerTokenScheme();  // "BearerToken"

struct RequestHeaderConfig {
  std::vector<std::string> UsernameHeaders, GroupHeaders, ExtraHeaderPrefixes;
  std::string ClientCA;  // the front proxy's certificates chain to this
  std::set<std::string> AllowedClientNames;  // empty: any
};

struct Assembled {
  authenticator::RequestPtr authenticator;
  SecurityDefinitions security;
  // The bearer-token authenticators alone, asked in turn (token reviews);
  // null when none is configured.
  authenticator::TokenPtr token;
};

// The group adder over the union of `list`, and with `anonymous` the
// anonymous user behind it in a fail-on-error union: credentials some
// authenticator rejects never fall back to anonymous.
authenticator::RequestPtr Combine(std::vector<authenticator::RequestPtr> list, bool anonymous);

// The client-certificate authenticator over a CA file, with the common-name
// conversion.
base::Result<authenticator::RequestPtr> NewFromClientCAFile(const std::string& file);

struct DelegatingAuthenticatorConfig {
  bool Anonymous = false;
  std::shared_ptr<const plugin::pkg::authenticator::token::webhook::TokenReviewInterface> TokenAccessReviewClient;
  base::clock::Duration CacheTTL = std::chrono::minutes(2);
  std::string ClientCAFile;
  std::shared_ptr<const RequestHeaderConfig> RequestHeader;
  base::clock::Clock* Clock = nullptr;  // null: the real one

  // Fails with "No authentication method configured" when nothing is set.
  base::Result<Assembled> New() const;
};

}  // namespace unicorv::server::authentication::authenticatorfactory
