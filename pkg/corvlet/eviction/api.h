// The eviction vocabulary: the signals, the one operator, thresholds and
// their values, the tables from signal to node condition and to starved
// resource, and the parsing of the threshold settings.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/api/resource/quantity.h"

namespace unicorv::pkg::corvlet::eviction {

using Quantity = ::unicorv::machinery::api::resource::Quantity;
using Signal = std::string;

inline constexpr char kSignalMemoryAvailable[] = "memory.available";
inline constexpr char kSignalAllocatableMemoryAvailable[] = "allocatableMemory.available";
inline constexpr char kSignalNodeFsAvailable[] = "nodefs.available";
inline constexpr char kSignalNodeFsInodesFree[] = "nodefs.inodesFree";
inline constexpr char kSignalImageFsAvailable[] = "imagefs.available";
inline constexpr char kSignalImageFsInodesFree[] = "imagefs.inodesFree";
inline constexpr char kSignalAllocatableNodeFsAvailable[] = "allocatableNodeFs.available";

inline constexpr char kOpLessThan[] = "LessThan";

// Resources private to eviction: the two file systems' bytes and inodes.
inline constexpr char kResourceNodeFs[] = "nodefs";
inline constexpr char kResourceNodeFsInodes[] = "nodefsInodes";
inline constexpr char kResourceImageFs[] = "imagefs";
inline constexpr char kResourceImageFsInodes[] = "imagefsInodes";

inline constexpr char kNodeAllocatableEnforcementKey[] = "pods";

// An absolute amount when `quantity` is set, else a fraction of capacity.
// Parsed amounts are shared and never changed, so a threshold's identity is
// its pointers.
struct ThresholdValue {
  std::shared_ptr<const Quantity> quantity;
  float percentage = 0;
  bool operator==(const ThresholdValue&) const = default;
};

struct Threshold {
  Signal signal;
  std::string op = kOpLessThan;
  ThresholdValue value;
  std::chrono::nanoseconds grace_period{0};  // zero: hard
  std::shared_ptr<const ThresholdValue> min_reclaim;
  bool operator==(const Threshold&) const = default;
};

bool IsValidSignal(std::string_view s);
// "" when the signal raises none.
std::string SignalToNodeCondition(std::string_view s);
// "" when the signal starves none.
std::string SignalToResource(std::string_view s);
// The signal a node-level reclaim of the resource relieves.
std::string ResourceToSignal(std::string_view resource);

// The value's quantity (copied), or the fraction of the capacity truncated
// toward zero, in BinarySI.
Quantity GetThresholdQuantity(const ThresholdValue& v, const Quantity& capacity);

// Allocatable thresholds (for the "pods" key), then hard, then soft ones.
base::Result<std::vector<Threshold>> ParseThresholdConfig(const std::vector<std::string>& allocatable_keys,
                                                          std::string_view hard, std::string_view soft,
                                                          std::string_view grace_periods,
                                                          std::string_view min_reclaims);

// "threshold(signal=..., operator=..., value=..., gracePeriod=...)".
std::string FormatThreshold(const Threshold& t);
// The canonical quantity, or the percentage with six decimals and "%".
std::string FormatThresholdValue(const ThresholdValue& v);

}  // namespace unicorv::pkg::corvlet::eviction
