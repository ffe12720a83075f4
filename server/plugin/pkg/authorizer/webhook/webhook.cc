/*
 * Turns an authorization question into a SubjectAccessReview, has the configured webhook answer it
 * and returns that answer as the decision. Authorize uses the JSON of the review's spec as cache
 * key and takes the first source that applies: the cache, the result of an earlier wait, a new
 * wait, or a blocking call with retries. A wait runs ReviewLater, whose outcome returns through
 * the Later as a Found when the caller asks again. On success both ways of calling go through
 * Keep, which alone decides whether an answer enters the cache.
 */
#include "server/plugin/pkg/authorizer/webhook/webhook.h"

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/apis/authorization/v1beta1/register.h"

namespace unicorv::server::plugin::pkg::authorizer::webhook {
namespace {

namespace runtime = machinery::runtime;

// The module's own scheme: the internal records and their v1beta1 form.
const util::webhook::ModuleScheme& ModuleCodecs() {
  // Built once, on first use, and never destroyed, so references to it stay valid even while other
  // statics are torn down at exit.
  static const auto& c = *new util::webhook::ModuleScheme(
      util::webhook::NewModuleScheme(&authzapi::AddToScheme, &authzapi::v1beta1::AddToScheme,
                                     authzapi::v1beta1::SchemeGroupVersion()));
  return c;
}

class SubjectAccessReviewClient final : public SubjectAccessReviewInterface {
 public:
  explicit SubjectAccessReviewClient(std::shared_ptr<util::webhook::GenericWebhook> w) : w_(std::move(w)) {}

  util::webhook::Error Create(const endpoints::request::Context& ctx, const authzapi::SubjectAccessReview& review,
                              authzapi::SubjectAccessReview* out) const override {
    // Create and CreateLater read replies through the same function with the same message, so a
    // given reply gives the same error on either path.
    return util::webhook::ReadAnswer(util::webhook::Post(*w_->RestClient(), ctx.Done(), runtime::MakeObject(review)),
                                     out, "the webhook did not answer a SubjectAccessReview");
  }

  bool CreatesLater() const override { return w_->SendsLater(); }

  void CreateLater(const endpoints::request::Context& ctx, const authzapi::SubjectAccessReview& review,
                   std::function<void(util::webhook::Error, authzapi::SubjectAccessReview)> done) const override {
    // Copies `done` instead of moving it, because the fallback below still needs it. The callback
    // can run after CreateLater has returned, so it holds nothing by reference.
    auto answered = [done](client::rest::Result res) {
      authzapi::SubjectAccessReview out;
      util::webhook::Error err =
          util::webhook::ReadAnswer(res, &out, "the webhook did not answer a SubjectAccessReview");
      done(std::move(err), std::move(out));
    };
    // When the webhook does not take the post, the base class makes the blocking call and runs
    // `done` itself. This counts on `answered` not running after a false return, since `done` may
    // run only once.
    if (!w_->PostLater(ctx.Done(), runtime::MakeObject(review), answered)) {
      SubjectAccessReviewInterface::CreateLater(ctx, review, std::move(done));
    }
  }

 private:
  std::shared_ptr<util::webhook::GenericWebhook> w_;
};

const base::clock::PassiveClock& ClockOr(base::clock::Clock* c) {
  return c ? *c : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get());
}

}  // namespace

std::map<std::string, std::vector<std::string>> ConvertToSARExtra(
    const std::map<std::string, std::vector<std::string>>& extra) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

// The result is both the question sent and, as JSON, the cache key. Whatever should tell two
// requests apart must therefore be filled in here; a resource request's path is not, so two that
// differ only in path share one answer.
authzapi::SubjectAccessReviewSpec SpecFor(const authz::Attributes& a) {
  authzapi::SubjectAccessReviewSpec spec;
  // A request without a user is still reviewed, with the user fields left at their defaults.
  if (const auto& u = a.GetUser()) {
    spec.User = u->GetName();
    spec.Groups = u->GetGroups();
    spec.Extra = ConvertToSARExtra(u->GetExtra());
  }
  if (a.IsResourceRequest()) {
    // Filled by position: namespace, verb, group, version, resource, subresource, name. The order
    // must follow the struct's declaration, as swapped strings would still compile and ask about
    // something else.
    spec.ResourceAttributes = authzapi::ResourceAttributes{a.GetNamespace(),   a.GetVerb(),        a.GetAPIGroup(),
                                                           a.GetAPIVersion(),  a.GetResource(),    a.GetSubresource(),
                                                           a.GetName()};
  } else {
    spec.NonResourceAttributes = authzapi::NonResourceAttributes{a.GetPath(), a.GetVerb()};
  }
  return spec;
}

