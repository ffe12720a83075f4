/*
 * Authenticates bearer tokens as OpenID Connect tokens: parse, find a key that verifies the
 * signature, check the claims, then map claims to a user name and groups. The issuer's name and
 * keys live in a Provider that readers load from provider_ without a lock and that Publish
 * replaces whole. mu_ guards the fetch state, where fetching_ admits one fetch at a time. Callers
 * without a Later block until a fetch ends; those with one leave a wait through AskLater and are
 * asked again. Both kinds of fetch finish in EndFetch, which wakes both kinds of waiter.
 */
#include "server/plugin/pkg/authenticator/token/oidc/oidc.h"

#include <chrono>
#include <cmath>

#include "base/file.h"
#include "base/http/deadline.h"
#include "base/http/loop_call.h"
#include "base/log.h"
#include "base/worker_pool.h"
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
// The discovery document or the key set past this fails the fetch.
constexpr size_t kMaxDocumentBytes = 1 << 20;

base::http::ClientOptions HTTPOptions(const std::string& ca_file) {
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.trusted_ca_file = ca_file;  // empty: the host's roots
  o.tls = tls;
  o.dial_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::seconds(10);
  o.max_body_bytes = kMaxDocumentBytes;
  o.proxy = machinery::util::net::EnvironmentProxyForURL();
  return o;
}

base::http::Request JSONRequest() {
  base::http::Request req{base::http::bh::verb::get, "/", 11};
  req.set(base::http::bh::field::accept, "application/json");
  return req;
}

// Shared by the blocking and the loop fetch, so both word their failures alike. A transport error
// passes through unchanged, and a status other than 200 becomes Unavailable.
base::Result<reflect::Value> ReadJSON(const std::string& url, base::Result<base::http::Response> res) {
  if (!res.ok()) return res.status();
  if (res->result_int() != 200) {
    return base::Unavailable(url + ": " + std::to_string(res->result_int()) + " " + std::string(res->reason()));
  }
  reflect::Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(res->body(), &v));
  return v;
}

// Blocks the calling thread. The time-out is given to each document separately, so discovery
// followed by the key set may take twice that long.
base::Result<reflect::Value> GetJSON(base::http::Client& c, const std::string& url, std::stop_token stop,
                                     base::clock::Clock& clock) {
  return ReadJSON(url, base::http::DoWithin(c, url, JSONRequest(), kFetchTimeout, std::move(stop), clock));
}

// Trailing slashes are cut only to build this URL, to avoid a double slash; TakeDiscovery still
// compares the issuer as configured.
std::string DiscoveryURL(std::string issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer + "/.well-known/openid-configuration";
}

std::string TypeName(const reflect::Value& v) { return std::string(reflect::ValueTypeName(v.type())); }

// The JSON reader may hold a number in three forms, so exp and iat accept them all. Null and other
// types give nullopt, which CheckClaims reports as a missing claim.
std::optional<double> Number(const reflect::Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case reflect::Value::Type::kInt: return static_cast<double>(v->as_int());
    case reflect::Value::Type::kUint: return static_cast<double>(v->as_uint());
    case reflect::Value::Type::kDouble: return v->as_double();
    default: return std::nullopt;
  }
}

// Run after the signature has been verified, against the same Provider whose key matched. The
// first claim that fails decides the error.
base::Status CheckClaims(const reflect::Value& claims, const Provider& p, const std::string& client_id,
                         base::clock::Time now) {
  const reflect::Value* iss = claims.Find("iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != p.issuer) {
    return base::Unauthenticated("oidc: token issued by a different provider");
  }
  // aud may be one string or a list; in a list, a single entry equal to the client ID is enough.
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
  // No leeway is given: a token with exp 100 passes at 99.5 and is expired at 100.
  if (*exp <= now_s) return base::Unauthenticated("oidc: token is expired");
  if (!Number(claims.Find("iat"))) return base::Unauthenticated("oidc: token has no issue time");
  return base::OkStatus();
}

}  // namespace

