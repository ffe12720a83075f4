// The body both repair loops of range allocations share (cluster IPs, node
// ports): each pass rebuilds the taken set from the services that exist,
// reports every inconsistency, keeps values that look leaked for two more
// passes, and writes the result over the stored record with a version check.
//
// A `Kind` says what is counted:
//   using Value, Key, Allocator;           // Allocator: Allocate/Has/Release/ForEach/Snapshot
//   static constexpr RepairWords kWords;
//   std::string RangeText() const;         // the range a blank record starts from
//   base::Result<std::shared_ptr<Allocator>> Empty() const;
//   static base::Result<std::shared_ptr<Allocator>> FromSnapshot(const pkg::api::RangeAllocation&);
//   static std::vector<InUse<Value>> Uses(const pkg::api::Service&);  // reports what it skips
//   static Key KeyOf(const Value&);
//   static std::string Text(const Value&);
//   static bool Allocated(const Error&), NotInRange(const Error&);
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/types.h"
#include "pkg/client/retry/retry.h"
#include "pkg/registry/core/rangeallocation/registry.h"

namespace unicorv::pkg::registry::core::rangeallocation {

// The words of one loop's reports and errors.
struct RepairWords {
  std::string_view poll_block;   // "unable to refresh {}" when the record cannot be read
  std::string_view list_block;   // "unable to refresh {}" when the services cannot be listed
  std::string_view item;         // a service's value in most reports
  std::string_view range_item;   // the value in the out-of-range report
  std::string_view range;        // the range in the out-of-range report
  std::string_view bare;         // the value in the unknown-error report
  std::string_view allocations;  // what is snapshot and persisted
};

// One value a service uses, with the text it was given in.
template <typename Value>
struct InUse {
  std::string given;
  Value value;
};

inline void RepairReport(std::string message) {
  machinery::util::runtime::HandleError(base::Internal(std::move(message)));
}

template <typename Kind>
class RepairLoop {
 public:
  using ServiceLister = std::function<std::pair<std::vector<pkg::api::Service>, Error>()>;

  RepairLoop(Kind kind, base::clock::Duration interval, ServiceLister services, std::shared_ptr<RangeRegistry> alloc,
             base::clock::Clock& clk)
      : kind_(std::move(kind)), interval_(interval), services_(std::move(services)), alloc_(std::move(alloc)),
        clk_(clk) {}

  void RunUntil(std::stop_token stop) {
    machinery::util::wait::Until(
        [this] {
          if (Error err = RunOnce()) machinery::util::runtime::HandleError(err.ToStatus());
        },
        interval_, stop, clk_);
  }

  // A pass that ends in a conflict runs again whole, under the client's
  // back-off.
  Error RunOnce() {
    return pkg::client::retry::RetryOnConflict(pkg::client::retry::kDefaultBackoff, [this] { return RunPass(); }, clk_);
  }

 private:
  using Value = typename Kind::Value;
  static constexpr const RepairWords& W = Kind::kWords;

  Error RunPass();
  // Rebuilds `rebuilt` from the services; an error ends the pass.
  Error Recount(typename Kind::Allocator& stored, typename Kind::Allocator& rebuilt,
                const std::vector<pkg::api::Service>& list);
  void KeepLeaks(typename Kind::Allocator& stored, typename Kind::Allocator& rebuilt);

