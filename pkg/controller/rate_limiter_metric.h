// The rate-limiter saturation metric of a controller's API client.
#pragma once

#include <memory>
#include <string_view>

#include "client/corvane/clientset.h"

namespace unicorv::pkg::controller {

// Tracks the core REST client's limiter under `owner`, when it has one. A
// second registration of an owner (a restarted controller) is ignored.
void RegisterRateLimiterMetric(std::string_view owner, const client::corvane::Clientset* client);
// The same for any client's limiter (null: nothing).
void RegisterRateLimiterMetric(std::string_view owner, std::shared_ptr<client::util::flowcontrol::RateLimiter> limiter);

}  // namespace unicorv::pkg::controller