OIDCAuthenticator::OIDCAuthenticator(OIDCOptions o)
    : opts_(std::move(o)), http_(HTTPOptions(opts_.CAFile)), proxy_(machinery::util::net::EnvironmentProxyForURL()) {
  // Begins the first fetch early so that tokens needn't wait for it. It starts in the body, once
  // the members are set up, and may run before the shared_ptr that will own this object exists;
  // Client and what it calls must therefore not use shared_from_this.
  first_ = std::jthread([this](std::stop_token stop) {
    // A failure is logged by Client and tried again on the first token.
    (void)Client(stop);
  });
}

OIDCAuthenticator::~OIDCAuthenticator() { Close(); }

// Stops loop and pool fetches through closing_ and the first fetch through its own token, then
// waits for that thread. A second call finds nothing left to join.
void OIDCAuthenticator::Close() {
  closing_.request_stop();
  first_.request_stop();
  // A thread can't join itself, so the join is skipped when Close runs on first_.
  if (first_.joinable() && first_.get_id() != std::this_thread::get_id()) first_.join();
}

base::clock::Clock& OIDCAuthenticator::clock() const {
  return opts_.Clock ? *opts_.Clock : base::clock::RealClock::Get();
}

// Fills p from a discovery document, and leaves it untouched on failure. The issuer must equal the
// configured URL character for character, since CheckClaims later compares tokens with the value
// stored here.
base::Status OIDCAuthenticator::TakeDiscovery(const base::Result<reflect::Value>& doc, Provider* p) const {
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
  return base::OkStatus();
}

// Parses the key set into p and makes p the current Provider. On failure nothing is stored, so an
// earlier Provider stays in use.
base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::Publish(std::shared_ptr<Provider> p,
                                                                         const base::Result<reflect::Value>& set) const {
  base::Result<std::string> text = set.ok() ? reflect::ValueToJson(*set) : base::Result<std::string>(set.status());
  base::Result<KeySet> keys = text.ok() ? ParseKeySet(*text) : base::Result<KeySet>(text.status());
  if (!keys.ok()) {
    base::LogError("oidc authenticator: failed to create client: {}", keys.status().message());
    return base::Status(keys.status().code(), "create client: " + keys.status().message());
  }
  p->keys = std::move(*keys);
  // The steady clock doesn't move with wall-clock changes, so the refetch interval measured from
  // here stays true.
  p->fetched = clock().SteadyNow();
  std::shared_ptr<const Provider> out = std::move(p);
  // Stored before the caller reaches EndFetch, so a woken waiter already finds the new Provider.
  provider_.store(out);
  return out;
}

// The blocking fetch. It fills a new Provider instead of changing the current one, which other
// threads may be reading. With keys_only the issuer and key URL are carried over and discovery is
// skipped, unless there is no Provider yet.
base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::Fetch(std::stop_token stop, bool keys_only) const {
  auto p = std::make_shared<Provider>();
  std::shared_ptr<const Provider> old = provider_.load();
  if (keys_only && old) {
    p->issuer = old->issuer;
    p->jwks_uri = old->jwks_uri;
  } else {
    UNICORV_RETURN_IF_ERROR(TakeDiscovery(GetJSON(http_, DiscoveryURL(opts_.IssuerURL), stop, clock()), p.get()));
  }
  base::Result<reflect::Value> set = GetJSON(http_, p->jwks_uri, stop, clock());
  return Publish(std::move(p), set);
}

// What a fetch waited for holding no thread ended with, for the pass asked
// again after it.
struct OIDCAuthenticator::Found {
  base::Status fetch;
};

// The handle WaitLater returns keeps this alive, while later_waiters_ holds it weakly; dropping
// the handle is how a request gives up its wait.
struct OIDCAuthenticator::Waiter {
  authn::Later::Resumed resumed;
};

// Ends the fetch that set fetching_, whatever its outcome, and must be called without mu_. Blocked
// threads are woken under the lock, while callbacks are taken out of the list and run after it is
// released, since a resumed request may need mu_ again.
void OIDCAuthenticator::EndFetch(base::Status outcome) const {
  std::vector<std::weak_ptr<Waiter>> waiting;
  {
    base::MutexLock l(mu_);
    fetching_ = false;
    // WaitForFetch watches this count, so it has to move with each fetch that ends.
    ++fetches_ended_;
    last_fetch_ = outcome;
    fetch_ended_.NotifyAll();
    waiting.swap(later_waiters_);
  }
  if (waiting.empty()) return;
  auto found = std::make_shared<const Found>(Found{std::move(outcome)});
  for (const auto& weak : waiting) {
    // A request whose answer ended meanwhile is gone with its waiter.
    if (auto w = weak.lock()) w->resumed(found);
  }
}

