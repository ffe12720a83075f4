/*
 * Takes a bearer token out of a WebSocket upgrade's protocol list, has a token authenticator judge
 * it, and rewrites the list once it is accepted. TokenFromProtocols finds and decodes the entry
 * without touching the request; AuthenticateRequest alone changes the header, and only after
 * success. Requests without a token entry come back as not recognised, leaving them to other
 * authenticators.
 */
#include "server/authentication/request/websocket/protocol.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "server/authentication/request/bearertoken/bearertoken.h"

namespace unicorv::server::authentication::request::websocket {
namespace {

using authenticator::Response;

bool IsUpgrade(const base::http::Request& msg) {
  auto up = msg.find(base::http::bh::field::upgrade);
  return up != msg.end() && base::strings::ToLower(authenticator::HeaderView(up->value())) == "websocket";
}

// Maps the URL alphabet to the standard one for the shared decoder. The standard '+', '/' and '='
// are refused first, since after the mapping they could not be told from translated characters.
base::Result<std::string> Base64URL(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return base::InvalidArgument("illegal base64url data");
  }
  // Four characters carry three bytes, so a remainder of 1 cannot occur in valid input; a
  // remainder of 2 gets two '=' and 3 gets one.
  if (s.size() % 4 == 1) return base::InvalidArgument("illegal base64url data");
  while (s.size() % 4 != 0) s += '=';
  std::string out;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::Base64Decode(s, &out));
  return out;
}

class ProtocolAuthenticator final : public authenticator::Request {
 public:
  explicit ProtocolAuthenticator(authenticator::TokenPtr auth) : auth_(std::move(auth)) {}

  Response AuthenticateRequest(const endpoints::request::Context& ctx,
                               base::http::ServerRequest& req) const override {
    if (!IsUpgrade(req.msg)) return Response::NotRecognised();
    auto it = req.msg.find(base::http::bh::field::sec_websocket_protocol);
    if (it == req.msg.end()) return Response::NotRecognised();
    std::string protocols(authenticator::HeaderView(it->value()));
    base::Result<std::optional<std::string>> token = TokenFromProtocols(protocols);
    if (!token.ok()) return Response::Failed(token.status());
    if (!token->has_value()) return Response::NotRecognised();
    Response r = auth_->AuthenticateToken(ctx, **token);
    // A token was presented, so an unknown one becomes an error here instead of passing as a
    // request without credentials.
    if (!r.ok && r.error.ok()) return Response::Failed(base::Status(bearertoken::kErrInvalidToken));
    if (!r.Succeeded()) return r;
    std::vector<std::string> rest;
    for (std::string_view p : base::strings::Split(protocols, ',')) {
      std::string_view t = base::strings::TrimSpace(p);
      if (!t.empty() && !t.starts_with(kBearerProtocolPrefix)) rest.emplace_back(t);
    }
    if (rest.empty()) {
      req.msg.erase(base::http::bh::field::sec_websocket_protocol);
    } else {
      // Entries were trimmed, so "a, <token>, b" becomes "a,b" with the order kept.
      req.msg.set(base::http::bh::field::sec_websocket_protocol, base::strings::Join(rest, ","));
    }
    return r;
  }

 private:
  const authenticator::TokenPtr auth_;
};

}  // namespace

base::Result<std::optional<std::string>> TokenFromProtocols(std::string_view protocols) {
  std::optional<std::string> token;
  for (std::string_view p : base::strings::Split(protocols, ',')) {
    std::string_view t = base::strings::TrimSpace(p);
    if (!t.starts_with(kBearerProtocolPrefix)) continue;
    // A second token entry is refused before it is decoded, even when it repeats the first.
    if (token) return base::Unauthenticated("invalid bearer token: more than one token protocol");
    base::Result<std::string> decoded = Base64URL(t.substr(kBearerProtocolPrefix.size()));
    // The bare prefix decodes to an empty token and is refused like broken base64url.
    if (!decoded.ok() || decoded->empty()) return base::Unauthenticated("invalid bearer token: bad token protocol");
    token = std::move(*decoded);
  }
  return token;
}

authenticator::RequestPtr NewProtocolAuthenticator(authenticator::TokenPtr auth) {
  return std::make_shared<const ProtocolAuthenticator>(std::move(auth));
}

}  // namespace unicorv::server::authentication::request::websocket
