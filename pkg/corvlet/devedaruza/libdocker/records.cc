// Field tables of the engine's records: the engine's own JSON member names.
#include "pkg/corvlet/devedaruza/libdocker/types.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// A record with no members, used as the value type of ExposedPorts in EngineConfig, where just the
// keys carry information. In the tables that follow, the first argument of a field is the C++
// member and the second its JSON name, which must keep the engine's exact case: "ImageID" in one
// record, "ParentId" in another. The ",omitempty" suffix leaves an empty value out when writing,
// so for those fields zero, false or an empty string cannot be told from unset; fields without it
// are written even when empty.
UNICORV_EMPTY_RECORD(EmptyObject)

UNICORV_RECORD(EngineContainerSummary, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(Names, "Names"),
               UNICORV_FIELD(Image, "Image"), UNICORV_FIELD(ImageID, "ImageID"), UNICORV_FIELD(Command, "Command"),
               UNICORV_FIELD(Created, "Created"), UNICORV_FIELD(Labels, "Labels"), UNICORV_FIELD(State, "State"),
               UNICORV_FIELD(Status, "Status"), UNICORV_FIELD(SizeRw, "SizeRw,omitempty"))

UNICORV_RECORD(EngineContainerState, UNICORV_FIELD(Status, "Status"), UNICORV_FIELD(Running, "Running"),
               UNICORV_FIELD(Paused, "Paused"), UNICORV_FIELD(Restarting, "Restarting"),
               UNICORV_FIELD(OOMKilled, "OOMKilled"), UNICORV_FIELD(Dead, "Dead"), UNICORV_FIELD(Pid, "Pid"),
               UNICORV_FIELD(ExitCode, "ExitCode"), UNICORV_FIELD(Error, "Error"),
               UNICORV_FIELD(StartedAt, "StartedAt"), UNICORV_FIELD(FinishedAt, "FinishedAt"))

UNICORV_RECORD(EngineMountPoint, UNICORV_FIELD(Type, "Type"), UNICORV_FIELD(Name, "Name"),
               UNICORV_FIELD(Source, "Source"), UNICORV_FIELD(Destination, "Destination"),
               UNICORV_FIELD(Mode, "Mode"), UNICORV_FIELD(RW, "RW"))

UNICORV_RECORD(EngineConfig, UNICORV_FIELD(Hostname, "Hostname,omitempty"), UNICORV_FIELD(User, "User,omitempty"),
               UNICORV_FIELD(AttachStdin, "AttachStdin"), UNICORV_FIELD(AttachStdout, "AttachStdout"),
               UNICORV_FIELD(AttachStderr, "AttachStderr"), UNICORV_FIELD(ExposedPorts, "ExposedPorts,omitempty"),
               UNICORV_FIELD(Tty, "Tty"), UNICORV_FIELD(OpenStdin, "OpenStdin"),
               UNICORV_FIELD(StdinOnce, "StdinOnce"), UNICORV_FIELD(Env, "Env,omitempty"),
               UNICORV_FIELD(Cmd, "Cmd,omitempty"), UNICORV_FIELD(Image, "Image,omitempty"),
               UNICORV_FIELD(WorkingDir, "WorkingDir,omitempty"), UNICORV_FIELD(Entrypoint, "Entrypoint,omitempty"),
               UNICORV_FIELD(Labels, "Labels,omitempty"))

UNICORV_RECORD(EnginePortBinding, UNICORV_FIELD(HostIp, "HostIp"), UNICORV_FIELD(HostPort, "HostPort"))

UNICORV_RECORD(EngineDeviceMapping, UNICORV_FIELD(PathOnHost, "PathOnHost"),
               UNICORV_FIELD(PathInContainer, "PathInContainer"),
               UNICORV_FIELD(CgroupPermissions, "CgroupPermissions"))

