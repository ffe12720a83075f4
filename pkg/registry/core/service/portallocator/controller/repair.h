// The repair loop of node ports: as the cluster-IP loop, over the node ports
// (health-check node ports included) that services use.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/util/net/port_range.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/rangeallocation/registry.h"

namespace unicorv::pkg::registry::core::rangeallocation {
template <typename Kind>
class RepairLoop;
}  // namespace unicorv::pkg::registry::core::rangeallocation

namespace unicorv::pkg::registry::core::service::portallocator::controller {

using Error = ::unicorv::machinery::util::errors::Error;
using ServiceLister = std::function<std::pair<std::vector<pkg::api::Service>, Error>()>;

class Repair {
 public:
  Repair(base::clock::Duration interval, ServiceLister services, machinery::util::net::PortRange range,
         std::shared_ptr<rangeallocation::RangeRegistry> alloc, base::clock::Clock& clk = base::clock::RealClock::Get());
  ~Repair();

  void RunUntil(std::stop_token stop);
  Error RunOnce();

 private:
  struct NodePorts;
  std::unique_ptr<rangeallocation::RepairLoop<NodePorts>> loop_;
};

// The node ports a service uses: each distinct port of its port entries
// once, then its health-check node port.
std::vector<int64_t> ServiceNodePortsInUse(const pkg::api::Service& svc);

}  // namespace unicorv::pkg::registry::core::service::portallocator::controller
