/*
 * Checks a user name and password by asking a Keystone identity service for a token.
 * NewKeystoneAuthenticator validates the settings and builds the HTTP client; AuthenticatePassword
 * then calls Authenticate, which picks the protocol version from the URL, posts the credentials
 * and judges the answer by its status code alone. The detailed cause of a failure goes to the log,
 * while the caller gets one fixed text.
 */
#include "server/plugin/pkg/authenticator/password/keystone/keystone.h"

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "client/util/cert/pem.h"
#include "machinery/util/net/proxy_url.h"

namespace unicorv::server::plugin::pkg::authenticator::password::keystone {

namespace user = server::authentication::user;

// The identity service's answer, whole. A long-running request (a watch,
// say) has no deadline of its own: a service that sent its head and then
// stalled would otherwise hold that request's handler for good.
constexpr std::chrono::seconds kAnswerTimeout{30};

KeystoneAuthenticator::KeystoneAuthenticator(std::string auth_url, base::http::ClientOptions opts)
    : auth_url_(std::move(auth_url)), http_(std::move(opts)) {}

base::Status KeystoneAuthenticator::Authenticate(const endpoints::request::Context& ctx, std::string_view username,
                                                 std::string_view password) const {
  std::string base = auth_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url, body;
  int want;
  if (base.ends_with("/v2.0")) {
    url = base + "/tokens";
    // Name and password go through JSONString, so quotes or backslashes in them stay inside their
    // string values.
    body = R"({"auth":{"passwordCredentials":{"username":)" + base::strings::JSONString(username) +
           R"(,"password":)" + base::strings::JSONString(password) + "}}}";
    want = 200;
  } else {
    url = (base.ends_with("/v3") ? base : base + "/v3") + "/auth/tokens";
    body = R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":)" +
           base::strings::JSONString(username) + R"(,"password":)" + base::strings::JSONString(password) +
           "}}}}}";
    want = 201;
  }
  base::http::Request req{base::http::bh::verb::post, "/", 11};
  req.set(base::http::bh::field::content_type, "application/json");
  req.set(base::http::bh::field::accept, "application/json");
  req.body() = std::move(body);
  // Ends at the answer's time-out or when the request is done, whichever is first. The time-out
  // runs on the context's clock, which lets a test step through it.
  UNICORV_ASSIGN_OR_RETURN(base::http::Response res, base::http::DoWithin(http_, url, std::move(req), kAnswerTimeout,
                                                                          ctx.Done(), ctx.Clock()));
  // Exactly the version's own success code counts: a 200 from version 3 is refused. The issued
  // token is not read.
  if (res.result_int() != want) {
    return base::Unauthenticated("identity service answered " + std::to_string(res.result_int()));
  }
  return base::OkStatus();
}

authn::Response KeystoneAuthenticator::AuthenticatePassword(const endpoints::request::Context& ctx,
                                                            std::string_view username,
                                                            std::string_view password) const {
  // A wrong password and an unreachable service look the same to the caller; only the log line
  // tells them apart.
  if (base::Status st = Authenticate(ctx, username, password); !st.ok()) {
    base::LogInfo("Failed: Starting openstack authenticate client:{}", st.message());
    return authn::Response::Failed(base::Unauthenticated("Failed to authenticate"));
  }
  return authn::Response::Authenticated(
      user::MakeInfo(std::string(username), std::string(), std::vector<std::string>{}));
}

base::Result<std::shared_ptr<const KeystoneAuthenticator>> NewKeystoneAuthenticator(const std::string& auth_url,
                                                                                   const std::string& ca_file) {
  if (!auth_url.starts_with("https")) return base::InvalidArgument("Auth URL should be secure and start with https");
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  if (!ca_file.empty()) {
    // Loads the CA file only to check it, so a missing or malformed one fails construction and not
    // the first login.
    UNICORV_RETURN_IF_ERROR(client::util::cert::NewPool(ca_file));
    tls.trusted_ca_file = ca_file;
  }
  o.tls = tls;
  o.dial_timeout = std::chrono::seconds(10);
  // Covers the wait for the head only; a body that stalls afterwards is bounded by kAnswerTimeout.
  o.response_header_timeout = std::chrono::seconds(10);
  o.max_body_bytes = 1 << 20;
  o.proxy = machinery::util::net::EnvironmentProxyForURL();
  return std::make_shared<const KeystoneAuthenticator>(auth_url, std::move(o));
}

}  // namespace unicorv::server::plugin::pkg::authenticator::password::keystone
