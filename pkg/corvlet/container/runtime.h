// The container runtime contract: what the node agent's main loop knows of
// a container runtime. The runtime's view of pods and containers (Pod,
// Container), its status of one pod including dead containers (PodStatus),
// container identifiers, runtime health, image records, what the agent hands
// a runtime for one container, and the interfaces a runtime implements
// (Runtime, ImageService, the command runner and the streaming runtimes)
// or asks of the agent (RuntimeHelper, HandlerRunner).
//
// Thread safety: the records are plain values. A PodStatus or Pod returned
// by a runtime belongs to the caller; the status cache hands one PodStatus to
// several readers, who must not change it. Implementations of the interfaces
// say their own thread safety; the generic runtime manager's may be called
// from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/shares.h"
#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/sync_result.h"
#include "pkg/util/exec/exec.h"

namespace runtime {
class PodSandboxStatus;
}  // namespace runtime

namespace unicorv::client::util::flowcontrol {
class Backoff;
}  // namespace unicorv::client::util::flowcontrol

namespace unicorv::base::http {
class DetachedStream;
}  // namespace unicorv::base::http

namespace unicorv::pkg::corvlet::container {

namespace v1 = ::unicorv::pkg::api::v1;
using Time = base::clock::Time;
using Duration = base::clock::Duration;

// A container or a sandbox across runtimes: "<type>://<id>".
struct ContainerID {
  std::string Type;  // the runtime's name, e.g. "docker"
  std::string ID;    // the runtime's own identifier

  // Trims every leading and trailing '"', then splits at "://": exactly two
  // pieces fill Type and ID (either may be empty); otherwise the receiver is
  // left as it was and the error is "invalid container ID: %q" of `text`.
  base::Status ParseString(std::string_view text);
  std::string String() const { return Type + "://" + ID; }
  bool IsEmpty() const { return Type.empty() && ID.empty(); }
  // The text form as one JSON string.
  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view data);

  bool operator==(const ContainerID&) const = default;
  auto operator<=>(const ContainerID&) const = default;
};

// ParseString into an empty ID; on failure the error is logged and the empty
// ID returned.
ContainerID ParseContainerID(std::string_view text);
ContainerID BuildContainerID(const std::string& type, const std::string& id);

// Container states.
using ContainerState = std::string;
inline constexpr char kContainerStateCreated[] = "created";
inline constexpr char kContainerStateRunning[] = "running";
inline constexpr char kContainerStateExited[] = "exited";
inline constexpr char kContainerStateUnknown[] = "unknown";

using RuntimeConditionType = std::string;
inline constexpr char kRuntimeReady[] = "RuntimeReady";
inline constexpr char kNetworkReady[] = "NetworkReady";

// What the runtime reports it runs.
struct Container {
  ContainerID ID;
  std::string Name;     // from the pod spec
  std::string Image;    // as named in the spec
  std::string ImageID;  // the runtime's image identifier
  uint64_t Hash = 0;    // HashContainer of the spec at creation
  ContainerState State;
};
using ContainerPtr = std::shared_ptr<Container>;

// A runtime pod. A sandbox is a Container whose ID is the sandbox's and whose
// State is "running", "exited" or "unknown".
struct Pod {
  std::string ID;  // pod UID
  std::string Name;
  std::string Namespace;
  std::vector<ContainerPtr> Containers;
  std::vector<ContainerPtr> Sandboxes;

  // The first of Containers with that name, or null.
  ContainerPtr FindContainerByName(const std::string& name) const;
  ContainerPtr FindContainerByID(const ContainerID& id) const;
  ContainerPtr FindSandboxByID(const ContainerID& id) const;
  // A v1 pod of the runtime pod's UID, name and namespace whose spec lists
  // one container (name and image) per runtime container.
  v1::Pod ToAPIPod() const;
  bool IsEmpty() const;
};
using PodPtr = std::shared_ptr<Pod>;

using Pods = std::vector<PodPtr>;
// A copy of the first pod with that UID / full name, or an empty Pod.
Pod FindPodByID(const Pods& pods, const std::string& uid);
Pod FindPodByFullName(const Pods& pods, const std::string& full_name);
// By full name when it is not empty, else by UID.
Pod FindPod(const Pods& pods, const std::string& full_name, const std::string& uid);

