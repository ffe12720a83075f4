// The authorization contracts: may this user do this verb on this resource
// (or path)?
//
// An Authorizer answers a Decision:
//   - allowed: permitted; the reason may carry a note;
//   - not allowed, no error: this authorizer does not permit it (in a union
//     the next one is asked; at the top a refusal whose reason goes into the
//     403 answer);
//   - an error: it could not decide. allowed is false with every error the
//     authorizers here return.
//
// Thread safety: authorizers and attribute records are immutable once built
// and are used from every request thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/handler.h"
#include "base/status.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/later.h"

namespace unicorv::server::authorization::authorizer {

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual const std::string& GetAPIGroup() const = 0;
  virtual const std::string& GetAPIVersion() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const std::string& GetNamespace() const = 0;
  virtual const std::string& GetPath() const = 0;
  virtual const std::string& GetResource() const = 0;
  virtual const std::string& GetSubresource() const = 0;
  // Null when the request carries no user.
  virtual const authentication::user::InfoPtr& GetUser() const = 0;
  virtual const std::string& GetVerb() const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual bool IsResourceRequest() const = 0;
  // A list or watch: its field selector as sent; empty otherwise.
  virtual const std::string& GetFieldSelector() const {
    static const std::string none;
    return none;
  }
};

// Whether a verb only reads: exactly "get", "list" or "watch".
bool IsReadOnlyVerb(std::string_view verb);

// The one implementation: filled once, never changed afterwards.
struct AttributesRecord final : Attributes {
  authentication::user::InfoPtr User;
  std::string Verb;
  std::string Namespace;
  std::string APIGroup;
  std::string APIVersion;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  bool ResourceRequest = false;
  std::string Path;
  std::string FieldSelector;

  const std::string& GetAPIGroup() const override { return APIGroup; }
  const std::string& GetAPIVersion() const override { return APIVersion; }
  const std::string& GetName() const override { return Name; }
  const std::string& GetNamespace() const override { return Namespace; }
  const std::string& GetPath() const override { return Path; }
  const std::string& GetResource() const override { return Resource; }
  const std::string& GetSubresource() const override { return Subresource; }
  const authentication::user::InfoPtr& GetUser() const override { return User; }
  const std::string& GetVerb() const override { return Verb; }
  const std::string& GetFieldSelector() const override { return FieldSelector; }
  bool IsReadOnly() const override { return IsReadOnlyVerb(Verb); }
  bool IsResourceRequest() const override { return ResourceRequest; }
};

struct Decision {
  bool allowed = false;
  std::string reason;
  base::Status error;

  static Decision Allow(std::string reason = {}) { return {true, std::move(reason), {}}; }
  static Decision Deny(std::string reason = {}) { return {false, std::move(reason), {}}; }
  static Decision Fail(base::Status err, std::string reason = {}) {
    return {false, std::move(reason), std::move(err)};
  }
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Decision Authorize(const endpoints::request::Context& ctx,
                             const Attributes& attrs) const = 0;
};

using AuthorizerPtr = std::shared_ptr<const Authorizer>;

// A decision an authorizer cannot make at once waits holding no thread
// (endpoints/request/later.h); "no say" is no opinion, and another
// authorizer's allowing settles it with no wait.
struct AuthorizationSlot;
using Later = endpoints::request::Later;
using AskingLater = endpoints::request::AskingLater<AuthorizationSlot>;
inline Later* CurrentLater() { return endpoints::request::CurrentLater<AuthorizationSlot>(); }

using AuthorizerFn = std::function<Decision(const endpoints::request::Context&, const Attributes&)>;

class AuthorizerFunc final : public Authorizer {
 public:
  explicit AuthorizerFunc(AuthorizerFn fn) : fn_(std::move(fn)) {}
  Decision Authorize(const endpoints::request::Context& ctx,
                     const Attributes& attrs) const override {
    return fn_(ctx, attrs);
  }

 private:
  AuthorizerFn fn_;
};

inline AuthorizerPtr MakeAuthorizerFunc(AuthorizerFn fn) {
  return std::make_shared<const AuthorizerFunc>(std::move(fn));
}

// Attributes of a request for servers that authorize their own API (the
// node agent's).
class RequestAttributesGetter {
 public:
  virtual ~RequestAttributesGetter() = default;
  virtual std::shared_ptr<const Attributes> GetRequestAttributes(
      const authentication::user::InfoPtr& user, const base::http::ServerRequest& req) const = 0;
};

}  // namespace unicorv::server::authorization::authorizer
