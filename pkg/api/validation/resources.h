// Resource names and amounts: container limits and requests, quota and
// limit-range resource names, node and volume capacities.
//
// A resource name is a standard name or a qualified name with a DNS-subdomain
// prefix. Amounts compare by value whatever their suffix. Map entries are
// visited in key order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "machinery/api/resource/quantity.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

using Quantity = machinery::api::resource::Quantity;
using ResourceList = std::map<std::string, Quantity>;

inline constexpr std::string_view kResourceNvidiaGPU = "alpha.corvane.internal/nvidia-gpu";
inline constexpr std::string_view kResourceStorageOverlay = "storage.corvane.internal/overlay";
inline constexpr std::string_view kOpaqueIntResourcePrefix = "pod.alpha.corvane.internal/opaque-int-resource-";

const StringSet& StandardResourceNames();
const StringSet& StandardContainerResourceNames();
const StringSet& StandardQuotaResourceNames();
const StringSet& IntegerResourceNames();
// A member of IntegerResourceNames or an opaque integer resource.
bool IsIntegerResourceName(std::string_view name);

ErrorList ValidateNonnegativeQuantity(const Quantity& q, const Path& path);
// Not negative, and whole for integer resources.
ErrorList ValidateResourceQuantityValue(std::string_view name, const Quantity& q, const Path& path);
// Only the integer value's sign is judged.
ErrorList validateBasicResource(const Quantity& q, const Path& path);
ErrorList validateResourceName(std::string_view name, const Path& path);
ErrorList validateContainerResourceName(std::string_view name, const Path& path);
ErrorList ValidateResourceQuotaResourceName(std::string_view name, const Path& path);

// Limits and requests of one container (path is the requirements' own).
ErrorList ValidateResourceRequirements(const ResourceList& limits, const ResourceList& requests, const Path& path);
template <typename Requirements>
ErrorList ValidateResourceRequirements(const Requirements& req, const Path& path) {
  return ValidateResourceRequirements(req.Limits, req.Requests, path);
}

}  // namespace unicorv::pkg::api::validation
