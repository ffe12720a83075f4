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
    return util::webhook::ReadAnswer(util::webhook::Post(*w_->RestClient(), ctx.Done(), runtime::MakeObject(review)),
                                     out, "the webhook did not answer a SubjectAccessReview");
  }

 private:
  std::shared_ptr<util::webhook::GenericWebhook> w_;
};

const base::clock::PassiveClock& ClockOr(base::clock::Clock* c) {
  return c ? *c : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get());
}

}  // namespace

authzapi::SubjectAccessReviewSpec SpecFor(const authz::Attributes& a) {
  authzapi::SubjectAccessReviewSpec spec;
  if (const auto& u = a.GetUser()) {
    spec.User = u->GetName();
    spec.Groups = u->GetGroups();
    for (const auto& [k, v] : u->GetExtra()) spec.Extra[k] = v;
  }
  if (a.IsResourceRequest()) {
    spec.ResourceAttributes = authzapi::ResourceAttributes{a.GetNamespace(),   a.GetVerb(),        a.GetAPIGroup(),
                                                           a.GetAPIVersion(),  a.GetResource(),    a.GetSubresource(),
                                                           a.GetName()};
  } else {
    spec.NonResourceAttributes = authzapi::NonResourceAttributes{a.GetPath(), a.GetVerb()};
  }
  return spec;
}

WebhookAuthorizer::WebhookAuthorizer(std::shared_ptr<const SubjectAccessReviewInterface> client,
                                     base::clock::Duration authorized_ttl, base::clock::Duration unauthorized_ttl,
                                     base::clock::Duration initial_backoff, base::clock::Clock* clock)
    : client_(std::move(client)),
      authorized_ttl_(authorized_ttl),
      unauthorized_ttl_(unauthorized_ttl),
      initial_backoff_(initial_backoff),
      clock_(clock),
      cache_(kCacheSize, ClockOr(clock)) {}

authz::Decision WebhookAuthorizer::Authorize(const endpoints::request::Context& ctx,
                                             const authz::Attributes& attrs) const {
  authzapi::SubjectAccessReview review;
  review.Spec = SpecFor(attrs);
  base::Result<std::string> key = machinery::reflect::ToJson(review.Spec);
  if (!key.ok()) return authz::Decision::Fail(key.status());
  if (std::optional<authzapi::SubjectAccessReviewStatus> hit = cache_.Get(*key)) {
    review.Status = std::move(*hit);
  } else {
    authzapi::SubjectAccessReview answer;
    util::webhook::Error err = util::webhook::WithExponentialBackoff(
        initial_backoff_, [&]() { return client_->Create(ctx, review, &answer); }, ctx.Done(), clock_);
    if (err) {
      base::LogError("Failed to make webhook authorizer request: {}", err.Text());
      return authz::Decision::Fail(err.ToStatus());
    }
    review.Status = answer.Status;
    cache_.Add(*key, review.Status, review.Status.Allowed ? authorized_ttl_ : unauthorized_ttl_);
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
    base::clock::Duration unauthorized_ttl, base::clock::Clock* clock, base::clock::Duration initial_backoff) {
  return std::make_shared<const WebhookAuthorizer>(std::move(client), authorized_ttl, unauthorized_ttl,
                                                   initial_backoff, clock);
}

}  // namespace unicorv::server::plugin::pkg::authorizer::webhook
