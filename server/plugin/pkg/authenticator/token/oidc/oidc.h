// OpenID Connect ID tokens as bearer tokens: the issuer's keys are found by
// discovery (fetched lazily, so the issuer need not be up when the server
// starts, and fetched again when a token names a key not yet known), and a
// token must carry the issuer, the client ID in its audience, a future
// expiry and an issue time. The user name comes from a configured claim
// ("email" only when "email_verified" is true; any other claim is prefixed
// with the issuer and "#"), the groups optionally from another.
//
// Thread safety: AuthenticateToken runs on many request threads; the
// provider configuration is published atomically, and one fetch of it runs
// at a time. Asked with a Later (the authentication filter's), a token that
// must wait for the issuer waits holding no thread: the fetch is made from
// the event loops, and the pass is asked again once it ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/plugin/pkg/authenticator/token/oidc/jwt.h"

namespace unicorv::server::plugin::pkg::authenticator::token::oidc {

namespace authn = server::authentication::authenticator;

struct OIDCOptions {
  std::string IssuerURL, ClientID, CAFile, UsernameClaim, GroupsClaim;
  base::clock::Clock* Clock = nullptr;  // null: the real one
};

struct Provider {
  std::string issuer, jwks_uri;
  KeySet keys;
  base::clock::SteadyTime fetched;
};

class OIDCAuthenticator final : public authn::Token, public std::enable_shared_from_this<OIDCAuthenticator> {
 public:
  explicit OIDCAuthenticator(OIDCOptions o);
  ~OIDCAuthenticator() override;

  authn::Response AuthenticateToken(const endpoints::request::Context& ctx,
                                    std::string_view token) const override;
  // Ends the first background fetch, if it still runs, and any fetch made
  // from the loops.
  void Close();
  // Callers waiting for the fetch under way, on a thread or holding none.
  int FetchWaitersForTest() const;

  // The provider, fetched by discovery on first use; a failure leaves none,
  // so the next token tries again.
  base::Result<std::shared_ptr<const Provider>> Client(std::stop_token stop) const;

 private:
  struct Found;
  struct Waiter;
  using JSONDone = std::function<void(base::Result<machinery::reflect::Value>)>;

  base::Result<std::shared_ptr<const Provider>> Fetch(std::stop_token stop, bool keys_only) const;
  // The two steps of a fetch, on either path: the discovery document read
  // into `p`, and the key set read into a published provider.
  base::Status TakeDiscovery(const base::Result<machinery::reflect::Value>& doc, Provider* p) const;
  base::Result<std::shared_ptr<const Provider>> Publish(std::shared_ptr<Provider> p,
                                                        const base::Result<machinery::reflect::Value>& set) const;
  // Asks the pass to wait for a fetch (`keys_only`: of the key set, for a
  // token whose key `seen` lacks) holding no thread; one wait a pass.
  void AskLater(authn::Later& later, std::shared_ptr<const Provider> seen, bool keys_only) const;
  // The wait AskLater asked for: joins the fetch under way, or starts one
  // from the loops, or resumes at once when a newer provider than `seen`
  // is already there. The Waiter lives as long as the request's answer.
  std::shared_ptr<void> WaitLater(std::shared_ptr<const Provider> seen, bool keys_only,
                                  authn::Later::Resumed resumed) const;
  // A fetch made from the loops; fetching_ is already set for it.
  void FetchOnLoops(bool keys_only) const;
  // One GET of a JSON document from the loops, within the fetch's time-out.
  // Through a proxy the environment names, the GET runs on a thread of its
  // own: the loops' calls go direct.
  void GetJSONLater(const std::string& url, JSONDone done) const;
  // Ends the fetch under way with `outcome`: threads waiting are woken and
  // waiters holding none resumed. Takes mu_.
  void EndFetch(base::Status outcome) const;
  // One fetch at a time, run with mu_ let go: the issuer's time is not the
  // lock's. Its outcome is kept for the callers that waited for it.
  base::Result<std::shared_ptr<const Provider>> FetchAlone(std::stop_token stop, bool keys_only) const REQUIRES(mu_);
  // Waits for the fetch under way to end; false when `stop` came first.
  // `*outcome`: that fetch's failure, or OK.
  bool WaitForFetch(base::MutexLock& l, std::stop_token stop, base::Status* outcome) const REQUIRES(mu_);
  base::clock::Clock& clock() const;

  const OIDCOptions opts_;
  mutable base::http::Client http_;
  mutable base::Mutex mu_;
  mutable base::CondVar fetch_ended_;
  mutable bool fetching_ GUARDED_BY(mu_) = false;
  mutable uint64_t fetches_ended_ GUARDED_BY(mu_) = 0;
  mutable int fetch_waiters_ GUARDED_BY(mu_) = 0;
  mutable base::Status last_fetch_ GUARDED_BY(mu_);
  // Waits of requests that hold no thread, each alive while its answer is.
  mutable std::vector<std::weak_ptr<Waiter>> later_waiters_ GUARDED_BY(mu_);
  mutable std::atomic<std::shared_ptr<const Provider>> provider_;
  std::function<base::Result<std::string>(std::string_view)> proxy_;
  std::stop_source closing_;
  std::jthread first_;
};

// Checks the options ("'oidc-issuer-url' (%q) has invalid scheme (%q),
// require 'https'", "no username claim provided", the CA file) and starts one
// background fetch of the provider.
base::Result<std::shared_ptr<OIDCAuthenticator>> New(OIDCOptions o);

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