// A pod's full name: name "_" namespace.
std::string BuildPodFullName(const std::string& name, const std::string& ns);
std::string GetPodFullName(const v1::Pod& pod);
// Exactly two non-empty pieces around "_", else "failed to parse the pod
// full name %q".
base::Result<std::pair<std::string, std::string>> ParsePodFullName(const std::string& full_name);

// A pod to kill: the API pod (null when the API server no longer knows it)
// and what runs of it.
struct PodPair {
  std::shared_ptr<const v1::Pod> APIPod;
  PodPtr RunningPod;
};

// The runtime's status of one container.
struct ContainerStatus {
  ContainerID ID;
  std::string Name;
  ContainerState State;
  Time CreatedAt{};  // zero: unknown
  Time StartedAt{};
  Time FinishedAt{};
  int ExitCode = 0;
  std::string Image;
  std::string ImageID;
  uint64_t Hash = 0;
  int RestartCount = 0;
  std::string Reason;
  std::string Message;
  std::string SandboxID;  // the sandbox it ran in; empty when the runtime has none
};
using ContainerStatusPtr = std::shared_ptr<ContainerStatus>;

// Sorts oldest first; a zero CreatedAt sorts first.
void SortContainerStatusesByCreationTime(std::vector<ContainerStatusPtr>& statuses);

// The runtime's status of one pod, dead containers included.
struct PodStatus {
  std::string ID;  // pod UID
  std::string Name;
  std::string Namespace;
  std::string IP;  // from the newest sandbox while it is ready
  std::vector<ContainerStatusPtr> ContainerStatuses;  // newest first
  std::vector<std::shared_ptr<runtime::PodSandboxStatus>> SandboxStatuses;  // newest first

  // The first status of that name (the newest), or null.
  ContainerStatusPtr FindContainerStatusByName(const std::string& name) const;
  std::vector<ContainerStatusPtr> GetRunningContainerStatuses() const;
};
using PodStatusPtr = std::shared_ptr<PodStatus>;

struct RuntimeCondition {
  RuntimeConditionType Type;
  bool Status = false;
  std::string Reason;
  std::string Message;
  // "%s=%t reason:%s message:%s"
  std::string String() const;
};

struct RuntimeStatus {
  std::vector<RuntimeCondition> Conditions;
  // The first condition of that type (inside this status), or null.
  const RuntimeCondition* GetRuntimeCondition(const RuntimeConditionType& t) const;
  // "Runtime Conditions: " and the conditions joined by ", ".
  std::string String() const;
};

struct ImageSpec {
  std::string Image;
};

struct Image {
  std::string ID;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  int64_t Size = 0;
};

struct ImageStats {
  uint64_t TotalStorageBytes = 0;
};

// What the node agent hands a runtime for one container.
struct EnvVar {
  std::string Name;
  std::string Value;
};

struct Mount {
  std::string Name;  // the volume's
  std::string ContainerPath;
  std::string HostPath;
  bool ReadOnly = false;
  bool SELinuxRelabel = false;
};

struct DeviceInfo {
  std::string PathOnHost;
  std::string PathInContainer;
  std::string Permissions;
};

struct PortMapping {
  std::string Name;      // unique within a container
  std::string Protocol;  // "TCP" or "UDP"
  int ContainerPort = 0;
  int HostPort = 0;  // 0: none
  std::string HostIP;
};

struct RunContainerOptions {
  std::vector<EnvVar> Envs;
  std::vector<Mount> Mounts;
  std::vector<DeviceInfo> Devices;
  std::vector<PortMapping> PortMappings;
  std::string PodContainerDir;  // empty: none
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearch;
  std::string CgroupParent;
  bool ReadOnly = false;
  std::string Hostname;
  bool EnableHostUserNamespace = false;
};

// Dead containers to keep, for the runtime's container collector.
struct ContainerGCPolicy {
  Duration MinAge{};         // younger dead containers are not removed
  int MaxPerPodContainer = 0;  // kept per pod and container name; < 0: no limit
  int MaxContainers = 0;       // kept in all; < 0: no limit
};

