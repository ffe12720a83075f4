// The app-container back end ("rkt"): the node agent's second container
// runtime. Every pod runs as one app-container pod that the runtime's
// program prepares ("prepare") and a transient service of the service
// manager runs ("run-prepared"); the pods, images and logs are read back
// through the runtime's API service; the service's unit file is the only
// lasting record of which cluster pod and network namespace an
// app-container pod belongs to.
//
// The three outside parties sit behind small interfaces (Systemd,
// APIService, NetworkPlugins) so that the real connections (D-Bus, gRPC,
// the network plug-in manager) and the tests' fakes plug in alike; the
// program runs through the exec interface.
//
// Thread safety: after New the runtime is read-only except its versions,
// which have their own lock; every operation may be called from any thread.
// No operation ends the process: every failure is returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/corvlet/container/exec_exit.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/images/image_manager.h"
#include "pkg/corvlet/lifecycle/handlers.h"
#include "pkg/corvlet/rkt/v1alpha/api.pb.h"
#include "pkg/credentialprovider/keyring.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::rkt {

namespace v1 = ::unicorv::pkg::api::v1;
namespace container = ::unicorv::pkg::corvlet::container;
using Clock = std::chrono::system_clock;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr char kRktType[] = "rkt";
inline constexpr char kMinimumRktBinVersion[] = "1.13.0";
inline constexpr char kMinimumRktAPIVersion[] = "1.0.0-alpha";
inline constexpr char kMinimumSystemdVersion[] = "219";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{119};
inline constexpr char kDefaultUnitDir[] = "/run/systemd/system";
inline constexpr char kDefaultNetnsDir[] = "/var/run/netns";
inline constexpr char kUnitPrefix[] = "cvz_";
inline constexpr char kNoopPluginName[] = "corvane.internal/no-op";
inline constexpr char kRktNetworkName[] = "rkt.corvane.internal";

// Annotations of the pod manifest and its apps.
inline constexpr char kManagedByAnno[] = "rkt.corvane.internal/managed-by-corvlet";
inline constexpr char kPodUIDAnno[] = "io.corvane.pod.uid";
inline constexpr char kPodNameAnno[] = "io.corvane.pod.name";
inline constexpr char kPodNamespaceAnno[] = "io.corvane.pod.namespace";
inline constexpr char kContainerNameAnno[] = "io.corvane.container.name";
inline constexpr char kRestartCountAnno[] = "rkt.corvane.internal/restart-count";
inline constexpr char kStage1OverrideAnno[] = "rkt.alpha.corvane.internal/stage1-name-override";
inline constexpr char kContainerHashAnno[] = "rkt.corvane.internal/container-hash";
inline constexpr char kTerminationPathAnno[] = "rkt.corvane.internal/termination-message-path";

// The runtime's global settings; each non-empty one becomes a global option.
struct Config {
  std::string Path;  // the program
  std::string Dir;
  std::string Stage1Image;
  bool Debug = false;
  std::string InsecureOptions;  // comma-separated; empty: none
  std::string LocalConfigDir;
  std::string UserConfigDir;
  std::string SystemConfigDir;
};

// "--debug=true", "--insecure-options=", "--local-config=", "--user-config=",
// "--system-config=", "--dir=", each only when set; none without a config.
std::vector<std::string> BuildGlobalOptions(const Config* c);

// The service manager: starts and stops the pods' transient units.
class Systemd {
 public:
  virtual ~Systemd() = default;
  virtual base::Status ResetFailedUnit(const std::string& name) = 0;
  // Queues the job and waits for its result text ("done", "failed", ...)
  // until `deadline` or `stop`.
  virtual base::Result<std::string> RestartUnit(const std::string& name, const std::string& mode, Deadline deadline,
                                                std::stop_token stop) = 0;
  virtual base::Result<std::string> StopUnit(const std::string& name, const std::string& mode, Deadline deadline,
                                             std::stop_token stop) = 0;
  virtual base::Result<int64_t> Version() = 0;
};

// The runtime's API service; every call but GetLogs ends by `deadline`.
class APIService {
 public:
  virtual ~APIService() = default;
  virtual base::Result<v1alpha::GetInfoResponse> GetInfo(Deadline deadline) = 0;
  virtual base::Result<v1alpha::ListPodsResponse> ListPods(const v1alpha::ListPodsRequest& req, Deadline deadline) = 0;
  virtual base::Result<v1alpha::InspectPodResponse> InspectPod(const v1alpha::InspectPodRequest& req,
                                                               Deadline deadline) = 0;
  virtual base::Result<v1alpha::ListImagesResponse> ListImages(const v1alpha::ListImagesRequest& req,
                                                               Deadline deadline) = 0;
  // Hands each answer to `on` in order until the stream ends (OK), `on`
  // returns false (OK), `deadline` passes or `stop` is asked.
  virtual base::Status GetLogs(const v1alpha::GetLogsRequest& req, Deadline deadline, std::stop_token stop,
                               const std::function<bool(const v1alpha::GetLogsResponse&)>& on) = 0;
};

