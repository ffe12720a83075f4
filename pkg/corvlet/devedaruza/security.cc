/*
 * Turns the Linux settings of pod and container requests into the engine's create configuration.
 * ApplySandboxSecurityContext and ApplyContainerSecurityContext take a security context through
 * the same steps: the user goes into the EngineConfig, then groups, privilege, capabilities and
 * labels into the EngineHostConfig, and the namespace modes come last. Seccomp options take a
 * separate path, from the pod's annotations through GetSecurityOpts, and are returned for the
 * caller to place. ModifyPIDNamespaceOverrides rewrites a PidMode that is already set, so it has
 * an effect only after the container's namespace modes are in.
 */
#include "pkg/corvlet/devedaruza/security.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json_io.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

// JSON without insignificant white space; fails, with the reader's error,
// on text that is not one JSON value.
base::Result<std::string> CompactJson(std::string_view in) {
  // The whole text is checked before a byte is dropped, because the loop below tells only strings
  // from the rest: it would turn "{} {}" into "{}{}" without noticing. ExpectEnd refuses that
  // second value.
  machinery::reflect::JsonReader r(in);
  UNICORV_RETURN_IF_ERROR(r.CheckSize());
  UNICORV_RETURN_IF_ERROR(r.Skip());
  UNICORV_RETURN_IF_ERROR(r.ExpectEnd());
  std::string out;
  bool in_str = false, esc = false;
  for (char c : in) {
    // Inside a string every byte is kept, white space too. esc marks the byte after a backslash,
    // so in "x\" y" the escaped quote only clears esc, the string goes on and the blank after it
    // survives.
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else if (c == '"') {
      in_str = true;
    }
    out += c;
  }
  return out;
}

std::vector<DockerOpt> Unconfined() { return {{"seccomp", "unconfined"}}; }

}  // namespace

