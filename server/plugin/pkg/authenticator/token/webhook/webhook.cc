/*
 * Authenticates bearer tokens by sending them in a TokenReview to a configured webhook.
 * AuthenticateToken looks first in the cache, then at what a review made for an earlier pass
 * found, and only then has the webhook asked: through a wait that holds no thread if the caller
 * and the client allow it, else on the calling thread. Both ways retry with backoff and store an
 * answer through Keep, while a failure goes to the caller and is not stored. The functions at the
 * end build the client from a configuration file and put the authenticator over it.
 */
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

#include "base/log.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/apis/authentication/v1beta1/register.h"

namespace unicorv::server::plugin::pkg::authenticator::token::webhook {
namespace {

namespace runtime = machinery::runtime;
namespace user = server::authentication::user;

// The module's own scheme: the internal records and their v1beta1 form.
const util::webhook::ModuleScheme& ModuleCodecs() {
  // Built once, on first use, and never destroyed, so it stays usable for code that still runs
  // while the process exits.
  static const auto& c = *new util::webhook::ModuleScheme(
      util::webhook::NewModuleScheme(&authnapi::AddToScheme, &authnapi::v1beta1::AddToScheme,
                                     authnapi::v1beta1::SchemeGroupVersion()));
  return c;
}

class TokenReviewClient final : public TokenReviewInterface {
 public:
  explicit TokenReviewClient(std::shared_ptr<util::webhook::GenericWebhook> w) : w_(std::move(w)) {}

  // One call, with no retry here. The error is handed up as it came, since the retry loop of the
  // caller decides by it whether to try again.
  util::webhook::Error Create(const endpoints::request::Context& ctx, const authnapi::TokenReview& review,
                              authnapi::TokenReview* out) const override {
    return util::webhook::ReadAnswer(util::webhook::Post(*w_->RestClient(), ctx.Done(), runtime::MakeObject(review)),
                                     out, "the webhook did not answer a TokenReview");
  }

  bool CreatesLater() const override { return w_->SendsLater(); }

  void CreateLater(const endpoints::request::Context& ctx, const authnapi::TokenReview& review,
                   std::function<void(util::webhook::Error, authnapi::TokenReview)> done) const override {
    // `done` is copied, not moved, because the fallback below still needs it when the call cannot
    // be sent this way.
    auto answered = [done](client::rest::Result res) {
      authnapi::TokenReview out;
      util::webhook::Error err = util::webhook::ReadAnswer(res, &out, "the webhook did not answer a TokenReview");
      done(std::move(err), std::move(out));
    };
    // False means the call was not taken up. The base class then makes it through Create on this
    // thread and runs `done` before returning. `answered` must not run in that case, or `done`
    // would be called twice.
    if (!w_->PostLater(ctx.Done(), runtime::MakeObject(review), answered)) {
      TokenReviewInterface::CreateLater(ctx, review, std::move(done));
    }
  }

 private:
  std::shared_ptr<util::webhook::GenericWebhook> w_;
};

}  // namespace

// `clock` may be null. It is kept and passed on as it is, but the cache needs a reference and gets
// the real clock instead. A given clock is not owned and must outlive the authenticator.
WebhookTokenAuthenticator::WebhookTokenAuthenticator(std::shared_ptr<const TokenReviewInterface> client,
                                                     base::clock::Duration ttl,
                                                     base::clock::Duration initial_backoff,
                                                     base::clock::Clock* clock)
    : client_(std::move(client)),
      ttl_(ttl),
      initial_backoff_(initial_backoff),
      clock_(clock),
      cache_(kCacheSize, clock ? *clock : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get())) {}

// What a review made later found, for the pass asked again after it.
struct WebhookTokenAuthenticator::Found {
  // Compared with the token of the pass before use, so that the answer for one token does not
  // decide another.
  std::string token;
  // When this is set, `status` was not filled in and must not be read.
  util::webhook::Error err;
  authnapi::TokenReviewStatus status;
};

// Takes any answer the webhook gave, a refusal as well as an acceptance; callers do not come here
// after a failed call.
void WebhookTokenAuthenticator::Keep(const std::string& token, const authnapi::TokenReviewStatus& status) const {
  // A lifetime of 0 or less keeps nothing: the cache would still hand the
  // answer out while its clock reads the instant it was added.
  if (ttl_ <= base::clock::Duration::zero()) {
    cache_.Remove(token);
    return;
  }
  cache_.Add(token, status, ttl_);
}

