// The container engine's records as its HTTP API writes them (JSON member
// names are the engine's own), and the option records of the engine client
// contract (client.h). Only the members the runtime reads or sets are
// declared; the JSON reader skips the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// Stands for the engine's "{}" where a JSON object serves as a set. The comparison is needed by
// the defaulted one of EngineConfig, which compares map values as well as keys.
struct EmptyObject {
  bool operator==(const EmptyObject&) const = default;
};
UNICORV_DECLARE_RECORD(EmptyObject);

// One row of a container listing. Created is a number here but text in EngineContainerDetails.
struct EngineContainerSummary {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;  // Unix seconds
  std::map<std::string, std::string> Labels;
  std::string State;
  std::string Status;
  // The writable layer's size in bytes, when the listing asked for sizes.
  std::optional<int64_t> SizeRw;
  bool operator==(const EngineContainerSummary&) const = default;
};
UNICORV_DECLARE_RECORD(EngineContainerSummary);

struct EngineContainerState {
  std::string Status;
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  // 0 is also the default, so it says nothing about success unless the container has run and
  // stopped.
  int64_t ExitCode = 0;
  std::string Error;
  // This and FinishedAt are time stamp text, to be read with ParseDockerTimestamp; a moment that
  // has not come yet is the year 1 value that Timestamp::IsUnset recognises.
  std::string StartedAt;
  std::string FinishedAt;
  bool operator==(const EngineContainerState&) const = default;
};
UNICORV_DECLARE_RECORD(EngineContainerState);

struct EngineMountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Mode;
  bool RW = false;
  bool operator==(const EngineMountPoint&) const = default;
};
UNICORV_DECLARE_RECORD(EngineMountPoint);

// The container configuration ("Config").
struct EngineConfig {
  std::string Hostname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  // Keyed by port and protocol, such as "80/tcp"; the values are empty objects.
  std::map<std::string, EmptyObject> ExposedPorts;
  // With a terminal the engine sends raw output without frame headers, so such a stream must not
  // go through FrameDemuxer.
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  // Entries have the form "NAME=value".
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::string Image;
  std::string WorkingDir;
  // Left out of the JSON when empty, in which case the engine falls back to the image's own
  // entrypoint.
  std::vector<std::string> Entrypoint;
  std::map<std::string, std::string> Labels;
  bool operator==(const EngineConfig&) const = default;
};
UNICORV_DECLARE_RECORD(EngineConfig);

// HostPort is text, not a number, as in the engine's JSON.
struct EnginePortBinding {
  std::string HostIp;
  std::string HostPort;
  bool operator==(const EnginePortBinding&) const = default;
};
UNICORV_DECLARE_RECORD(EnginePortBinding);

struct EngineDeviceMapping {
  std::string PathOnHost;
  std::string PathInContainer;
  // Any of the letters r, w and m: read, write and create device nodes.
  std::string CgroupPermissions;
  bool operator==(const EngineDeviceMapping&) const = default;
};
UNICORV_DECLARE_RECORD(EngineDeviceMapping);

// The host configuration ("HostConfig"), its resource block inlined as the
// engine writes it.
struct EngineHostConfig {
  // Each entry is "source:destination", with an optional ":options" at the end.
  std::vector<std::string> Binds;
  std::string NetworkMode;
  // Keyed like ExposedPorts; the value is a list because one container port can be published at
  // several host addresses.
  std::map<std::string, std::vector<EnginePortBinding>> PortBindings;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::vector<std::string> GroupAdd;
  std::string IpcMode;
  // Left out when 0, as are the numeric limits below, so 0 leaves the choice to the engine.
  int64_t OomScoreAdj = 0;
  std::string PidMode;
  bool Privileged = false;
  bool ReadonlyRootfs = false;
  std::vector<std::string> SecurityOpt;
  std::string UTSMode;
  int64_t ShmSize = 0;
  std::map<std::string, std::string> Sysctls;
  std::string CgroupParent;
  int64_t CpuShares = 0;
  int64_t Memory = 0;
  // Memory and swap together, not swap alone: Memory of 100 MiB with MemorySwap of 150 MiB leaves
  // 50 MiB of swap.
  int64_t MemorySwap = 0;
  int64_t CpuPeriod = 0;
  // Microseconds of CPU time allowed in each CpuPeriod: a quota of 50000 with a period of 100000
  // is half a CPU.
  int64_t CpuQuota = 0;
  std::vector<EngineDeviceMapping> Devices;
  bool operator==(const EngineHostConfig&) const = default;
};
UNICORV_DECLARE_RECORD(EngineHostConfig);