// Called with mu_ held and fetching_ false, and returns with mu_ held again. The lock is released
// for the network calls so that others can queue up behind fetching_, and because EndFetch takes
// it itself.
base::Result<std::shared_ptr<const Provider>> OIDCAuthenticator::FetchAlone(std::stop_token stop,
                                                                            bool keys_only) const {
  fetching_ = true;
  mu_.Unlock();
  base::Result<std::shared_ptr<const Provider>> out = Fetch(std::move(stop), keys_only);
  EndFetch(out.status());
  mu_.Lock();
  return out;
}

// Leaves a wait for the caller of AuthenticateToken to start. seen is the Provider that lacked the
// key, or null when there was none; WaitLater compares it with the current one. The closure holds
// a shared reference, so the authenticator outlives the wait.
void OIDCAuthenticator::AskLater(authn::Later& later, std::shared_ptr<const Provider> seen, bool keys_only) const {
  // A wait that is already set is kept, not replaced.
  if (later.wait) return;
  later.wait_by = this;
  later.wait = [self = shared_from_this(), seen = std::move(seen), keys_only](authn::Later::Resumed resumed) {
    return self->WaitLater(seen, keys_only, std::move(resumed));
  };
}

// Registers a waiter and either joins the fetch under way, starts one, or resumes at once when the
// Provider has changed since seen was loaded.
std::shared_ptr<void> OIDCAuthenticator::WaitLater(std::shared_ptr<const Provider> seen, bool keys_only,
                                                   authn::Later::Resumed resumed) const {
  auto w = std::make_shared<Waiter>(Waiter{std::move(resumed)});
  bool start = false;
  {
    base::MutexLock l(mu_);
    if (!fetching_) {
      std::shared_ptr<const Provider> now = provider_.load();
      if (now && now != seen) {
        // Another fetch brought what this one was for.
        l.Unlock();
        w->resumed(std::make_shared<const Found>());
        return w;
      }
      // Claimed under the same lock that found no fetch running, so two waiters can't both start
      // one.
      fetching_ = true;
      start = true;
    }
    // Drops waiters of requests that have ended, so the list doesn't grow during a long fetch.
    std::erase_if(later_waiters_, [](const std::weak_ptr<Waiter>& o) { return o.expired(); });
    later_waiters_.push_back(w);
  }
  // Runs after the waiter is listed and mu_ is released: a fetch that fails at once calls EndFetch
  // on this same thread, which takes mu_ and must find the waiter.
  if (start) FetchOnLoops(keys_only);
  return w;
}

// The callback form of Fetch. fetching_ is already set, so each path has to end in EndFetch; one
// that didn't would leave it set and every later fetch blocked.
void OIDCAuthenticator::FetchOnLoops(bool keys_only) const {
  auto self = shared_from_this();
  auto p = std::make_shared<Provider>();
  auto keys = [self, p](base::Result<reflect::Value> set) { self->EndFetch(self->Publish(p, set).status()); };
  std::shared_ptr<const Provider> old = provider_.load();
  if (keys_only && old) {
    p->issuer = old->issuer;
    p->jwks_uri = old->jwks_uri;
    return GetJSONLater(p->jwks_uri, std::move(keys));
  }
  GetJSONLater(DiscoveryURL(opts_.IssuerURL), [self, p, keys = std::move(keys)](base::Result<reflect::Value> doc) {
    // A failed discovery ends the fetch here, without asking for keys.
    if (base::Status st = self->TakeDiscovery(doc, p.get()); !st.ok()) return self->EndFetch(std::move(st));
    self->GetJSONLater(p->jwks_uri, keys);
  });
}

