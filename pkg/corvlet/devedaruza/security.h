// The interface's Linux settings as the engine's configuration: user,
// groups, privilege, capabilities, SELinux, AppArmor and seccomp options,
// the namespace modes that join a pod's containers to its sandbox, and the
// path of a container's network namespace.
//
// Thread safety: pure functions over the records they are given.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/helpers.h"

namespace unicorv::pkg::corvlet::devedaruza {

inline constexpr char kSeccompContainerAnnotationPrefix[] = "container.seccomp.security.alpha.corvane.internal/";
inline constexpr char kSeccompPodAnnotationKey[] = "seccomp.security.alpha.corvane.internal/pod";

// The seccomp options of one container: none without annotations and for
// "docker/default" (the engine's own default profile applies), unconfined
// only when asked for, the
// compacted JSON of "localhost/<name>" under `profile_root`. A name with a
// ".." element, or one that leaves the root, is refused before any read.
base::Result<std::vector<DockerOpt>> GetSeccompDockerOpts(const google::protobuf::Map<std::string, std::string>& annotations,
                                                          const std::string& container_name,
                                                          const std::string& profile_root);
base::Result<std::vector<std::string>> GetSeccompSecurityOpts(const std::string& container_name,
                                                              const rt::PodSandboxConfig* sandbox,
                                                              const std::string& profile_root, char sep);
// As GetSeccompSecurityOpts, its error naming the container (the sandbox's
// is "POD").
base::Result<std::vector<std::string>> GetSecurityOpts(const std::string& container_name,
                                                       const rt::PodSandboxConfig* sandbox,
                                                       const std::string& profile_root, char sep);
std::vector<std::string> GetApparmorSecurityOpts(const rt::LinuxContainerSecurityContext* sc, char sep);
// The engine's SELinux label option names: "label", the separator, the part.
inline std::string DockerLabelUser(char sep) { return std::string("label") + sep + "user"; }
inline std::string DockerLabelRole(char sep) { return std::string("label") + sep + "role"; }
inline std::string DockerLabelType(char sep) { return std::string("label") + sep + "type"; }
inline std::string DockerLabelLevel(char sep) { return std::string("label") + sep + "level"; }
std::vector<std::string> ModifySecurityOptions(std::vector<std::string> opts, const rt::SELinuxOption& o, char sep);

void ModifyContainerConfig(const rt::LinuxContainerSecurityContext* sc, libdocker::EngineConfig& config);
void ModifyHostConfig(const rt::LinuxContainerSecurityContext* sc, libdocker::EngineHostConfig& hc, char sep);

// A sandbox's network mode: "host" for host networking, "none" under a
// plug-in that sets the network up itself (cni, corvnet), else "default".
// `plugin`: the plug-in's name, null without one.
void ModifyHostNetworkOptionForSandbox(bool host_network, const std::string* plugin, libdocker::EngineHostConfig& hc);
// The host's IPC and PID namespaces when asked for, and the network mode.
void ModifySandboxNamespaceOptions(const rt::NamespaceOption& ns, libdocker::EngineHostConfig& hc,
                                   const std::string* plugin);
// A container joins its sandbox's network and IPC namespaces; under host
// networking it also takes the host's UTS namespace.
void ModifyHostNetworkOptionForContainer(bool host_network, const std::string& sandbox_id,
                                         libdocker::EngineHostConfig& hc);
// The sandbox's PID namespace, or the host's when asked for, and the network.
void ModifyContainerNamespaceOptions(const rt::NamespaceOption& ns, const std::string& sandbox_id,
                                     libdocker::EngineHostConfig& hc);

// `network_plugin`: the plug-in's name, null without one.
void ApplySandboxSecurityContext(const rt::LinuxPodSandboxConfig* lc, libdocker::EngineConfig& config,
                                 libdocker::EngineHostConfig& hc, const std::string* network_plugin, char sep);
void ApplyContainerSecurityContext(const rt::LinuxContainerConfig* lc, const std::string& sandbox_id,
                                   libdocker::EngineConfig& config, libdocker::EngineHostConfig& hc, char sep);
void ModifyPIDNamespaceOverrides(bool disable_shared_pid, const SemVer& api_version, libdocker::EngineHostConfig& hc);

// "/proc/<pid>/ns/net"; a stopped container has none.
base::Result<std::string> GetNetworkNamespace(const libdocker::EngineContainerDetails& c);

// A TCP socket made inside the network namespace at `netns`: the socket
// keeps its namespace once made, so only a short thread of its own enters
// it.
base::Result<int> SocketInNetns(const std::string& netns);

}  // namespace unicorv::pkg::corvlet::devedaruza
