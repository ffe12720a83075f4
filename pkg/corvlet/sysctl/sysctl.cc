/*
 * Decides at pod admission whether the sysctls named in a pod's annotations may be set. Whitelist
 * checks one annotation against patterns that are sorted, when it is built, into exact names and
 * prefixes, each stored with the kernel namespace that isolates it. RuntimeAdmitHandler settles
 * once, from the container runtime's type and API version, the answer it gives to pods that ask
 * for sysctls. Both let a pod without sysctls through.
 */
#include "pkg/corvlet/sysctl/sysctl.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/annotations.h"
#include "pkg/apis/extensions/validation/podsecuritypolicy.h"

namespace unicorv::pkg::corvlet::sysctl {
namespace {

using base::strings::Quote;

// The pattern rule is the one pod security policies are checked with.
using ::unicorv::pkg::apis::extensions::validation::IsValidSysctlPattern;
using ::unicorv::pkg::apis::extensions::validation::kSysctlPatternRegex;
using ::unicorv::pkg::api::validation::kSysctlMaxLength;

// A missing key and an empty value both come back as "", so callers can't tell them apart.
std::string AnnotationOf(const v1::Pod& pod, const std::string& key) {
  auto it = pod.ObjectMeta.Annotations.find(key);
  return it == pod.ObjectMeta.Annotations.end() ? "" : it->second;
}

}  // namespace

// Takes a full sysctl name or a pattern's prefix without its star: "kernel.shmmax" and
// "kernel.shm" both give "ipc", while "kernel." gives "" because it also covers names outside the
// listed groups.
std::string NamespacedBy(std::string_view name) {
  if (name == "kernel.sem") return "ipc";
  for (auto [prefix, ns] : {std::pair{"kernel.shm", "ipc"}, {"kernel.msg", "ipc"}, {"fs.mqueue.", "ipc"}, {"net.", "net"}})
    if (name.starts_with(prefix)) return ns;
  return "";
}

const std::vector<std::string>& SafeSysctlWhitelist() {
  static const std::vector<std::string> kSafe = {"kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range",
                                                 "net.ipv4.tcp_syncookies"};
  return kSafe;
}

// One bad pattern fails the whole list. No entry is stored with an empty namespace, which Validate
// relies on.
base::Result<std::shared_ptr<Whitelist>> Whitelist::New(const std::vector<std::string>& patterns,
                                                        std::string annotation_key) {
  auto w = std::shared_ptr<Whitelist>(new Whitelist());
  w->annotation_key_ = std::move(annotation_key);
  for (const auto& p : patterns) {
    if (!IsValidSysctlPattern(p))
      return base::InvalidArgument(fmt::format("sysctl {} must have at most {} characters and match regex {}",
                                               Quote(p), kSysctlMaxLength, kSysctlPatternRegex));
    if (p.ends_with('*')) {
      // "net.ipv4.*" is stored as the prefix "net.ipv4." with namespace "net"; a bare "*" leaves
      // an empty prefix and is refused below.
      std::string prefix = p.substr(0, p.size() - 1);
      std::string ns = NamespacedBy(prefix);
      if (ns.empty()) return base::InvalidArgument(fmt::format("the sysctls {} are not known to be namespaced", Quote(p)));
      w->prefixes_[prefix] = ns;
    } else {
      std::string ns = NamespacedBy(p);
      if (ns.empty()) return base::InvalidArgument(fmt::format("the sysctl {} are not known to be namespaced", Quote(p)));
      w->sysctls_[p] = ns;
    }
  }
  return w;
}

base::Status Whitelist::Validate(const std::string& name, bool host_net, bool host_ipc) const {
  std::string ns;
  if (auto it = sysctls_.find(name); it != sysctls_.end()) {
    ns = it->second;
  } else {
    // Prefixes that overlap can't disagree: whatever matches the same name falls in the same
    // namespace, so the order of the loop doesn't matter.
    for (const auto& [prefix, n] : prefixes_)
      if (name.starts_with(prefix)) ns = n;
    if (ns.empty()) return base::PermissionDenied(fmt::format("{} not whitelisted", Quote(name)));
  }
  // With the host's namespace shared, the sysctl would change the node itself.
  // "net.ipv4.tcp_syncookies" is refused for a pod on the host network, but host IPC alone doesn't
  // matter to it.
  if ((ns == "ipc" && host_ipc) || (ns == "net" && host_net))
    return base::PermissionDenied(fmt::format("{} not allowed with host {} enabled", Quote(name), ns));
  return base::OkStatus();
}

lifecycle::PodAdmitResult Whitelist::Admit(const lifecycle::PodAdmitAttributes& attrs) {
  const v1::Pod& pod = *attrs.Pod;
  std::string value = AnnotationOf(pod, annotation_key_);
  if (value.empty()) return {.Admit = true};
  auto sysctls = api::helper::SysctlsFromPodAnnotation(value);
  if (!sysctls.ok())
    return {.Reason = "InvalidSysctlAnnotation",
            .Message = fmt::format("invalid {} annotation: {}", annotation_key_, sysctls.status().message())};
  // The first forbidden sysctl refuses the whole pod, and only that one is named in the message.
  for (const auto& s : *sysctls) {
    base::Status err = Validate(s.Name, pod.Spec.HostNetwork, pod.Spec.HostIPC);
    if (!err.ok()) return {.Reason = "SysctlForbidden", .Message = fmt::format("forbidden sysctl: {}", err.message())};
  }
  return {.Admit = true};
}

// An unsupported runtime still yields a handler, one that refuses; an error is returned only when
// the version can't be read or compared.
base::Result<std::shared_ptr<RuntimeAdmitHandler>> RuntimeAdmitHandler::New(container::Runtime& runtime) {
  std::string type = runtime.Type();
  if (type != "docker")
    return std::make_shared<RuntimeAdmitHandler>(lifecycle::PodAdmitResult{
        .Reason = "SysctlUnsupported", .Message = fmt::format("runtime {} does not support sysctls", type)});
  auto version = runtime.APIVersion();
  if (!version.ok())
    return base::UnknownError(fmt::format("failed to get runtime version: {}", version.status().message()));
  // This is the Docker API version, not the release: API 1.24 came with Docker 1.12, the release
  // the refusal names.
  auto cmp = (*version)->Compare("1.24.0");
  if (!cmp.ok())
    return base::UnknownError(
        fmt::format("failed to compare Docker version for sysctl support: {}", cmp.status().message()));
  if (*cmp >= 0) return std::make_shared<RuntimeAdmitHandler>(lifecycle::PodAdmitResult{.Admit = true});
  return std::make_shared<RuntimeAdmitHandler>(lifecycle::PodAdmitResult{
      .Reason = "SysctlUnsupported", .Message = "Docker before 1.12 does not support sysctls"});
}

lifecycle::PodAdmitResult RuntimeAdmitHandler::Admit(const lifecycle::PodAdmitAttributes& attrs) {
  auto both = api::helper::SysctlsFromPodAnnotations(attrs.Pod->ObjectMeta.Annotations);
  if (!both.ok())
    return {.Reason = "InvalidSysctlAnnotation",
            .Message = fmt::format("invalid sysctl annotation: {}", both.status().message())};
  // Checked before the stored result, so that pods without sysctls still run on a runtime that
  // can't set them.
  if (both->first.empty() && both->second.empty()) return {.Admit = true};
  return result_;
}

}  // namespace unicorv::pkg::corvlet::sysctl
