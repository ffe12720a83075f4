/*
 * Wraps another request authenticator and rewrites only its successful answers.
 */
#include "server/authentication/group/group_adder.h"

namespace unicorv::server::authentication::group {

authenticator::Response AuthenticatedGroupAdder::AuthenticateRequest(
    const endpoints::request::Context& ctx, base::http::ServerRequest& req) const {
  authenticator::Response r = auth_->AuthenticateRequest(ctx, req);
  // Errors and misses go back with their flags and error as they were, but never with a user.
  if (!r.error.ok() || !r.ok) return {nullptr, r.ok, r.error};
  if (r.user == nullptr) return authenticator::Response::NotRecognised();
  const user::Info& u = *r.user;
  if (u.GetName() == user::kAnonymous) return r;
  for (const std::string& g : u.GetGroups()) {
    if (g == user::kAllAuthenticated || g == user::kAllUnauthenticated) return r;
  }
  // The groups are copied before the append, so the wrapped authenticator's record keeps its own
  // list.
  std::vector<std::string> groups = u.GetGroups();
  groups.emplace_back(user::kAllAuthenticated);
  return authenticator::Response::Authenticated(
      user::MakeInfo(u.GetName(), u.GetUID(), std::move(groups), u.GetExtra()));
}

}  // namespace unicorv::server::authentication::group
