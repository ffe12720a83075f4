/*
 * Reduces a list of key ranges to a sorted, merged one and answers whether a request lies inside
 * it. Sorting and dropping contained ranges comes first, because the joining step relies on both
 * begins and ends rising along the list. Requests are then tested against one element at a time,
 * so they need the merged list.
 */
#include "hoard/auth/range_perm.h"

#include <algorithm>

namespace unicorv::hoard::auth {
namespace {

bool IsSingle(const RangePerm& p) { return p.end.empty(); }
bool IsUnbounded(const std::string& end) { return end.size() == 1 && end[0] == '\0'; }

// Compares two non-empty ends; an unbounded end is after every bounded one.
int CompareEnds(const std::string& a, const std::string& b) {
  // Compared as bytes, the lone zero byte would sort before nearly every other end, so it is
  // handled first.
  bool ua = IsUnbounded(a), ub = IsUnbounded(b);
  if (ua || ub) return ua == ub ? 0 : (ua ? 1 : -1);
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Whether key < end, for a non-empty end.
bool KeyBeforeEnd(const std::string& key, const std::string& end) {
  return IsUnbounded(end) || key < end;
}

// Orders by begin, then the single key, then the nearer end: "a", [a, c), [a, d).
bool Less(const RangePerm& a, const RangePerm& b) {
  if (a.begin != b.begin) return a.begin < b.begin;
  if (a.end.empty() || b.end.empty()) return a.end.empty() && !b.end.empty();
  return CompareEnds(a.end, b.end) < 0;
}

RangePerm JoinRanges(const std::vector<RangePerm>& perms, size_t from, size_t to) {
  return RangePerm{perms[from].begin, perms[to].end};
}

}  // namespace

bool IsSubset(const RangePerm& a, const RangePerm& b) {
  if (IsSingle(a) && IsSingle(b)) return a.begin == b.begin;
  // A range never counts as inside a single key.
  if (IsSingle(b)) return false;
  if (!IsSingle(a)) return b.begin <= a.begin && CompareEnds(a.end, b.end) <= 0;
  return b.begin <= a.begin && KeyBeforeEnd(a.begin, b.end);
}

std::vector<RangePerm> RemoveSubsetRangePerms(std::vector<RangePerm> perms) {
  std::sort(perms.begin(), perms.end(), Less);
  std::vector<RangePerm> out;
  for (auto& e : perms) {
    if (out.empty()) {
      out.push_back(std::move(e));
      continue;
    }
    // Looking at the last kept element is enough: begins rise, so whatever ended before it cannot
    // contain e.
    RangePerm& prev = out.back();
    if (e == prev || IsSubset(e, prev)) continue;
    if (IsSubset(prev, e)) {
      prev = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<RangePerm> MergeRangePerms(std::vector<RangePerm> perms) {
  std::vector<RangePerm> in = RemoveSubsetRangePerms(std::move(perms));
  std::vector<RangePerm> out;
  size_t i = 0;
  while (i < in.size()) {
    // A run continues while the last element's end reaches the next begin. A
    // single key's end compares as "", so it always ends a run.
    size_t j = i;
    while (j + 1 < in.size()) {
      const std::string& end = in[j].end;
      const std::string& next = in[j + 1].begin;
      bool reaches = end.empty() ? next.empty() : (IsUnbounded(end) || !(end < next));
      if (!reaches) break;
      j++;
    }
    if (i == j) {
      out.push_back(in[i]);
    } else if (!IsSingle(in[j])) {
      out.push_back(JoinRanges(in, i, j));
    } else {
      // No half-open range can end with its end key included, so the key stays separate: [a, c),
      // [b, d), "d" gives [a, d) and "d".
      out.push_back(j - 1 == i ? in[i] : JoinRanges(in, i, j - 1));
      out.push_back(in[j]);
    }
    i = j + 1;
  }
  return out;
}

bool CoveredBy(const std::vector<RangePerm>& merged, const std::string& key,
               const std::string& range_end) {
  RangePerm asked{key, range_end};
  for (const auto& p : merged)
    if (IsSubset(asked, p)) return true;
  return false;
}

}  // namespace unicorv::hoard::auth
