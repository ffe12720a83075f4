// The merged key permissions of one user: the ranges it may read and the
// ranges it may write, each sorted, with contained ranges dropped and
// overlapping or touching ranges joined, so a question is one scan.
//
// A range's end follows the version-3 key convention: empty is the single key
// `begin`, one zero byte is every key from `begin` on, anything else the
// half-open range [begin, end).
//
// Thread safety: plain values; the store guards its cache.
#pragma once

#include <string>
#include <vector>

namespace unicorv::hoard::auth {

struct RangePerm {
  std::string begin;
  std::string end;
  friend bool operator==(const RangePerm&, const RangePerm&) = default;
};

struct UnifiedRangePermissions {
  std::vector<RangePerm> read;
  std::vector<RangePerm> write;
};

// Whether a lies inside b.
bool IsSubset(const RangePerm& a, const RangePerm& b);

// Sorts and drops every element that lies inside another.
std::vector<RangePerm> RemoveSubsetRangePerms(std::vector<RangePerm> perms);

// RemoveSubsetRangePerms, then joins overlapping and touching ranges. A range
// and the single key equal to its end stay two elements.
std::vector<RangePerm> MergeRangePerms(std::vector<RangePerm> perms);

// Whether [key, range_end) in the convention above lies inside one element.
bool CoveredBy(const std::vector<RangePerm>& merged, const std::string& key,
               const std::string& range_end);

}  // namespace unicorv::hoard::auth
