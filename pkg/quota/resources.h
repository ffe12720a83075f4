// Arithmetic on resource lists (name -> quantity) as quota needs it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::quota {

using ResourceList = api::ResourceList;

// A count as quota keeps it (decimal SI).
inline api::Quantity Count(int64_t n) {
  return api::Quantity::FromInt(n, machinery::api::resource::Format::kDecimalSI);
}

// Name by name sum; a name in only one list keeps its quantity.
ResourceList Add(const ResourceList& a, const ResourceList& b);
// a - b over the names of a; b's other names are ignored.
ResourceList Subtract(const ResourceList& a, const ResourceList& b);
// The list restricted to the names.
ResourceList Mask(const ResourceList& list, const std::set<std::string>& names);
std::set<std::string> ResourceNames(const ResourceList& list);
// Same names and equal quantities.
bool Equals(const ResourceList& a, const ResourceList& b);
// Whether every name of a that b also holds is within b; the names that
// are not come back in `exceeded` (sorted).
bool LessThanOrEqual(const ResourceList& a, const ResourceList& b, std::vector<std::string>* exceeded = nullptr);
// "name=quantity" pairs joined by ",", in name order.
std::string Format(const ResourceList& list);
// Whether every quantity is zero or below.
bool IsZeroOrNegative(const ResourceList& list);

}  // namespace unicorv::pkg::quota
