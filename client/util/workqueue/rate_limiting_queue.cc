/*
 * Builds rate-limited queues behind the interface pointer; the unnamed form passes an empty name
 * to the named one, and both run on the real clock.
 */
#include "client/util/workqueue/rate_limiting_queue.h"

namespace unicorv::client::util::workqueue {

std::shared_ptr<RateLimitingInterface> NewRateLimitingQueue(std::shared_ptr<RateLimiter> limiter) {
  return NewNamedRateLimitingQueue(std::move(limiter), "");
}

std::shared_ptr<RateLimitingInterface> NewNamedRateLimitingQueue(std::shared_ptr<RateLimiter> limiter,
                                                                 const std::string& name) {
  return std::make_shared<RateLimitingQueue>(std::move(limiter), name);
}

}  // namespace unicorv::client::util::workqueue
