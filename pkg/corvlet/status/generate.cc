/*
 * Derives a pod's Ready and Initialized conditions from its spec, its container statuses and its
 * phase. Both generators sort the spec's containers into those without a status and those not
 * ready, then go through the cases in order: no statuses at all, completed pod, containers still
 * missing or unready, and finally "True".
 */
#include "pkg/corvlet/status/generate.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::status {
namespace {

// The pointer refers into `statuses` and is valid only as long as that vector is unchanged. With
// duplicate names the first entry wins.
const v1::ContainerStatus* Find(const std::vector<v1::ContainerStatus>& statuses, const std::string& name) {
  for (const auto& s : statuses) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// With c unknown and b unready this gives "containers with unknown status: [c], containers with
// unready status: [b]". It is empty exactly when both lists are, which the callers use as their
// test for success.
std::string Message(const std::vector<std::string>& unknown, const std::vector<std::string>& bad,
                    const char* bad_word) {
  std::vector<std::string> parts;
  if (!unknown.empty()) parts.push_back(fmt::format("containers with unknown status: [{}]", fmt::join(unknown, " ")));
  if (!bad.empty()) parts.push_back(fmt::format("containers with {} status: [{}]", bad_word, fmt::join(bad, " ")));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The spec's containers without a status, and those whose status is not ready.
std::pair<std::vector<std::string>, std::vector<std::string>> Sort(const std::vector<v1::Container>& containers,
                                                                   const std::vector<v1::ContainerStatus>& statuses) {
  std::vector<std::string> unknown, unready;
  for (const auto& c : containers) {
    const v1::ContainerStatus* s = Find(statuses, c.Name);
    if (s == nullptr) {
      unknown.push_back(c.Name);
    } else if (!s->Ready) {
      unready.push_back(c.Name);
    }
  }
  return {unknown, unready};
}

v1::PodCondition Condition(const char* type, const char* status, std::string reason = {}, std::string message = {}) {
  return v1::PodCondition{.Type = type, .Status = status, .Reason = std::move(reason), .Message = std::move(message)};
}

}  // namespace

v1::PodCondition GeneratePodReadyCondition(const v1::PodSpec& spec, const std::vector<v1::ContainerStatus>* statuses,
                                           const std::string& phase) {
  // Null differs from an empty list, which goes on and names each container as unknown.
  if (statuses == nullptr) return Condition("Ready", "False", "UnknownContainerStatuses");
  auto [unknown, unready] = Sort(spec.Containers, *statuses);
  // Checked before the unready list, so a finished pod reports completion and not its stopped
  // containers. A container without a status still falls through to ContainersNotReady.
  if (phase == "Succeeded" && unknown.empty()) return Condition("Ready", "False", "PodCompleted");
  std::string msg = Message(unknown, unready, "unready");
  if (!msg.empty()) return Condition("Ready", "False", "ContainersNotReady", msg);
  return Condition("Ready", "True");
}

v1::PodCondition GeneratePodInitializedCondition(const v1::PodSpec& spec,
                                                 const std::vector<v1::ContainerStatus>* statuses,
                                                 const std::string& phase) {
  // Without init containers there is nothing to wait for, so missing statuses do not matter and
  // the result is "True".
  if (statuses == nullptr && !spec.InitContainers.empty()) {
    return Condition("Initialized", "False", "UnknownContainerStatuses");
  }
  static const std::vector<v1::ContainerStatus> kNone;
  const auto& list = statuses ? *statuses : kNone;
  auto [unknown, incomplete] = Sort(spec.InitContainers, list);
  // Completion makes this condition "True", whereas it makes Ready "False".
  if (phase == "Succeeded" && unknown.empty()) return Condition("Initialized", "True", "PodCompleted");
  std::string msg = Message(unknown, incomplete, "incomplete");
  if (!msg.empty()) return Condition("Initialized", "False", "ContainersNotInitialized", msg);
  return Condition("Initialized", "True");
}

}  // namespace unicorv::pkg::corvlet::status