// `clock` is not owned and must outlive the authorizer. It may be null: the cache then reads the
// real clock, while clock_ keeps the null and hands it on to the retry helpers.
WebhookAuthorizer::WebhookAuthorizer(std::shared_ptr<const SubjectAccessReviewInterface> client,
                                     base::clock::Duration authorized_ttl, base::clock::Duration unauthorized_ttl,
                                     base::clock::Duration initial_backoff, base::clock::Clock* clock)
    : client_(std::move(client)),
      authorized_ttl_(authorized_ttl),
      unauthorized_ttl_(unauthorized_ttl),
      initial_backoff_(initial_backoff),
      clock_(clock),
      cache_(kCacheSize, ClockOr(clock)) {}

// What a review made later found, for the pass asked again after it.
struct WebhookAuthorizer::Found {
  // The spec's JSON at the time of the review; Authorize compares it with its own key, so a result
  // is not used for a different request.
  std::string key;
  // When set, the review failed and `status` holds only defaults, so it has to be checked first.
  util::webhook::Error err;
  authzapi::SubjectAccessReviewStatus status;
};

void WebhookAuthorizer::Keep(const std::string& key, const authzapi::SubjectAccessReviewStatus& status) const {
  const base::clock::Duration ttl = status.Allowed ? authorized_ttl_ : unauthorized_ttl_;
  // A lifetime of 0 or less keeps nothing: the cache would still hand the
  // answer out while its clock reads the instant it was added.
  if (ttl <= base::clock::Duration::zero()) {
    // Removing matters as well as not adding. With lifetimes of 5min for allowed and 0 for denied,
    // two overlapping reviews of one key may answer allowed and then denied; the allowed entry
    // must not survive the newer denial.
    cache_.Remove(key);
    return;
  }
  cache_.Add(key, status, ttl);
}

std::shared_ptr<void> WebhookAuthorizer::ReviewLater(const endpoints::request::Context& ctx,
                                                     authzapi::SubjectAccessReview review, std::string key,
                                                     authz::Later::Resumed resumed) const {
  using Tries = util::webhook::LaterTries<authzapi::SubjectAccessReview>;
  // Makes one try, and may run several times, so the review is passed on without being moved out.
  // Holding `self` keeps the authorizer alive while calls and timers are pending.
  auto post = [self = shared_from_this(), ctx, review = std::move(review)](Tries::Tried tried) {
    self->client_->CreateLater(ctx, review, std::move(tried));
  };
  // Runs with the final outcome, after the retries. The answer is cached before `resumed` is
  // called, so the next pass normally hits the cache; Found still carries failures and answers
  // whose lifetime keeps nothing.
  auto last = [self = shared_from_this(), key = std::move(key), resumed = std::move(resumed)](
                  util::webhook::Error err, authzapi::SubjectAccessReview answer) {
    auto found = std::make_shared<Found>();
    found->key = key;
    found->err = std::move(err);
    if (!found->err) {
      found->status = std::move(answer.Status);
      self->Keep(key, found->status);
    }
    resumed(std::move(found));
  };
  return Tries::Start(initial_backoff_, clock_, ctx.Done(), std::move(post), std::move(last));
}

