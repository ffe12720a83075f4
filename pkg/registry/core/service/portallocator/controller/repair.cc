/*
 * Fits node ports into the generic range repair loop. The NodePorts struct tells the loop which
 * ports a service uses, how to build an allocator, empty or from a stored record, which allocator
 * errors matter, and how to word its reports. Repair owns the loop behind a pointer and hands both
 * of its run methods to it.
 */
#include "pkg/registry/core/service/portallocator/controller/repair.h"

#include <algorithm>

#include "pkg/api/helper/helpers.h"
#include "pkg/registry/core/rangeallocation/repair.h"
#include "pkg/registry/core/service/rest.h"
#include "pkg/registry/core/service/portallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::portallocator::controller {

using rangeallocation::InUse;

// Entries on 30053 over TCP and UDP plus health-check port 30100 give {30053, 30100}.
std::vector<int64_t> ServiceNodePortsInUse(const pkg::api::Service& svc) {
  // The ports the service registry takes for it, a port that several
  // entries share counted once.
  std::vector<int64_t> out;
  for (int64_t port : service::CollectServiceNodePorts(svc)) {
    // A linear search keeps the ports in the order of the service's entries.
    if (std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
  }
  // 0 means that the service has no health-check node port.
  if (int32_t hc = pkg::api::helper::GetServiceHealthCheckNodePort(svc); hc != 0) out.push_back(hc);
  return out;
}

// The template argument of RepairLoop, complete only in this file.
struct Repair::NodePorts {
  using Value = int64_t;
  using Key = int64_t;
  using Allocator = PortAllocator;
  static constexpr rangeallocation::RepairWords kWords{
      .poll_block = "the port allocations",
      .list_block = "the port block",
      .item = "the node port",
      .range_item = "the port",
      .range = "the port range",
      .bare = "port",
      .allocations = "port allocations",
  };

  machinery::util::net::PortRange range;

  std::string RangeText() const { return range.String(); }
  base::Result<std::shared_ptr<PortAllocator>> Empty() const { return PortAllocator::NewPortAllocator(range); }
  static base::Result<std::shared_ptr<PortAllocator>> FromSnapshot(const pkg::api::RangeAllocation& rec) {
    return PortAllocator::NewFromSnapshot(rec);
  }
  static std::vector<InUse<int64_t>> Uses(const pkg::api::Service& svc) {
    std::vector<InUse<int64_t>> out;
    // Pairs the text used in reports with the port itself.
    for (int64_t port : ServiceNodePortsInUse(svc)) out.push_back({std::to_string(port), port});
    return out;
  }
  static int64_t KeyOf(int64_t port) { return port; }
  static std::string Text(int64_t port) { return std::to_string(port); }
  static bool Allocated(const Error& err) { return IsError(err, kErrAllocated); }
  static bool NotInRange(const Error& err) { return IsError(err, kErrNotInRange); }
};

Repair::Repair(base::clock::Duration interval, ServiceLister services, machinery::util::net::PortRange range,
               std::shared_ptr<rangeallocation::RangeRegistry> alloc, base::clock::Clock& clk)
    : loop_(std::make_unique<rangeallocation::RepairLoop<NodePorts>>(NodePorts{range}, interval, std::move(services),
                                                                     std::move(alloc), clk)) {}

// Defined here because unique_ptr must see the complete loop type to delete it, and the header
// only declares that type.
Repair::~Repair() = default;

void Repair::RunUntil(std::stop_token stop) { loop_->RunUntil(stop); }

Error Repair::RunOnce() { return loop_->RunOnce(); }

}  // namespace unicorv::pkg::registry::core::service::portallocator::controller