// What the back end asks of the node's network plug-in manager.
class NetworkPlugins {
 public:
  virtual ~NetworkPlugins() = default;
  virtual std::string PluginName() = 0;
  virtual base::Status SetUpPod(const std::string& ns, const std::string& name, const container::ContainerID& id,
                                const std::map<std::string, std::string>& annotations) = 0;
  virtual base::Status TearDownPod(const std::string& ns, const std::string& name,
                                   const container::ContainerID& id) = 0;
  // The pod's IP; nullopt when the plug-in has no status for it.
  virtual base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string& ns, const std::string& name,
                                                                       const container::ContainerID& id) = 0;
  // Hairpin mode on the host side of `ifname` in the namespace at `netns`.
  virtual base::Status SetUpContainerPath(const std::string& netns, const std::string& ifname) = 0;
};

// A plug-in manager over no plug-in: every pod gets no namespace of its own.
std::unique_ptr<NetworkPlugins> NoopNetworkPlugins();

struct Options {
  Config config;
  // The agent's call-backs, events and object references.
  container::RuntimeHelper* helper = nullptr;
  client::tools::record::EventRecorder* recorder = nullptr;
  container::RefManager* refs = nullptr;
  // The cluster pod of a UID, or nullopt.
  std::function<std::optional<v1::Pod>(const std::string& uid)> pod_by_uid;
  // The liveness verdict of a container (true: healthy), or nullopt.
  std::function<std::optional<bool>(const container::ContainerID&)> liveness;
  NetworkPlugins* network = nullptr;
  bool configure_hairpin_mode = false;
  pkg::util::exec::Interface* execer = nullptr;
  std::shared_ptr<const credentialprovider::DockerKeyring> keyring;
  client::util::flowcontrol::Backoff* image_backoff = nullptr;
  bool serialize_image_pulls = true;
  float pull_qps = 0;
  int pull_burst = 10;
  std::chrono::milliseconds request_timeout{0};  // 0: 119 s
  // A following log stream ends after this long at the latest.
  std::chrono::milliseconds log_follow_limit{std::chrono::hours(4)};
  // Host places, settings so that a test can point them elsewhere.
  std::string unit_dir = kDefaultUnitDir;
  std::string netns_dir = kDefaultNetnsDir;
  std::string os_release = "/etc/os-release";
  std::string hosts_file = "/etc/hosts";
  std::string resolv_file = "/etc/resolv.conf";
  // The SELinux file label of a path ("" when SELinux is off).
  std::function<base::Result<std::string>(const std::string&)> selinux_label;
};

// The back end's split container ID: "uuid:appname" in a "rkt" ID.
struct ContainerID {
  std::string uuid;
  std::string appName;
};
container::ContainerID BuildContainerID(const ContainerID& id);
base::Result<ContainerID> ParseContainerID(const container::ContainerID& id);
// Lower-case letters, digits and single dashes.
base::Result<std::string> ConvertToACName(const std::string& name);
std::vector<std::string> AllCapabilities();

// A unit file's record of its pod.
struct PodServiceDirective {
  std::string id, name, ns;
  bool hostNetwork = false;
  container::ContainerID networkNamespace;
};

// Unit names and markers.
std::string MakePodServiceFileName(const std::string& uuid);
std::string GetRktUUIDFromServiceFileName(const std::string& name);
std::string PodFinishedMarkerPath(const std::string& pod_dir, const std::string& uuid);
std::string PodFinishedMarkCommand(const std::string& touch, const std::string& pod_dir, const std::string& uuid);

// A unit file's options in order (section, name, value) and their text.
struct UnitOption {
  std::string section, name, value;
};
std::string SerializeUnit(const std::vector<UnitOption>& options);
base::Result<std::vector<UnitOption>> ParseUnit(std::string_view text);

// Journal lines into the agent's log lines.
void ProcessLines(const std::vector<std::string>& lines, const v1::PodLogOptions& options,
                  machinery::util::framer::Writer& out, bool* write_failed = nullptr);

// The host's /etc/os-release: key to value, as written.
base::Result<std::map<std::string, std::string>> GetOSReleaseInfo(const std::string& path);
// The label with the options' non-empty fields put in.
base::Result<std::string> MergeSELinuxContext(const std::string& label, const v1::SELinuxOptions& o);

