#include "pkg/cloudprovider/providers/openstack/client.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::openstack {
namespace {

namespace bh = base::http::bh;
using namespace std::chrono_literals;

// {"error": {"message"}} (Keystone), {"NeutronError": {"message"}} or
// {"<kind>": {"message"}} (Nova): the first object member's message.
base::Status ErrorOf(int status, const std::string& body, const std::string& what) {
  ApiError e{status, fmt::format("{}: HTTP {}", what, status), {}};
  Json doc = ParseJson(body);
  if (doc.IsObject() && doc.MemberCount() > 0 && doc.MemberBegin()->value.IsObject()) {
    std::string m = JsonStr(doc.MemberBegin()->value, "message");
    if (!m.empty()) e.message = fmt::format("{}: HTTP {}: {}", what, status, m);
    e.reasons.push_back(doc.MemberBegin()->name.GetString());
  }
  return MakeApiError(e);
}

bool IsV2(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u.ends_with("/v2.0");
}

std::string Trimmed(std::string u) {
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string AuthBodyV3(const GlobalOpts& g) {
  std::string domain = !g.DomainId.empty()     ? fmt::format(R"(,"domain":{{"id":{}}})", JsonQuote(g.DomainId))
                       : !g.DomainName.empty() ? fmt::format(R"(,"domain":{{"name":{}}})", JsonQuote(g.DomainName))
                                               : "";
  std::string user = !g.UserId.empty() ? fmt::format(R"("id":{})", JsonQuote(g.UserId))
                                       : fmt::format(R"("name":{}{})", JsonQuote(g.Username), domain);
  std::string scope;
  if (!g.TrustId.empty()) {
    scope = fmt::format(R"(,"scope":{{"OS-TRUST:trust":{{"id":{}}}}})", JsonQuote(g.TrustId));
  } else if (!g.TenantId.empty()) {
    scope = fmt::format(R"(,"scope":{{"project":{{"id":{}}}}})", JsonQuote(g.TenantId));
  } else if (!g.TenantName.empty()) {
    scope = fmt::format(R"(,"scope":{{"project":{{"name":{}{}}}}})", JsonQuote(g.TenantName), domain);
  }
  return fmt::format(R"({{"auth":{{"identity":{{"methods":["password"],"password":{{"user":{{{},"password":{}}}}}}}{}}}}})",
                     user, JsonQuote(g.Password), scope);
}

std::string AuthBodyV2(const GlobalOpts& g, const std::string& api_key) {
  std::string tenant;
  if (!g.TenantId.empty()) tenant += fmt::format(R"(,"tenantId":{})", JsonQuote(g.TenantId));
  if (!g.TenantName.empty()) tenant += fmt::format(R"(,"tenantName":{})", JsonQuote(g.TenantName));
  std::string creds =
      api_key.empty()
          ? fmt::format(R"("passwordCredentials":{{"username":{},"password":{}}})", JsonQuote(g.Username),
                        JsonQuote(g.Password))
          : fmt::format(R"("RAX-KSKEY:apiKeyCredentials":{{"username":{},"apiKey":{}}})", JsonQuote(g.Username),
                        JsonQuote(api_key));
  return fmt::format(R"({{"auth":{{{}{}}}}})", creds, tenant);
}

// RFC 3339 UTC ("2026-01-02T03:04:05.000000Z"); unreadable: an hour from now.
std::chrono::system_clock::time_point ExpiryOf(const std::string& s) {
  std::tm tm{};
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::chrono::system_clock::now() + 1h;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A time beyond what the clock's nanoseconds hold (after the year 2262)
  // would overflow in from_time_t: such a token never expires.
  const std::time_t t = ::timegm(&tm);
  using clock = std::chrono::system_clock;
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max()).count();
  if (t >= kLast) return clock::time_point::max();
  if (t <= -kLast) return clock::time_point::min();
  return clock::from_time_t(t);
}

}  // namespace

Client::Client(const GlobalOpts& g, std::chrono::nanoseconds timeout, std::string api_key)
    : g_(g), api_key_(std::move(api_key)), timeout_(timeout), http_(ProxiedClientOptionsFor(g.CAFile)) {}

base::Status Client::Authenticate() {
  base::MutexLock l(mu_);
  return AuthenticateLocked();
}