// Runs the review with its retries, without the request's thread. The callbacks own a reference to
// the authenticator, so it stays alive until they are released, and the returned handle stands for
// the wait.
std::shared_ptr<void> WebhookTokenAuthenticator::ReviewLater(const endpoints::request::Context& ctx, std::string token,
                                                             authn::Later::Resumed resumed) const {
  using Tries = util::webhook::LaterTries<authnapi::TokenReview>;
  authnapi::TokenReview review;
  review.Spec.Token = std::move(token);
  auto post = [self = shared_from_this(), ctx, review](Tries::Tried tried) {
    self->client_->CreateLater(ctx, review, std::move(tried));
  };
  // The token is read back from the review because the parameter was moved into it above.
  auto last = [self = shared_from_this(), token = review.Spec.Token, resumed = std::move(resumed)](
                  util::webhook::Error err, authnapi::TokenReview answer) {
    auto found = std::make_shared<Found>();
    found->token = token;
    found->err = std::move(err);
    if (!found->err) {
      found->status = std::move(answer.Status);
      // Stored before the request is resumed, so that the pass asked again can already find it in
      // the cache.
      self->Keep(found->token, found->status);
    }
    // Called after a failure too; otherwise the waiting request would not learn that its review is
    // over.
    resumed(std::move(found));
  };
  return Tries::Start(initial_backoff_, clock_, ctx.Done(), std::move(post), std::move(last));
}

// With a Later, a new token takes two passes: the first misses the cache, asks for a wait and
// returns with no verdict; the second reads the answer from the cache or from `found`. With a TTL
// of 0 the cache stays empty and only `found` carries it over.
authn::Response WebhookTokenAuthenticator::AuthenticateToken(const endpoints::request::Context& ctx,
                                                             std::string_view token) const {
  authnapi::TokenReview review;
  review.Spec.Token = std::string(token);
  std::optional<authnapi::TokenReviewStatus> cached = cache_.Get(review.Spec.Token);
  authn::Later* later = authn::CurrentLater();
  // `found` has no type, and the check of `found_by` is what makes the cast valid: a result marked
  // with this object came from its own ReviewLater.
  const Found* found = later && later->found_by == this ? static_cast<const Found*>(later->found.get()) : nullptr;
  if (cached) {
    review.Status = std::move(*cached);
  } else if (found && found->token == review.Spec.Token) {
    // The retries were used up during the wait, so the failure is final for this request.
    if (found->err) return authn::Response::Failed(found->err.ToStatus());
    review.Status = found->status;
  } else if (later && client_->CreatesLater()) {
    // Asked again once the review is in; one wait a pass.
    if (!later->wait) {
      // Set only if no wait was asked for yet in this pass; a wait already there is left alone.
      later->wait_by = this;
      // The token is copied because the wait starts after this call has returned, when the
      // caller's view may no longer be valid.
      later->wait = [self = shared_from_this(), ctx, token = review.Spec.Token](authn::Later::Resumed resumed) {
        return self->ReviewLater(ctx, token, std::move(resumed));
      };
    }
    return authn::Response::NotRecognised();
  } else {
    authnapi::TokenReview answer;
    // Holds the thread through all tries and the pauses between them, until the request's context
    // ends. The answer goes into a separate record, so each try sends the same unchanged review.
    util::webhook::Error err = util::webhook::WithExponentialBackoff(
        initial_backoff_, [&]() { return client_->Create(ctx, review, &answer); }, ctx.Done(), clock_);
    if (err) return authn::Response::Failed(err.ToStatus());
    review.Status = answer.Status;
    Keep(review.Spec.Token, review.Status);
  }
  // A token the webhook does not accept is no error here: the response says only that this
  // authenticator does not know it.
  if (!review.Status.Authenticated) return authn::Response::NotRecognised();
  const authnapi::UserInfo& u = review.Status.User;
  user::ExtraMap extra;
  for (const auto& [k, v] : u.Extra) extra[k] = v;
  return authn::Response::Authenticated(user::MakeInfo(u.Username, u.UID, u.Groups, std::move(extra)));
}

base::Result<std::shared_ptr<const TokenReviewInterface>> TokenReviewInterfaceFromConfig(
    const std::string& config_file, base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(
      std::shared_ptr<util::webhook::GenericWebhook> w,
      util::webhook::GenericWebhook::New(ModuleCodecs(), config_file, base::clock::Duration::zero(), clock));
  return std::shared_ptr<const TokenReviewInterface>(std::make_shared<const TokenReviewClient>(std::move(w)));
}

// An unusable configuration file is reported here, before there is an authenticator. The same
// clock goes to the client and to the authenticator.
base::Result<std::shared_ptr<const WebhookTokenAuthenticator>> New(const std::string& config_file,
                                                                   base::clock::Duration ttl,
                                                                   base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<const TokenReviewInterface> client,
                           TokenReviewInterfaceFromConfig(config_file, clock));
  return NewFromInterface(std::move(client), ttl, clock);
}

std::shared_ptr<const WebhookTokenAuthenticator> NewFromInterface(
    std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl, base::clock::Clock* clock) {
  return NewWithBackoff(std::move(client), ttl, kInitialBackoff, clock);
}

std::shared_ptr<const WebhookTokenAuthenticator> NewWithBackoff(
    std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl,
    base::clock::Duration initial_backoff, base::clock::Clock* clock) {
  // It must be owned by a shared_ptr from the start: the later path calls shared_from_this, which
  // throws on an object that has no such owner.
  return std::make_shared<const WebhookTokenAuthenticator>(std::move(client), ttl, initial_backoff, clock);
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::webhook
