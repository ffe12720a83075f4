/*
 * Turns the pod being written into an image review, gets it answered by the cache or the webhook,
 * and admits or refuses the pod by that answer. The registered factory reads the configuration and
 * builds the client before the plugin exists, so a bad configuration fails there and not at the
 * first pod. Answers that the webhook gave are cached; a failed call is settled by default_allow
 * and leaves the cache alone.
 */
#include "plugin/pkg/admission/imagepolicy/admission.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/apis/imagepolicy/v1alpha1/register.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/errors.h"
#include "server/util/webhook/webhook.h"

namespace unicorv::plugin::pkg::admission::imagepolicy {

namespace runtime = machinery::runtime;
namespace reflect = machinery::reflect;
using sadmission::Error;

namespace {

constexpr int kCacheSize = 1024;

// The plugin's own scheme: the review and its v1alpha1 form.
const server::util::webhook::ModuleScheme& ModuleCodecs() {
  // Built on first use and never destroyed, so references to it stay valid until the process ends.
  static const auto& c = *new server::util::webhook::ModuleScheme(
      server::util::webhook::NewModuleScheme(&imagepolicy::AddToScheme, &imagepolicy::v1alpha1::AddToScheme,
                                             imagepolicy::v1alpha1::SchemeGroupVersion()));
  return c;
}

class WebhookClient final : public ReviewClient {
 public:
  explicit WebhookClient(std::shared_ptr<server::util::webhook::GenericWebhook> w) : w_(std::move(w)) {}
  // Fails in three stages: the call itself, a status outside 200 to 299, and a body that cannot be
  // read as a review. Admit treats all three alike.
  Error Review(const sadmission::request::Context& ctx, const imagepolicy::ImageReview& review,
               imagepolicy::ImageReview* answer) const override {
    // The lambda runs for each attempt and wraps the review anew every time.
    client::rest::Result res = w_->WithExponentialBackoff(
        [&] { return server::util::webhook::Post(*w_->RestClient(), ctx.Done(), runtime::MakeObject(review)); },
        ctx.Done());
    if (Error err = res.error()) return err;
    // A status such as 302 that gets this far becomes Unavailable, so Admit lets default_allow
    // decide just as for a failed connection.
    if (res.StatusCode() < 200 || res.StatusCode() >= 300) {
      return Error(base::Unavailable(fmt::format("Error contacting webhook: {}", res.StatusCode())));
    }
    return server::util::webhook::ReadAnswer(res, answer, "the webhook did not answer an ImageReview");
  }

 private:
  std::shared_ptr<server::util::webhook::GenericWebhook> w_;
};

// Reads a whole number counted in `unit`, which is milliseconds for retryBackoff. A missing or
// null key leaves *out alone, so the default already in Config stands. An allowTTL of 50 gives 50
// s; a denyTTL of 3600 is an hour, above the 30 minutes allowed, and is refused.
base::Status Seconds(const reflect::Value& section, const char* key, base::clock::Duration unit,
                     base::clock::Duration min, base::clock::Duration max, base::clock::Duration* out) {
  const reflect::Value* v = section.Find(key);
  if (!v || v->is_null()) return {};
  int64_t n = 0;
  if (v->type() == reflect::Value::Type::kInt) {
    n = v->as_int();
  } else if (v->type() == reflect::Value::Type::kUint) {
    n = static_cast<int64_t>(v->as_uint());
  } else {
    return base::InvalidArgument(fmt::format("imagePolicy.{} must be a whole number", key));
  }
  const auto d = n * unit;
  if (n <= 0 || d < min || d > max) return base::InvalidArgument(fmt::format("imagePolicy.{} {} is out of range", key, n));
  *out = d;
  return {};
}

}  // namespace

base::Result<Config> ReadConfig(const std::optional<std::string>& text) {
  if (!text) return base::InvalidArgument("no config specified");
  reflect::Value v;
  if (auto s = reflect::YamlToValue(*text, &v); !s.ok()) return s;
  // Find is called on maps only, so a document that is a bare scalar gets the same message as one
  // without the section.
  const reflect::Value* section = v.is_map() ? v.Find("imagePolicy") : nullptr;
  if (!section || !section->is_map()) return base::InvalidArgument("no imagePolicy section in the configuration");
  Config c;
  const reflect::Value* file = section->Find("corvConfigFile");
  if (!file || !file->is_string() || file->as_string().empty()) {
    return base::InvalidArgument("imagePolicy.corvConfigFile is required");
  }
  c.corv_config_file = file->as_string();
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (auto s = Seconds(*section, "allowTTL", seconds(1), seconds(1), minutes(30), &c.allow_ttl); !s.ok()) return s;
  if (auto s = Seconds(*section, "denyTTL", seconds(1), seconds(1), minutes(30), &c.deny_ttl); !s.ok()) return s;
  // Counted in milliseconds, unlike the TTLs: 500 is half a second, and the 5 minute limit is
  // 300000.
  if (auto s = Seconds(*section, "retryBackoff", milliseconds(1), milliseconds(1), minutes(5), &c.retry_backoff);
      !s.ok()) {
    return s;
  }
  // Null counts as not given and keeps false; a value of another type is an error, not a silent
  // false.
  if (const reflect::Value* d = section->Find("defaultAllow"); d && !d->is_null()) {
    if (d->type() != reflect::Value::Type::kBool) return base::InvalidArgument("imagePolicy.defaultAllow must be a boolean");
    c.default_allow = d->as_bool();
  }
  return c;
}

base::Result<std::shared_ptr<const ReviewClient>> NewReviewClient(const Config& config, base::clock::Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<server::util::webhook::GenericWebhook> w,
                           server::util::webhook::GenericWebhook::New(ModuleCodecs(), config.corv_config_file,
                                                                      config.retry_backoff, clock));
  return std::shared_ptr<const ReviewClient>(std::make_shared<const WebhookClient>(std::move(w)));
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>& text) -> base::Result<sadmission::InterfacePtr> {
    UNICORV_ASSIGN_OR_RETURN(Config config, ReadConfig(text));
    UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<const ReviewClient> client, NewReviewClient(config));
    return sadmission::InterfacePtr(std::make_shared<ImagePolicyWebhook>(std::move(client), config));
  });
}

