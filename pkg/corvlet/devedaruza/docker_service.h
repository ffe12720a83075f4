// The container runtime interface served over the container engine: pod
// sandboxes (one engine container each, with a checkpoint beside it),
// containers, images, commands in containers, attach and port forwarding,
// and the runtime's version and status. Every operation takes the caller's
// context, which bounds its engine calls.
//
// Thread safety: operations run concurrently from the gRPC server's
// threads; shared state is the readiness table (under its lock), the
// version cache (under its own) and the legacy flag (atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/checkpoint.h"
#include "pkg/corvlet/devedaruza/container_manager.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/network.h"
#include "pkg/corvlet/devedaruza/semver.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/streaming/server.h"

namespace unicorv::pkg::corvlet::devedaruza {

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
  // The streaming server's settings (the node agent's "/cri/" base URL and
  // its idle time-out); unset: no streaming server, and the streaming
  // requests answer "streaming method ... disabled".
  std::optional<server::streaming::Config> streaming;
};

// What a finished exec reports.
struct ExecExit {
  int64_t exit_code = 0;
};
inline constexpr base::ErrorKind kErrExecExited{base::Code::kUnknown, "Error executing in Docker Container"};

// A sandbox's host-port mapping, as the network plug-ins read it.
using HostPortMapping = network::PortMapping;

// What a container's logs are read from: since (seconds or a time, the time
// winning), time stamps, follow, the last lines.
struct LogOptions {
  std::optional<int64_t> SinceSeconds;
  std::optional<int64_t> SinceTimeUnix;
  bool Timestamps = false;
  bool Follow = false;
  std::optional<int64_t> TailLines;
};

// Whether the engine's logging driver writes the files the node agent
// reads ("json-file").
base::Result<bool> IsCRISupportedLogDriver(libdocker::Interface& client, const libdocker::CallContext& ctx);
// A container's logs read from the engine, for engines whose driver the
// node agent cannot read.
base::Status GetContainerLogs(libdocker::Interface& client, const libdocker::CallContext& ctx,
                              const std::string& container_id, const LogOptions& opts, libdocker::ByteSink* out,
                              libdocker::ByteSink* err);

using server::streaming::ErrorStreamingDisabled;

class DockerService;
// The streaming server's runtime over the service's live streams; the
// service outlives it.
std::shared_ptr<server::streaming::Runtime> NewStreamingRuntime(DockerService* service);

class DockerService {
 public:
  // Checks the engine's version (at least API 1.22) and its cgroup driver
  // against the node agent's.
  static base::Result<std::unique_ptr<DockerService>> New(std::shared_ptr<libdocker::Interface> client,
                                                          DockerServiceOptions opts);
  ~DockerService();

  // Starts the legacy clean-up check and the engine processes' check.
  base::Status Start();

  base::Result<rt::VersionResponse> Version(const Ctx& ctx);
  rt::RuntimeStatus Status(const Ctx& ctx);
  void UpdateRuntimeConfig(const rt::RuntimeConfig* config);