// Calls done with the parsed document or an error. A direct URL goes to the event loops; one that
// needs a proxy, or whose proxy lookup failed, goes to a pool thread with the blocking client.
void OIDCAuthenticator::GetJSONLater(const std::string& url, JSONDone done) const {
  auto self = shared_from_this();
  base::Result<std::string> proxy = proxy_ ? proxy_(url) : base::Result<std::string>(std::string());
  if (!proxy.ok() || !proxy->empty()) {
    // The client knows the proxy (and words its failure); one fetch at a
    // time, on one thread for every authenticator.
    static base::ProcessPool pool({.name = "oidc-fetch", .max_threads = 1});
    auto run = [self, url, done] { done(GetJSON(self->http_, url, self->closing_.get_token(), self->clock())); };
    // run holds its own copy of done, so done can still report the refusal and let the fetch end.
    if (!pool.Get().TrySubmit(std::move(run))) done(base::Unavailable(url + ": no thread to fetch it on"));
    return;
  }
  // Timed on the authenticator's clock, as the threads' fetch is; the
  // loops' own bound is the same time-out on the real one.
  struct Bound {
    // stop ends the call for either reason; late records that the time-out was the reason.
    std::stop_source stop, late;
    std::unique_ptr<base::clock::Timer> timer;
    std::optional<std::stop_callback<std::function<void()>>> closing;
  };
  auto b = std::make_shared<Bound>();
  // Captures the two stop sources, which share their state when copied, and not b: b owns the
  // timer, so capturing it could form a cycle.
  b->timer = clock().AfterFunc(kFetchTimeout, [stop = b->stop, late = b->late]() mutable {
    // Set before stop, because stopping may complete the call at once and the completion reads
    // late.
    late.request_stop();
    stop.request_stop();
  });
  // If Close has already been called, this runs immediately and the call starts out stopped.
  b->closing.emplace(closing_.get_token(), std::function<void()>([stop = b->stop]() mutable { stop.request_stop(); }));
  base::http::LoopCallOptions o;
  o.tls.trusted_ca_file = opts_.CAFile;
  o.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFetchTimeout);
  o.max_answer_bytes = kMaxDocumentBytes;
  base::http::CallOnLoop(url, JSONRequest(), std::move(o), b->stop.get_token(),
                         [b, url, done = std::move(done)](base::Result<base::http::Response> res) {
                           b->timer->Stop();
                           // The authenticator's timer and the loop's own deadline give the same
                           // error; a stop caused by Close keeps the status it came with.
                           if (!res.ok() && (b->late.stop_requested() || res.status().code() == base::Code::kDeadlineExceeded)) {
                             res = base::DeadlineExceeded(url + ": no answer within the time-out");
                           }
                           done(ReadJSON(url, std::move(res)));
                         });
}

// Called with mu_ held. It waits for the count of ended fetches to change, not for fetching_ to
// clear, so a waiter isn't held over when the next fetch starts before it wakes. Returns false,
// with outcome untouched, if stop came first.
bool OIDCAuthenticator::WaitForFetch(base::MutexLock& l, std::stop_token stop, base::Status* outcome) const {
  const uint64_t seen = fetches_ended_;
  ++fetch_waiters_;
  const bool ended = fetch_ended_.Wait(l, std::move(stop), [&]() REQUIRES(mu_) { return fetches_ended_ != seen; });
  --fetch_waiters_;
  if (!ended) return false;
  *outcome = last_fetch_;
  return true;
}

// Counts blocked threads and callback waiters together, leaving out callback waiters whose request
// has gone.
int OIDCAuthenticator::FetchWaitersForTest() const {
  base::MutexLock l(mu_);
  int n = fetch_waiters_;
  for (const auto& w : later_waiters_) n += !w.expired();
  return n;
}

// Returns the current Provider, or blocks until there is one. The first load needs no lock, so
// this costs little once a fetch has succeeded.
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
  // Looked up again under the lock, since a fetch may have ended between the first load and taking
  // mu_.
  if (auto p = provider_.load()) return p;
  return FetchAlone(stop, false);
}

