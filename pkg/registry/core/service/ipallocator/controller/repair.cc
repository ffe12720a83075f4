#include "pkg/registry/core/service/ipallocator/controller/repair.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"
#include "pkg/registry/core/rangeallocation/retry.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"

namespace unicorv::pkg::registry::core::service::ipallocator::controller {

namespace wait = ::unicorv::machinery::util::wait;
namespace net = ::unicorv::machinery::util::net;

namespace {
void Report(std::string message) { machinery::util::runtime::HandleError(base::Internal(std::move(message))); }
}  // namespace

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
  Error read_err;
  base::Status waited = wait::PollImmediate(std::chrono::seconds(1), std::chrono::seconds(10), [&]() -> wait::ConditionResult {
    auto [rec, err] = alloc_->Get();
    read_err = err;
    if (err) return {false, base::OkStatus()};
    latest = std::move(rec);
    return {true, base::OkStatus()};
  }, clk_);
  if (!waited.ok()) return base::Internal(fmt::format("unable to refresh the service IP block: {}", waited.message()));
  if (latest.Range.empty()) latest.Range = network_.String();

  auto stored = Range::NewFromSnapshot(latest);
  if (!stored.ok()) {
    return base::Internal(fmt::format("unable to rebuild allocator from snapshot: {}", stored.status().message()));
  }
  auto [list, lerr] = services_();
  if (lerr) return base::Internal(fmt::format("unable to refresh the service IP block: {}", lerr.Text()));
  auto rebuilt = Range::NewCIDRRange(network_);
  if (!rebuilt.ok()) return rebuilt.status();

  for (const pkg::api::Service& svc : list) {
    const std::string& text = svc.Spec.ClusterIP;
    if (text.empty() || text == "None") continue;
    const std::string& name = svc.ObjectMeta.Name;
    const std::string& ns = svc.ObjectMeta.Namespace;
    auto ip = net::ParseIP(text);
    if (!ip) {
      Report(fmt::format("the cluster IP {} for service {}/{} is not a valid IP; please recreate", text, name, ns));
      continue;
    }
    Error err = (*rebuilt)->Allocate(*ip);
    if (!err) {
      if ((*stored)->Has(*ip)) {
        (void)(*stored)->Release(*ip);
      } else {
        Report(fmt::format("the cluster IP {} for service {}/{} is not allocated; repairing", text, name, ns));
      }
      leaks_.erase(ip->to_string());
    } else if (IsError(err, kErrAllocated)) {
      Report(fmt::format("the cluster IP {} for service {}/{} was assigned to multiple services; please recreate",
                         ip->to_string(), name, ns));
    } else if (IsError(err, kErrNotInRange)) {
      Report(fmt::format("the cluster IP {} for service {}/{} is not within the service CIDR {}; please recreate",
                         ip->to_string(), name, ns, network_.String()));
    } else {
      return base::Internal(fmt::format("unable to allocate cluster IP {} for service {}/{} due to an unknown error, "
                                        "exiting: {}", text, name, ns, err.Text()));
    }
  }

  std::vector<net::IP> left;
  (*stored)->ForEach([&](const net::IP& ip) { left.push_back(ip); });
  for (const net::IP& ip : left) {
    const std::string key = ip.to_string();
    auto it = leaks_.find(key);
    int count;
    if (it == leaks_.end()) {
      Report(fmt::format("the cluster IP {} may have leaked: flagging for later clean up", key));
      count = 2;
    } else {
      count = it->second;
    }
    if (count > 0) {
      leaks_[key] = count - 1;
      if (Error err = (*rebuilt)->Allocate(ip)) {
        Report(fmt::format("the cluster IP {} may have leaked, but can not be allocated: {}", key, err.Text()));
      }
    } else {
      Report(fmt::format("the cluster IP {} appears to have leaked: cleaning up", key));
    }
  }

  if (Error err = (*rebuilt)->Snapshot(&latest)) {
    return base::Internal(fmt::format("unable to snapshot the updated service IP allocations: {}", err.Text()));
  }
  if (Error err = alloc_->CreateOrUpdate(latest)) {
    if (machinery::api::errors::IsConflict(err)) return err;
    return base::Internal(fmt::format("unable to persist the updated service IP allocations: {}", err.Text()));
  }
  return {};
}

}  // namespace unicorv::pkg::registry::core::service::ipallocator::controller
