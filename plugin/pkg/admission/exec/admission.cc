/*
 * Guards connect requests to the exec and attach subresources of pods. Admit fetches the named pod
 * through the pod getter and checks it against the flags chosen at registration, so one class
 * serves both plugin names. The getter has to be set before Admit runs; Validate reports when it
 * is not.
 */
#include "plugin/pkg/admission/exec/admission.h"

#include <algorithm>

#include "machinery/api/errors/errors.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::exec {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::Error;

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kDenyEscalatingExec, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    // The flags stand for host PID, host IPC and privileged, in that order; the second plugin
    // turns on only the last.
    return sadmission::InterfacePtr(std::make_shared<DenyExec>(true, true, true));
  });
  plugins.Register(kDenyExecOnPrivileged,
                   [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
                     return sadmission::InterfacePtr(std::make_shared<DenyExec>(false, false, true));
                   });
}

Error DenyExec::Validate() const {
  if (!pods_) return Error(base::FailedPrecondition("missing pod getter"));
  return {};
}

Error DenyExec::Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) {
  const auto& r = a.GetResource();
  // The group must be empty as well, so a resource called pods in another API group is not looked
  // up here.
  if (!r.Group.empty() || r.Resource != "pods" || (a.GetSubresource() != "exec" && a.GetSubresource() != "attach")) {
    return {};
  }
  auto got = pods_->Get(ctx, a.GetNamespace(), a.GetName());
  // A failed lookup refuses the request, even when the pod just does not exist; the caller then
  // sees an internal error rather than not found.
  if (got.err) return apierrors::ToError(apierrors::NewInternalError(got.err));
  const api::Pod& pod = got.value;
  auto forbid = [&](const char* why) {
    return sadmission::NewForbidden(a, Error(base::PermissionDenied(why)));
  };
  const bool host_pid = pod.Spec.SecurityContext && pod.Spec.SecurityContext->HostPID;
  const bool host_ipc = pod.Spec.SecurityContext && pod.Spec.SecurityContext->HostIPC;
  // The order fixes the message: a pod with both host PID and a privileged container is reported
  // for host PID by the escalating variant.
  if (host_pid_ && host_pid) return forbid("cannot exec into or attach to a container using host pid");
  if (host_ipc_ && host_ipc) return forbid("cannot exec into or attach to a container using host ipc");
  if (privileged_) {
    auto privileged = [](const api::Container& c) {
      // A missing security context or an unset Privileged both count as not privileged.
      return c.SecurityContext && c.SecurityContext->Privileged.value_or(false);
    };
    if (std::any_of(pod.Spec.Containers.begin(), pod.Spec.Containers.end(), privileged) ||
        std::any_of(pod.Spec.InitContainers.begin(), pod.Spec.InitContainers.end(), privileged)) {
      return forbid("cannot exec into or attach to a privileged container");
    }
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::exec
