// The authenticator contracts: who sent a request, from the request itself,
// from a bearer token, or from a user name and password.
//
// Every authenticator answers a Response with three meanings the combinators
// rely on:
//   - ok with a user and no error: authenticated;
//   - not ok, no error: nothing of this authenticator's kind was found (no
//     credentials of its kind, or a token it does not know);
//   - an error: credentials of its kind were there and were rejected, or the
//     check itself failed. An error outranks ok wherever a Response is read.
//
// Thread safety: authenticators are built once and then called from every
// request thread at once; they keep no per-request state.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/http/handler.h"
#include "base/status.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/later.h"

namespace unicorv::server::authentication::authenticator {

// A header name or value (the message library's string view) as a
// standard string view.
template <class View>
std::string_view HeaderView(const View& s) {
  return {s.data(), s.size()};
}

struct Response {
  user::InfoPtr user;  // set when ok
  bool ok = false;
  base::Status error;

  static Response Authenticated(user::InfoPtr u) { return {std::move(u), true, {}}; }
  static Response NotRecognised() { return {}; }
  static Response Failed(base::Status err) { return {nullptr, false, std::move(err)}; }

  // Authenticated and no error.
  bool Succeeded() const { return ok && error.ok() && user != nullptr; }
};

// Reads credentials from the request (headers, the connection's TLS state).
// It may remove the credential headers it consumed.
class Request {
 public:
  virtual ~Request() = default;
  virtual Response AuthenticateRequest(const endpoints::request::Context& ctx,
                                       base::http::ServerRequest& req) const = 0;
};

class Token {
 public:
  virtual ~Token() = default;
  virtual Response AuthenticateToken(const endpoints::request::Context& ctx,
                                     std::string_view token) const = 0;
};

class Password {
 public:
  virtual ~Password() = default;
  virtual Response AuthenticatePassword(const endpoints::request::Context& ctx,
                                        std::string_view username,
                                        std::string_view password) const = 0;
};

// A check an authenticator cannot make at once waits holding no thread
// (endpoints/request/later.h); "no say" is not knowing the credential.
struct AuthenticationSlot;
using Later = endpoints::request::Later;
using AskingLater = endpoints::request::AskingLater<AuthenticationSlot>;
inline Later* CurrentLater() { return endpoints::request::CurrentLater<AuthenticationSlot>(); }

using RequestPtr = std::shared_ptr<const Request>;
using TokenPtr = std::shared_ptr<const Token>;
using PasswordPtr = std::shared_ptr<const Password>;

using RequestFn =
    std::function<Response(const endpoints::request::Context&, base::http::ServerRequest&)>;
using TokenFn = std::function<Response(const endpoints::request::Context&, std::string_view)>;
using PasswordFn = std::function<Response(const endpoints::request::Context&, std::string_view,
                                          std::string_view)>;

// Adapters from a plain function to each contract.
class RequestFunc final : public Request {
 public:
  explicit RequestFunc(RequestFn fn) : fn_(std::move(fn)) {}
  Response AuthenticateRequest(const endpoints::request::Context& ctx,
                               base::http::ServerRequest& req) const override {
    return fn_(ctx, req);
  }

 private:
  RequestFn fn_;
};

class TokenFunc final : public Token {
 public:
  explicit TokenFunc(TokenFn fn) : fn_(std::move(fn)) {}
  Response AuthenticateToken(const endpoints::request::Context& ctx,
                             std::string_view token) const override {
    return fn_(ctx, token);
  }

 private:
  TokenFn fn_;
};

class PasswordFunc final : public Password {
 public:
  explicit PasswordFunc(PasswordFn fn) : fn_(std::move(fn)) {}
  Response AuthenticatePassword(const endpoints::request::Context& ctx, std::string_view username,
                                std::string_view password) const override {
    return fn_(ctx, username, password);
  }

 private:
  PasswordFn fn_;
};

inline RequestPtr MakeRequestFunc(RequestFn fn) {
  return std::make_shared<const RequestFunc>(std::move(fn));
}
inline TokenPtr MakeTokenFunc(TokenFn fn) { return std::make_shared<const TokenFunc>(std::move(fn)); }
inline PasswordPtr MakePasswordFunc(PasswordFn fn) {
  return std::make_shared<const PasswordFunc>(std::move(fn));
}

}  // namespace unicorv::server::authentication::authenticator
