// The collector's registered metrics and the rate-limiter gauges of its
// clients, one per group version of the deletable resources.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/discovery/helper.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::pkg::controller::garbagecollector {

// The three latency summaries of "garbage_collector", once per process.
void Register();

class RegisteredRateLimiter {
 public:
  // A guard for every distinct group version of the resources.
  explicit RegisteredRateLimiter(const client::discovery::GVRSet& resources);
  // Once per group version known here: the gauge
  // prefix_group_version_rate_limiter_use ("." of the group as ":"), when
  // the client has a limiter.
  void RegisterIfNotPresent(const std::string& group, const std::string& version,
                            const std::shared_ptr<client::util::flowcontrol::RateLimiter>& limiter,
                            const std::string& prefix);

 private:
  std::map<std::pair<std::string, std::string>, std::unique_ptr<std::once_flag>> guards_;  // fixed after construction
};

}  // namespace unicorv::pkg::controller::garbagecollector