base::Status Client::AuthenticateLocked() {
  if (!g_.AuthUrl.starts_with("https://") && !g_.AuthUrl.starts_with("http://")) {
    return base::InvalidArgument(fmt::format("parse {}: auth-url is not an http(s) URL", base::strings::Quote(g_.AuthUrl)));
  }
  if (!api_key_.empty() && g_.Username.empty()) return base::InvalidArgument("an API key needs a user name");
  bool v2 = g_.TrustId.empty() && (IsV2(g_.AuthUrl) || !api_key_.empty());
  std::string base = Trimmed(g_.AuthUrl);
  if (!v2 && !base.ends_with("/v3")) base += "/v3";
  std::string url = v2 ? base + "/tokens" : base + "/auth/tokens";
  UNICORV_ASSIGN_OR_RETURN(auto res, Send("POST", url, v2 ? AuthBodyV2(g_, api_key_) : AuthBodyV3(g_), ""));
  if (res.result_int() < 200 || res.result_int() > 299) return ErrorOf(res.result_int(), res.body(), "authentication");
  Json doc = ParseJson(res.body());
  std::vector<Endpoint> catalog;
  if (v2) {
    const auto& access = doc.IsObject() && doc.HasMember("access") ? doc["access"] : doc;
    if (!access.IsObject() || !access.HasMember("token")) return base::Unavailable("authentication: no token in answer");
    token_ = JsonStr(access["token"], "id");
    expires_ = ExpiryOf(JsonStr(access["token"], "expires"));
    if (access.HasMember("serviceCatalog") && access["serviceCatalog"].IsArray()) {
      for (const auto& svc : access["serviceCatalog"].GetArray()) {
        // An entry or endpoint that is not a record names no service.
        if (!svc.IsObject() || !svc.HasMember("endpoints") || !svc["endpoints"].IsArray()) continue;
        for (const auto& ep : svc["endpoints"].GetArray()) {
          if (!ep.IsObject()) continue;
          catalog.push_back({JsonStr(svc, "type"), JsonStr(ep, "region"), "public", JsonStr(ep, "publicURL")});
        }
      }
    }
  } else {
    auto it = res.find("X-Subject-Token");
    if (it == res.end() || !doc.IsObject() || !doc.HasMember("token") || !doc["token"].IsObject()) {
      return base::Unavailable("authentication: no token in answer");
    }
    token_ = std::string(it->value());
    const auto& tok = doc["token"];
    expires_ = ExpiryOf(JsonStr(tok, "expires_at"));
    if (tok.HasMember("catalog") && tok["catalog"].IsArray()) {
      for (const auto& svc : tok["catalog"].GetArray()) {
        if (!svc.IsObject() || !svc.HasMember("endpoints") || !svc["endpoints"].IsArray()) continue;
        for (const auto& ep : svc["endpoints"].GetArray()) {
          if (!ep.IsObject()) continue;
          std::string region = JsonStr(ep, "region_id");
          if (region.empty()) region = JsonStr(ep, "region");
          catalog.push_back({JsonStr(svc, "type"), region, JsonStr(ep, "interface"), JsonStr(ep, "url")});
        }
      }
    }
  }
  if (token_.empty()) return base::Unavailable("authentication: empty token");
  catalog_ = std::move(catalog);
  return base::OkStatus();
}

base::Result<std::string> Client::EndpointFor(const std::string& type) {
  base::MutexLock l(mu_);
  for (const auto& ep : catalog_) {
    if (ep.type == type && ep.interface == "public" && (g_.Region.empty() || ep.region == g_.Region)) {
      return Trimmed(ep.url);
    }
  }
  return base::NotFound(fmt::format("No suitable endpoint could be found in the service catalog (type {}, region {})",
                                    base::strings::Quote(type), base::strings::Quote(g_.Region)));
}

base::Result<base::http::Response> Client::Send(std::string_view method, const std::string& url,
                                                const std::string& body, const std::string& token) {
  base::http::Request req{bh::string_to_verb(boost::beast::string_view(method.data(), method.size())), "/", 11};
  req.set(bh::field::accept, "application/json");
  if (!token.empty()) req.set("X-Auth-Token", token);
  if (!body.empty()) {
    req.set(bh::field::content_type, "application/json");
    req.body() = body;
  }
  return base::http::DoWithin(http_, url, std::move(req), timeout_);
}

base::Result<Json> ParseAnswer(std::string_view text, std::string_view what) {
  if (text.empty()) {
    Json empty;
    empty.SetObject();
    return empty;
  }
  Json doc = ParseJson(text);
  if (!doc.IsObject()) return base::Internal(std::string(what) + ": answer is not a JSON object");
  return doc;
}

base::Result<Json> Client::Do(std::string_view method, const std::string& url, const std::string& body,
                              int also_ok) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, DoText(method, url, body, also_ok));
  return ParseAnswer(text, fmt::format("{} {}", method, url));
}

base::Result<std::string> Client::DoText(std::string_view method, const std::string& url, const std::string& body,
                                         int also_ok) {
  std::string what = fmt::format("{} {}", method, url);
  for (int attempt = 0;; ++attempt) {
    std::string token;
    {
      base::MutexLock l(mu_);
      if (token_.empty() || std::chrono::system_clock::now() + 10s > expires_) {
        UNICORV_RETURN_IF_ERROR(AuthenticateLocked());
      }
      token = token_;
    }
    UNICORV_ASSIGN_OR_RETURN(auto res, Send(method, url, body, token));
    if (res.result_int() == 401 && attempt == 0) {
      base::MutexLock l(mu_);
      if (token_ == token) token_.clear();  // renewed on the next round
      continue;
    }
    bool ok = (res.result_int() >= 200 && res.result_int() <= 299) || static_cast<int>(res.result_int()) == also_ok;
    if (!ok) return ErrorOf(res.result_int(), res.body(), what);
    return std::move(res.body());
  }
}

}  // namespace unicorv::pkg::cloudprovider::openstack
