// Comparing, merging and checking lists of tolerations. Two tolerations with
// the same key and effect are one entry here, whatever their operator, value
// or seconds. None of the given lists is changed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/api/types.h"

namespace unicorv::pkg::util::tolerations {

// (key, effect).
using Key = std::pair<std::string, std::string>;

// Of several entries with one key and effect, the last stays.
std::map<Key, api::Toleration> ConvertTolerationToAMap(const std::vector<api::Toleration>& in);
// True when the whitelist is empty or holds an equal toleration (seconds
// included) for every entry of `tolerations`.
bool VerifyAgainstWhitelist(const std::vector<api::Toleration>& tolerations,
                            const std::vector<api::Toleration>& whitelist);
// True when both lists hold one key and effect with unequal tolerations.
bool IsConflict(const std::vector<api::Toleration>& first, const std::vector<api::Toleration>& second);
// The whole second list, then the entries of the first whose key and effect
// the second lacks.
std::vector<api::Toleration> MergeTolerations(const std::vector<api::Toleration>& first,
                                              const std::vector<api::Toleration>& second);

}  // namespace unicorv::pkg::util::tolerations
