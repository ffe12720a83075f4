/*
 * Builds the runtime's sandbox config from a pod, starts sandboxes with it, and finds them again
 * by pod UID or state. Creation runs in a fixed order: config, log directory, then the runtime
 * call, and the first failure ends it. Port forwarding relies on the lookup by UID returning the
 * newest sandbox first. No sandbox list is cached here; each lookup asks the runtime service.
 */
#include "pkg/corvlet/corvruntime/sandbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/corvruntime/manager.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::corvruntime {

using base::strings::Quote;

// Writes id only on success, so a caller must check the outcome before reading it. Each failure is
// logged and returned as a readable message together with the underlying status.
StartOutcome PodSandboxes::Create(const v1::Pod& pod, uint32_t attempt, std::string* id) {
  auto config = GeneratePodSandboxConfig(pod, attempt);
  if (!config.ok()) {
    std::string msg = fmt::format("GeneratePodSandboxConfig for pod {} failed: {}", Quote(util::format::Pod(pod)),
                                  config.status().message());
    base::LogError("{}", msg);
    return {msg, config.status()};
  }
  // The directory has to exist before the sandbox runs, because the config already hands its path
  // to the runtime. A failure here leaves no sandbox behind.
  if (auto s = os_.MkdirAll(config->log_directory(), 0755); !s.ok()) {
    std::string msg = fmt::format("Create pod log directory for pod {} failed: {}", Quote(util::format::Pod(pod)),
                                  s.message());
    base::LogError("{}", msg);
    return {msg, s};
  }
  auto sid = service_.RunPodSandbox(*config);
  if (!sid.ok()) {
    std::string msg = fmt::format("CreatePodSandbox for pod {} failed: {}", Quote(util::format::Pod(pod)),
                                  sid.status().message());
    base::LogError("{}", msg);
    return {msg, sid.status()};
  }
  *id = *sid;
  return {};
}

base::Result<rt::PodSandboxConfig> PodSandboxes::GeneratePodSandboxConfig(const v1::Pod& pod,
                                                                                       uint32_t attempt) {
  rt::PodSandboxConfig c;
  auto* md = c.mutable_metadata();
  md->set_name(pod.ObjectMeta.Name);
  md->set_namespace_(pod.ObjectMeta.Namespace);
  md->set_uid(pod.ObjectMeta.UID);
  // Name, namespace and UID stay the same when a pod's sandbox is made again; the attempt number
  // tells the two apart.
  md->set_attempt(attempt);
  ToProtoMap(NewPodLabels(pod), c.mutable_labels());
  for (const auto& [k, v] : pod.ObjectMeta.Annotations) (*c.mutable_annotations())[k] = v;
  UNICORV_ASSIGN_OR_RETURN(auto dns, opts_.Helper->GetClusterDNS(pod));
  auto* d = c.mutable_dns_config();
  for (const auto& s : dns.Servers) d->add_servers(s);
  for (const auto& s : dns.Searches) d->add_searches(s);
  // With this resolver option, a name with fewer than five dots is tried against the search
  // domains first: "db.prod" has one dot, so it goes through them before being looked up as it
  // stands.
  if (dns.UseClusterFirstPolicy) d->add_options("ndots:5");
  // A pod on the host's network gets no hostname in its config, and the helper isn't asked for
  // one.
  if (!pod.Spec.HostNetwork) {
    UNICORV_ASSIGN_OR_RETURN(auto host, opts_.Helper->GeneratePodHostNameAndDomain(pod));
    c.set_hostname(host.HostName);
  }
  c.set_log_directory(LogDirectory(pod.ObjectMeta.UID));
  // Containers of a pod share the sandbox's network, so their ports are gathered here in container
  // order. One container with two ports and another with one give three mappings.
  for (const auto& ctr : pod.Spec.Containers) {
    for (const auto& pm : container::MakePortMappings(ctr)) {
      auto* p = c.add_port_mappings();
      p->set_protocol(ToRuntimeProtocol(pm.Protocol));
      p->set_container_port(pm.ContainerPort);
      p->set_host_port(pm.HostPort);
      p->set_host_ip(pm.HostIP);
    }
  }
  // An error from the Linux part discards the whole config, so Create never runs a half-filled
  // one.
  UNICORV_ASSIGN_OR_RETURN(*c.mutable_linux(), GeneratePodSandboxLinuxConfig(pod));
  return c;
}

