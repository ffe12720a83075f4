// The authorizer of components that delegate decisions to the API server:
// the subject-access-review webhook over a given review client.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/plugin/pkg/authorizer/webhook/webhook.h"

namespace unicorv::server::authorization::authorizerfactory {

struct DelegatingAuthorizerConfig {
  std::shared_ptr<const plugin::pkg::authorizer::webhook::SubjectAccessReviewInterface> SubjectAccessReviewClient;
  base::clock::Duration AllowCacheTTL = std::chrono::minutes(5);
  base::clock::Duration DenyCacheTTL = std::chrono::seconds(30);
  base::clock::Clock* Clock = nullptr;

  // Fails only without a review client.
  base::Result<authorizer::AuthorizerPtr> New() const;
};

}  // namespace unicorv::server::authorization::authorizerfactory
