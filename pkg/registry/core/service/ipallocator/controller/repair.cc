#include "pkg/registry/core/service/ipallocator/controller/repair.h"

#include "pkg/registry/core/rangeallocation/repair.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::ipallocator::controller {

namespace net = ::unicorv::machinery::util::net;
using rangeallocation::InUse;

struct Repair::ClusterIPs {
  using Value = net::IP;
  using Key = std::string;
  using Allocator = Range;
  static constexpr rangeallocation::RepairWords kWords{
      .poll_block = "the service IP block",
      .list_block = "the service IP block",
      .item = "the cluster IP",
      .range_item = "the cluster IP",
      .range = "the service CIDR",
      .bare = "cluster IP",
      .allocations = "service IP allocations",
  };

  net::IPNet network;

  std::string RangeText() const { return network.String(); }
  base::Result<std::shared_ptr<Range>> Empty() const { return Range::NewCIDRRange(network); }
  static base::Result<std::shared_ptr<Range>> FromSnapshot(const pkg::api::RangeAllocation& rec) {
    return Range::NewFromSnapshot(rec);
  }
  // A headless service has no address; one that does not parse is reported and passed over.
  static std::vector<InUse<net::IP>> Uses(const pkg::api::Service& svc) {
    const std::string& text = svc.Spec.ClusterIP;
    if (text.empty() || text == "None") return {};
    auto ip = net::ParseIP(text);
    if (!ip) {
      rangeallocation::RepairReport(fmt::format("the cluster IP {} for service {}/{} is not a valid IP; please recreate",
                                                text, svc.ObjectMeta.Name, svc.ObjectMeta.Namespace));
      return {};
    }
    return {{text, *ip}};
  }
  // The canonical text: an IPv4 address written in its IPv6-mapped form is
  // the same address as its dotted form, for the reports and for the leak
  // table alike, so a service holding it ends that address's grace.
  static std::string KeyOf(const net::IP& ip) { return Text(ip); }
  static std::string Text(const net::IP& ip) {
    if (auto v4 = net::To4(ip)) return v4->to_string();
    return ip.to_string();
  }
  static bool Allocated(const Error& err) { return IsError(err, kErrAllocated); }
  static bool NotInRange(const Error& err) { return IsError(err, kErrNotInRange); }
};

Repair::Repair(base::clock::Duration interval, ServiceLister services, net::IPNet network,
               std::shared_ptr<rangeallocation::RangeRegistry> alloc, base::clock::Clock& clk)
    : loop_(std::make_unique<rangeallocation::RepairLoop<ClusterIPs>>(ClusterIPs{std::move(network)}, interval,
                                                                      std::move(services), std::move(alloc), clk)) {}

Repair::~Repair() = default;

void Repair::RunUntil(std::stop_token stop) { loop_->RunUntil(stop); }

Error Repair::RunOnce() { return loop_->RunOnce(); }

}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