UNICORV_RECORD(EngineHostConfig, UNICORV_FIELD(Binds, "Binds,omitempty"),
               UNICORV_FIELD(NetworkMode, "NetworkMode,omitempty"),
               UNICORV_FIELD(PortBindings, "PortBindings,omitempty"), UNICORV_FIELD(CapAdd, "CapAdd,omitempty"),
               UNICORV_FIELD(CapDrop, "CapDrop,omitempty"), UNICORV_FIELD(GroupAdd, "GroupAdd,omitempty"),
               UNICORV_FIELD(IpcMode, "IpcMode,omitempty"), UNICORV_FIELD(OomScoreAdj, "OomScoreAdj,omitempty"),
               UNICORV_FIELD(PidMode, "PidMode,omitempty"), UNICORV_FIELD(Privileged, "Privileged,omitempty"),
               UNICORV_FIELD(ReadonlyRootfs, "ReadonlyRootfs,omitempty"),
               UNICORV_FIELD(SecurityOpt, "SecurityOpt,omitempty"), UNICORV_FIELD(UTSMode, "UTSMode,omitempty"),
               UNICORV_FIELD(ShmSize, "ShmSize,omitempty"), UNICORV_FIELD(Sysctls, "Sysctls,omitempty"),
               UNICORV_FIELD(CgroupParent, "CgroupParent,omitempty"), UNICORV_FIELD(CpuShares, "CpuShares,omitempty"),
               UNICORV_FIELD(Memory, "Memory,omitempty"), UNICORV_FIELD(MemorySwap, "MemorySwap,omitempty"),
               UNICORV_FIELD(CpuPeriod, "CpuPeriod,omitempty"), UNICORV_FIELD(CpuQuota, "CpuQuota,omitempty"),
               UNICORV_FIELD(Devices, "Devices,omitempty"))

UNICORV_RECORD(EngineNetworkSettings, UNICORV_FIELD(IPAddress, "IPAddress"),
               UNICORV_FIELD(GlobalIPv6Address, "GlobalIPv6Address"))

UNICORV_RECORD(EngineContainerDetails, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(Created, "Created"),
               UNICORV_FIELD(Path, "Path"), UNICORV_FIELD(Args, "Args"), UNICORV_FIELD(State, "State"),
               UNICORV_FIELD(Image, "Image"), UNICORV_FIELD(ResolvConfPath, "ResolvConfPath"),
               UNICORV_FIELD(HostnamePath, "HostnamePath"), UNICORV_FIELD(HostsPath, "HostsPath"),
               UNICORV_FIELD(LogPath, "LogPath"), UNICORV_FIELD(Name, "Name"),
               UNICORV_FIELD(RestartCount, "RestartCount"), UNICORV_FIELD(ExecIDs, "ExecIDs"),
               UNICORV_FIELD(HostConfig, "HostConfig"), UNICORV_FIELD(Mounts, "Mounts"),
               UNICORV_FIELD(Config, "Config"), UNICORV_FIELD(NetworkSettings, "NetworkSettings"))

UNICORV_RECORD(EngineContainerCreateResponse, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(Warnings, "Warnings"))

UNICORV_RECORD(EngineImageConfig, UNICORV_FIELD(User, "User"))

UNICORV_RECORD(EngineImageDetails, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(RepoTags, "RepoTags"),
               UNICORV_FIELD(RepoDigests, "RepoDigests"), UNICORV_FIELD(Parent, "Parent"),
               UNICORV_FIELD(Created, "Created"), UNICORV_FIELD(Config, "Config"),
               UNICORV_FIELD(Architecture, "Architecture"), UNICORV_FIELD(Os, "Os"), UNICORV_FIELD(Size, "Size"),
               UNICORV_FIELD(VirtualSize, "VirtualSize"))

UNICORV_RECORD(EngineImageSummary, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(ParentId, "ParentId"),
               UNICORV_FIELD(RepoTags, "RepoTags"), UNICORV_FIELD(RepoDigests, "RepoDigests"),
               UNICORV_FIELD(Created, "Created"), UNICORV_FIELD(Size, "Size"),
               UNICORV_FIELD(VirtualSize, "VirtualSize"), UNICORV_FIELD(Labels, "Labels"))

UNICORV_RECORD(EngineAuthConfig, UNICORV_FIELD(Username, "username,omitempty"),
               UNICORV_FIELD(Password, "password,omitempty"), UNICORV_FIELD(Auth, "auth,omitempty"),
               UNICORV_FIELD(Email, "email,omitempty"), UNICORV_FIELD(ServerAddress, "serveraddress,omitempty"),
               UNICORV_FIELD(IdentityToken, "identitytoken,omitempty"),
               UNICORV_FIELD(RegistryToken, "registrytoken,omitempty"))