base::Result<rt::LinuxPodSandboxConfig> PodSandboxes::GeneratePodSandboxLinuxConfig(const v1::Pod& pod) {
  rt::LinuxPodSandboxConfig lc;
  lc.set_cgroup_parent(opts_.Helper->GetPodCgroupParent(pod));
  auto* sc = lc.mutable_security_context();
  sc->set_privileged(container::HasPrivilegedContainer(pod));
  auto sysctls = GetSysctlsFromAnnotations(pod.ObjectMeta.Annotations);
  if (!sysctls.ok()) {
    std::string ann;
    // Annotations a=1 and b=2 appear in the error as "map[a:1 b:2]"; the space is added only once
    // something precedes it.
    for (const auto& [k, v] : pod.ObjectMeta.Annotations) ann += (ann.empty() ? "" : " ") + k + ":" + v;
    return base::InvalidArgument(fmt::format("failed to get sysctls from annotations map[{}] for pod {}: {}", ann,
                                             Quote(util::format::Pod(pod)), sysctls.status().message()));
  }
  for (const auto& [name, value] : *sysctls) (*lc.mutable_sysctls())[name] = value;
  if (const auto& psc = pod.Spec.SecurityContext) {
    // Tests whether a user was set, not its value, so an explicit 0 is passed on, while an unset
    // one leaves the field out for the runtime to decide.
    if (psc->RunAsUser) sc->mutable_run_as_user()->set_value(*psc->RunAsUser);
    auto* ns = sc->mutable_namespace_options();
    ns->set_host_network(pod.Spec.HostNetwork);
    ns->set_host_pid(pod.Spec.HostPID);
    ns->set_host_ipc(pod.Spec.HostIPC);
    // Groups are appended in the order FSGroup, helper's extras, pod's own list, without removing
    // duplicates: FSGroup 2000, extra 3000 and a listed 2000 give 2000, 3000, 2000.
    if (psc->FSGroup) sc->add_supplemental_groups(*psc->FSGroup);
    for (int64_t g : opts_.Helper->GetExtraSupplementalGroupsForPod(pod)) sc->add_supplemental_groups(g);
    for (int64_t g : psc->SupplementalGroups) sc->add_supplemental_groups(g);
    if (psc->SELinuxOptions) {
      auto* o = sc->mutable_selinux_options();
      o->set_user(psc->SELinuxOptions->User);
      o->set_role(psc->SELinuxOptions->Role);
      o->set_type(psc->SELinuxOptions->Type);
      o->set_level(psc->SELinuxOptions->Level);
    }
  }
  return lc;
}

base::Result<std::vector<std::string>> PodSandboxes::IDsByPodUID(
    const std::string& uid, std::optional<rt::PodSandboxState> state) {
  rt::PodSandboxFilter filter;
  (*filter.mutable_label_selector())[kPodUIDLabel] = uid;
  // Without a state the filter matches on the UID label alone, so sandboxes that are no longer
  // ready are returned too.
  if (state) filter.mutable_state()->set_state(*state);
  auto list = service_.ListPodSandbox(&filter);
  if (!list.ok()) {
    base::LogError("ListPodSandbox with pod UID {} failed: {}", Quote(uid), list.status().message());
    return list.status();
  }
  // Newest first: creation times 10, 30, 20 come out as 30, 20, 10, and equal times keep the
  // service's order. GetPortForward takes the first entry, so this order must hold.
  std::stable_sort(list->begin(), list->end(),
                   [](const rt::PodSandbox& a, const rt::PodSandbox& b) { return a.created_at() > b.created_at(); });
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id());
  return ids;
}

base::Result<std::vector<rt::PodSandbox>> PodSandboxes::List(bool all) {
  rt::PodSandboxFilter filter;
  if (!all) filter.mutable_state()->set_state(rt::SANDBOX_READY);
  // Asking for all passes no filter; otherwise only ready sandboxes are requested.
  auto r = service_.ListPodSandbox(all ? nullptr : &filter);
  if (!r.ok()) base::LogError("ListPodSandbox failed: {}", r.status().message());
  return r;
}

base::Result<std::string> PodSandboxes::GetPortForward(const std::string& pod_name, const std::string& pod_ns,
                                                       const std::string& pod_uid, const std::vector<int32_t>& ports) {
  std::string desc = util::format::PodDesc(pod_name, pod_ns, pod_uid);
  auto ids = IDsByPodUID(pod_uid, std::nullopt);
  // A failed lookup is reported as not found, just like an empty one; only the appended message
  // tells them apart.
  if (!ids.ok()) return base::NotFound(fmt::format("failed to find sandboxID for pod {}: {}", desc, ids.status().message()));
  if (ids->empty()) return base::NotFound(fmt::format("failed to find sandboxID for pod {}", desc));
  rt::PortForwardRequest req;
  req.set_pod_sandbox_id((*ids)[0]);
  for (int32_t p : ports) req.add_port(p);
  UNICORV_ASSIGN_OR_RETURN(auto resp, service_.PortForward(req));
  // The result is a URL for the client to stream through; no forwarded data passes through this
  // method.
  return StreamingURL(resp.url());
}

// Keyed by UID rather than name, so a pod recreated under the same name gets a directory of its
// own.
std::string PodSandboxes::LogDirectory(const std::string& uid) const {
  return base::strings::JoinPath(opts_.PodLogsRoot, uid);
}

}  // namespace unicorv::pkg::corvlet::corvruntime
