/*
 * Adds an ID token to outgoing requests and renews it near its expiry. NewOIDCAuthProvider checks
 * the settings, then hands out the Provider cached under their key or builds one. WrapTransport
 * puts a RoundTripper in front of a transport, and its Do asks IDToken for a token on each request
 * without its own Authorization header. When the stored token no longer serves, IDToken runs
 * TokenEndpoint, then RefreshGrant, then the persister, and replaces its settings last. The
 * transports wrapped by one Provider share those settings under its mutex, so they also share each
 * refresh.
 */
#include "base/mutex.h"
#include "client/plugin/pkg/client/auth/oidc/oidc.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/thread_annotations.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/util/net/url.h"

namespace unicorv::client::plugin::pkg::client::auth::oidc {
namespace {

namespace rest = ::unicorv::client::rest;
namespace reflect = ::unicorv::machinery::reflect;
using Settings = std::map<std::string, std::string>;
using base::strings::Quote;

// A token is used until it is this close to its expiry.
constexpr auto kExpiryDelta = std::chrono::seconds(10);
// Discovery documents and token answers are small.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A missing key and an empty value look the same to callers, which treat both as "not set".
std::string Get(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

std::string StatusText(int code) {
  // Beast returns its own string view type, so the reason is rebuilt as a std::string_view for
  // fmt: 404 gives "404 Not Found".
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(code)));
  return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

// Applied to the configured issuer when a provider is created and to the token endpoint on each
// refresh, since the latter comes from an answer and can change.
base::Status RequireHTTPS(std::string_view what, const std::string& url) {
  auto u = machinery::util::net::ParseUrl(url);
  if (!u.ok() || u->scheme != "https" || u->host.empty()) {
    return base::InvalidArgument(fmt::format("{} {} is not an https URL", what, Quote(url)));
  }
  return base::OkStatus();
}

// base64url without padding (a JWT segment); the error never shows the text.
base::Result<std::string> DecodeSegment(std::string_view s) {
  std::string out;
  // Each character adds 6 bits to the low end of acc, and bits counts those not yet written out.
  // For "TWE" (19, 22, 4): after "W" acc is 1238 with 12 bits, so 1238 >> 4 gives 77, "M"; after
  // "E" 10 bits are pending, and the next byte is 97, "a". Written bits stay in acc until they
  // shift out at the top; acc is unsigned, so that is well defined, and the 0xff mask hides them.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return base::InvalidArgument("ID Token payload is not valid base64url");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single character left over cannot encode a byte.
  if (s.size() % 4 == 1) return base::InvalidArgument("ID Token payload is not valid base64url");
  // The 4 or 2 bits left over after a final group of two or three characters are dropped.
  return out;
}

// The "exp" claim in whole seconds; nullopt when absent. A fraction is dropped.
base::Result<std::optional<int64_t>> ExpiryOf(const std::string& id_token) {
  // Exactly two dots are required, which also guarantees that both find calls below succeed. Only
  // the middle segment is decoded; the header and the signature are not looked at.
  auto parts = std::count(id_token.begin(), id_token.end(), '.');
  if (parts != 2) return base::InvalidArgument("ID Token is not a valid JWT");
  size_t a = id_token.find('.'), b = id_token.find('.', a + 1);
  // For "x.eyJ9.y" a is 1 and b is 6, so the segment starts at 2 and is 4 characters long.
  UNICORV_ASSIGN_OR_RETURN(std::string payload, DecodeSegment(std::string_view(id_token).substr(a + 1, b - a - 1)));
  reflect::Value claims;
  if (!reflect::ParseJsonValue(payload, &claims).ok() || !claims.is_map()) {
    return base::InvalidArgument("parsing claims: the payload is not a JSON object");
  }
  const reflect::Value* exp = claims.Find("exp");
  if (!exp) return std::optional<int64_t>();
  switch (exp->type()) {
    case reflect::Value::Type::kInt:
      return std::optional<int64_t>(exp->as_int());
    case reflect::Value::Type::kDouble: {
      // Truncation goes toward zero, so 1010.9 counts as 1010 and a token is never taken to live
      // longer than it claims.
      double d = std::trunc(exp->as_double());
      // The limit lies just under 2^63 (about 9.22e18), because casting a double outside the
      // int64_t range is undefined. Infinities, NaN and larger values leave the switch and end in
      // the error below.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) break;
      return std::optional<int64_t>(static_cast<int64_t>(d));
    }
    default:
      break;
  }
  return base::InvalidArgument("parsing claims: the exp claim is not a number");
}

base::Result<std::string> TokenEndpoint(rest::HTTPClient& client, std::string issuer) {
  if (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  rest::HTTPRequest req{.method = "GET", .url = issuer + "/.well-known/openid-configuration"};
  UNICORV_ASSIGN_OR_RETURN(rest::HTTPResponse res, client.Do(req));
  // The body is read before the status is checked because the error for a bad status quotes its
  // beginning. Closing right after the read covers every return that follows.
  auto body = rest::ReadAll(*res.body, kMaxAnswerBytes);
  (void)res.body->Close();
  if (!body.ok()) return body.status();
  if (res.status != 200) {
    std::string shown = *body;
    // A proxy's HTML page could fill the message, so at most 80 bytes are shown, followed by
    // "...".
    if (shown.size() > 80) shown = shown.substr(0, 80) + "...";
    return base::Unavailable(
        fmt::format("oidc: failed to query metadata endpoint {}: {}", StatusText(res.status), Quote(shown)));
  }
  reflect::Value doc;
  if (auto st = reflect::ParseJsonValue(*body, &doc); !st.ok()) {
    return base::InvalidArgument("oidc: failed to decode provider discovery object: " + st.message());
  }
  const reflect::Value* ep = doc.is_map() ? doc.Find("token_endpoint") : nullptr;
  if (!ep || !ep->is_string() || ep->as_string().empty()) {
    return base::InvalidArgument("oidc: discovery object doesn't contain a token_endpoint");
  }
  // This must come before the endpoint is returned, as the caller next posts the refresh token and
  // the client secret to it.
  UNICORV_RETURN_IF_ERROR(RequireHTTPS("oidc: token endpoint", ep->as_string()));
  return ep->as_string();
}

struct TokenAnswer {
  std::string id_token, refresh_token;
};

// The refresh-token grant, client credentials in the form. The error names
// the status and the provider's error code, never a token or the answer.
base::Result<TokenAnswer> RefreshGrant(rest::HTTPClient& client, const std::string& endpoint, const Settings& cfg,
                                       const std::string& refresh_token) {
  // Values are escaped because a raw "&" would end the field: the secret "s3cr&t" would arrive as
  // "s3cr" plus a stray field "t".
  std::string form = "grant_type=refresh_token&refresh_token=" + base::strings::QueryEscape(refresh_token) +
                     "&client_id=" + base::strings::QueryEscape(Get(cfg, kClientID));
  if (std::string secret = Get(cfg, kClientSecret); !secret.empty()) {
    form += "&client_secret=" + base::strings::QueryEscape(secret);
  }
  rest::HTTPRequest req{.method = "POST", .url = endpoint, .body = std::make_shared<const std::string>(std::move(form))};
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  UNICORV_ASSIGN_OR_RETURN(rest::HTTPResponse res, client.Do(req));
  auto body = rest::ReadAll(*res.body, kMaxAnswerBytes);
  (void)res.body->Close();
  if (!body.ok()) return body.status();
  reflect::Value doc;
  // A parse failure is only remembered here, so that a rejection with a non-JSON body is still
  // reported by its status.
  bool parsed = reflect::ParseJsonValue(*body, &doc).ok() && doc.is_map();
  if (res.status < 200 || res.status > 299) {
    std::string code;
    if (parsed) {
      // The provider's text is quoted only if it looks like a plain error code: at most 64
      // characters, lower-case letters and underscores. "invalid_grant" passes; a value with
      // spaces or digits is left out and the status stands alone. The error_description field is
      // not read, since it may repeat a token.
      if (const reflect::Value* e = doc.Find("error"); e && e->is_string() && e->as_string().size() <= 64 &&
                                                       e->as_string().find_first_not_of(
                                                           "abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
        code = ", error " + Quote(e->as_string());
      }
    }
    return base::Unauthenticated(fmt::format("oauth2: cannot fetch token: {}{}", StatusText(res.status), code));
  }
  if (!parsed) return base::InvalidArgument("oauth2: cannot parse the token answer");
  TokenAnswer a;
  // An absent or non-string field stays empty. IDToken treats an empty id_token as an error and an
  // empty refresh_token as "keep the old one".
  if (const reflect::Value* v = doc.Find("id_token"); v && v->is_string()) a.id_token = v->as_string();
  if (const reflect::Value* v = doc.Find("refresh_token"); v && v->is_string()) a.refresh_token = v->as_string();
  return a;
}

// The two classes refer to each other: RoundTripper holds a Provider, and Provider creates
// RoundTrippers. RoundTripper::Do is therefore defined after both.
class Provider;

class RoundTripper final : public rest::HTTPClient {
 public:
  RoundTripper(std::shared_ptr<Provider> p, std::shared_ptr<rest::HTTPClient> wrapped)
      : provider_(std::move(p)), wrapped_(std::move(wrapped)) {}
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override;

 private:
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<rest::HTTPClient> wrapped_;
};

// Must be owned by a shared_ptr before WrapTransport is called, because shared_from_this throws
// otherwise. Each RoundTripper then keeps its provider alive.
class Provider final : public rest::AuthProvider, public std::enable_shared_from_this<Provider> {
 public:
  Provider(std::shared_ptr<rest::HTTPClient> client, base::clock::Clock* clock, Settings cfg,
           std::shared_ptr<rest::AuthProviderConfigPersister> persister)
      : client_(std::move(client)), clock_(clock), cfg_(std::move(cfg)), persister_(std::move(persister)) {}

  base::Status Login() override { return base::Unimplemented("not yet implemented"); }
  std::shared_ptr<rest::HTTPClient> WrapTransport(std::shared_ptr<rest::HTTPClient> rt) override {
    return std::make_shared<RoundTripper>(shared_from_this(), std::move(rt));
  }

  // Held across the exchanges: concurrent requests wait for one refresh and
  // then find its token valid. The exchanges' time-out bounds the wait.
  base::Result<std::string> IDToken() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (std::string id = Get(cfg_, kIDToken); !id.empty()) {
      // A stored token that cannot be parsed ends the request with an error; it does not lead to a
      // refresh.
      UNICORV_ASSIGN_OR_RETURN(auto exp, ExpiryOf(id));
      auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch());
      // With now at 1000, an exp of 1011 is still used (1010 < 1011) and an exp of 1010 is
      // refreshed. A token without exp is refreshed as well.
      if (exp && now + kExpiryDelta < std::chrono::seconds(*exp)) return id;
    }
    std::string refresh = Get(cfg_, kRefreshToken);
    if (refresh.empty()) return base::Unauthenticated("No valid id-token, and cannot refresh without refresh-token");
    // Discovery runs on every refresh: the provider may move its endpoint.
    UNICORV_ASSIGN_OR_RETURN(std::string endpoint, TokenEndpoint(*client_, Get(cfg_, kIssuerURL)));
    auto answer = RefreshGrant(*client_, endpoint, cfg_, refresh);
    if (!answer.ok()) return answer.status().WithContext("failed to refresh token");
    if (answer->id_token.empty()) return base::InvalidArgument("token response did not contain an id_token");
    // Work goes on in a copy, so any failure below leaves cfg_ as it was. The copy carries all
    // settings, since the persister gets the whole map and not just the tokens.
    Settings next = cfg_;
    if (!answer->refresh_token.empty() && answer->refresh_token != refresh) next[kRefreshToken] = answer->refresh_token;
    next[kIDToken] = answer->id_token;
    // Persisting comes before the update of cfg_: if it fails, the request fails and the next one
    // refreshes again with the old refresh token. Persist runs with mu_ held, so it must not call
    // back into this provider's IDToken. Without a persister the new tokens live in memory only.
    if (persister_) {
      if (auto st = persister_->Persist(next); !st.ok()) return st.WithContext("could not perist new tokens");
    }
    cfg_ = std::move(next);
    // The new token is handed out without reading its expiry; the next call parses it like any
    // stored token.
    return answer->id_token;
  }

 private:
  std::shared_ptr<rest::HTTPClient> client_;
  // Not owned: the clock must stay valid for as long as the provider is used.
  base::clock::Clock* clock_;
  base::Mutex mu_;
  Settings cfg_ GUARDED_BY(mu_);
  std::shared_ptr<rest::AuthProviderConfigPersister> persister_;
};

base::Result<rest::HTTPResponse> RoundTripper::Do(const rest::HTTPRequest& req) {
  // A request that brings its own credentials skips IDToken, so it neither triggers a refresh nor
  // fails because of a bad stored token.
  if (!req.header.Get("Authorization").empty()) return wrapped_->Do(req);
  UNICORV_ASSIGN_OR_RETURN(std::string token, provider_->IDToken());
  // It would break the request's header (a token from the file or the provider).
  if (token.find_first_of("\r\n") != std::string::npos) return base::InvalidArgument("the ID token holds a line break");
  // The request is const and belongs to the caller, so the token goes into a copy.
  rest::HTTPRequest r = req;
  r.header.Set("Authorization", "Bearer " + token);
  return wrapped_->Do(r);
}

// Providers by cluster and identity; never removed.
class ClientCache {
 public:
  static ClientCache& Get() {
    // Allocated once and never deleted, so no destructor runs at exit while other threads may
    // still use the cache.
    static ClientCache& c = *new ClientCache;
    return c;
  }
  std::shared_ptr<Provider> Find(const std::string& key) EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : it->second;
  }
  // The provider stored first for the key wins.
  std::shared_ptr<Provider> Set(const std::string& key, std::shared_ptr<Provider> p) EXCLUDES(mu_) {
    base::WriterLock l(mu_);
    // Two threads can both miss in Find and each build a provider. try_emplace keeps the first and
    // both callers receive it; two live providers would refresh the same identity separately.
    return cache_.try_emplace(key, std::move(p)).first->second;
  }

