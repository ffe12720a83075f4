/*
 * Implements the pod helpers the agent's parts share: operation and sync names, source checks,
 * time stamp text, status order and full names. They keep no state apart from one constant key
 * list built on first use. Failures come back as an error where the signature has a Result;
 * otherwise a fallback stands in, such as the zero time or "unknown".
 */
#include "pkg/corvlet/types/types.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::types {

std::string_view OperationName(PodOperation op) {
  switch (op) {
    case PodOperation::SET: return "SET";
    case PodOperation::ADD: return "ADD";
    case PodOperation::DELETE: return "DELETE";
    case PodOperation::REMOVE: return "REMOVE";
    case PodOperation::UPDATE: return "UPDATE";
    case PodOperation::RECONCILE: return "RECONCILE";
  }
  return "UNKNOWN";
}

// The config hash key is not in this list, so code that skips these keys still sees a changed
// hash.
const std::vector<std::string>& LocalAnnotationKeys() {
  static const std::vector<std::string> keys = {kConfigSourceAnnotationKey, kConfigMirrorAnnotationKey,
                                                kConfigFirstSeenAnnotationKey};
  return keys;
}

base::Result<std::vector<std::string>> GetValidatedSources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (s.empty()) continue;
    // The wildcard returns at once, dropping what was collected and leaving later names unchecked:
    // {"api", "*", "bogus"} succeeds, {"bogus", "*"} fails.
    if (s == kAllSource) return std::vector<std::string>{kFileSource, kHTTPSource, kApiserverSource};
    if (s == kFileSource || s == kHTTPSource || s == kApiserverSource) {
      out.push_back(s);
      continue;
    }
    return base::InvalidArgument(fmt::format("unknown pod source {}", base::strings::Quote(s)));
  }
  return out;
}

base::Result<std::string> GetPodSource(const v1::Pod& pod) {
  const auto& a = pod.ObjectMeta.Annotations;
  if (auto it = a.find(kConfigSourceAnnotationKey); it != a.end()) return it->second;
  return base::NotFound(fmt::format("cannot get source of pod {}", base::strings::Quote(pod.ObjectMeta.UID)));
}

std::string Timestamp::GetString() const { return t_.FormatRFC3339Nano(); }

Timestamp NewTimestamp() { return Timestamp(metav1::Now()); }

Timestamp ConvertToTimestamp(std::string_view text) {
  // The agent's form has at most nine fraction digits: a longer fraction is
  // no time of ours, so it is cut out and checked here, then added back.
  std::string s(text);
  int32_t ns = 0;
  // Date and time down to the seconds take 19 characters, so the dot of a fraction sits at index
  // 19.
  if (s.size() > 20 && s[19] == '.') {
    size_t end = 20;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    std::string digits = s.substr(20, end - 20);
    if (digits.empty() || digits.size() > 9) return Timestamp();
    // Padding on the right turns the digits into nanoseconds: ".12" becomes 120000000. Nine digits
    // always fit an int32_t.
    digits.resize(9, '0');
    ns = std::stoi(digits);
    s.erase(19, end - 19);
  }
  auto t = metav1::Time::ParseRFC3339(s);
  if (!t.ok()) return Timestamp();
  // Keeps the zone that was parsed, so the offset in the text is not lost.
  return Timestamp(metav1::Time::Unix(t->UnixSeconds(), ns, t->zone()));
}

std::string SyncPodTypeString(int t) {
  switch (t) {
    case 0: return "sync";
    case 1: return "update";
    case 2: return "create";
    case 3: return "kill";
  }
  return "unknown";
}

void SortContainerStatuses(std::vector<v1::ContainerStatus>& statuses) {
  std::sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
}

// Everything before `current` is in its final place. With init containers a, b, c and statuses c,
// x, a, the first swap gives a, x, c, b finds no status, and the next swap gives a, c, x. Swapping
// may reorder the statuses left behind.
void SortInitContainerStatuses(const v1::Pod& pod, std::vector<v1::ContainerStatus>& statuses) {
  size_t current = 0;
  for (const auto& c : pod.Spec.InitContainers) {
    for (size_t j = current; j < statuses.size(); ++j) {
      if (statuses[j].Name == c.Name) {
        std::swap(statuses[j], statuses[current]);
        ++current;
        break;
      }
    }
  }
}

std::string GetPodFullName(const v1::Pod& pod) { return pod.ObjectMeta.Name + "_" + pod.ObjectMeta.Namespace; }

base::Result<std::pair<std::string, std::string>> ParsePodFullName(std::string_view full_name) {
  size_t pos = full_name.find('_');
  // Accepts exactly one underscore, neither first nor last; with two, the split would be
  // ambiguous.
  if (pos == std::string_view::npos || pos == 0 || pos + 1 >= full_name.size() ||
      full_name.find('_', pos + 1) != std::string_view::npos) {
    return base::InvalidArgument(
        fmt::format("failed to parse the pod full name {}", base::strings::Quote(full_name)));
  }
  return std::pair{std::string(full_name.substr(0, pos)), std::string(full_name.substr(pos + 1))};
}

}  // namespace unicorv::pkg::corvlet::types
