/*
 * Provides three authorizers, each reached through a factory that returns a shared pointer to a
 * const object. Two give a fixed answer and read neither argument; the third compares the user's
 * groups with a list fixed at construction. No call changes any state, so one instance can be
 * shared by many requests.
 */
#include "server/authorization/authorizerfactory/builtin.h"

#include <memory>
#include <utility>

namespace unicorv::server::authorization::authorizerfactory {
namespace {

using authorizer::Attributes;
using authorizer::Decision;

class AlwaysAllow final : public authorizer::Authorizer {
 public:
  Decision Authorize(const endpoints::request::Context&, const Attributes&) const override {
    return Decision::Allow();
  }
};

class AlwaysDeny final : public authorizer::Authorizer {
 public:
  Decision Authorize(const endpoints::request::Context&, const Attributes&) const override {
    return Decision::Deny("Everything is forbidden.");
  }
};

class PrivilegedGroups final : public authorizer::Authorizer {
 public:
  explicit PrivilegedGroups(std::vector<std::string> groups) : groups_(std::move(groups)) {}
  Decision Authorize(const endpoints::request::Context&, const Attributes& a) const override {
    // Must come before the loop, which dereferences the user. This is reported as a failure, not a
    // plain denial, so callers can tell the two apart.
    if (a.GetUser() == nullptr) {
      return Decision::Fail(base::InvalidArgument("no user on request."), "Error");
    }
    // Stops at the first exact match. With an empty configured list, no user matches.
    for (const std::string& g : a.GetUser()->GetGroups()) {
      for (const std::string& p : groups_) {
        if (g == p) return Decision::Allow();
      }
    }
    // Carries no reason, so a union adds no line for it.
    return Decision::Deny();
  }

 private:
  const std::vector<std::string> groups_;
};

}  // namespace

authorizer::AuthorizerPtr NewAlwaysAllowAuthorizer() { return std::make_shared<const AlwaysAllow>(); }
authorizer::AuthorizerPtr NewAlwaysDenyAuthorizer() { return std::make_shared<const AlwaysDeny>(); }
authorizer::AuthorizerPtr NewPrivilegedGroups(std::vector<std::string> groups) {
  return std::make_shared<const PrivilegedGroups>(std::move(groups));
}

}  // namespace unicorv::server::authorization::authorizerfactory
