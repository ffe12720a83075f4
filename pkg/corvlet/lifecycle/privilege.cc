/*
 * Decides whether a pod may run under the agent's privilege settings. CanRunPod goes through plain
 * and init containers first, then through the three host namespaces, and returns at the first
 * refusal, so a pod that breaks several rules reports one. A namespace request is judged by the
 * source the pod came from, matched against that namespace's own list.
 */
#include "pkg/corvlet/lifecycle/privilege.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

// A missing security context and an unset Privileged field both count as unprivileged.
bool Privileged(const v1::Container& c) { return c.SecurityContext && c.SecurityContext->Privileged.value_or(false); }

base::Result<bool> FromAllowedSource(const v1::Pod& pod, const std::vector<std::string>& sources) {
  UNICORV_ASSIGN_OR_RETURN(std::string source, types::GetPodSource(pod));
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

}  // namespace

base::Status CanRunPod(const v1::Pod& pod, const capabilities::Capabilities& allowed) {
  std::string uid = base::strings::Quote(pod.ObjectMeta.UID);
  if (!allowed.AllowPrivileged) {
    for (const auto& c : pod.Spec.Containers)
      if (Privileged(c))
        return base::PermissionDenied(fmt::format("pod with UID {} specified privileged container, but is disallowed", uid));
    for (const auto& c : pod.Spec.InitContainers)
      if (Privileged(c))
        return base::PermissionDenied(
            fmt::format("pod with UID {} specified privileged init container, but is disallowed", uid));
  }
  // The entries refer to the lists inside allowed rather than copying them.
  struct Check {
    bool asked;
    const std::vector<std::string>& sources;
    const char* what;
  } checks[] = {
      {pod.Spec.HostNetwork, allowed.PrivilegedSources.HostNetworkSources, "host networking"},
      {pod.Spec.HostPID, allowed.PrivilegedSources.HostPIDSources, "host PID"},
      {pod.Spec.HostIPC, allowed.PrivilegedSources.HostIPCSources, "host ipc"},
  };
  for (const auto& c : checks) {
    // The source is looked up only for a requested namespace, so a pod that asks for none passes
    // even without a source, while one that asks fails with the lookup's error.
    if (!c.asked) continue;
    UNICORV_ASSIGN_OR_RETURN(bool ok, FromAllowedSource(pod, c.sources));
    if (!ok) return base::PermissionDenied(fmt::format("pod with UID {} specified {}, but is disallowed", uid, c.what));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::lifecycle