  Kind kind_;
  base::clock::Duration interval_;
  ServiceLister services_;
  std::shared_ptr<RangeRegistry> alloc_;
  base::clock::Clock& clk_;
  std::map<typename Kind::Key, int> leaks_;  // only the loop's thread touches it
};

template <typename Kind>
Error RepairLoop<Kind>::RunPass() {
  namespace wait = ::unicorv::machinery::util::wait;
  pkg::api::RangeAllocation latest;
  base::Status waited = wait::PollImmediate(
      std::chrono::seconds(1), std::chrono::seconds(10),
      [&]() -> wait::ConditionResult {
        auto [rec, err] = alloc_->Get();
        if (err) return {false, base::OkStatus()};
        latest = std::move(rec);
        return {true, base::OkStatus()};
      },
      clk_);
  if (!waited.ok()) return base::Internal(fmt::format("unable to refresh {}: {}", W.poll_block, waited.message()));
  if (latest.Range.empty()) latest.Range = kind_.RangeText();

  auto stored = Kind::FromSnapshot(latest);
  if (!stored.ok()) {
    return base::Internal(fmt::format("unable to rebuild allocator from snapshot: {}", stored.status().message()));
  }
  auto [list, lerr] = services_();
  if (lerr) return base::Internal(fmt::format("unable to refresh {}: {}", W.list_block, lerr.Text()));
  auto rebuilt = kind_.Empty();
  if (!rebuilt.ok()) return rebuilt.status();
  if (Error err = Recount(**stored, **rebuilt, list)) return err;
  KeepLeaks(**stored, **rebuilt);

  if (Error err = (*rebuilt)->Snapshot(&latest)) {
    return base::Internal(fmt::format("unable to snapshot the updated {}: {}", W.allocations, err.Text()));
  }
  if (Error err = alloc_->CreateOrUpdate(latest)) {
    if (machinery::api::errors::IsConflict(err)) return err;
    return base::Internal(fmt::format("unable to persist the updated {}: {}", W.allocations, err.Text()));
  }
  return {};
}

template <typename Kind>
Error RepairLoop<Kind>::Recount(typename Kind::Allocator& stored, typename Kind::Allocator& rebuilt,
                                const std::vector<pkg::api::Service>& list) {
  for (const pkg::api::Service& svc : list) {
    const std::string& name = svc.ObjectMeta.Name;
    const std::string& ns = svc.ObjectMeta.Namespace;
    for (const InUse<Value>& use : Kind::Uses(svc)) {
      Error err = rebuilt.Allocate(use.value);
      if (!err) {
        if (stored.Has(use.value)) {
          (void)stored.Release(use.value);
        } else {
          RepairReport(fmt::format("{} {} for service {}/{} is not allocated; repairing", W.item, use.given, name, ns));
        }
        leaks_.erase(Kind::KeyOf(use.value));
      } else if (Kind::Allocated(err)) {
        RepairReport(fmt::format("{} {} for service {}/{} was assigned to multiple services; please recreate", W.item,
                                 Kind::Text(use.value), name, ns));
      } else if (Kind::NotInRange(err)) {
        RepairReport(fmt::format("{} {} for service {}/{} is not within {} {}; please recreate", W.range_item,
                                 Kind::Text(use.value), name, ns, W.range, kind_.RangeText()));
      } else {
        return base::Internal(fmt::format("unable to allocate {} {} for service {}/{} due to an unknown error, "
                                          "exiting: {}", W.bare, use.given, name, ns, err.Text()));
      }
    }
  }
  return {};
}

template <typename Kind>
void RepairLoop<Kind>::KeepLeaks(typename Kind::Allocator& stored, typename Kind::Allocator& rebuilt) {
  std::vector<Value> left;
  stored.ForEach([&](const Value& v) { left.push_back(v); });
  for (const Value& v : left) {
    const auto key = Kind::KeyOf(v);
    const std::string text = Kind::Text(v);
    auto it = leaks_.find(key);
    int count;
    if (it == leaks_.end()) {
      RepairReport(fmt::format("{} {} may have leaked: flagging for later clean up", W.item, text));
      count = 2;
    } else {
      count = it->second;
    }
    if (count > 0) {
      leaks_[key] = count - 1;
      if (Error err = rebuilt.Allocate(v)) {
        RepairReport(fmt::format("{} {} may have leaked, but can not be allocated: {}", W.item, text, err.Text()));
      }
    } else {
      RepairReport(fmt::format("{} {} appears to have leaked: cleaning up", W.item, text));
    }
  }
}

}  // namespace unicorv::pkg::registry::core::rangeallocation
