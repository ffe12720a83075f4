/*
 * Compares and joins toleration lists by first indexing them in maps by key and effect, then
 * looking up one list's entries in the other. Duplicates therefore collapse before a comparison,
 * and just the last of them is compared.
 */
#include "pkg/util/tolerations/tolerations.h"

namespace unicorv::pkg::util::tolerations {

std::map<Key, api::Toleration> ConvertTolerationToAMap(const std::vector<api::Toleration>& in) {
  std::map<Key, api::Toleration> out;
  for (const api::Toleration& t : in) out[{t.Key, t.Effect}] = t;
  return out;
}

bool VerifyAgainstWhitelist(const std::vector<api::Toleration>& tolerations,
                            const std::vector<api::Toleration>& whitelist) {
  if (whitelist.empty()) return true;
  auto t = ConvertTolerationToAMap(tolerations);
  auto w = ConvertTolerationToAMap(whitelist);
  for (const auto& [k, v] : t) {
    auto it = w.find(k);
    if (it == w.end() || !(it->second == v)) return false;
  }
  return true;
}

bool IsConflict(const std::vector<api::Toleration>& first, const std::vector<api::Toleration>& second) {
  auto a = ConvertTolerationToAMap(first);
  auto b = ConvertTolerationToAMap(second);
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it != b.end() && !(it->second == v)) return true;
  }
  return false;
}

std::vector<api::Toleration> MergeTolerations(const std::vector<api::Toleration>& first,
                                              const std::vector<api::Toleration>& second) {
  // Starting from the list and not from its map keeps the second list's order and duplicates.
  std::vector<api::Toleration> out = second;
  auto a = ConvertTolerationToAMap(first);
  auto b = ConvertTolerationToAMap(second);
  // Entries taken from the first list arrive in map order, by key and then effect, not in list
  // order.
  for (const auto& [k, v] : a)
    if (!b.contains(k)) out.push_back(v);
  return out;
}

}  // namespace unicorv::pkg::util::tolerations
