#include "pkg/registry/core/service/portallocator/controller/repair.h"

#include <fmt/format.h>

#include <algorithm>

#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/registry/core/rangeallocation/retry.h"
#include "pkg/registry/core/service/portallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::portallocator::controller {

namespace wait = ::unicorv::machinery::util::wait;

namespace {
void Report(std::string message) { machinery::util::runtime::HandleError(base::Internal(std::move(message))); }
}  // namespace

std::vector<int64_t> ServiceNodePortsInUse(const pkg::api::Service& svc) {
  std::vector<int64_t> out;
  for (const pkg::api::ServicePort& p : svc.Spec.Ports) {
    if (p.NodePort != 0 && std::find(out.begin(), out.end(), p.NodePort) == out.end()) out.push_back(p.NodePort);
  }
  if (int32_t hc = pkg::api::helper::GetServiceHealthCheckNodePort(svc); hc != 0) out.push_back(hc);
  return out;
}

void Repair::RunUntil(std::stop_token stop) {
  wait::Until(
      [this] {
        if (Error err = RunOnce()) machinery::util::runtime::HandleError(err.ToStatus());
      },
      interval_, stop, clk_);
}

Error Repair::RunOnce() { return rangeallocation::RetryOnConflict([this] { return RunPass(); }, clk_); }

Error Repair::RunPass() {
  pkg::api::RangeAllocation latest;
  base::Status waited = wait::PollImmediate(std::chrono::seconds(1), std::chrono::seconds(10), [&]() -> wait::ConditionResult {
    auto [rec, err] = alloc_->Get();
    if (err) return {false, base::OkStatus()};
    latest = std::move(rec);
    return {true, base::OkStatus()};
  }, clk_);
  if (!waited.ok()) return base::Internal(fmt::format("unable to refresh the port allocations: {}", waited.message()));
  if (latest.Range.empty()) latest.Range = range_.String();

  auto stored = PortAllocator::NewFromSnapshot(latest);
  if (!stored.ok()) {
    return base::Internal(fmt::format("unable to rebuild allocator from snapshot: {}", stored.status().message()));
  }
  auto [list, lerr] = services_();
  if (lerr) return base::Internal(fmt::format("unable to refresh the port block: {}", lerr.Text()));
  auto rebuilt = PortAllocator::NewPortAllocator(range_);
  if (!rebuilt.ok()) return rebuilt.status();

  for (const pkg::api::Service& svc : list) {
    const std::string& name = svc.ObjectMeta.Name;
    const std::string& ns = svc.ObjectMeta.Namespace;
    for (int64_t port : ServiceNodePortsInUse(svc)) {
      Error err = (*rebuilt)->Allocate(port);
      if (!err) {
        if ((*stored)->Has(port)) {
          (void)(*stored)->Release(port);
        } else {
          Report(fmt::format("the node port {} for service {}/{} is not allocated; repairing", port, name, ns));
        }
        leaks_.erase(port);
      } else if (IsError(err, kErrAllocated)) {
        Report(fmt::format("the node port {} for service {}/{} was assigned to multiple services; please recreate",
                           port, name, ns));
      } else if (IsError(err, kErrNotInRange)) {
        Report(fmt::format("the port {} for service {}/{} is not within the port range {}; please recreate", port,
                           name, ns, range_.String()));
      } else {
        return base::Internal(fmt::format("unable to allocate port {} for service {}/{} due to an unknown error, "
                                          "exiting: {}", port, name, ns, err.Text()));
      }
    }
  }

  std::vector<int64_t> left;
  (*stored)->ForEach([&](int64_t port) { left.push_back(port); });
  for (int64_t port : left) {
    auto it = leaks_.find(port);
    int count;
    if (it == leaks_.end()) {
      Report(fmt::format("the node port {} may have leaked: flagging for later clean up", port));
      count = 2;
    } else {
      count = it->second;
    }
    if (count > 0) {
      leaks_[port] = count - 1;
      if (Error err = (*rebuilt)->Allocate(port)) {
        Report(fmt::format("the node port {} may have leaked, but can not be allocated: {}", port, err.Text()));
      }
    } else {
      Report(fmt::format("the node port {} appears to have leaked: cleaning up", port));
    }
  }

  if (Error err = (*rebuilt)->Snapshot(&latest)) {
    return base::Internal(fmt::format("unable to snapshot the updated port allocations: {}", err.Text()));
  }
  if (Error err = alloc_->CreateOrUpdate(latest)) {
    if (machinery::api::errors::IsConflict(err)) return err;
    return base::Internal(fmt::format("unable to persist the updated port allocations: {}", err.Text()));
  }
  return {};
}

}  // namespace unicorv::pkg::registry::core::service::portallocator::controller