struct EngineNetworkSettings {
  std::string IPAddress;
  std::string GlobalIPv6Address;
  bool operator==(const EngineNetworkSettings&) const = default;
};
UNICORV_DECLARE_RECORD(EngineNetworkSettings);

struct EngineContainerDetails {
  std::string Id;
  std::string Created;  // time stamp text
  std::string Path;
  std::vector<std::string> Args;
  EngineContainerState State;
  // The id of the image the container runs; the reference it was created from is in Config's
  // Image.
  std::string Image;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  std::string LogPath;
  // The engine puts a '/' in front, which ParseDockerName strips.
  std::string Name;
  int64_t RestartCount = 0;
  std::vector<std::string> ExecIDs;
  // This block, Config and NetworkSettings may be absent, so test them before use.
  std::optional<EngineHostConfig> HostConfig;
  std::vector<EngineMountPoint> Mounts;
  std::optional<EngineConfig> Config;
  std::optional<EngineNetworkSettings> NetworkSettings;
  bool operator==(const EngineContainerDetails&) const = default;
};
UNICORV_DECLARE_RECORD(EngineContainerDetails);

// The create request: the name travels as a query parameter, the rest as
// the body (the container configuration with "HostConfig" beside it).
struct EngineContainerCreateConfig {
  std::string Name;
  std::optional<EngineConfig> Config;
  std::optional<EngineHostConfig> HostConfig;
  bool AdjustCPUShares = false;
};

// Warnings may come with a successful create; they do not mean that it failed.
struct EngineContainerCreateResponse {
  std::string Id;
  std::vector<std::string> Warnings;
  bool operator==(const EngineContainerCreateResponse&) const = default;
};
UNICORV_DECLARE_RECORD(EngineContainerCreateResponse);

// Not declared as a record, unlike the types the engine sends back, so it has no JSON field table.
struct EngineContainerRemoveOptions {
  bool RemoveVolumes = false;
  bool RemoveLinks = false;
  bool Force = false;
};

struct EngineContainerListOptions {
  bool Quiet = false;
  bool Size = false;
  bool All = false;
  bool Latest = false;
  std::string Since;
  std::string Before;
  // The default is -1, not 0, so untouched options differ from a request for zero.
  int Limit = -1;
  std::map<std::string, std::vector<std::string>> Filters;  // name to values (a set: no repeats)
};

struct EngineImageConfig {
  // Empty when the image names no user; may also hold a numeric id or a "user:group" pair.
  std::string User;
  bool operator==(const EngineImageConfig&) const = default;
};
UNICORV_DECLARE_RECORD(EngineImageConfig);

// MatchImageTagOrSHA and MatchImageIDOnly take this record. They need Id as "algorithm:hex",
// RepoTags as "name:tag" and RepoDigests as "name@algorithm:hex".
struct EngineImageDetails {
  std::string Id;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Parent;
  std::string Created;
  std::optional<EngineImageConfig> Config;
  std::string Architecture;
  std::string Os;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
  bool operator==(const EngineImageDetails&) const = default;
};
UNICORV_DECLARE_RECORD(EngineImageDetails);

struct EngineImageSummary {
  std::string Id;
  std::string ParentId;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  // Unix seconds, whereas Created in EngineImageDetails is text.
  int64_t Created = 0;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
  std::map<std::string, std::string> Labels;
  bool operator==(const EngineImageSummary&) const = default;
};
UNICORV_DECLARE_RECORD(EngineImageSummary);

struct EngineImageListOptions {
  std::string MatchName;
  bool All = false;
  std::map<std::string, std::vector<std::string>> Filters;
};

struct EngineImagePullOptions {
  bool All = false;
  std::string RegistryAuth;  // filled by the client
};

// Registry credentials; every member is left out of JSON when empty.
struct EngineAuthConfig {
  // The JSON names of this record are all lower case, such as "serveraddress", unlike those of
  // most engine records.
  std::string Username;
  std::string Password;
  std::string Auth;
  std::string Email;
  std::string ServerAddress;
  std::string IdentityToken;
  std::string RegistryToken;
  bool operator==(const EngineAuthConfig&) const = default;
};
UNICORV_DECLARE_RECORD(EngineAuthConfig);

struct EngineImageRemoveOptions {
  bool Force = false;
  bool PruneChildren = false;
};

