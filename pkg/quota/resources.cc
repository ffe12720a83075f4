/*
 * Adds, subtracts, filters, compares and prints resource lists for the quota code. The operations
 * that yield a list build a new one and leave their inputs alone. Two lists are matched by name,
 * and each function decides for itself what a name found on only one side means.
 */
#include "pkg/quota/resources.h"

namespace unicorv::pkg::quota {

ResourceList Add(const ResourceList& a, const ResourceList& b) {
  ResourceList out = a;
  for (const auto& [name, q] : b) {
    auto it = out.find(name);
    if (it == out.end()) {
      out.emplace(name, q);
    } else {
      it->second.Add(q);
    }
  }
  return out;
}

ResourceList Subtract(const ResourceList& a, const ResourceList& b) {
  ResourceList out = a;
  for (auto& [name, q] : out) {
    // The result is not cut off at zero: 1 less 2 gives -1.
    if (auto it = b.find(name); it != b.end()) q.Sub(it->second);
  }
  return out;
}

ResourceList Mask(const ResourceList& list, const std::set<std::string>& names) {
  ResourceList out;
  for (const auto& [name, q] : list) {
    if (names.contains(name)) out.emplace(name, q);
  }
  return out;
}

std::set<std::string> ResourceNames(const ResourceList& list) {
  std::set<std::string> out;
  for (const auto& [name, q] : list) out.insert(name);
  return out;
}

bool Equals(const ResourceList& a, const ResourceList& b) {
  // With equal sizes, looking up the names of `a` in `b` is enough, since `b` then has no room for
  // an extra name.
  if (a.size() != b.size()) return false;
  for (const auto& [name, q] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second.Cmp(q) != 0) return false;
  }
  return true;
}

bool LessThanOrEqual(const ResourceList& a, const ResourceList& b, std::vector<std::string>* exceeded) {
  bool ok = true;
  for (const auto& [name, q] : a) {
    auto it = b.find(name);
    // A name without an entry in `b` is unbounded, not bounded by zero.
    if (it != b.end() && q.Cmp(it->second) > 0) {
      ok = false;
      // The loop runs on after the first excess to collect them all. Names are appended, so
      // whatever the caller's vector already holds stays in it.
      if (exceeded) exceeded->push_back(name);
    }
  }
  return ok;
}

std::string Format(const ResourceList& list) {
  std::string out;
  for (const auto& [name, q] : list) {
    if (!out.empty()) out += ",";
    out += name + "=" + q.String();
  }
  return out;
}

// An empty list gives true.
bool IsZeroOrNegative(const ResourceList& list) {
  for (const auto& [name, q] : list) {
    if (q.Sign() > 0) return false;
  }
  return true;
}

}  // namespace unicorv::pkg::quota
