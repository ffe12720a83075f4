/*
 * Turns an "Authorization" header into a username and password and lets the wrapped password
 * authenticator decide. ParseBasic does the text work and reports every malformed value alike, as
 * nullopt, which the authenticator answers with "not recognised", so the password authenticator is
 * asked only about well-formed credentials.
 */
#include "server/authentication/request/basicauth/basicauth.h"

#include <memory>
#include <utility>

#include "base/http/http.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::authentication::request::basicauth {

const base::ErrorKind kErrInvalidAuth{base::Code::kUnauthenticated,
                                      "invalid username/password combination"};

std::optional<Credentials> ParseBasic(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (!authorization.starts_with(kPrefix)) return std::nullopt;
  std::string decoded;
  if (!machinery::reflect::Base64Decode(authorization.substr(kPrefix.size()), &decoded).ok()) {
    return std::nullopt;
  }
  // Only the first colon separates, so a password may contain more: "alice:pa:ss" splits at index
  // 5 into "alice" and "pa:ss". Either half may be empty.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

namespace {

class Authenticator final : public authenticator::Request {
 public:
  explicit Authenticator(authenticator::PasswordPtr auth) : auth_(std::move(auth)) {}

  authenticator::Response AuthenticateRequest(const endpoints::request::Context& ctx,
                                              base::http::ServerRequest& req) const override {
    auto it = req.msg.find(base::http::bh::field::authorization);
    if (it == req.msg.end()) return authenticator::Response::NotRecognised();
    std::optional<Credentials> c = ParseBasic(authenticator::HeaderView(it->value()));
    if (!c) return authenticator::Response::NotRecognised();
    authenticator::Response r = auth_->AuthenticatePassword(ctx, c->username, c->password);
    // A plain miss becomes an error here because the client did present credentials. An error the
    // password authenticator set itself passes through unchanged.
    if (!r.ok && r.error.ok()) return authenticator::Response::Failed(base::Status(kErrInvalidAuth));
    return r;
  }

 private:
  const authenticator::PasswordPtr auth_;
};

}  // namespace

authenticator::RequestPtr New(authenticator::PasswordPtr auth) {
  return std::make_shared<const Authenticator>(std::move(auth));
}

}  // namespace unicorv::server::authentication::request::basicauth
