#include "server/plugin/pkg/authenticator/token/oidc/oidc.h"

#include <chrono>
#include <cmath>

#include "base/file.h"
#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "client/util/cert/pem.h"
#include "machinery/util/net/proxy_url.h"
#include "machinery/util/net/url.h"

namespace unicorv::server::plugin::pkg::authenticator::token::oidc {
namespace {

namespace reflect = machinery::reflect;
namespace user = server::authentication::user;

// A token naming an unknown key fetches the key set again at most this often.
constexpr base::clock::Duration kKeyRefetchInterval = std::chrono::seconds(10);
// A fetch, whole: an issuer that sends its header and then stalls would
// otherwise hold the fetch, and the lock every first token waits on.
constexpr base::clock::Duration kFetchTimeout = std::chrono::seconds(30);

base::http::ClientOptions HTTPOptions(const std::string& ca_file) {
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.trusted_ca_file = ca_file;  // empty: the host's roots
  o.tls = tls;
  o.dial_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::seconds(10);
  o.max_body_bytes = 1 << 20;
  o.proxy = machinery::util::net::EnvironmentProxyForURL();
  return o;
}

base::Result<reflect::Value> GetJSON(base::http::Client& c, const std::string& url, std::stop_token stop,
                                     base::clock::Clock& clock) {
  base::http::Request req{base::http::bh::verb::get, "/", 11};
  req.set(base::http::bh::field::accept, "application/json");
  UNICORV_ASSIGN_OR_RETURN(base::http::Response res,
                           base::http::DoWithin(c, url, std::move(req), kFetchTimeout, std::move(stop), clock));
  if (res.result_int() != 200) {
    return base::Unavailable(url + ": " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  reflect::Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(res.body(), &v));
  return v;
}

std::string TypeName(const reflect::Value& v) { return std::string(reflect::ValueTypeName(v.type())); }

std::optional<double> Number(const reflect::Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case reflect::Value::Type::kInt: return static_cast<double>(v->as_int());
    case reflect::Value::Type::kUint: return static_cast<double>(v->as_uint());
    case reflect::Value::Type::kDouble: return v->as_double();
    default: return std::nullopt;
  }
}

base::Status CheckClaims(const reflect::Value& claims, const Provider& p, const std::string& client_id,
                         base::clock::Time now) {
  const reflect::Value* iss = claims.Find("iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != p.issuer) {
    return base::Unauthenticated("oidc: token issued by a different provider");
  }
  const reflect::Value* aud = claims.Find("aud");
  bool ours = false;
  if (aud != nullptr && aud->is_string()) ours = aud->as_string() == client_id;
  if (aud != nullptr && aud->is_list()) {
    for (const reflect::Value& a : aud->as_list()) ours = ours || (a.is_string() && a.as_string() == client_id);
  }
  if (!ours) return base::Unauthenticated("oidc: token not issued for client " + base::strings::Quote(client_id));
  std::optional<double> exp = Number(claims.Find("exp"));
  if (!exp) return base::Unauthenticated("oidc: token has no expiry");
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (*exp <= now_s) return base::Unauthenticated("oidc: token is expired");
  if (!Number(claims.Find("iat"))) return base::Unauthenticated("oidc: token has no issue time");
  return base::OkStatus();
}

}  // namespace

OIDCAuthenticator::OIDCAuthenticator(OIDCOptions o) : opts_(std::move(o)), http_(HTTPOptions(opts_.CAFile)) {
  first_ = std::jthread([this](std::stop_token stop) {
    // A failure is logged by Client and tried again on the first token.
    (void)Client(stop);
  });
}

OIDCAuthenticator::~OIDCAuthenticator() { Close(); }

void OIDCAuthenticator::Close() {
  first_.request_stop();
  if (first_.joinable() && first_.get_id() != std::this_thread::get_id()) first_.join();
}

base::clock::Clock& OIDCAuthenticator::clock() const {
  return opts_.Clock ? *opts_.Clock : base::clock::RealClock::Get();
}

base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::Fetch(std::stop_token stop, bool keys_only) const {
  auto p = std::make_shared<Provider>();
  std::shared_ptr<const Provider> old = provider_.load();
  if (keys_only && old) {
    p->issuer = old->issuer;
    p->jwks_uri = old->jwks_uri;
  } else {
    std::string base = opts_.IssuerURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base::Result<reflect::Value> doc = GetJSON(http_, base + "/.well-known/openid-configuration", stop, clock());
    const reflect::Value* iss = doc.ok() ? doc->Find("issuer") : nullptr;
    const reflect::Value* jwks = doc.ok() ? doc->Find("jwks_uri") : nullptr;
    base::Status st = doc.status();
    if (st.ok() && (iss == nullptr || !iss->is_string() || jwks == nullptr || !jwks->is_string())) {
      st = base::InvalidArgument("the discovery document names no issuer or jwks_uri");
    } else if (st.ok() && iss->as_string() != opts_.IssuerURL) {
      st = base::InvalidArgument("the discovery document names the issuer " + base::strings::Quote(iss->as_string()) +
                                 ", not " + base::strings::Quote(opts_.IssuerURL));
    }
    if (!st.ok()) {
      base::LogError("oidc authenticator: failed to fetch provider discovery data: {}", st.message());
      return base::Status(st.code(), "fetch provider config: " + st.message());
    }
    p->issuer = iss->as_string();
    p->jwks_uri = jwks->as_string();
  }
  base::Result<reflect::Value> set = GetJSON(http_, p->jwks_uri, stop, clock());
  base::Result<std::string> text = set.ok() ? reflect::ValueToJson(*set) : base::Result<std::string>(set.status());
  base::Result<KeySet> keys = text.ok() ? ParseKeySet(*text) : base::Result<KeySet>(text.status());
  if (!keys.ok()) {
    base::LogError("oidc authenticator: failed to create client: {}", keys.status().message());
    return base::Status(keys.status().code(), "create client: " + keys.status().message());
  }
  p->keys = std::move(*keys);
  p->fetched = clock().SteadyNow();
  std::shared_ptr<const Provider> out = p;
  provider_.store(out);
  return out;
}

base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::FetchAlone(std::stop_token stop,
                                                                            bool keys_only) const {
  fetching_ = true;
  mu_.Unlock();
  base::Result<std::shared_ptr<const Provider>> out = Fetch(std::move(stop), keys_only);
  mu_.Lock();
  fetching_ = false;
  ++fetches_ended_;
  last_fetch_ = out.status();
  fetch_ended_.NotifyAll();
  return out;
}

bool OIDCAuthenticator::WaitForFetch(base::MutexLock& l, std::stop_token stop, base::Status* outcome) const {
  const uint64_t seen = fetches_ended_;
  ++fetch_waiters_;
  const bool ended = fetch_ended_.Wait(l, std::move(stop), [&]() REQUIRES(mu_) { return fetches_ended_ != seen; });
  --fetch_waiters_;
  if (!ended) return false;
  *outcome = last_fetch_;
  return true;
}

int OIDCAuthenticator::FetchWaitersForTest() const {
  base::MutexLock l(mu_);
  return fetch_waiters_;
}

base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::Client(std::stop_token stop) const {
  if (auto p = provider_.load()) return p;
  base::MutexLock l(mu_);
  while (fetching_) {
    base::Status outcome;
    if (!WaitForFetch(l, stop, &outcome)) {
      return base::Unavailable("fetch provider config: the request ended while the issuer was asked");
    }
    // The failure of the fetch waited for is this caller's too; the next
    // caller tries again.
    if (!outcome.ok()) return outcome;
  }
  if (auto p = provider_.load()) return p;
  return FetchAlone(stop, false);
}

authn::Response OIDCAuthenticator::AuthenticateToken(const endpoints::request::Context& ctx,
                                                     std::string_view token) const {
  base::Result<JWT> jwt = ParseJWT(token);
  if (!jwt.ok()) return authn::Response::Failed(jwt.status());
  base::Result<std::shared_ptr<const Provider>> p = Client(ctx.Done());
  if (!p.ok()) return authn::Response::Failed(p.status());

  auto find_key = [&](const Provider& prov) -> const JWK* {
    for (const auto& k : prov.keys) {
      if (!jwt->kid.empty() && k->kid != jwt->kid) continue;
      if (VerifySignature(*jwt, k->key.get()).ok()) return k.get();
    }
    return nullptr;
  };
  std::shared_ptr<const Provider> prov = *p;
  const JWK* key = find_key(*prov);
  if (key == nullptr) {
    // Keys rotate: fetch the set again, but not more often than the interval.
    // A token that found a fetch under way takes what that one brought.
    base::MutexLock l(mu_);
    bool waited = false;
    while (fetching_) {
      base::Status outcome;
      waited = true;
      if (!WaitForFetch(l, ctx.Done(), &outcome)) break;
    }
    std::shared_ptr<const Provider> now = provider_.load();
    if (now != prov) {
      prov = now;
    } else if (!waited && clock().SteadyNow() - prov->fetched >= kKeyRefetchInterval) {
      base::Result<std::shared_ptr<const Provider>> again = FetchAlone(ctx.Done(), true);
      if (again.ok()) prov = *again;
    }
    key = find_key(*prov);
  }
  if (key == nullptr) return authn::Response::Failed(base::Unauthenticated("oidc: failed to verify signature"));
  if (base::Status st = CheckClaims(jwt->claims, *prov, opts_.ClientID, clock().Now()); !st.ok()) {
    return authn::Response::Failed(st);
  }

  const reflect::Value* claim = jwt->claims.Find(opts_.UsernameClaim);
  if (claim == nullptr) {
    return authn::Response::Failed(
        base::Unauthenticated("cannot find " + base::strings::Quote(opts_.UsernameClaim) + " in JWT claims"));
  }
  if (!claim->is_string()) {
    return authn::Response::Failed(base::Unauthenticated("claim " + base::strings::Quote(opts_.UsernameClaim) +
                                                         " is not a string but " + TypeName(*claim)));
  }
  std::string name;
  if (opts_.UsernameClaim == "email") {
    const reflect::Value* verified = jwt->claims.Find("email_verified");
    if (verified == nullptr) return authn::Response::Failed(base::Unauthenticated("'email_verified' claim not present"));
    if (verified->type() != reflect::Value::Type::kBool) {
      return authn::Response::Failed(base::Unauthenticated(
          "malformed claim 'email_verified', expected boolean got " + TypeName(*verified)));
    }
    if (!verified->as_bool()) return authn::Response::Failed(base::Unauthenticated("email not verified"));
    name = claim->as_string();
  } else {
    name = opts_.IssuerURL + "#" + claim->as_string();
  }

  std::vector<std::string> groups;
  if (!opts_.GroupsClaim.empty()) {
    if (const reflect::Value* g = jwt->claims.Find(opts_.GroupsClaim)) {
      bool all_strings = g->is_list();
      if (all_strings) {
        for (const reflect::Value& v : g->as_list()) all_strings = all_strings && v.is_string();
      }
      if (all_strings) {
        for (const reflect::Value& v : g->as_list()) groups.push_back(v.as_string());
      } else if (g->is_string()) {
        groups.push_back(g->as_string());
      } else {
        return authn::Response::Failed(
            base::Unauthenticated("custom group claim contains invalid type: " + TypeName(*g)));
      }
    }
  }
  return authn::Response::Authenticated(user::MakeInfo(std::move(name), std::string(), std::move(groups)));
}

base::Result<std::shared_ptr<OIDCAuthenticator>> New(OIDCOptions o) {
  UNICORV_ASSIGN_OR_RETURN(machinery::util::net::Url u, machinery::util::net::ParseUrl(o.IssuerURL));
  if (u.scheme != "https") {
    return base::InvalidArgument("'oidc-issuer-url' (" + base::strings::Quote(o.IssuerURL) +
                                 ") has invalid scheme (" + base::strings::Quote(u.scheme) + "), require 'https'");
  }
  if (o.UsernameClaim.empty()) return base::InvalidArgument("no username claim provided");
  if (!o.CAFile.empty()) {
    base::Result<client::util::cert::CertPool> pool = client::util::cert::NewPool(o.CAFile);
    if (!pool.ok()) return base::Status(pool.status().code(), "Failed to read the CA file: " + pool.status().message());
  } else {
    base::LogInfo("OIDC: No x509 certificates provided, will use host's root CA set");
  }
  return std::make_shared<OIDCAuthenticator>(std::move(o));
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
