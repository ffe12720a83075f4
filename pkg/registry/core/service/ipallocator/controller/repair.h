// The repair loop of cluster IPs: each pass rebuilds the taken set from the
// services that exist, reports every inconsistency, keeps addresses that look
// leaked for two more passes, and writes the result over the stored record
// with a version check.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/rangeallocation/registry.h"

namespace unicorv::pkg::registry::core::rangeallocation {
template <typename Kind>
class RepairLoop;
}  // namespace unicorv::pkg::registry::core::rangeallocation

namespace unicorv::pkg::registry::core::service::ipallocator::controller {

using Error = ::unicorv::machinery::util::errors::Error;
// Every service of every namespace.
using ServiceLister = std::function<std::pair<std::vector<pkg::api::Service>, Error>()>;

class Repair {
 public:
  Repair(base::clock::Duration interval, ServiceLister services, machinery::util::net::IPNet network,
         std::shared_ptr<rangeallocation::RangeRegistry> alloc, base::clock::Clock& clk = base::clock::RealClock::Get());
  ~Repair();

  // Passes until `stop`, `interval` apart; failures go to the error handler.
  void RunUntil(std::stop_token stop);
  // One pass, run again (up to 4 times) when its write conflicts.
  Error RunOnce();

 private:
  struct ClusterIPs;
  std::unique_ptr<rangeallocation::RepairLoop<ClusterIPs>> loop_;
};

}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
