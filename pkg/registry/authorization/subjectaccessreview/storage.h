// SubjectAccessReviews: the API server's authorizer asked about the posted question, the
// answer in the review's status. Nothing is stored.
#pragma once

#include <memory>

#include "server/authorization/authorizer/authorizer.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::authorization::subjectaccessreview {

namespace rest = ::unicorv::server::registry::rest;
namespace authorizer = ::unicorv::server::authorization::authorizer;

class REST final : public rest::Creater, public rest::Scoper {
 public:
  explicit REST(std::shared_ptr<const authorizer::Authorizer> authorizer) : authorizer_(std::move(authorizer)) {}

  rest::ObjectPtr New() const override;
  bool NamespaceScoped() const override { return false; }
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj,
                            bool include_uninitialized) const override;

 private:
  std::shared_ptr<const authorizer::Authorizer> authorizer_;
};

}  // namespace unicorv::pkg::registry::authorization::subjectaccessreview
