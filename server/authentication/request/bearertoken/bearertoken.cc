/*
 * Takes the token out of the "Authorization" header and asks the wrapped token authenticator about
 * it. A header without a usable token is answered "not recognised" before that authenticator is
 * called; after the call, the header is erased only on success.
 */
#include "server/authentication/request/bearertoken/bearertoken.h"

#include <memory>
#include <utility>

#include "base/http/http.h"
#include "base/strings/text.h"

namespace unicorv::server::authentication::request::bearertoken {

const base::ErrorKind kErrInvalidToken{base::Code::kUnauthenticated, "invalid bearer token"};

namespace {

class Authenticator final : public authenticator::Request {
 public:
  explicit Authenticator(authenticator::TokenPtr auth) : auth_(std::move(auth)) {}

  authenticator::Response AuthenticateRequest(const endpoints::request::Context& ctx,
                                              base::http::ServerRequest& req) const override {
    auto it = req.msg.find(base::http::bh::field::authorization);
    if (it == req.msg.end()) return authenticator::Response::NotRecognised();
    std::string token(TokenOf(authenticator::HeaderView(it->value())));
    if (token.empty()) return authenticator::Response::NotRecognised();
    authenticator::Response r = auth_->AuthenticateToken(ctx, token);
    if (r.Succeeded()) req.msg.erase(base::http::bh::field::authorization);
    // A miss turns into kErrInvalidToken, while an error the token authenticator already set, such
    // as an unreachable backend, is kept.
    if (!r.ok && r.error.ok()) return authenticator::Response::Failed(base::Status(kErrInvalidToken));
    return r;
  }

 private:
  const authenticator::TokenPtr auth_;
};

}  // namespace

std::string_view TokenOf(std::string_view authorization) {
  std::string_view v = base::strings::TrimSpace(authorization);
  if (v.empty()) return {};
  // Two spaces in a row produce an empty part: "Bearer  good" splits into "Bearer", "" and "good",
  // so the token is empty and the caller treats it as absent. The result is a view into the
  // caller's string.
  std::vector<std::string_view> parts = base::strings::Split(v, ' ');
  if (parts.size() < 2 || base::strings::ToLower(parts[0]) != "bearer") return {};
  return parts[1];
}

authenticator::RequestPtr New(authenticator::TokenPtr auth) {
  return std::make_shared<const Authenticator>(std::move(auth));
}

}  // namespace unicorv::server::authentication::request::bearertoken