// A version of a runtime's API or of the runtime itself.
class Version {
 public:
  virtual ~Version() = default;
  // -1, 0 or 1 as this is older than, equal to or newer than `other`; an
  // error when `other` does not parse.
  virtual base::Result<int> Compare(const std::string& other) const = 0;
  virtual std::string String() const = 0;
};
using VersionPtr = std::shared_ptr<const Version>;
// A semantic (or, failing that, generic) version of `text`.
base::Result<VersionPtr> NewVersion(const std::string& text);

// The images side of a runtime.
class ImageService {
 public:
  virtual ~ImageService() = default;
  // Pulls the image with the pod's pull secrets; the pulled image's ref.
  virtual base::Result<std::string> PullImage(const ImageSpec& image, const std::vector<v1::Secret>& pull_secrets) = 0;
  // The image's reference; empty (and OK) when the image is not present.
  virtual base::Result<std::string> GetImageRef(const ImageSpec& image) = 0;
  virtual base::Result<std::vector<Image>> ListImages() = 0;
  virtual base::Status RemoveImage(const ImageSpec& image) = 0;
  virtual base::Result<container::ImageStats> ImageStats() = 0;
};

// A runtime as the node agent drives it.
class Runtime : public ImageService {
 public:
  // The runtime's type name, also the Type of its container IDs.
  virtual std::string Type() const = 0;
  virtual base::Result<VersionPtr> Version() = 0;
  // The version of the runtime's API.
  virtual base::Result<VersionPtr> APIVersion() = 0;
  virtual base::Result<RuntimeStatus> Status() = 0;
  // With `all` false only ready sandboxes and running containers, and only
  // pods that keep one of them; with `all` true everything.
  virtual base::Result<std::vector<PodPtr>> GetPods(bool all) = 0;
  // Brings the pod's sandbox and containers to what its spec asks; every
  // step is recorded in the result.
  virtual PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status, const PodStatus& status,
                                const std::vector<v1::Secret>& pull_secrets,
                                client::util::flowcontrol::Backoff& backoff) = 0;
  // Stops every container and sandbox of `running_pod`; `pod` may be null.
  virtual base::Status KillPod(const v1::Pod* pod, const Pod& running_pod,
                               std::optional<int64_t> grace_period_override) = 0;
  // Every container of the pod, dead ones included, and every sandbox.
  virtual base::Result<PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                  const std::string& ns) = 0;
  virtual base::Result<std::string> GetNetNS(const ContainerID& id) = 0;
  // Removes dead containers, sandboxes and logs under the policy.
  virtual base::Status GarbageCollect(const ContainerGCPolicy& policy, bool all_sources_ready, bool evict_non_deleted) = 0;
  // Copies the container's log to the writers.
  virtual base::Status GetContainerLogs(const v1::Pod& pod, const ContainerID& id, const v1::PodLogOptions& options,
                                        machinery::util::framer::Writer& stdout_w,
                                        machinery::util::framer::Writer& stderr_w) = 0;
  // The container's log, opened (its tail found) and ready to be copied
  // into an answer's detached stream without a thread of its own; `hold`
  // is kept until the answer ends; `owner` is whom the answer is for (a
  // follow's asks of the runtime take its turns). Unimplemented where the
  // runtime's logs are read only through GetContainerLogs.
  using LogStreamStart = std::function<void(std::shared_ptr<base::http::DetachedStream> out,
                                            std::shared_ptr<void> hold, const base::ShareOwner& owner)>;
  virtual base::Result<LogStreamStart> PrepareContainerLogs(const v1::Pod& pod, const ContainerID& id,
                                                            const v1::PodLogOptions& options) {
    return base::Unimplemented("the runtime's logs are not streamed in turns");
  }
  virtual base::Status DeleteContainer(const ContainerID& id) = 0;
  // The ID that stands for the whole pod (its first sandbox's).
  virtual base::Result<ContainerID> GetPodContainerID(const Pod& pod) = 0;
  virtual base::Status UpdatePodCIDR(const std::string& cidr) = 0;
};

