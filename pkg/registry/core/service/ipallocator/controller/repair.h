// The repair loop of cluster IPs: each pass rebuilds the taken set from the
// services that exist, reports every inconsistency, keeps addresses that look
// leaked for two more passes, and writes the result over the stored record
// with a version check.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/rangeallocation/registry.h"

namespace unicorv::pkg::registry::core::service::ipallocator::controller {

using Error = ::unicorv::machinery::util::errors::Error;
// Every service of every namespace.
using ServiceLister = std::function<std::pair<std::vector<pkg::api::Service>, Error>()>;

class Repair {
 public:
  Repair(base::clock::Duration interval, ServiceLister services, machinery::util::net::IPNet network,
         std::shared_ptr<rangeallocation::RangeRegistry> alloc, base::clock::Clock& clk = base::clock::RealClock::Get())
      : interval_(interval), services_(std::move(services)), network_(std::move(network)), alloc_(std::move(alloc)),
        clk_(clk) {}

  // Passes until `stop`, `interval` apart; failures go to the error handler.
  void RunUntil(std::stop_token stop);
  // One pass, run again (up to 4 times) when its write conflicts.
  Error RunOnce();

 private:
  Error RunPass();

  base::clock::Duration interval_;
  ServiceLister services_;
  machinery::util::net::IPNet network_;
  std::shared_ptr<rangeallocation::RangeRegistry> alloc_;
  base::clock::Clock& clk_;
  std::map<std::string, int> leaks_;  // only the loop's thread touches it
};

}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
