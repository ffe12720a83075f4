// The app-container back end's shared parts: its settings, the three
// outside parties behind small interfaces (Systemd, APIService,
// NetworkPlugins) so that the real connections and the tests' fakes plug in
// alike, its container IDs and the records of its unit files.
#pragma once

#include <chrono>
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
  // The pulls' default credentials; unset: the node's default keyring, over
  // the credential providers enabled when the back end is made.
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
  // The SELinux file label of a path ("" when SELinux is off); the node's
  // own reader when unset.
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

}  // namespace unicorv::pkg::corvlet::rkt
