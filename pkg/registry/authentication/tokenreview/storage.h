// Token reviews: a posted bearer token checked by the API server's own token
// authenticator, answered in the review's status. Nothing is stored.
#pragma once

#include <memory>

#include "server/authentication/authenticator/authenticator.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::authentication::tokenreview {

namespace rest = ::unicorv::server::registry::rest;
namespace authenticator = ::unicorv::server::authentication::authenticator;

class REST final : public rest::Creater, public rest::Scoper {
 public:
  // Only bearer-token authenticators take part: a review must not be
  // answered from the reviewing request's own certificate or headers.
  // Null: every review fails (503).
  explicit REST(std::shared_ptr<const authenticator::Token> authenticator) : authenticator_(std::move(authenticator)) {}

  rest::ObjectPtr New() const override;
  bool NamespaceScoped() const override { return false; }
  // The status is the authenticator's answer alone, never what was posted.
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj,
                            bool include_uninitialized) const override;

 private:
  std::shared_ptr<const authenticator::Token> authenticator_;
};

}  // namespace unicorv::pkg::registry::authentication::tokenreview