// What a command run in a container gave: its output (standard output
// then standard error, or interleaved) also when it failed, and OK or the
// error; a command that ran and exited non-zero carries an ExitError with
// its code in Err.exit.
struct CommandOutput {
  std::string Output;
  pkg::util::exec::RunError Err;
};

// Runs a command in a container.
class ContainerCommandRunner {
 public:
  virtual ~ContainerCommandRunner() = default;
  // `timeout` 0: no limit.
  virtual CommandOutput RunInContainer(const ContainerID& id, const std::vector<std::string>& cmd,
                                       Duration timeout) = 0;
};

// A writer that can be closed.
class WriteCloser : public machinery::util::framer::Writer {
 public:
  virtual base::Status Close() = 0;
};

// A byte stream in both directions (port forwarding).
class ReadWriteCloser : public machinery::util::framer::ReadCloser {
 public:
  virtual machinery::util::framer::IoResult Write(std::string_view data) = 0;
};

struct TerminalSize {
  uint16_t Width = 0;
  uint16_t Height = 0;
};
// Terminal sizes of an interactive stream, in order; nullopt at the end.
class TerminalSizeQueue {
 public:
  virtual ~TerminalSizeQueue() = default;
  virtual std::optional<TerminalSize> Next() = 0;
};

// A runtime that streams by itself.
class DirectStreamingRuntime {
 public:
  virtual ~DirectStreamingRuntime() = default;
  virtual base::Status AttachContainer(const ContainerID& id, machinery::util::framer::Reader* in, WriteCloser* out,
                                       WriteCloser* err, bool tty, TerminalSizeQueue* resize) = 0;
  virtual base::Status ExecInContainer(const ContainerID& id, const std::vector<std::string>& cmd,
                                       machinery::util::framer::Reader* in, WriteCloser* out, WriteCloser* err,
                                       bool tty, TerminalSizeQueue* resize, Duration timeout) = 0;
  virtual base::Status PortForward(const Pod& pod, int32_t port, ReadWriteCloser& stream) = 0;
};

// A runtime that hands out streaming URLs.
class IndirectStreamingRuntime {
 public:
  virtual ~IndirectStreamingRuntime() = default;
  virtual base::Result<std::string> GetAttach(const ContainerID& id, bool in, bool out, bool err, bool tty) = 0;
  virtual base::Result<std::string> GetExec(const ContainerID& id, const std::vector<std::string>& cmd, bool in,
                                            bool out, bool err, bool tty) = 0;
  virtual base::Result<std::string> GetPortForward(const std::string& pod_name, const std::string& pod_ns,
                                                   const std::string& pod_uid, const std::vector<int32_t>& ports) = 0;
};

// What a runtime asks of the node agent.
class RuntimeHelper {
 public:
  virtual ~RuntimeHelper() = default;
  struct RunOptions {
    std::shared_ptr<RunContainerOptions> Options;
    bool UseClusterFirstPolicy = false;
  };
  virtual base::Result<RunOptions> GenerateRunContainerOptions(const v1::Pod& pod, const v1::Container& container,
                                                               const std::string& pod_ip) = 0;
  struct ClusterDNS {
    std::vector<std::string> Servers;
    std::vector<std::string> Searches;
    bool UseClusterFirstPolicy = false;
  };
  virtual base::Result<ClusterDNS> GetClusterDNS(const v1::Pod& pod) = 0;
  struct HostNameAndDomain {
    std::string HostName;
    std::string HostDomain;
  };
  virtual base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod) = 0;
  virtual std::string GetPodCgroupParent(const v1::Pod& pod) = 0;
  virtual std::string GetPodDir(const std::string& pod_uid) = 0;
  virtual std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod& pod) = 0;
};

// Runs a lifecycle hook; the message says why it failed.
class HandlerRunner {
 public:
  virtual ~HandlerRunner() = default;
  struct Outcome {
    std::string Message;
    base::Status Error;
  };
  virtual Outcome Run(const ContainerID& id, const v1::Pod& pod, const v1::Container& container,
                      const v1::Handler& handler) = 0;
};

// Whether every configured pod source has delivered its first full set.
class SourcesReadyProvider {
 public:
  virtual ~SourcesReadyProvider() = default;
  virtual bool AllReady() = 0;
};

}  // namespace unicorv::pkg::corvlet::container
