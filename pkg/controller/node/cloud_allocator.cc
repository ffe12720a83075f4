/*
 * Copies the first alias range the cloud reports for a node into the node's Spec.PodCIDR and then
 * marks its network as available. NewCloudAllocator admits only a GCE provider, so an allocator
 * made through it has a cloud to ask. Allocation runs in a fixed order: ask the cloud, read the
 * stored node, write the spec, patch the condition. A failed step returns its error before the
 * next one starts. Release only logs, because the ranges belong to the cloud.
 */
#include "pkg/controller/node/cloud_allocator.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/util/node/node.h"
#include "pkg/cloudprovider/providers/gce/gce.h"

namespace unicorv::pkg::controller::node {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

// The node status patches of the shared node helpers, sent through the
// controller's API.
class StatusPatcher final : public pkg::util::node::NodesClient {
 public:
  // Borrows the API by reference, so the patcher must not outlive it; AllocateOrOccupyCIDR keeps
  // one as a local for a single call.
  explicit StatusPatcher(API& api) : api_(api) {}
  base::Result<api::Node> Patch(const std::string&, std::string_view, const std::string&,
                                const std::vector<std::string>&) override {
    return base::Unimplemented("only status patches are sent here");
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    // The API answers with an Error while the helper's interface wants a Result, so success is
    // reported with an empty Node. The caller here looks only at the status.
    if (auto err = api_.PatchNodeStatus(name, data)) return err.ToStatus();
    return api::Node{};
  }

 private:
  API& api_;
};

}  // namespace

// A null clock selects the real one, which is what the factory's default argument leads to. The
// cloud pointer is borrowed and has to stay valid as long as the allocator.
CloudAllocator::CloudAllocator(std::shared_ptr<API> api, cloudprovider::gce::GCECloud* cloud,
                               std::shared_ptr<client::tools::record::EventRecorder> recorder,
                               base::clock::Clock* clock)
    : api_(std::move(api)),
      cloud_(cloud),
      recorder_(std::move(recorder)),
      clock_(clock ? clock : &base::clock::RealClock::Get()) {}

Error CloudAllocator::AllocateOrOccupyCIDR(const v1::Node& n) {
  const auto& name = n.ObjectMeta.Name;
  UNICORV_V(2)("Updating PodCIDR for node {}", name);
  auto ranges = cloud_->AliasRanges(name);
  if (!ranges.ok()) {
    RecordNodeStatusChange(recorder_.get(), n, "CIDRNotAvailable");
    return Error(base::Status(base::Code::kUnknown, fmt::format("failed to allocate cidr: {}", ranges.status().message())));
  }
  // A lookup that worked but gave no ranges is an error too; without this check front() would read
  // from an empty vector.
  if (ranges->empty()) {
    RecordNodeStatusChange(recorder_.get(), n, "CIDRNotAvailable");
    UNICORV_V(2)("Node {} has no CIDRs", name);
    return Error(base::Status(base::Code::kUnknown, "failed to allocate cidr (none exist)"));
  }
  const auto& cidr = ranges->front();
  // The argument supplies the name and the event's subject. The range is compared with, and
  // written to, the node as the API holds it now.
  auto [node, err] = api_->Get(name, "");
  if (err) {
    base::LogError("Could not get Node object from Corvane: {}", err.Text());
    return err;
  }
  if (!node.Spec.PodCIDR.empty()) {
    // The stored range already matches, so neither the spec nor the condition is written.
    if (node.Spec.PodCIDR == cidr) {
      UNICORV_V(3)("Node {} has PodCIDR {}", name, cidr);
      return {};
    }
    // This is logged but does not stop the call: the lines below replace the node's range with the
    // cloud's.
    base::LogError("PodCIDR cannot be reassigned, node {} spec has {}, but cloud provider has assigned {}", name,
                   node.Spec.PodCIDR, cidr);
  }
  node.Spec.PodCIDR = cidr;
  if (auto [_, uerr] = api_->UpdateNode(node); uerr) {
    base::LogError("Could not update node {} PodCIDR to {}: {}", name, cidr, uerr.Text());
    return uerr;
  }
  UNICORV_V(2)("Node {} PodCIDR set to {}", name, cidr);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  // Splits the nanosecond count into whole seconds and the rest: 1500000000 becomes 1 second and
  // 500000000 nanoseconds.
  auto now = metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
  v1::NodeCondition c;
  c.Type = "NetworkUnavailable";
  // The condition type is negative, so "False" says that the network is available.
  c.Status = "False";
  c.Reason = "RouteCreated";
  c.Message = "NodeController create implicit route";
  c.LastTransitionTime = now;
  StatusPatcher nodes(*api_);
  Error perr;
  if (auto st = pkg::util::node::SetNodeCondition(nodes, name, c, now); !st.ok()) perr = Error(st);
  if (perr) base::LogError("Error setting route status for node {}: {}", name, perr.Text());
  return perr;
}

Error CloudAllocator::ReleaseCIDR(const v1::Node& node) {
  UNICORV_V(2)("Node {} PodCIDR ({}) will be released by external cloud provider (not managed by controller)",
               node.ObjectMeta.Name, node.Spec.PodCIDR);
  return {};
}

base::Result<std::unique_ptr<CIDRAllocator>> NewCloudAllocator(
    std::shared_ptr<API> api, cloudprovider::Interface* cloud,
    std::shared_ptr<client::tools::record::EventRecorder> recorder, base::clock::Clock* clock) {
  // dynamic_cast gives null both for another provider and for a null `cloud`, so this one check
  // covers the two cases. The message below has to test `cloud` again before asking for its name.
  auto* gce = dynamic_cast<cloudprovider::gce::GCECloud*>(cloud);
  if (!gce) {
    return base::InvalidArgument(
        fmt::format("cloudCIDRAllocator does not support {} provider", cloud ? cloud->ProviderName() : ""));
  }
  base::LogInfo("Using cloud CIDR allocator (provider: {})", cloud->ProviderName());
  return std::unique_ptr<CIDRAllocator>(std::make_unique<CloudAllocator>(std::move(api), gce, std::move(recorder), clock));
}

}  // namespace unicorv::pkg::controller::node
