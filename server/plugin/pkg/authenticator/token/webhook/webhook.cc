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
  static const auto& c = *new util::webhook::ModuleScheme(
      util::webhook::NewModuleScheme(&authnapi::AddToScheme, &authnapi::v1beta1::AddToScheme,
                                     authnapi::v1beta1::SchemeGroupVersion()));
  return c;
}

class TokenReviewClient final : public TokenReviewInterface {
 public:
  explicit TokenReviewClient(std::shared_ptr<util::webhook::GenericWebhook> w) : w_(std::move(w)) {}

  util::webhook::Error Create(const endpoints::request::Context& ctx, const authnapi::TokenReview& review,
                              authnapi::TokenReview* out) const override {
    return util::webhook::ReadAnswer(util::webhook::Post(*w_->RestClient(), ctx.Done(), runtime::MakeObject(review)),
                                     out, "the webhook did not answer a TokenReview");
  }

 private:
  std::shared_ptr<util::webhook::GenericWebhook> w_;
};

}  // namespace

WebhookTokenAuthenticator::WebhookTokenAuthenticator(std::shared_ptr<const TokenReviewInterface> client,
                                                     base::clock::Duration ttl,
                                                     base::clock::Duration initial_backoff,
                                                     base::clock::Clock* clock)
    : client_(std::move(client)),
      ttl_(ttl),
      initial_backoff_(initial_backoff),
      clock_(clock),
      cache_(kCacheSize, clock ? *clock : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get())) {}

authn::Response WebhookTokenAuthenticator::AuthenticateToken(const endpoints::request::Context& ctx,
                                                             std::string_view token) const {
  authnapi::TokenReview review;
  review.Spec.Token = std::string(token);
  std::optional<authnapi::TokenReviewStatus> cached = cache_.Get(review.Spec.Token);
  if (cached) {
    review.Status = std::move(*cached);
  } else {
    authnapi::TokenReview answer;
    util::webhook::Error err = util::webhook::WithExponentialBackoff(
        initial_backoff_, [&]() { return client_->Create(ctx, review, &answer); }, ctx.Done(), clock_);
    if (err) return authn::Response::Failed(err.ToStatus());
    review.Status = answer.Status;
    cache_.Add(review.Spec.Token, review.Status, ttl_);
  }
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

base::Result<std::shared_ptr<const WebhookTokenAuthenticator>> New(const std::string& config_file,
                                                                   base::clock::Duration ttl,
                                                                   base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<const TokenReviewInterface> client,
                           TokenReviewInterfaceFromConfig(config_file, clock));
  return NewFromInterface(std::move(client), ttl, clock);
}

std::shared_ptr<const WebhookTokenAuthenticator> NewFromInterface(
    std::shared_ptr<const TokenReviewInterface> client, base::clock::Duration ttl, base::clock::Clock* clock,
    base::clock::Duration initial_backoff) {
  return std::make_shared<const WebhookTokenAuthenticator>(std::move(client), ttl, initial_backoff, clock);
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::webhook
