/*
 * Merges the security settings of a pod and one of its containers and turns the result into the
 * runtime's container message. DetermineEffectiveSecurityContext does the merge, and both the
 * message builder and VerifyRunAsNonRoot start from it, so the user that is checked and the user
 * that is sent follow the same precedence. The functions keep no state. Run-as-non-root does not
 * reach the message, so a caller has to run the check itself before creating the container.
 */
#include "pkg/corvlet/corvruntime/security_context.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;

std::optional<v1::SecurityContext> DetermineEffectiveSecurityContext(const v1::Pod& pod, const v1::Container& c) {
  const auto& psc = pod.Spec.SecurityContext;
  const auto& csc = c.SecurityContext;
  if (!psc && !csc) return std::nullopt;
  v1::SecurityContext out;
  // Capabilities, Privileged and ReadOnlyRootFilesystem have no pod-level source here, so they
  // stay unset unless the container sets them.
  if (psc) {
    out.SELinuxOptions = psc->SELinuxOptions;
    out.RunAsUser = psc->RunAsUser;
    out.RunAsNonRoot = psc->RunAsNonRoot;
  }
  // The tests are for presence, not value: a container's explicit false or user 0 still overrides
  // the pod. SELinuxOptions is replaced whole, so a container that sets just Level loses the pod's
  // User, Role and Type.
  if (csc) {
    if (csc->Capabilities) out.Capabilities = csc->Capabilities;
    if (csc->Privileged) out.Privileged = csc->Privileged;
    if (csc->SELinuxOptions) out.SELinuxOptions = csc->SELinuxOptions;
    if (csc->RunAsUser) out.RunAsUser = csc->RunAsUser;
    if (csc->RunAsNonRoot) out.RunAsNonRoot = csc->RunAsNonRoot;
    if (csc->ReadOnlyRootFilesystem) out.ReadOnlyRootFilesystem = csc->ReadOnlyRootFilesystem;
  }
  return out;
}

std::optional<rt::Capability> ConvertToRuntimeCapabilities(const std::optional<v1::Capabilities>& caps) {
  if (!caps) return std::nullopt;
  // Present even when both lists are empty: the runtime tells an empty set
  // from none.
  rt::Capability out;
  for (const auto& a : caps->Add) out.add_add_capabilities(a);
  for (const auto& d : caps->Drop) out.add_drop_capabilities(d);
  return out;
}

std::optional<rt::LinuxContainerSecurityContext> ConvertToRuntimeSecurityContext(
    const std::optional<v1::SecurityContext>& sc) {
  if (!sc) return std::nullopt;
  rt::LinuxContainerSecurityContext out;
  if (auto caps = ConvertToRuntimeCapabilities(sc->Capabilities)) *out.mutable_capabilities() = *std::move(caps);
  if (sc->SELinuxOptions) {
    auto* o = out.mutable_selinux_options();
    o->set_user(sc->SELinuxOptions->User);
    o->set_role(sc->SELinuxOptions->Role);
    o->set_type(sc->SELinuxOptions->Type);
    o->set_level(sc->SELinuxOptions->Level);
  }
  // Touching the wrapper message marks the field present, so user 0 stays distinct from no user;
  // has_run_as_user below depends on that.
  if (sc->RunAsUser) out.mutable_run_as_user()->set_value(*sc->RunAsUser);
  if (sc->Privileged) out.set_privileged(*sc->Privileged);
  if (sc->ReadOnlyRootFilesystem) out.set_readonly_rootfs(*sc->ReadOnlyRootFilesystem);
  return out;
}

rt::LinuxContainerSecurityContext DetermineEffectiveRuntimeSecurityContext(const v1::Pod& pod, const v1::Container& c,
                                                                           std::optional<int64_t> image_uid,
                                                                           const std::string& image_username,
                                                                           const std::vector<int64_t>& extra_groups) {
  // With no context on either side this starts from an empty message, because the namespaces and
  // groups below must be filled in regardless.
  rt::LinuxContainerSecurityContext out =
      ConvertToRuntimeSecurityContext(DetermineEffectiveSecurityContext(pod, c)).value_or(rt::LinuxContainerSecurityContext{});
  if (auto it = pod.ObjectMeta.Annotations.find(kAppArmorContainerAnnotationPrefix + c.Name);
      it != pod.ObjectMeta.Annotations.end()) {
    out.set_apparmor_profile(it->second);
  }
  // The image's user is a fallback for when neither context names one.
  if (!out.has_run_as_user()) {
    if (image_uid) out.mutable_run_as_user()->set_value(*image_uid);
    out.set_run_as_username(image_username);
  }
  auto* ns = out.mutable_namespace_options();
  ns->set_host_network(pod.Spec.HostNetwork);
  ns->set_host_pid(pod.Spec.HostPID);
  ns->set_host_ipc(pod.Spec.HostIPC);
  // Groups go in as FSGroup, then the pod's list, then the extras, with duplicates kept: 2000,
  // {3000} and {2000} give 2000, 3000, 2000.
  if (const auto& psc = pod.Spec.SecurityContext) {
    if (psc->FSGroup) out.add_supplemental_groups(*psc->FSGroup);
    for (int64_t g : psc->SupplementalGroups) out.add_supplemental_groups(g);
  }
  for (int64_t g : extra_groups) out.add_supplemental_groups(g);
  return out;
}

base::Status VerifyRunAsNonRoot(const v1::Pod& pod, const v1::Container& c, int64_t image_uid) {
  auto eff = DetermineEffectiveSecurityContext(pod, c);
  if (!eff || !eff->RunAsNonRoot || !*eff->RunAsNonRoot) return base::OkStatus();
  // An explicit user decides alone: runAsUser 1000 passes even when image_uid is 0.
  if (eff->RunAsUser) {
    if (*eff->RunAsUser == 0) return base::PermissionDenied("container's runAsUser breaks non-root policy");
    return base::OkStatus();
  }
  if (image_uid == 0) return base::PermissionDenied("container has runAsNonRoot and image will run as root");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::corvruntime