class Runtime final : public container::Runtime,
                      public container::DirectStreamingRuntime,
                      public container::ExecExitReporter,
                      public lifecycle::PodStatusProvider {
 public:
  // Completes the configuration from the API service and reads the
  // versions; no minimum is compared here (Status does).
  static base::Result<std::unique_ptr<Runtime>> New(Options o, std::shared_ptr<Systemd> systemd,
                                                    std::shared_ptr<APIService> apisvc);
  ~Runtime() override;

  // container::Runtime
  std::string Type() const override { return kRktType; }
  base::Result<container::VersionPtr> Version() override;
  base::Result<container::VersionPtr> APIVersion() override;
  base::Result<container::RuntimeStatus> Status() override;
  base::Result<std::vector<container::PodPtr>> GetPods(bool all) override;
  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status,
                                   const container::PodStatus& status, const std::vector<v1::Secret>& pull_secrets,
                                   client::util::flowcontrol::Backoff& backoff) override;
  base::Status KillPod(const v1::Pod* pod, const container::Pod& running_pod,
                       std::optional<int64_t> grace_period_override) override;
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override;
  base::Result<std::string> GetNetNS(const container::ContainerID& id) override;
  base::Status GarbageCollect(const container::ContainerGCPolicy& policy, bool all_sources_ready,
                              bool evict_non_deleted) override;
  base::Status GetContainerLogs(const v1::Pod& pod, const container::ContainerID& id,
                                const v1::PodLogOptions& options, machinery::util::framer::Writer& stdout_w,
                                machinery::util::framer::Writer& stderr_w) override;
  base::Status DeleteContainer(const container::ContainerID& id) override;
  base::Result<container::ContainerID> GetPodContainerID(const container::Pod& pod) override;
  base::Status UpdatePodCIDR(const std::string& cidr) override;
  // container::ImageService
  base::Result<std::string> PullImage(const container::ImageSpec& image,
                                      const std::vector<v1::Secret>& pull_secrets) override;
  base::Result<std::string> GetImageRef(const container::ImageSpec& image) override;
  base::Result<std::vector<container::Image>> ListImages() override;
  base::Status RemoveImage(const container::ImageSpec& image) override;
  base::Result<container::ImageStats> ImageStats() override;
  // container::DirectStreamingRuntime
  base::Status AttachContainer(const container::ContainerID& id, machinery::util::framer::Reader* in,
                               container::WriteCloser* out, container::WriteCloser* err, bool tty,
                               container::TerminalSizeQueue* resize) override;
  base::Status ExecInContainer(const container::ContainerID& id, const std::vector<std::string>& cmd,
                               machinery::util::framer::Reader* in, container::WriteCloser* out,
                               container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                               container::Duration timeout) override;
  // container::ExecExitReporter
  base::Status ExecInContainerWithExit(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                       machinery::util::framer::Reader* in, container::WriteCloser* out,
                                       container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                                       container::Duration timeout, std::optional<int>* exit_code) override;
  base::Status PortForward(const container::Pod& pod, int32_t port, container::ReadWriteCloser& stream) override;
  // Runs commands in containers for hooks and probes: a command that ran
  // and ended badly carries its exit error (status, or -1 for a signal).
  std::unique_ptr<container::ContainerCommandRunner> NewCommandRunner();

  // The program's output lines (trimmed, split at line feeds); `config`
  // null: the runtime's own.
  base::Result<std::vector<std::string>> RunCommand(const Config* config, const std::vector<std::string>& args);
  // The full argument vector: program, global options, `args`.
  std::vector<std::string> BuildCommand(const Config& config, const std::vector<std::string>& args) const;
  const Config& config() const { return config_; }

  // Pieces the other files of the back end share (and tests reach).
  base::Status RunPod(const v1::Pod& pod, const std::vector<v1::Secret>& pull_secrets);
  struct Prepared {
    std::string unit;
    container::Pod pod;
  };
  base::Result<Prepared> PreparePod(const v1::Pod& pod, const std::string& pod_ip,
                                    const std::vector<v1::Secret>& pull_secrets, const std::string& netns);
  base::Result<std::string> GenerateRunCommand(const v1::Pod& pod, const std::string& uuid, const std::string& netns);
  // The manifest as JSON.
  base::Result<std::string> MakePodManifest(const v1::Pod& pod, const std::string& pod_ip,
                                            const std::vector<v1::Secret>& pull_secrets);
  std::vector<UnitOption> PodUnitOptions(const v1::Pod& pod, const std::string& exec_start,
                                         const std::string& stop_post, const std::string& netns) const;
  base::Status CreateHostPathVolumes(const v1::Pod& pod);
  base::Result<PodServiceDirective> GetCorvaneDirective(const std::string& path);
  base::Result<std::vector<std::string>> GetPodSystemdServiceFiles();
  std::string ServiceFilePath(const std::string& unit) const { return o_.unit_dir + "/" + unit; }
  Clock::time_point PodFinishedAt(const std::string& pod_uid, const std::string& uuid);
  bool ShouldCreateNetns(const v1::Pod& pod);
  bool UsesRktHostNetwork(const v1::Pod& pod);
  struct NetworkSetup {
    container::ContainerID netns;
    std::string ip;
  };
  // On failure the namespace made so far is in `*made`.
  base::Result<NetworkSetup> SetupPodNetwork(const v1::Pod& pod, container::ContainerID* made);
  base::Status CleanupPodNetwork(const v1::Pod& pod, const container::ContainerID& netns);
  base::Status CleanupPodNetworkFromServiceFile(const std::string& path);
  base::Result<container::ContainerID> GetNetworkNamespace(const std::string& uid, const v1alpha::Pod& pod);
  std::string NetnsPath(const std::string& name) const { return o_.netns_dir + "/" + name; }
  base::Status RunLifecycleHooks(const v1::Pod& pod, const container::Pod& runtime_pod, const std::string& type);
  void GenerateEvents(const container::Pod& runtime_pod, const std::string& reason, const base::Status& failure);
  base::Result<v1alpha::ListImagesResponse> ListMatchingImages(const std::string& image, bool detail);
  base::Result<std::string> GetImageManifest(const std::string& image);
  base::Result<container::Pod> ConvertRktPod(const v1alpha::Pod& pod);
  std::vector<std::string> CleanupByPodID(const std::string& uuid);
  base::Status RemovePod(const v1alpha::Pod& pod);
  // The default wait of a unit job, and its time-out as the pod's grace.
  Deadline RequestDeadline() const { return std::chrono::steady_clock::now() + request_timeout_; }

 private:
  Runtime(Options o, std::shared_ptr<Systemd> systemd, std::shared_ptr<APIService> apisvc);
  base::Status GetVersions();
  base::Status CheckVersion(const std::string& bin, const std::string& api, const std::string& systemd);
  base::Status GetConfig();
  base::Status RunPostStartHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c);
  base::Status RunPreStopHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c);
  void WaitPreStopHooks(const v1::Pod& pod, const container::Pod& running);
  base::Status NewAppcRuntimeApp(const v1::Pod& pod, const std::string& pod_ip, const v1::Container& c,
                                 bool custom_stage1, const std::vector<v1::Secret>& pull_secrets, void* manifest);
  base::Status Ip(const std::vector<std::string>& args);
  base::Result<v1alpha::ListPodsResponse> ListManagedPods(const std::string& uid, bool detail,
                                                          std::optional<v1alpha::PodState> state);
  // `timeout` 0: no limit. A command that ended badly (not by the time
  // limit) leaves its wait status in `*ended`.
  base::Status RunExec(std::vector<std::string> argv, machinery::util::framer::Reader* in,
                       container::WriteCloser* out, container::WriteCloser* err, container::Duration timeout,
                       std::optional<int>* ended = nullptr);

  Options o_;
  Config config_;
  std::shared_ptr<Systemd> systemd_;
  std::shared_ptr<APIService> apisvc_;
  std::unique_ptr<NetworkPlugins> own_network_;
  std::unique_ptr<pkg::util::exec::Interface> own_execer_;
  std::unique_ptr<container::ContainerCommandRunner> command_runner_;
  std::unique_ptr<lifecycle::HandlerRunner> runner_;
  std::unique_ptr<images::ImageManager> image_puller_;
  std::unique_ptr<client::util::flowcontrol::Backoff> own_backoff_;
  std::string touch_path_, nsenter_path_;
  std::chrono::milliseconds request_timeout_;
  // Ends log streams and unit waits when the runtime goes.
  std::stop_source stop_;
  // Pre-stop hook tasks that outlived their kill; the runtime waits for
  // them (every hook has its own time limit) before it goes.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;

  mutable base::SharedMutex versions_mu_;
  container::VersionPtr bin_version_ GUARDED_BY(versions_mu_);
  container::VersionPtr api_version_ GUARDED_BY(versions_mu_);
  int64_t systemd_version_ GUARDED_BY(versions_mu_) = -1;
};

}  // namespace unicorv::pkg::corvlet::rkt
