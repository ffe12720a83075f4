/*
 * Connects an API client's rate limiter to the saturation metric. The clientset overload finds the
 * core client's limiter and passes it to the other overload, which wraps it in an adapter and
 * registers that.
 */
#include "pkg/controller/rate_limiter_metric.h"

#include "pkg/util/metrics/rate_limiter.h"

namespace unicorv::pkg::controller {

namespace {

// Shares ownership of the limiter, so it stays valid for as long as the metric code holds this
// adapter.
class LimiterSaturation final : public util::metrics::RateLimiter {
 public:
  explicit LimiterSaturation(std::shared_ptr<client::util::flowcontrol::RateLimiter> l) : l_(std::move(l)) {}
  double Saturation() const override { return l_->Saturation(); }

 private:
  std::shared_ptr<client::util::flowcontrol::RateLimiter> l_;
};

}  // namespace

void RegisterRateLimiterMetric(std::string_view owner, const client::corvane::Clientset* client) {
  if (client == nullptr) return;
  RegisterRateLimiterMetric(owner, client->CoreV1()->RESTClient()->GetRateLimiter());
}

void RegisterRateLimiterMetric(std::string_view owner, std::shared_ptr<client::util::flowcontrol::RateLimiter> limiter) {
  if (!limiter) return;
  (void)util::metrics::RegisterMetricAndTrackRateLimiterUsage(owner, std::make_shared<LimiterSaturation>(limiter));
}

}  // namespace unicorv::pkg::controller