base::Result<std::vector<DockerOpt>> GetSeccompDockerOpts(const google::protobuf::Map<std::string, std::string>& ann,
                                                          const std::string& container_name,
                                                          const std::string& profile_root) {
  // The container's own annotation wins, and the pod's is looked up only when there is none. A
  // container marked "unconfined" therefore stays so in a pod that names a local profile.
  auto it = ann.find(kSeccompContainerAnnotationPrefix + container_name);
  if (it == ann.end()) it = ann.find(kSeccompPodAnnotationKey);
  // Without a profile asked for, the engine's own default profile applies:
  // a pod is confined unless it asks not to be.
  if (it == ann.end()) return std::vector<DockerOpt>{};
  const std::string& v = it->second;
  if (v == "unconfined") return Unconfined();
  if (v == "docker/default") return std::vector<DockerOpt>{};
  if (!v.starts_with("localhost/")) return base::InvalidArgument("unknown seccomp profile option: " + v);
  // 10 is the length of "localhost/", so "localhost/prof.json" leaves "prof.json".
  std::string name = v.substr(10);
  // Every element of the name is checked: nothing outside the root is read.
  size_t start = 0;
  // Takes the name apart at its slashes: "a/../b" yields "a", then "..", and is refused there.
  // Only an element that is exactly ".." counts, so "a..b" passes.
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (elem == "..") {
      return base::InvalidArgument("cannot load seccomp profile " + Quote(name) +
                                   ": the name leaves the profile directory");
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string path = profile_root + "/" + name;
  auto text = base::ReadFile(path);
  // The file error's code is kept and only its text is wrapped, so a caller can still tell the
  // kinds of failure apart.
  if (!text.ok()) return base::Status(text.status().code(), "cannot load seccomp profile " + Quote(name) + ": " + text.status().message());
  // Text that is not JSON returns the JSON reader's error as it is, without the "cannot load
  // seccomp profile" wording.
  UNICORV_ASSIGN_OR_RETURN(std::string compact, CompactJson(*text));
  return std::vector<DockerOpt>{{"seccomp", compact}};
}

base::Result<std::vector<std::string>> GetSeccompSecurityOpts(const std::string& container_name,
                                                              const rt::PodSandboxConfig* sandbox,
                                                              const std::string& profile_root, char sep) {
  // No sandbox config counts as one without annotations, which gives no options.
  google::protobuf::Map<std::string, std::string> none;
  UNICORV_ASSIGN_OR_RETURN(auto opts, GetSeccompDockerOpts(sandbox ? sandbox->annotations() : none, container_name,
                                                           profile_root));
  return FmtDockerOpts(opts, sep);
}

base::Result<std::vector<std::string>> GetSecurityOpts(const std::string& container_name,
                                                       const rt::PodSandboxConfig* sandbox,
                                                       const std::string& profile_root, char sep) {
  auto opts = GetSeccompSecurityOpts(container_name, sandbox, profile_root, sep);
  if (!opts.ok()) {
    return base::Status(opts.status().code(), "failed to generate seccomp security options for container " +
                                                  Quote(container_name) + ": " + opts.status().message());
  }
  return opts;
}

std::vector<std::string> GetApparmorSecurityOpts(const rt::LinuxContainerSecurityContext* sc, char sep) {
  // No option at all leaves the choice of profile to the engine. Any other name goes through, less
  // its "localhost/" prefix: "localhost/tight" gives "apparmor=tight" when sep is '='.
  if (!sc || sc->apparmor_profile().empty() || sc->apparmor_profile() == "runtime/default") return {};
  std::string p = sc->apparmor_profile();
  if (p.starts_with("localhost/")) p = p.substr(10);
  return FmtDockerOpts({{"apparmor", p}}, sep);
}

std::vector<std::string> ModifySecurityOptions(std::vector<std::string> opts, const rt::SELinuxOption& o, char sep) {
  // Empty parts are left out. The separator varies only inside the label's name, while the colon
  // before the value is fixed: type "t" gives "label=type:t" or "label:type:t".
  auto add = [&](const std::string& name, const std::string& v) {
    if (!v.empty()) opts.push_back(name + ":" + v);
  };
  add(DockerLabelUser(sep), o.user());
  add(DockerLabelRole(sep), o.role());
  add(DockerLabelType(sep), o.type());
  add(DockerLabelLevel(sep), o.level());
  return opts;
}

void ModifyContainerConfig(const rt::LinuxContainerSecurityContext* sc, libdocker::EngineConfig& config) {
  if (!sc) return;
  // Presence decides, not the value, so user 0 is written as "0" and not taken for unset. The name
  // is handled second so that it wins when both are given.
  if (sc->has_run_as_user()) config.User = std::to_string(sc->run_as_user().value());
  if (!sc->run_as_username().empty()) config.User = sc->run_as_username();
}

void ModifyHostConfig(const rt::LinuxContainerSecurityContext* sc, libdocker::EngineHostConfig& hc, char sep) {
  if (!sc) return;
  // Groups are added to those hc already holds, whereas the two flags, and the capabilities when
  // given, replace what is there.
  for (int64_t g : sc->supplemental_groups()) hc.GroupAdd.push_back(std::to_string(g));
  hc.Privileged = sc->privileged();
  hc.ReadonlyRootfs = sc->readonly_rootfs();
  if (sc->has_capabilities()) {
    hc.CapAdd.assign(sc->capabilities().add_capabilities().begin(), sc->capabilities().add_capabilities().end());
    hc.CapDrop.assign(sc->capabilities().drop_capabilities().begin(), sc->capabilities().drop_capabilities().end());
  }
  // The list goes in as a copy and comes back with the labels added, so options set earlier stay
  // in front; the AppArmor option follows them.
  if (sc->has_selinux_options()) hc.SecurityOpt = ModifySecurityOptions(hc.SecurityOpt, sc->selinux_options(), sep);
  for (auto& o : GetApparmorSecurityOpts(sc, sep)) hc.SecurityOpt.push_back(std::move(o));
}

void ModifyHostNetworkOptionForSandbox(bool host_network, const std::string* plugin, libdocker::EngineHostConfig& hc) {
  if (host_network) {
    hc.NetworkMode = "host";
  } else if (!plugin) {
    hc.NetworkMode = "default";
  } else if (*plugin == "cni" || *plugin == "corvnet") {
    hc.NetworkMode = "none";
  } else {
    hc.NetworkMode = "default";
  }
}

void ModifySandboxNamespaceOptions(const rt::NamespaceOption& ns, libdocker::EngineHostConfig& hc,
                                   const std::string* plugin) {
  // IPC and PID modes that are not asked for stay as hc has them, but the network mode is written
  // in every case.
  if (ns.host_ipc()) hc.IpcMode = "host";
  if (ns.host_pid()) hc.PidMode = "host";
  ModifyHostNetworkOptionForSandbox(ns.host_network(), plugin, hc);
}

void ModifyHostNetworkOptionForContainer(bool host_network, const std::string& sandbox_id,
                                         libdocker::EngineHostConfig& hc) {
  // The sandbox's network and IPC namespaces, the host's only through it.
  std::string s = "container:" + sandbox_id;
  hc.NetworkMode = s;
  hc.IpcMode = s;
  hc.UTSMode = host_network ? "host" : "";
}

void ModifyContainerNamespaceOptions(const rt::NamespaceOption& ns, const std::string& sandbox_id,
                                     libdocker::EngineHostConfig& hc) {
  hc.PidMode = ns.host_pid() ? "host" : "container:" + sandbox_id;
  ModifyHostNetworkOptionForContainer(ns.host_network(), sandbox_id, hc);
}

void ApplySandboxSecurityContext(const rt::LinuxPodSandboxConfig* lc, libdocker::EngineConfig& config,
                                 libdocker::EngineHostConfig& hc, const std::string* plugin, char sep) {
  // Without Linux settings even the network mode is left alone. A caller that needs "none" for a
  // plug-in must pass at least an empty config.
  if (!lc) return;
  // No security context means no host network, yet the mode must still be chosen from the
  // plug-in's name.
  if (!lc->has_security_context()) {
    ModifyHostNetworkOptionForSandbox(false, plugin, hc);
    return;
  }
  const auto& s = lc->security_context();
  // Only these are carried over: a sandbox is never privileged.
  rt::LinuxContainerSecurityContext sc;
  *sc.mutable_supplemental_groups() = s.supplemental_groups();
  if (s.has_run_as_user()) *sc.mutable_run_as_user() = s.run_as_user();
  sc.set_readonly_rootfs(s.readonly_rootfs());
  if (s.has_selinux_options()) *sc.mutable_selinux_options() = s.selinux_options();
  if (s.has_namespace_options()) *sc.mutable_namespace_options() = s.namespace_options();
  ModifyContainerConfig(&sc, config);
  ModifyHostConfig(&sc, hc, sep);
  ModifySandboxNamespaceOptions(sc.namespace_options(), hc, plugin);
}

void ApplyContainerSecurityContext(const rt::LinuxContainerConfig* lc, const std::string& sandbox_id,
                                   libdocker::EngineConfig& config, libdocker::EngineHostConfig& hc, char sep) {
  if (!lc) return;
  // With a null sc the next two calls change nothing, but the namespaces below are still set:
  // default options ask for nothing of the host's, so the container joins its sandbox.
  const rt::LinuxContainerSecurityContext* sc = lc->has_security_context() ? &lc->security_context() : nullptr;
  ModifyContainerConfig(sc, config);
  ModifyHostConfig(sc, hc, sep);
  rt::NamespaceOption ns;
  if (sc && sc->has_namespace_options()) ns = sc->namespace_options();
  ModifyContainerNamespaceOptions(ns, sandbox_id, hc);
}

void ModifyPIDNamespaceOverrides(bool disable_shared_pid, const SemVer& v, libdocker::EngineHostConfig& hc) {
  // "host" and an empty mode are left alone; only joining the sandbox's PID namespace is undone.
  // API 1.25.0 clears "container:sb", and so does a pre-release of 1.26.0, which sorts below its
  // release.
  if (!hc.PidMode.starts_with("container:")) return;
  if (disable_shared_pid || v < SemVer{1, 26, 0, ""}) hc.PidMode = "";
}

base::Result<std::string> GetNetworkNamespace(const libdocker::EngineContainerDetails& c) {
  // PID 0 means that no process is left, and a path built from it would name no namespace.
  if (c.State.Pid == 0) {
    return base::FailedPrecondition("Cannot find network namespace for the terminated container " + Quote(c.Id));
  }
  return "/proc/" + std::to_string(c.State.Pid) + "/ns/net";
}

base::Result<int> SocketInNetns(const std::string& netns) {
  base::Result<int> out = base::Internal("not run");
  // setns moves only the calling thread, so the caller's own never leaves its namespace. The
  // thread writes out by reference, and the join makes it complete before it is returned.
  std::thread t([&] {
    int target = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
      out = base::ErrnoStatus(errno, "open " + netns);
      return;
    }
    // The way back must be opened before entering: afterwards this path would name the pod's
    // namespace.
    int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      out = base::ErrnoStatus(errno, "enter " + netns);
      ::close(target);
      if (own >= 0) ::close(own);
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Saved at once, since the setns and close calls below may overwrite errno.
    int err = errno;
    // The thread goes back before it ends, so that nothing else ever runs
    // in the pod's namespace.
    if (::setns(own, CLONE_NEWNET) != 0) {
      base::LogFatal("cannot leave the network namespace {}: {}", netns, std::strerror(errno));
    }
    ::close(own);
    ::close(target);
    out = fd >= 0 ? base::Result<int>(fd) : base::ErrnoStatus(err, "socket");
  });
  t.join();
  return out;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