// An empty member is left out of the JSON, so look at which one is filled to learn whether a tag
// or an image was removed.
struct EngineImageDeleteEntry {
  std::string Untagged;
  std::string Deleted;
  bool operator==(const EngineImageDeleteEntry&) const = default;
};
UNICORV_DECLARE_RECORD(EngineImageDeleteEntry);

struct EngineImageHistoryEntry {
  std::string Id;
  int64_t Created = 0;
  std::string CreatedBy;
  std::vector<std::string> Tags;
  int64_t Size = 0;
  std::string Comment;
  bool operator==(const EngineImageHistoryEntry&) const = default;
};
UNICORV_DECLARE_RECORD(EngineImageHistoryEntry);

struct EngineLogsOptions {
  bool ShowStdout = false;
  bool ShowStderr = false;
  std::string Since;
  bool Timestamps = false;
  bool Follow = false;
  // Text rather than a number, because the engine also accepts "all".
  std::string Tail;
  bool Details = false;
};

struct EngineVersion {
  std::string Version;
  // Compare versions part by part as numbers: as plain text "1.9" sorts after "1.10".
  std::string ApiVersion;
  std::string MinAPIVersion;
  std::string GitCommit;
  std::string GoVersion;
  std::string Os;
  std::string Arch;
  std::string KernelVersion;
  bool Experimental = false;
  std::string BuildTime;
  bool operator==(const EngineVersion&) const = default;
};
UNICORV_DECLARE_RECORD(EngineVersion);

struct EngineInfo {
  // Spelled "ID", as in EngineExecDetails; most other records spell it "Id", and the JSON names
  // follow the same split.
  std::string ID;
  int64_t Containers = 0;
  std::string Driver;
  std::string LoggingDriver;
  std::string CgroupDriver;
  std::string ServerVersion;
  std::string DockerRootDir;
  int64_t MemTotal = 0;
  bool operator==(const EngineInfo&) const = default;
};
UNICORV_DECLARE_RECORD(EngineInfo);

struct EngineExecConfig {
  std::string User;
  bool Privileged = false;
  bool Tty = false;
  bool AttachStdin = false;
  bool AttachStderr = false;
  bool AttachStdout = false;
  bool Detach = false;
  // Left out when empty, so the engine's default keys apply; the other members are written even
  // when false or empty.
  std::string DetachKeys;
  std::vector<std::string> Cmd;
  bool operator==(const EngineExecConfig&) const = default;
};
UNICORV_DECLARE_RECORD(EngineExecConfig);

struct EngineExecCreateResponse {
  std::string Id;
  bool operator==(const EngineExecCreateResponse&) const = default;
};
UNICORV_DECLARE_RECORD(EngineExecCreateResponse);

struct EngineExecStartOptions {
  bool Detach = false;
  bool Tty = false;
  bool operator==(const EngineExecStartOptions&) const = default;
};
UNICORV_DECLARE_RECORD(EngineExecStartOptions);

struct EngineExecDetails {
  std::string ID;  // the exec's identifier
  std::string ContainerID;
  bool Running = false;
  // Meaningful only once Running is false; until then a 0 here is no sign of success.
  int64_t ExitCode = 0;
  int64_t Pid = 0;
  bool operator==(const EngineExecDetails&) const = default;
};
UNICORV_DECLARE_RECORD(EngineExecDetails);

struct EngineAttachOptions {
  bool Stream = false;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  std::string DetachKeys;
};

// One message of the pull answer stream.
struct PullProgressDetail {
  int64_t current = 0;
  // Stays 0 when the message gives no total, so check it before working out a percentage.
  int64_t total = 0;
  int64_t start = 0;
  bool operator==(const PullProgressDetail&) const = default;
};
UNICORV_DECLARE_RECORD(PullProgressDetail);

struct PullErrorDetail {
  int64_t code = 0;
  std::string message;
  bool operator==(const PullErrorDetail&) const = default;
};
UNICORV_DECLARE_RECORD(PullErrorDetail);

// One JSON object of the pull answer. A pull can fail after the HTTP answer has begun with
// success, so error and errorDetail have to be looked at in each message; id names the layer or
// tag that the status is about.
struct PullMessage {
  std::string stream;
  std::string status;
  std::optional<PullProgressDetail> progressDetail;
  std::string progress;
  std::string id;
  std::optional<PullErrorDetail> errorDetail;
  std::string error;
  bool operator==(const PullMessage&) const = default;
};
UNICORV_DECLARE_RECORD(PullMessage);

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
