// ImagePolicyWebhook: every pod written is checked by an image policy
// webhook, which gets the images of all containers, the pod's annotations
// under "*.image-policy.corvane.internal/" and the namespace, and answers
// allowed or not. Answers are cached (allowed for allowTTL, denied for
// denyTTL). When the webhook cannot be reached, defaultAllow decides: the
// pod is admitted with "alpha.image-policy.corvane.internal/failed-open" set,
// or refused.
//
// Configuration (the admission configuration's entry, YAML or JSON):
//   imagePolicy:
//     corvConfigFile: <client configuration file of the webhook>
//     allowTTL: 300      # seconds
//     denyTTL: 30        # seconds
//     retryBackoff: 500  # milliseconds
//     defaultAllow: false
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "machinery/util/cache/cache.h"
#include "pkg/apis/imagepolicy/types.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::imagepolicy {

namespace sadmission = server::admission;
namespace imagepolicy = ::unicorv::pkg::apis::imagepolicy;

inline constexpr char kPluginName[] = "ImagePolicyWebhook";
inline constexpr char kFailedOpenAnnotation[] = "alpha.image-policy.corvane.internal/failed-open";
inline constexpr char kAnnotationDomainSuffix[] = ".image-policy.corvane.internal";

struct Config {
  std::string corv_config_file;
  base::clock::Duration allow_ttl = std::chrono::minutes(5);
  base::clock::Duration deny_ttl = std::chrono::seconds(30);
  base::clock::Duration retry_backoff = std::chrono::milliseconds(500);
  bool default_allow = false;
};

// The configuration with its defaults; errors for a missing section or
// file, and for TTLs outside 1 s .. 30 min or a back-off outside
// 1 ms .. 5 min.
base::Result<Config> ReadConfig(const std::optional<std::string>& text);

// One review sent and its answer received.
class ReviewClient {
 public:
  virtual ~ReviewClient() = default;
  virtual sadmission::Error Review(const sadmission::request::Context& ctx, const imagepolicy::ImageReview& review,
                                   imagepolicy::ImageReview* answer) const = 0;
};

void Register(sadmission::Plugins& plugins);

class ImagePolicyWebhook final : public sadmission::Interface {
 public:
  ImagePolicyWebhook(std::shared_ptr<const ReviewClient> client, const Config& config,
                     base::clock::Clock* clock = nullptr);

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override {
    return op == sadmission::Operation::kCreate || op == sadmission::Operation::kUpdate;
  }

 private:
  std::shared_ptr<const ReviewClient> client_;
  const Config config_;
  base::clock::Clock* clock_;
  machinery::util::cache::LRUExpireCache<std::string, imagepolicy::ImageReviewStatus> cache_;
};

// The client over the webhook named by the configuration file.
base::Result<std::shared_ptr<const ReviewClient>> NewReviewClient(const Config& config,
                                                                  base::clock::Clock* clock = nullptr);

}  // namespace unicorv::plugin::pkg::admission::imagepolicy
