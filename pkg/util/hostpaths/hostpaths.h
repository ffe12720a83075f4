// The host paths the node's components read and write, as one settings
// record: each defaults to the node's standard path, and a test
// points all of them into a temporary directory (testing/temp_host_paths.h)
// so that nothing it runs touches the machine's own.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace unicorv::pkg::util::hostpaths {

// Where Debian's containernetworking-plugins puts the CNI plug-ins.
inline constexpr const char* kDebianCniBinDir = "/usr/lib/cni";

struct HostPaths {
  std::string corvlet_root = "/var/lib/corvlet";           // the node agent's files and volumes
  std::string pod_logs = "/var/log/pods";                   // one directory per pod UID
  std::string container_logs = "/var/log/containers";      // links to container log files
  std::string node_logs = "/var/log";                       // served under /logs/
  std::string pod_manifests = "/etc/corvane/manifests";    // static pod manifests
  std::string cni_conf_dir = "/etc/cni/net.d";
  std::string cni_bin_dir = "/opt/cni/bin";
  std::string cni_bin_fallback = kDebianCniBinDir;         // used when cni_bin_dir holds no plug-in
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string proc_sys = "/proc/sys";                       // kernel tunables
  std::string xtables_lock = "/run/xtables.lock";
  std::string runtime_root = "/var/lib/devedaruza";        // the runtime shim's sandbox checkpoints
  std::string runtime_socket = "/var/run/devedaruza.sock";  // where the agent serves its runtime

  bool operator==(const HostPaths&) const = default;
};

// The paths one node agent owns alone (its root directory, pod and
// container logs, the runtime's checkpoints and socket) under `dir`; the
// host-wide ones (packet-filter lock, kernel tunables, cgroups, CNI, node
// logs, manifests) as in `base`. Two agents of one host on different state
// directories then never see each other's pods.
HostPaths AgentPathsUnder(const std::string& dir, HostPaths base = {});

// The directory to run CNI plug-ins from: cni_bin_dir when it is set and
// holds at least one entry, otherwise cni_bin_fallback (which may be empty
// too: the caller then reports the missing plug-in by name).
std::string CniBinDir(const HostPaths& paths);

// "<proc_sys>/net/ipv4/ip_forward" for "net/ipv4/ip_forward" or
// "net.ipv4.ip_forward": a tunable's file.
std::string SysctlPath(const HostPaths& paths, std::string_view name);

}  // namespace unicorv::pkg::util::hostpaths