authz::Decision WebhookAuthorizer::Authorize(const endpoints::request::Context& ctx,
                                             const authz::Attributes& attrs) const {
  authzapi::SubjectAccessReview review;
  review.Spec = SpecFor(attrs);
  base::Result<std::string> key = machinery::reflect::ToJson(review.Spec);
  if (!key.ok()) return authz::Decision::Fail(key.status());
  authz::Later* later = authz::CurrentLater();
  // The result is an untyped pointer, and another authorizer may have left its own type there. The
  // cast is valid only when this object asked for the wait.
  const Found* found = later && later->found_by == this ? static_cast<const Found*>(later->found.get()) : nullptr;
  if (std::optional<authzapi::SubjectAccessReviewStatus> hit = cache_.Get(*key)) {
    review.Status = std::move(*hit);
  } else if (found && found->key == *key) {
    // A failure brought back ends the request here. Falling through would ask for another wait,
    // and a remote that stays down could keep the request going round.
    if (found->err) {
      base::LogError("Failed to make webhook authorizer request: {}", found->err.Text());
      return authz::Decision::Fail(found->err.ToStatus());
    }
    review.Status = found->status;
  } else if (later && client_->CreatesLater()) {
    // Asked again once the review is in; one wait a pass.
    if (!later->wait) {
      later->wait_by = this;
      // Runs after Authorize has returned, so everything it needs is captured by value.
      later->wait = [self = shared_from_this(), ctx, review, key = *key](authz::Later::Resumed resumed) {
        return self->ReviewLater(ctx, review, key, std::move(resumed));
      };
    }
    // No reason and no error: this is a placeholder until the pass asked again. It is returned too
    // when someone else already holds this pass's wait.
    return authz::Decision::Deny();
  } else {
    authzapi::SubjectAccessReview answer;
    // Blocks until a try succeeds or the retries end, so the lambda may use locals by reference. A
    // failure returns before Keep and leaves the cache as it was.
    util::webhook::Error err = util::webhook::WithExponentialBackoff(
        initial_backoff_, [&]() { return client_->Create(ctx, review, &answer); }, ctx.Done(), clock_);
    if (err) {
      base::LogError("Failed to make webhook authorizer request: {}", err.Text());
      return authz::Decision::Fail(err.ToStatus());
    }
    review.Status = answer.Status;
    Keep(*key, review.Status);
  }
  return {review.Status.Allowed, review.Status.Reason, {}};
}

base::Result<std::shared_ptr<const SubjectAccessReviewInterface>> SubjectAccessReviewInterfaceFromConfig(
    const std::string& config_file, base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(
      std::shared_ptr<util::webhook::GenericWebhook> w,
      util::webhook::GenericWebhook::New(ModuleCodecs(), config_file, base::clock::Duration::zero(), clock));
  return std::shared_ptr<const SubjectAccessReviewInterface>(
      std::make_shared<const SubjectAccessReviewClient>(std::move(w)));
}

// A configuration that does not load is returned as an error here, so an authorizer is never built
// without its client.
base::Result<std::shared_ptr<const WebhookAuthorizer>> New(const std::string& config_file,
                                                           base::clock::Duration authorized_ttl,
                                                           base::clock::Duration unauthorized_ttl,
                                                           base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<const SubjectAccessReviewInterface> client,
                           SubjectAccessReviewInterfaceFromConfig(config_file, clock));
  return NewFromInterface(std::move(client), authorized_ttl, unauthorized_ttl, clock);
}

std::shared_ptr<const WebhookAuthorizer> NewFromInterface(
    std::shared_ptr<const SubjectAccessReviewInterface> client, base::clock::Duration authorized_ttl,
    base::clock::Duration unauthorized_ttl, base::clock::Clock* clock) {
  return NewWithBackoff(std::move(client), authorized_ttl, unauthorized_ttl, kInitialBackoff, clock);
}

std::shared_ptr<const WebhookAuthorizer> NewWithBackoff(
    std::shared_ptr<const SubjectAccessReviewInterface> client, base::clock::Duration authorized_ttl,
    base::clock::Duration unauthorized_ttl, base::clock::Duration initial_backoff, base::clock::Clock* clock) {
  // The object must be owned by a shared_ptr: the waiting path calls shared_from_this, which
  // throws on an object that is not.
  return std::make_shared<const WebhookAuthorizer>(std::move(client), authorized_ttl, unauthorized_ttl,
                                                   initial_backoff, clock);
}

}  // namespace unicorv::server::plugin::pkg::authorizer::webhook
