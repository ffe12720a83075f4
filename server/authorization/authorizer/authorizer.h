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

// A decision an authorizer cannot make at once (a remote's review), made
// holding no thread. Asked on a thread that holds a Later (the
// authorization filter's, AskingLater), the authorizer sets `wait` and
// answers as if it had no opinion; unless another authorizer allows, the
// filter drops that pass, starts the wait and, once `resumed` ran, asks the
// whole chain again on a handler thread with the same Later, whose `found`
// the authorizer that set `found_by` answers from. Without a Later it asks
// on its thread.
struct Later {
  // What the wait found, given to `resumed` (once, on any thread).
  using Resumed = std::function<void(std::shared_ptr<const void> found)>;
  // Starts the wait; it returns what must live until the request's answer
  // is over (the wait's own state), which the filter keeps.
  std::function<std::shared_ptr<void>(Resumed resumed)> wait;
  const void* wait_by = nullptr;  // the authorizer that set `wait`
  std::shared_ptr<const void> found;
  const void* found_by = nullptr;
};

namespace internal {
inline thread_local Later* current_later = nullptr;
}  // namespace internal

// The Later this thread's authorization asks with, or null.
inline Later* CurrentLater() { return internal::current_later; }

// Sets the thread's Later while it lives.
class AskingLater {
 public:
  explicit AskingLater(Later* l) : prev_(internal::current_later) { internal::current_later = l; }
  ~AskingLater() { internal::current_later = prev_; }
  AskingLater(const AskingLater&) = delete;
  AskingLater& operator=(const AskingLater&) = delete;

 private:
  Later* prev_;
};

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