UNICORV_RECORD(EngineImageDeleteEntry, UNICORV_FIELD(Untagged, "Untagged,omitempty"),
               UNICORV_FIELD(Deleted, "Deleted,omitempty"))

UNICORV_RECORD(EngineImageHistoryEntry, UNICORV_FIELD(Id, "Id"), UNICORV_FIELD(Created, "Created"),
               UNICORV_FIELD(CreatedBy, "CreatedBy"), UNICORV_FIELD(Tags, "Tags"), UNICORV_FIELD(Size, "Size"),
               UNICORV_FIELD(Comment, "Comment"))

UNICORV_RECORD(EngineVersion, UNICORV_FIELD(Version, "Version"), UNICORV_FIELD(ApiVersion, "ApiVersion"),
               UNICORV_FIELD(MinAPIVersion, "MinAPIVersion,omitempty"), UNICORV_FIELD(GitCommit, "GitCommit"),
               UNICORV_FIELD(GoVersion, "GoVersion"), UNICORV_FIELD(Os, "Os"), UNICORV_FIELD(Arch, "Arch"),
               UNICORV_FIELD(KernelVersion, "KernelVersion"), UNICORV_FIELD(Experimental, "Experimental"),
               UNICORV_FIELD(BuildTime, "BuildTime"))

UNICORV_RECORD(EngineInfo, UNICORV_FIELD(ID, "ID"), UNICORV_FIELD(Containers, "Containers"),
               UNICORV_FIELD(Driver, "Driver"), UNICORV_FIELD(LoggingDriver, "LoggingDriver"),
               UNICORV_FIELD(CgroupDriver, "CgroupDriver"), UNICORV_FIELD(ServerVersion, "ServerVersion"),
               UNICORV_FIELD(DockerRootDir, "DockerRootDir"), UNICORV_FIELD(MemTotal, "MemTotal"))

UNICORV_RECORD(EngineExecConfig, UNICORV_FIELD(User, "User"), UNICORV_FIELD(Privileged, "Privileged"),
               UNICORV_FIELD(Tty, "Tty"), UNICORV_FIELD(AttachStdin, "AttachStdin"),
               UNICORV_FIELD(AttachStderr, "AttachStderr"), UNICORV_FIELD(AttachStdout, "AttachStdout"),
               UNICORV_FIELD(Detach, "Detach"), UNICORV_FIELD(DetachKeys, "DetachKeys,omitempty"),
               UNICORV_FIELD(Cmd, "Cmd"))

UNICORV_RECORD(EngineExecCreateResponse, UNICORV_FIELD(Id, "Id"))

UNICORV_RECORD(EngineExecStartOptions, UNICORV_FIELD(Detach, "Detach"), UNICORV_FIELD(Tty, "Tty"))

UNICORV_RECORD(EngineExecDetails, UNICORV_FIELD(ID, "ID"), UNICORV_FIELD(ContainerID, "ContainerID"),
               UNICORV_FIELD(Running, "Running"), UNICORV_FIELD(ExitCode, "ExitCode"), UNICORV_FIELD(Pid, "Pid"))

UNICORV_RECORD(PullProgressDetail, UNICORV_FIELD(current, "current"), UNICORV_FIELD(total, "total"),
               UNICORV_FIELD(start, "start"))

UNICORV_RECORD(PullErrorDetail, UNICORV_FIELD(code, "code"), UNICORV_FIELD(message, "message"))

UNICORV_RECORD(PullMessage, UNICORV_FIELD(stream, "stream,omitempty"), UNICORV_FIELD(status, "status,omitempty"),
               UNICORV_FIELD(progressDetail, "progressDetail,omitempty"),
               UNICORV_FIELD(progress, "progress,omitempty"), UNICORV_FIELD(id, "id,omitempty"),
               UNICORV_FIELD(errorDetail, "errorDetail,omitempty"), UNICORV_FIELD(error, "error,omitempty"))

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
