/*
 * Tries a list of request authenticators in order and returns the first response whose ok is set.
 * A response with neither ok nor an error just moves the loop on. An error ends the loop or is
 * collected, depending on the flag that Make receives from the two factories. List and flag are
 * const, so calls share no changing state here.
 */
#include "server/authentication/request/unionauth/union.h"

#include <memory>
#include <utility>

#include "machinery/util/errors/errors.h"

namespace unicorv::server::authentication::request::unionauth {
namespace {

namespace errs = machinery::util::errors;
using authenticator::RequestPtr;
using authenticator::Response;

class UnionAuthRequestHandler final : public authenticator::Request {
 public:
  UnionAuthRequestHandler(std::vector<RequestPtr> handlers, bool fail_on_error)
      : handlers_(std::move(handlers)), fail_on_error_(fail_on_error) {}

  Response AuthenticateRequest(const endpoints::request::Context& ctx,
                               base::http::ServerRequest& req) const override {
    std::vector<errs::Error> failures;
    for (const RequestPtr& h : handlers_) {
      Response r = h->AuthenticateRequest(ctx, req);
      // The error is tested before ok, so a response carrying both counts as a failure.
      if (!r.error.ok()) {
        if (fail_on_error_) return r;
        failures.emplace_back(r.error);
        continue;
      }
      if (r.ok) return r;
    }
    return Response::Failed(errs::NewAggregate(failures).ToStatus());
  }

 private:
  const std::vector<RequestPtr> handlers_;
  const bool fail_on_error_;
};

RequestPtr Make(std::vector<RequestPtr> handlers, bool fail_on_error) {
  // An empty list still gets a union, which recognises nothing.
  if (handlers.size() == 1) return std::move(handlers.front());
  return std::make_shared<const UnionAuthRequestHandler>(std::move(handlers), fail_on_error);
}

}  // namespace

RequestPtr New(std::vector<RequestPtr> handlers) { return Make(std::move(handlers), false); }
RequestPtr NewFailOnError(std::vector<RequestPtr> handlers) {
  return Make(std::move(handlers), true);
}

}  // namespace unicorv::server::authentication::request::unionauth
