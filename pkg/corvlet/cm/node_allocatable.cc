/*
 * Works out how much of each resource is held back from pods and how much is left, starting from
 * the machine's capacity. HardEvictionReservation turns thresholds into amounts,
 * NodeAllocatableReservation adds them to the two reserved lists, and ValidateNodeAllocatable
 * checks those sums. NodeAllocatableAbsolute works from the reserved lists alone.
 */
#include "pkg/corvlet/cm/node_allocatable.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/cm/pod_resources.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

using ::unicorv::machinery::api::resource::Format;
using Quantity = ::unicorv::machinery::api::resource::Quantity;

// An absent list or a list without this name adds nothing, so callers need not check either.
void AddEntry(Quantity& sum, const std::optional<ResourceList>& l, const std::string& name) {
  if (!l) return;
  auto it = l->find(name);
  if (it != l->end()) sum.Add(it->second);
}

}  // namespace

std::optional<ResourceConfig> GetCgroupConfig(const std::optional<ResourceList>& rl) {
  if (!rl) return std::nullopt;
  // A list with neither resource still gives a configuration, with both fields unset.
  ResourceConfig rc;
  if (auto it = rl->find(api::kResourceMemory); it != rl->end()) rc.Memory = it->second.Value();
  if (auto it = rl->find(api::kResourceCPU); it != rl->end()) rc.CpuShares = SharesFromMilliCPU(it->second.MilliValue());
  return rc;
}

std::optional<ResourceList> HardEvictionReservation(const std::vector<eviction::Threshold>& thresholds,
                                                    const ResourceList& capacity) {
  if (thresholds.empty()) return std::nullopt;
  ResourceList out;
  // A resource missing from the capacity counts as zero here.
  auto cap = [&](const char* name) {
    auto it = capacity.find(name);
    return it == capacity.end() ? Quantity::FromInt(0, Format::kBinarySI) : it->second;
  };
  for (const auto& t : thresholds) {
    if (t.op != eviction::kOpLessThan) continue;
    // Assignment, not addition: of several thresholds on one signal, the last one counts.
    if (t.signal == eviction::kSignalMemoryAvailable)
      out[api::kResourceMemory] = eviction::GetThresholdQuantity(t.value, cap(api::kResourceMemory));
    else if (t.signal == eviction::kSignalNodeFsAvailable)
      out[api::kResourceStorageScratch] = eviction::GetThresholdQuantity(t.value, cap(api::kResourceStorageScratch));
  }
  return out;
}

ResourceList NodeAllocatableReservation(const NodeAllocatableConfig& c, const ResourceList& capacity) {
  auto eviction_reserved = HardEvictionReservation(c.HardEvictionThresholds, capacity);
  ResourceList out;
  // Walking the capacity means that a reserved resource the machine does not list is dropped. With
  // 1Gi system, 512Mi corv and 100Mi eviction memory, the sum is 1636Mi.
  for (const auto& [name, q] : capacity) {
    Quantity sum = Quantity::FromInt(0, q.format());
    AddEntry(sum, c.SystemReserved, name);
    AddEntry(sum, c.CorvReserved, name);
    AddEntry(sum, eviction_reserved, name);
    if (!sum.IsZero()) out[name] = sum;
  }
  return out;
}

ResourceList NodeAllocatableAbsolute(const NodeAllocatableConfig& c, const ResourceList& capacity) {
  ResourceList out;
  for (const auto& [name, q] : capacity) {
    // Sub changes its object in place, so it works on a copy. The eviction headroom is not taken
    // off: 8Gi less 1Gi and 512Mi leaves 6656Mi whatever the thresholds are.
    Quantity v = q;
    Quantity reserved = Quantity::FromInt(0, q.format());
    AddEntry(reserved, c.SystemReserved, name);
    AddEntry(reserved, c.CorvReserved, name);
    v.Sub(reserved);
    // Reservations larger than the capacity give zero, and the resource stays in the result.
    if (v.Sign() < 0) v = Quantity::FromInt(0, q.format());
    out[name] = v;
  }
  return out;
}

base::Status ValidateNodeAllocatable(const NodeAllocatableConfig& c, const ResourceList& capacity) {
  std::vector<std::string> errors;
  for (const auto& [name, q] : NodeAllocatableReservation(c, capacity))
    if (q.Sign() <= 0) errors.push_back(fmt::format("Resource {} has an allocatable of {}", base::strings::Quote(name), q.String()));
  if (errors.empty()) return base::OkStatus();
  return base::InvalidArgument(
      fmt::format("Invalid Node Allocatable configuration. {}", base::strings::Join(errors, " ")));
}

}  // namespace unicorv::pkg::corvlet::cm