// May run twice for one token: the first pass can leave a wait in the Later and return
// NotRecognised, and the second reads the result from found.
authn::Response OIDCAuthenticator::AuthenticateToken(const endpoints::request::Context& ctx,
                                                     std::string_view token) const {
  base::Result<JWT> jwt = ParseJWT(token);
  if (!jwt.ok()) return authn::Response::Failed(jwt.status());
  // Asked with a Later, a token waits for the issuer holding no thread;
  // asked again, it takes what that wait's fetch brought.
  authn::Later* later = authn::CurrentLater();
  // Only a result from this authenticator's own wait may be cast to Found.
  const Found* found = later && later->found_by == this ? static_cast<const Found*>(later->found.get()) : nullptr;
  // This reference keeps the key set alive while key points into it, even if another fetch
  // replaces the Provider meanwhile.
  std::shared_ptr<const Provider> prov = provider_.load();
  if (prov == nullptr && found) {
    if (!found->fetch.ok()) return authn::Response::Failed(found->fetch);
    prov = provider_.load();
  }
  if (prov == nullptr && later) {
    AskLater(*later, nullptr, false);
    return authn::Response::NotRecognised();
  }
  if (prov == nullptr) {
    base::Result<std::shared_ptr<const Provider>> p = Client(ctx.Done());
    if (!p.ok()) return authn::Response::Failed(p.status());
    prov = *p;
  }

  // With a kid, only keys of that name are tried; without one, each key is. The first key that
  // verifies wins.
  auto find_key = [&](const Provider& prov) -> const JWK* {
    for (const auto& k : prov.keys) {
      if (!jwt->kid.empty() && k->kid != jwt->kid) continue;
      if (VerifySignature(*jwt, k->key.get()).ok()) return k.get();
    }
    return nullptr;
  };
  const JWK* key = find_key(*prov);
  // This pass has already waited for a fetch, so it looks once more in the current set and doesn't
  // ask for another; otherwise an unknown key could wait forever.
  if (key == nullptr && found) {
    prov = provider_.load();
    key = find_key(*prov);
  } else if (key == nullptr) {
    // Keys rotate: fetch the set again, but not more often than the interval.
    // A token that found a fetch under way takes what that one brought.
    base::MutexLock l(mu_);
    bool waited = false;
    // Waits only if the set is still the one that failed and a fetch is running or due. For a set
    // fetched 4 s ago with none running, the token goes on to fail without a request to the
    // issuer.
    if (later && provider_.load() == prov &&
        (fetching_ || clock().SteadyNow() - prov->fetched >= kKeyRefetchInterval)) {
      AskLater(*later, prov, true);
      return authn::Response::NotRecognised();
    }
    while (fetching_ && !later) {
      base::Status outcome;
      waited = true;
      if (!WaitForFetch(l, ctx.Done(), &outcome)) break;
    }
    std::shared_ptr<const Provider> now = provider_.load();
    // A newer set is used as it is. This thread fetches only if it hasn't just waited, has no
    // Later, and the interval has passed; a failed refetch keeps the old set.
    if (now != prov) {
      prov = now;
    } else if (!waited && !later && clock().SteadyNow() - prov->fetched >= kKeyRefetchInterval) {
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
  // The groups claim may be absent, one string, or a list of strings. A mixed list such as ["a",
  // 1] fails the token instead of losing an entry.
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

// Checks the options before anything starts, since constructing the authenticator already begins a
// fetch.
base::Result<std::shared_ptr<OIDCAuthenticator>> New(OIDCOptions o) {
  UNICORV_ASSIGN_OR_RETURN(machinery::util::net::Url u, machinery::util::net::ParseUrl(o.IssuerURL));
  if (u.scheme != "https") {
    return base::InvalidArgument("'oidc-issuer-url' (" + base::strings::Quote(o.IssuerURL) +
                                 ") has invalid scheme (" + base::strings::Quote(u.scheme) + "), require 'https'");
  }
  if (o.UsernameClaim.empty()) return base::InvalidArgument("no username claim provided");
  if (!o.CAFile.empty()) {
    // The pool is read only to report a bad file now; the fetches are given the path.
    base::Result<client::util::cert::CertPool> pool = client::util::cert::NewPool(o.CAFile);
    if (!pool.ok()) return base::Status(pool.status().code(), "Failed to read the CA file: " + pool.status().message());
  } else {
    base::LogInfo("OIDC: No x509 certificates provided, will use host's root CA set");
  }
  // Has to be owned by a shared_ptr, because AskLater and the loop fetch call shared_from_this.
  return std::make_shared<OIDCAuthenticator>(std::move(o));
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
