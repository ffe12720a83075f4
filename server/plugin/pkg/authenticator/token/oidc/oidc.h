// OpenID Connect ID tokens as bearer tokens: the issuer's keys are found by
// discovery (fetched lazily, so the issuer need not be up when the server
// starts, and fetched again when a token names a key not yet known), and a
// token must carry the issuer, the client ID in its audience, a future
// expiry and an issue time. The user name comes from a configured claim
// ("email" only when "email_verified" is true; any other claim is prefixed
// with the issuer and "#"), the groups optionally from another.
//
// Thread safety: AuthenticateToken runs on many request threads; the
// provider configuration is published atomically and fetched under a lock.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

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

class OIDCAuthenticator final : public authn::Token {
 public:
  explicit OIDCAuthenticator(OIDCOptions o);
  ~OIDCAuthenticator() override;

  authn::Response AuthenticateToken(const endpoints::request::Context& ctx,
                                    std::string_view token) const override;
  // Ends the first background fetch, if it still runs.
  void Close();
  // Callers waiting for the fetch under way.
  int FetchWaitersForTest() const;

  // The provider, fetched by discovery on first use; a failure leaves none,
  // so the next token tries again.
  base::Result<std::shared_ptr<const Provider>> Client(std::stop_token stop) const;

 private:
  base::Result<std::shared_ptr<const Provider>> Fetch(std::stop_token stop, bool keys_only) const;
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
  mutable std::atomic<std::shared_ptr<const Provider>> provider_;
  std::jthread first_;
};

// Checks the options ("'oidc-issuer-url' (%q) has invalid scheme (%q),
// require 'https'", "no username claim provided", the CA file) and starts one
// background fetch of the provider.
base::Result<std::shared_ptr<OIDCAuthenticator>> New(OIDCOptions o);

}  // namespace unicorv::server::plugin::pkg::authenticator::token::oidc
