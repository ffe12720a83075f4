/*
 * Sends single requests for the credential providers and turns each answer into a body or an error
 * status. FetchOk builds on DoWithTimeout, which leaves the deadline to the HTTP library; FormPost
 * prepares a request for either, and SameOrigin judges a link before it is followed. Nothing is
 * kept between calls.
 */
#include "pkg/credentialprovider/fetch.h"

#include <fmt/format.h>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/util/net/proxy_url.h"
#include "machinery/util/net/url.h"
#include "pkg/credentialprovider/config.h"

namespace unicorv::pkg::credentialprovider {

base::http::ClientOptions ProviderClientOptions() {
  return {.proxy = machinery::util::net::EnvironmentProxyForURL()};
}

base::Result<base::http::Response> DoWithTimeout(base::http::Client& client, const std::string& url,
                                                 base::http::Request req, std::chrono::nanoseconds timeout) {
  return base::http::DoWithin(client, url, std::move(req), timeout);
}

base::Result<std::string> FetchOk(base::http::Client& client, const std::string& url, base::http::Request req,
                                  std::chrono::nanoseconds timeout) {
  UNICORV_ASSIGN_OR_RETURN(auto res, DoWithTimeout(client, url, std::move(req), timeout));
  // Success is 200 alone: a 204 or a redirect handed back by the client is an error too.
  if (res.result_int() != 200) {
    UNICORV_V(2)("body of failing http response: {} bytes", res.body().size());
    return base::Status(kErrHttpStatus,
                        fmt::format("http status code: {} while fetching url {}", res.result_int(), url));
  }
  return std::move(res.body());
}

base::http::Request FormPost(const std::string& body) {
  base::http::Request req{base::http::bh::verb::post, "/", 11};
  req.set(base::http::bh::field::content_type, "application/x-www-form-urlencoded");
  req.body() = body;
  return req;
}

bool SameOrigin(const std::string& base, const std::string& link) {
  auto a = machinery::util::net::ParseUrl(base), b = machinery::util::net::ParseUrl(link);
  // A relative link such as "/list?page=2" has no host and is refused, so a caller has to resolve
  // it first.
  if (!a.ok() || !b.ok() || b->host.empty()) return false;
  auto port = [](const machinery::util::net::Url& u) {
    std::string p = u.Port();
    return p.empty() ? (u.scheme == "https" ? std::string("443") : std::string("80")) : p;
  };
  return a->scheme == b->scheme && base::strings::ToLower(a->Hostname()) == base::strings::ToLower(b->Hostname()) &&
         port(*a) == port(*b);
}

}  // namespace unicorv::pkg::credentialprovider
