#include "pkg/corvlet/corvruntime/security_context.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;

std::optional<v1::SecurityContext> DetermineEffectiveSecurityContext(const v1::Pod& pod, const v1::Container& c) {
  const auto& psc = pod.Spec.SecurityContext;
  const auto& csc = c.SecurityContext;
  if (!psc && !csc) return std::nullopt;
  v1::SecurityContext out;
  if (psc) {
    out.SELinuxOptions = psc->SELinuxOptions;
    out.RunAsUser = psc->RunAsUser;
    out.RunAsNonRoot = psc->RunAsNonRoot;
  }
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

rt::LinuxContainerSecurityContext DetermineEffectiveRuntimeSecurityContext(const v1::Pod& pod, const v1::Container& c,
                                                                           std::optional<int64_t> image_uid,
                                                                           const std::string& image_username,
                                                                           const std::vector<int64_t>& extra_groups) {
  rt::LinuxContainerSecurityContext out;
  if (auto eff = DetermineEffectiveSecurityContext(pod, c)) {
    if (eff->Capabilities) {
      // Present even when both lists are empty: the runtime tells an empty
      // set from none.
      auto* caps = out.mutable_capabilities();
      for (const auto& a : eff->Capabilities->Add) caps->add_add_capabilities(a);
      for (const auto& d : eff->Capabilities->Drop) caps->add_drop_capabilities(d);
    }
    if (eff->SELinuxOptions) {
      auto* o = out.mutable_selinux_options();
      o->set_user(eff->SELinuxOptions->User);
      o->set_role(eff->SELinuxOptions->Role);
      o->set_type(eff->SELinuxOptions->Type);
      o->set_level(eff->SELinuxOptions->Level);
    }
    if (eff->RunAsUser) out.mutable_run_as_user()->set_value(*eff->RunAsUser);
    if (eff->Privileged) out.set_privileged(*eff->Privileged);
    if (eff->ReadOnlyRootFilesystem) out.set_readonly_rootfs(*eff->ReadOnlyRootFilesystem);
  }
  if (auto it = pod.ObjectMeta.Annotations.find(kAppArmorContainerAnnotationPrefix + c.Name);
      it != pod.ObjectMeta.Annotations.end()) {
    out.set_apparmor_profile(it->second);
  }
  if (!out.has_run_as_user()) {
    if (image_uid) out.mutable_run_as_user()->set_value(*image_uid);
    out.set_run_as_username(image_username);
  }
  auto* ns = out.mutable_namespace_options();
  ns->set_host_network(pod.Spec.HostNetwork);
  ns->set_host_pid(pod.Spec.HostPID);
  ns->set_host_ipc(pod.Spec.HostIPC);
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
  if (eff->RunAsUser) {
    if (*eff->RunAsUser == 0) return base::PermissionDenied("container's runAsUser breaks non-root policy");
    return base::OkStatus();
  }
  if (image_uid == 0) return base::PermissionDenied("container has runAsNonRoot and image will run as root");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::corvruntime
