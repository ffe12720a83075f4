/*
 * Implements the value side of the runtime contract: text forms of container IDs and pod names,
 * lookups over pods, containers, statuses and conditions, and parsed versions. Both text parsers
 * share one splitter and judge the input by the number of pieces, so a repeated separator is
 * refused. Lookups scan in list order and the first match wins, so the order of the caller's list
 * decides between duplicates. No state is shared between calls.
 */
#include "pkg/corvlet/container/runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::corvlet::container {
namespace {

using base::strings::Quote;

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Type and ID must both match. The result shares the container with the list, so a change made
// through it shows in the pod too.
ContainerPtr FindByID(const std::vector<ContainerPtr>& list, const ContainerID& id) {
  for (const auto& c : list) {
    if (c && c->ID == id) return c;
  }
  return nullptr;
}

// Adapts the version library's value type to the abstract Version, so that NewVersion can hand it
// out behind a shared pointer.
class ParsedVersion final : public Version {
 public:
  explicit ParsedVersion(pkg::util::version::Version v) : v_(std::move(v)) {}
  base::Result<int> Compare(const std::string& other) const override { return v_.Compare(other); }
  std::string String() const override { return v_.String(); }

 private:
  pkg::util::version::Version v_;
};

}  // namespace

base::Status ContainerID::ParseString(std::string_view text) {
  // Only this view is trimmed; `text` stays whole for the error message.
  std::string_view s = text;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  auto parts = SplitAll(s, "://");
  if (parts.size() != 2) return base::InvalidArgument("invalid container ID: " + Quote(text));
  // Assigned only after the count check, which is what leaves the receiver untouched on failure.
  Type = parts[0];
  ID = parts[1];
  return base::OkStatus();
}

std::string ContainerID::MarshalJSON() const { return Quote(String()); }

// ParseString drops the surrounding quotes itself, so one parser serves both the plain and the
// JSON form.
base::Status ContainerID::UnmarshalJSON(std::string_view data) { return ParseString(data); }

ContainerID ParseContainerID(std::string_view text) {
  ContainerID id;
  if (auto s = id.ParseString(text); !s.ok()) base::LogError("{}", s.message());
  return id;
}

ContainerID BuildContainerID(const std::string& type, const std::string& id) { return ContainerID{type, id}; }

ContainerPtr Pod::FindContainerByName(const std::string& name) const {
  for (const auto& c : Containers) {
    if (c && c->Name == name) return c;
  }
  return nullptr;
}

ContainerPtr Pod::FindContainerByID(const ContainerID& id) const { return FindByID(Containers, id); }

ContainerPtr Pod::FindSandboxByID(const ContainerID& id) const { return FindByID(Sandboxes, id); }

v1::Pod Pod::ToAPIPod() const {
  v1::Pod pod;
  pod.ObjectMeta.UID = ID;
  pod.ObjectMeta.Name = Name;
  pod.ObjectMeta.Namespace = Namespace;
  for (const auto& c : Containers) {
    v1::Container spec;
    spec.Name = c->Name;
    spec.Image = c->Image;
    pod.Spec.Containers.push_back(std::move(spec));
  }
  return pod;
}

// Tells a miss from a hit after the FindPod functions, which return a default Pod instead of null.
bool Pod::IsEmpty() const {
  return ID.empty() && Name.empty() && Namespace.empty() && Containers.empty() && Sandboxes.empty();
}

// The copy is shallow: its lists hold the same container pointers as the pod in `pods`.
Pod FindPodByID(const Pods& pods, const std::string& uid) {
  for (const auto& p : pods) {
    if (p && p->ID == uid) return *p;
  }
  return Pod{};
}

Pod FindPodByFullName(const Pods& pods, const std::string& full_name) {
  for (const auto& p : pods) {
    if (p && BuildPodFullName(p->Name, p->Namespace) == full_name) return *p;
  }
  return Pod{};
}

// There is no fallback: a full name that matches nothing gives an empty Pod even when `uid` would
// have matched.
Pod FindPod(const Pods& pods, const std::string& full_name, const std::string& uid) {
  return full_name.empty() ? FindPodByID(pods, uid) : FindPodByFullName(pods, full_name);
}

std::string BuildPodFullName(const std::string& name, const std::string& ns) { return name + "_" + ns; }

std::string GetPodFullName(const v1::Pod& pod) {
  return BuildPodFullName(pod.ObjectMeta.Name, pod.ObjectMeta.Namespace);
}

base::Result<std::pair<std::string, std::string>> ParsePodFullName(const std::string& full_name) {
  auto parts = SplitAll(full_name, "_");
  // "a_b_c" fails on the count with three pieces; "_default" has two and fails on the empty first
  // one.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::InvalidArgument("failed to parse the pod full name " + Quote(full_name));
  }
  return std::make_pair(parts[0], parts[1]);
}

// The sort is stable, so statuses with equal creation times keep their relative order.
void SortContainerStatusesByCreationTime(std::vector<ContainerStatusPtr>& statuses) {
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const ContainerStatusPtr& a, const ContainerStatusPtr& b) { return a->CreatedAt < b->CreatedAt; });
}

ContainerStatusPtr PodStatus::FindContainerStatusByName(const std::string& name) const {
  for (const auto& s : ContainerStatuses) {
    if (s && s->Name == name) return s;
  }
  return nullptr;
}

std::vector<ContainerStatusPtr> PodStatus::GetRunningContainerStatuses() const {
  std::vector<ContainerStatusPtr> out;
  for (const auto& s : ContainerStatuses) {
    if (s && s->State == kContainerStateRunning) out.push_back(s);
  }
  return out;
}

std::string RuntimeCondition::String() const {
  return fmt::format("{}={} reason:{} message:{}", Type, Status ? "true" : "false", Reason, Message);
}

// The pointer refers to an element of Conditions, so it is valid only while this status lives and
// the vector is not changed.
const RuntimeCondition* RuntimeStatus::GetRuntimeCondition(const RuntimeConditionType& t) const {
  for (const auto& c : Conditions) {
    if (c.Type == t) return &c;
  }
  return nullptr;
}

std::string RuntimeStatus::String() const {
  std::string out;
  for (const auto& c : Conditions) {
    // A condition's text always contains at least "=", so `out` is empty only before the first
    // one.
    if (!out.empty()) out += ", ";
    out += c.String();
  }
  return "Runtime Conditions: " + out;
}

base::Result<VersionPtr> NewVersion(const std::string& text) {
  auto v = pkg::util::version::ParseSemantic(text);
  // The generic parse overwrites the first result, so when both fail the caller sees the generic
  // parser's error.
  if (!v.ok()) v = pkg::util::version::ParseGeneric(text);
  if (!v.ok()) return v.status();
  return VersionPtr(std::make_shared<ParsedVersion>(std::move(v).value()));
}

}  // namespace unicorv::pkg::corvlet::container
