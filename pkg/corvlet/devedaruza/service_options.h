// What the runtime shim over the container engine is built with, and the
// call context its operations take (it bounds their engine calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/container_manager.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/devedaruza/network.h"
#include "pkg/corvlet/server/streaming/server.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace rt = ::runtime;
using Ctx = libdocker::CallContext;

inline constexpr char kDefaultSandboxImage[] = "unicorv.local/pause-amd64:3.0";
inline constexpr char kMinimumDockerAPIVersion[] = "1.22.0";

struct DockerServiceOptions {
  std::string seccomp_profile_root = "/var/lib/corvlet/seccomp";
  std::string pod_sandbox_image;       // empty: kDefaultSandboxImage
  std::string cgroup_driver = "cgroupfs";  // the node agent's; empty: take the engine's
  // "native": the engine's exec; "nsenter": the host's nsenter program
  // (`nsenter`, looked up on PATH) in the container's namespaces.
  std::string exec_handler = "native";
  std::string nsenter = "nsenter";
  std::string root_directory = "/var/lib/devedaruza";  // checkpoints under <root>/sandbox
  bool disable_shared_pid = false;
  // The pod network: the plug-in of that name ("cni"; empty: the no-op
  // one) with its settings; `network_plugin`, when set, is used instead.
  std::string network_plugin_name;
  std::string cni_conf_dir;  // empty: /etc/cni/net.d
  std::string cni_bin_dir;   // empty: /opt/cni/bin
  int network_plugin_mtu = 0;
  std::string hairpin_mode = "hairpin-veth";  // the effective mode (netutil)
  std::string non_masquerade_cidr = "10.0.0.0/8";
  std::string pod_cidr;  // sent to the plug-in once it is chosen
  std::string corvnet_address_store;  // empty: corvnet's default
  std::string cni_cache_dir;  // the CNI plug-in's ADD results for DEL; empty: none kept
  // Each CNI program run's bound: the runtime's request time-out, which
  // ends the agent's own call.
  std::chrono::milliseconds cni_plugin_timeout{std::chrono::minutes(2)};
  std::shared_ptr<NetworkPlugin> network_plugin;
  // What the no-op plug-in (an empty name) runs and writes.
  network::NoopOptions noop;
  // The lowest OOM score adjustment the host lets containers have; unset:
  // 0 when this process lacks CAP_SYS_RESOURCE, else no floor.
  std::optional<int64_t> oom_score_adj_floor;
  // Whether the host lets containers run privileged; unset: whether this
  // process holds every capability.
  std::optional<bool> privileged_allowed;
  // The engine's own processes kept at a low OOM score (Start); off: left alone.
  bool manage_engine_processes = true;
  ContainerManagerOptions engine_processes;
  // What the engine's version is cached by; null: the real clock.
  base::clock::PassiveClock* clock = nullptr;
  // The streaming server's settings (the node agent's "/cri/" base URL and
  // its idle time-out); unset: no streaming server, and the streaming
  // requests answer "streaming method ... disabled".
  std::optional<server::streaming::Config> streaming;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