  // Sandboxes.
  base::Result<std::string> RunPodSandbox(const Ctx& ctx, const rt::PodSandboxConfig* config);
  base::Status StopPodSandbox(const Ctx& ctx, const std::string& id);
  base::Status RemovePodSandbox(const Ctx& ctx, const std::string& id);
  base::Result<rt::PodSandboxStatus> PodSandboxStatus(const Ctx& ctx, const std::string& id);
  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* filter);

  // Containers.
  base::Result<std::vector<rt::Container>> ListContainers(const Ctx& ctx, const rt::ContainerFilter* filter);
  base::Result<std::string> CreateContainer(const Ctx& ctx, const std::string& sandbox_id,
                                            const rt::ContainerConfig* config, const rt::PodSandboxConfig* sandbox);
  base::Status StartContainer(const Ctx& ctx, const std::string& id);
  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t timeout);
  base::Status RemoveContainer(const Ctx& ctx, const std::string& id);
  base::Result<rt::ContainerStatus> ContainerStatus(const Ctx& ctx, const std::string& id);

  // Images.
  base::Result<std::vector<rt::Image>> ListImages(const Ctx& ctx, const rt::ImageFilter* filter);
  base::Result<std::optional<rt::Image>> ImageStatus(const Ctx& ctx, const rt::ImageSpec& spec);
  base::Result<std::string> PullImage(const Ctx& ctx, const rt::ImageSpec& spec, const rt::AuthConfig* auth);
  base::Status RemoveImage(const Ctx& ctx, const rt::ImageSpec& spec);

  // Commands. ExecSync: a command that ran and exited non-zero gives its
  // output and a kErrExecExited error; `exit_code` receives the code.
  base::Status ExecSync(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                        std::chrono::seconds timeout, std::string* out, std::string* err, int* exit_code);
  // The streaming requests: a one-use URL of the streaming server once the
  // container (the sandbox) is found running; without a streaming server
  // ErrorStreamingDisabled.
  base::Result<rt::ExecResponse> Exec(const Ctx& ctx, const rt::ExecRequest& req);
  base::Result<rt::AttachResponse> Attach(const Ctx& ctx, const rt::AttachRequest& req);
  base::Result<rt::PortForwardResponse> PortForward(const Ctx& ctx, const rt::PortForwardRequest& req);

  // The streaming runtime, for the node agent's streaming server: live
  // streams. Exec runs in the engine, as the container's user, in its
  // namespaces and under its seccomp profile.
  base::Status StreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                          libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                          int* exit_code, server::remotecommand::SizeQueue* resize = nullptr);
  // Terminal sizes from `resize` go to the container's terminal; the queue
  // is closed when the call returns.
  base::Status StreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in,
                            libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                            server::remotecommand::SizeQueue* resize = nullptr);
  // Splices `stream` to the TCP port on the sandbox's loopback.
  base::Status StreamPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port,
                                 libdocker::ByteSource* in, libdocker::ByteSink* out);
  // The TCP port on the sandbox's loopback, connected: a descriptor the
  // caller owns.
  base::Result<int> DialPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port);

  // The node agent's "/cri/" path: the streaming server's URLs (404
  // without a streaming server).
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w);

  // For the network plug-ins.
  base::Result<std::string> GetNetNS(const Ctx& ctx, const std::string& sandbox_id);
  // From the checkpoint; none for a sandbox without one.
  base::Result<std::vector<HostPortMapping>> GetPodPortMappings(const std::string& sandbox_id);
  std::string GenerateExpectedCgroupParent(const std::string& cgroup_parent) const;
  base::Result<SemVer> GetDockerAPIVersion(const Ctx& ctx);
  bool LegacyCleanupDone() const { return legacy_done_.load(); }
  CheckpointHandler& checkpoints() { return *checkpoints_; }

 private:
  DockerService() = default;

  base::Result<libdocker::EngineVersion> GetDockerVersion(const Ctx& ctx);
  // The plug-in chosen by the options, behind the manager.
  base::Status InitNetwork();
  base::Status CheckVersionCompatibility(const Ctx& ctx);
  std::pair<bool, bool> GetNetworkReady(const std::string& id);
  void SetNetworkReady(const std::string& id, bool ready);
  void ClearNetworkReady(const std::string& id);
  std::string GetIP(const Ctx& ctx, const std::string& id, const libdocker::EngineContainerDetails& c);
  // Whether the sandbox has the network it must have: false only for a
  // running one this shim did not make whose network the plug-in (asked
  // once) cannot find.
  bool CheckNetworkOfUnknownSandbox(const std::string& id, const libdocker::EngineContainerDetails& c);
  base::Result<libdocker::EngineContainerCreateConfig> MakeSandboxDockerConfig(const Ctx& ctx,
                                                                               const rt::PodSandboxConfig& c,
                                                                               const std::string& image);
  int64_t ClampOomScoreAdj(int64_t v);
  base::Status CreateContainerLogSymlink(const Ctx& ctx, const std::string& id);
  base::Status RemoveContainerLogSymlink(const Ctx& ctx, const std::string& id);
  base::Result<libdocker::EngineContainerDetails> CheckContainerStatus(const Ctx& ctx, const std::string& id);
  base::Result<std::vector<rt::PodSandbox>> ListLegacyPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* f);
  base::Result<std::vector<rt::Container>> ListLegacyContainers(const Ctx& ctx, const rt::ContainerFilter* f);
  bool CheckLegacyCleanup();
  // The engine list options of a sandbox filter; *drop_ready when ready
  // sandboxes are to be left out after the listing.
  static libdocker::EngineContainerListOptions SandboxListOptions(const rt::PodSandboxFilter* f, bool* drop_ready);

  std::shared_ptr<libdocker::Interface> client_;      // instrumented
  std::shared_ptr<libdocker::Interface> raw_client_;  // for streaming
  std::unique_ptr<server::streaming::Server> streaming_;
  DockerServiceOptions opts_;
  std::unique_ptr<CheckpointHandler> checkpoints_;
  std::unique_ptr<ShimNetworkHost> network_host_;  // the plug-in's; outlives it
  std::unique_ptr<PluginManager> network_;
  std::string cgroup_driver_ = "cgroupfs";
  bool nsenter_exec_ = false;
  int64_t oom_floor_ = INT64_MIN;
  bool privileged_allowed_ = true;
  std::atomic<bool> oom_clamp_logged_{false};

  base::Mutex ready_mu_;
  std::map<std::string, bool> network_ready_ GUARDED_BY(ready_mu_);
  // Sandboxes found running without their network after a restart: not
  // ready until removed.
  std::set<std::string> without_network_ GUARDED_BY(ready_mu_);

  base::Mutex version_mu_;
  std::optional<std::pair<libdocker::EngineVersion, std::chrono::steady_clock::time_point>> version_cache_
      GUARDED_BY(version_mu_);
  bool version_cache_on_ = false;

  std::atomic<bool> legacy_done_{false};
  std::jthread legacy_task_;
  std::unique_ptr<ContainerManager> container_manager_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
