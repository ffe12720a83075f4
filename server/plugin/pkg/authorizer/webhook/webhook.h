// An authorizer that asks a remote service: each request becomes a
// SubjectAccessReview (authorization.cvz.internal/v1beta1), and the answer's
// allowed flag and reason are the decision. Allowed and denied answers are
// cached, each for its own lifetime; failures are never cached.
//
// Thread safety: Authorize runs on many request threads; the cache has its
// own lock. Asked with a Later (the authorization filter's), a review not
// in the cache is made holding no thread: its call from the event loops,
// its retries on timers. Otherwise retries sleep on the calling request's
// thread and end with it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "machinery/util/cache/cache.h"
#include "pkg/apis/authorization/types.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/util/webhook/webhook.h"

namespace unicorv::server::plugin::pkg::authorizer::webhook {

namespace authz = server::authorization::authorizer;
namespace authzapi = unicorv::pkg::apis::authorization;

class SubjectAccessReviewInterface {
 public:
  virtual ~SubjectAccessReviewInterface() = default;
  // The answered review in `out`; the error keeps its API status, so the
  // retry schedule can tell retryable answers.
  virtual util::webhook::Error Create(const endpoints::request::Context& ctx,
                                      const authzapi::SubjectAccessReview& review,
                                      authzapi::SubjectAccessReview* out) const = 0;
  // Whether CreateLater's call holds no thread while the remote answers.
  virtual bool CreatesLater() const { return false; }
  // Create's call with `done` (once, on any thread; a loop's, so what it
  // does next that may wait goes elsewhere) given what Create would give.
  virtual void CreateLater(const endpoints::request::Context& ctx, const authzapi::SubjectAccessReview& review,
                           std::function<void(util::webhook::Error, authzapi::SubjectAccessReview)> done) const {
    authzapi::SubjectAccessReview out;
    util::webhook::Error err = Create(ctx, review, &out);
    done(std::move(err), std::move(out));
  }
};

inline constexpr int kCacheSize = 1024;
inline constexpr base::clock::Duration kInitialBackoff = std::chrono::milliseconds(500);

class WebhookAuthorizer final : public authz::Authorizer,
                                public std::enable_shared_from_this<WebhookAuthorizer> {
 public:
  WebhookAuthorizer(std::shared_ptr<const SubjectAccessReviewInterface> client,
                    base::clock::Duration authorized_ttl, base::clock::Duration unauthorized_ttl,
                    base::clock::Duration initial_backoff, base::clock::Clock* clock);

  authz::Decision Authorize(const endpoints::request::Context& ctx,
                            const authz::Attributes& attrs) const override;

 private:
  struct Found;
  std::shared_ptr<void> ReviewLater(const endpoints::request::Context& ctx, authzapi::SubjectAccessReview review,
                                    std::string key, authz::Later::Resumed resumed) const;
  // The review's answer kept for its TTL.
  void Keep(const std::string& key, const authzapi::SubjectAccessReviewStatus& status) const;

  const std::shared_ptr<const SubjectAccessReviewInterface> client_;
  const base::clock::Duration authorized_ttl_, unauthorized_ttl_, initial_backoff_;
  base::clock::Clock* const clock_;
  mutable machinery::util::cache::LRUExpireCache<std::string, authzapi::SubjectAccessReviewStatus> cache_;
};

// The review's spec for a request: the user's name, groups and extra, and
// either the resource or the non-resource attributes.
authzapi::SubjectAccessReviewSpec SpecFor(const authz::Attributes& attrs);
// The review's extra values: every key of the user's with its values.
std::map<std::string, std::vector<std::string>> ConvertToSARExtra(
    const std::map<std::string, std::vector<std::string>>& extra);

base::Result<std::shared_ptr<const WebhookAuthorizer>> New(const std::string& config_file,
                                                           base::clock::Duration authorized_ttl,
                                                           base::clock::Duration unauthorized_ttl,
                                                           base::clock::Clock* clock = nullptr);
std::shared_ptr<const WebhookAuthorizer> NewFromInterface(
    std::shared_ptr<const SubjectAccessReviewInterface> client, base::clock::Duration authorized_ttl,
    base::clock::Duration unauthorized_ttl, base::clock::Clock* clock = nullptr);
// The cache and the record over `client`, its retries starting at
// `initial_backoff`; both constructors above use kInitialBackoff.
std::shared_ptr<const WebhookAuthorizer> NewWithBackoff(
    std::shared_ptr<const SubjectAccessReviewInterface> client, base::clock::Duration authorized_ttl,
    base::clock::Duration unauthorized_ttl, base::clock::Duration initial_backoff,
    base::clock::Clock* clock = nullptr);

base::Result<std::shared_ptr<const SubjectAccessReviewInterface>> SubjectAccessReviewInterfaceFromConfig(
    const std::string& config_file, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::server::plugin::pkg::authorizer::webhook