 private:
  base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Provider>> cache_ GUARDED_BY(mu_);
};

std::string CacheKey(const std::string& cluster_address, const Settings& s) {
  std::string key = cluster_address;
  // Each value is preceded by a zero byte, its length and a colon, so neighbouring values cannot
  // run together: "ab","c" gives 2:ab and 1:c, while "a","bc" gives 1:a and 2:bc. An unset value
  // still adds its 0: entry, which keeps the positions fixed.
  for (const char* k : {kIssuerURL, kClientID, kClientSecret, kCertificateAuthority, kCertificateAuthorityData}) {
    std::string v = Get(s, k);
    key += '\0' + std::to_string(v.size()) + ':' + v;
  }
  return key;
}

}  // namespace

base::Result<std::shared_ptr<rest::AuthProvider>> NewOIDCAuthProvider(
    const std::string& cluster_address, const Settings& settings,
    std::shared_ptr<rest::AuthProviderConfigPersister> persister, const ProviderOptions& options) {
  for (const char* k : {kIssuerURL, kClientID}) {
    if (Get(settings, k).empty()) return base::InvalidArgument(fmt::format("Must provide {}", k));
  }
  UNICORV_RETURN_IF_ERROR(RequireHTTPS(kIssuerURL, Get(settings, kIssuerURL)));
  std::string key = CacheKey(cluster_address, settings);
  // On a hit the tokens in settings and the persister passed in are ignored; the cached provider
  // goes on with its own.
  if (auto p = ClientCache::Get().Find(key)) return std::shared_ptr<rest::AuthProvider>(p);

  if (!Get(settings, kExtraScopes).empty()) {
    UNICORV_V(2)("{} auth provider field depricated, refresh request don't send scopes", kExtraScopes);
  }
  rest::Config tc;
  tc.CAFile = Get(settings, kCertificateAuthority);
  if (std::string data = Get(settings, kCertificateAuthorityData); !data.empty()) {
    UNICORV_RETURN_IF_ERROR(reflect::Base64Decode(data, &tc.CAData));
  }
  tc.Timeout = options.exchange_timeout;  // on the real clock, whatever the token clock
  UNICORV_ASSIGN_OR_RETURN(auto client, rest::TransportFor(tc));
  auto p = std::make_shared<Provider>(std::move(client),
                                      options.clock ? options.clock : &base::clock::RealClock::Get(), settings,
                                      std::move(persister));
  // Return what Set yields and not p, since another thread may have stored its provider first.
  return std::shared_ptr<rest::AuthProvider>(ClientCache::Get().Set(key, std::move(p)));
}

// Default arguments are not part of a function's type, so a three-parameter lambda stands between
// the registry and the four-parameter factory.
base::Status Register() { return rest::RegisterAuthProviderPlugin(kPluginName, [](const std::string& cluster,
                                                                                  const Settings& s, auto persister) {
  return NewOIDCAuthProvider(cluster, s, std::move(persister));
}); }

}  // namespace unicorv::client::plugin::pkg::client::auth::oidc
