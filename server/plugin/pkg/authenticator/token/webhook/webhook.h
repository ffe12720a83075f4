// Bearer tokens judged by a remote service: a TokenReview with the token is
// sent, and the answer says whether it is valid and for which user. Answers
// (negative ones too) are cached for a time; failures are never cached.
//
// Thread safety: AuthenticateToken runs on many request threads; the cache
// has its own lock. Two concurrent first requests for one token may both
// call out; the later answer wins the cache entry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "machinery/util/cache/cache.h"
#include "pkg/apis/authentication/types.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/util/webhook/webhook.h"

namespace unicorv::server::plugin::pkg::authenticator::token::webhook {

namespace authn = server::authentication::authenticator;
namespace authnapi = unicorv::pkg::apis::authentication;

// Sends one review and returns the answered one.
class TokenReviewInterface {
 public:
  virtual ~TokenReviewInterface() = default;
  // The answered review in `out`; the error keeps its API status, so the
  // retry schedule can tell retryable answers.
  virtual util::webhook::Error Create(const endpoints::request::Context& ctx, const authnapi::TokenReview& review,
                                      authnapi::TokenReview* out) const = 0;
  // Whether CreateLater's call holds no thread while the remote answers.
  virtual bool CreatesLater() const { return false; }
  // Create's call with `done` (once, on any thread; a loop's, so what it
  // does next that may wait goes elsewhere) given what Create would give.
  virtual void CreateLater(const endpoints::request::Context& ctx, const authnapi::TokenReview& review,
                           std::function<void(util::webhook::Error, authnapi::TokenReview)> done) const {
    authnapi::TokenReview out;
    util::webhook::Error err = Create(ctx, review, &out);
    done(std::move(err), std::move(out));
  }
};

inline constexpr int kCacheSize = 1024;
inline constexpr base::clock::Duration kInitialBackoff = std::chrono::milliseconds(500);

class WebhookTokenAuthenticator final : public authn::Token,
                                        public std::enable_shared_from_this<WebhookTokenAuthenticator> {
 public:
  WebhookTokenAuthenticator(std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl,
                            base::clock::Duration initial_backoff, base::clock::Clock* clock);

  authn::Response AuthenticateToken(const endpoints::request::Context& ctx,
                                    std::string_view token) const override;

 private:
  struct Found;
  std::shared_ptr<void> ReviewLater(const endpoints::request::Context& ctx, std::string token,
                                    authn::Later::Resumed resumed) const;
  // The review's answer kept for its TTL.
  void Keep(const std::string& token, const authnapi::TokenReviewStatus& status) const;

  const std::shared_ptr<const TokenReviewInterface> client_;
  const base::clock::Duration ttl_;
  const base::clock::Duration initial_backoff_;
  base::clock::Clock* const clock_;
  mutable machinery::util::cache::LRUExpireCache<std::string, authnapi::TokenReviewStatus> cache_;
};

// From a client-configuration file; `clock` null: the real one.
base::Result<std::shared_ptr<const WebhookTokenAuthenticator>> New(const std::string& config_file,
                                                                   base::clock::Duration ttl,
                                                                   base::clock::Clock* clock = nullptr);
// Over a given client (the delegating configuration's); never fails.
std::shared_ptr<const WebhookTokenAuthenticator> NewFromInterface(
    std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl,
    base::clock::Clock* clock = nullptr);
// The cache and the record over `client`, its retries starting at
// `initial_backoff`; both constructors above use kInitialBackoff.
std::shared_ptr<const WebhookTokenAuthenticator> NewWithBackoff(
    std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl,
    base::clock::Duration initial_backoff, base::clock::Clock* clock = nullptr);

// The review client over a generic webhook: one POST to the configured
// address itself.
base::Result<std::shared_ptr<const TokenReviewInterface>> TokenReviewInterfaceFromConfig(
    const std::string& config_file, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::server::plugin::pkg::authenticator::token::webhook