// cache_ is built from *clock_, so clock_ has to stay declared before it in the class. A clock
// passed in is not owned and must outlive the plugin.
ImagePolicyWebhook::ImagePolicyWebhook(std::shared_ptr<const ReviewClient> client, const Config& config,
                                       base::clock::Clock* clock)
    : client_(std::move(client)),
      config_(config),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      cache_(kCacheSize, *clock_) {}

Error ImagePolicyWebhook::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  ::unicorv::pkg::api::Pod* pod = listers::PodOf(a);
  if (!pod) return {};
  imagepolicy::ImageReview review;
  // Containers come first, then init containers, in one list. Their order ends up in the cache
  // key, so the same images in another order are reviewed anew.
  for (const auto* list : {&pod->Spec.Containers, &pod->Spec.InitContainers}) {
    for (const auto& c : *list) review.Spec.Containers.push_back({c.Image});
  }
  for (const auto& [k, v] : pod->ObjectMeta.Annotations) {
    // Tests the part before the first slash. The suffix starts with a dot, so
    // "mycluster.image-policy.corvane.internal/ticket" is sent, while
    // "image-policy.corvane.internal/x" and keys without a slash are not.
    const auto slash = k.find('/');
    if (slash != std::string::npos && std::string_view(k).substr(0, slash).ends_with(kAnnotationDomainSuffix)) {
      review.Spec.Annotations[k] = v;
    }
  }
  review.Spec.Namespace = a.GetNamespace();

  // Taken once the spec is complete: images, annotations and namespace all affect the answer, so a
  // cached one may serve only an equal spec. A field filled in later would be missing from the
  // key.
  auto key = reflect::ToJson(review.Spec);
  if (!key.ok()) return sadmission::NewForbidden(a, Error(key.status()));
  if (auto cached = cache_.Get(*key)) {
    review.Status = *cached;
  } else {
    imagepolicy::ImageReview answer;
    if (Error err = client_->Review(ctx, review, &answer)) {
      UNICORV_V(2)("error contacting webhook backend: {}", err.Text());
      // Neither way out reaches cache_.Add, so the next equal pod asks the webhook again.
      if (!config_.default_allow) return sadmission::NewForbidden(a, err);
      pod->ObjectMeta.Annotations[kFailedOpenAnnotation] = "true";
      return {};
    }
    review.Status = answer.Status;
    // The answer picks its own lifetime. With the defaults an allowance lasts 5 minutes and a
    // denial 30 seconds, so a pod refused under an old policy can pass soon after the policy
    // changes.
    cache_.Add(*key, review.Status, review.Status.Allowed ? config_.allow_ttl : config_.deny_ttl);
  }
  if (review.Status.Allowed) return {};
  const std::string why = review.Status.Reason.empty()
                              ? "one or more images rejected by webhook backend"
                              : "image policy webhook backend denied one or more images: " + review.Status.Reason;
  return sadmission::NewForbidden(a, Error(base::PermissionDenied(why)));
}

}  // namespace unicorv::plugin::pkg::admission::imagepolicy
