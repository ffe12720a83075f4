/*
 * Folds the decisions of an ordered list of authorizers into one. Each call keeps its collected
 * reasons and errors in local variables, and the list never changes after construction, so calls
 * share no mutable state.
 */
#include "server/authorization/unionauthz/union.h"

#include <memory>
#include <string>
#include <utility>

#include "machinery/util/errors/errors.h"

namespace unicorv::server::authorization::unionauthz {
namespace {

namespace errs = machinery::util::errors;
using authorizer::Decision;

class UnionAuthzHandler final : public authorizer::Authorizer {
 public:
  explicit UnionAuthzHandler(std::vector<authorizer::AuthorizerPtr> list) : list_(std::move(list)) {}

  Decision Authorize(const endpoints::request::Context& ctx,
                     const authorizer::Attributes& attrs) const override {
    std::vector<errs::Error> failures;
    std::string reasons;
    for (const authorizer::AuthorizerPtr& a : list_) {
      Decision d = a->Authorize(ctx, attrs);
      // Returns before the collected failures are read, so an earlier member's error never
      // accompanies an allow.
      if (d.allowed) return Decision::Allow(std::move(d.reason));
      // An error does not end the loop: a later member may still allow.
      if (!d.error.ok()) failures.emplace_back(d.error);
      if (!d.reason.empty()) {
        // The separator goes in only between texts: "a", "" and "b" give "a\nb".
        if (!reasons.empty()) reasons += '\n';
        reasons += d.reason;
      }
    }
    return Decision{false, std::move(reasons), errs::NewAggregate(failures).ToStatus()};
  }

 private:
  const std::vector<authorizer::AuthorizerPtr> list_;
};

}  // namespace

authorizer::AuthorizerPtr New(std::vector<authorizer::AuthorizerPtr> authorizers) {
  return std::make_shared<const UnionAuthzHandler>(std::move(authorizers));
}

}  // namespace unicorv::server::authorization::unionauthz
