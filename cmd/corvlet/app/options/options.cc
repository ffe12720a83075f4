/*
 * Binds the option structs to their text names and builds a record with the defaults filled in.
 * The two halves get their defaults in different ways: the configuration is defaulted in its
 * v1alpha1 form and then converted, while the start-up flags are assigned by hand on top of their
 * member initialisers. A flag that neither step touches, such as NodeIP or HeldAnswerMB, stays
 * empty, false or zero, which its readers take as not set.
 */
#include "cmd/corvlet/app/options/options.h"

#include "pkg/api/register.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/componentconfig/v1alpha1/defaults.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"

namespace unicorv::cmd::corvlet::app::options {

// Each list is kept by hand beside its struct, so a member added to the struct needs an entry here
// as well. UNICORV_FIELD gives the member a key of its own; UNICORV_INLINE gives none, as for
// ContainerRuntimeOptions inside CorvletFlags, while IPTables stays nested under "iptables".
UNICORV_RECORD(ContainerRuntimeOptions,
    UNICORV_FIELD(DevedaruzaRootDirectory, "devedaruzaRootDirectory"),
    UNICORV_FIELD(ExperimentalDevedaruza, "experimentalDevedaruza"),
    UNICORV_FIELD(DockerDisableSharedPID, "dockerDisableSharedPID"),
    UNICORV_FIELD(PodSandboxImage, "podSandboxImage"),
    UNICORV_FIELD(DockerEndpoint, "dockerEndpoint"),
    UNICORV_FIELD(DockerExecHandlerName, "dockerExecHandlerName"),
    UNICORV_FIELD(ImagePullProgressDeadline, "imagePullProgressDeadline"),
    UNICORV_FIELD(NetworkPluginName, "networkPluginName"),
    UNICORV_FIELD(NetworkPluginMTU, "networkPluginMTU"),
    UNICORV_FIELD(NetworkPluginDir, "networkPluginDir"),
    UNICORV_FIELD(CNIConfDir, "cniConfDir"),
    UNICORV_FIELD(CNIBinDir, "cniBinDir"),
    UNICORV_FIELD(CorvnetAddressStore, "corvnetAddressStore"),
    UNICORV_FIELD(RktPath, "rktPath"),
    UNICORV_FIELD(RktAPIEndpoint, "rktAPIEndpoint"),
    UNICORV_FIELD(RktStage1Image, "rktStage1Image"),
    UNICORV_FIELD(RktInsecureOptions, "rktInsecureOptions"),
    UNICORV_FIELD(RktUnitDir, "rktUnitDir"),
    UNICORV_FIELD(RktNetnsDir, "rktNetnsDir"),
    UNICORV_FIELD(RktSystemdBus, "rktSystemdBus"),
    UNICORV_FIELD(SystemdBus, "systemdBus"),
    UNICORV_FIELD(PodLogsRoot, "podLogsRoot"),
    UNICORV_FIELD(ContainerLogsDir, "containerLogsDir"),
    UNICORV_FIELD(ProcSys, "procSys"),
    UNICORV_FIELD(Modprobe, "modprobe"),
    UNICORV_FIELD(SysVirtualNet, "sysVirtualNet"))

UNICORV_RECORD(IPTablesOptions,
    UNICORV_FIELD(Iptables, "iptables"),
    UNICORV_FIELD(IptablesSave, "iptablesSave"),
    UNICORV_FIELD(IptablesRestore, "iptablesRestore"),
    UNICORV_FIELD(XtablesLock, "xtablesLock"),
    UNICORV_FIELD(Netns, "netns"))

UNICORV_RECORD(CorvletFlags,
    UNICORV_FIELD(CorvConfig, "corvconfig"),
    UNICORV_FIELD(CorvConfigProvided, "corvconfigProvided"),
    UNICORV_FIELD(BootstrapCorvconfig, "bootstrapCorvconfig"),
    UNICORV_FIELD(RequireCorvConfig, "requireCorvconfig"),
    UNICORV_FIELD(APIServerList, "apiServerList"),
    UNICORV_FIELD(ChaosChance, "chaosChance"),
    UNICORV_FIELD(ReallyCrashForTesting, "reallyCrashForTesting"),
    UNICORV_FIELD(RunOnce, "runOnce"),
    UNICORV_FIELD(HostnameOverride, "hostnameOverride"),
    UNICORV_FIELD(NodeIP, "nodeIP"),
    UNICORV_FIELD(ProviderID, "providerID"),
    UNICORV_FIELD(ManifestURLCAFile, "manifestURLCAFile"),
    UNICORV_FIELD(ManifestURLAllowHTTP, "manifestURLAllowHTTP"),
    UNICORV_FIELD(NodeLogDirectory, "nodeLogDirectory"),
    UNICORV_FIELD(CgroupfsRoot, "cgroupfsRoot"),
    UNICORV_FIELD(CgroupMountinfoFile, "cgroupMountinfoFile"),
    UNICORV_FIELD(CgroupSelfFile, "cgroupSelfFile"),
    UNICORV_FIELD(SwapsFile, "swapsFile"),
    UNICORV_FIELD(GPUDeviceRoot, "gpuDeviceRoot"),
    UNICORV_FIELD(KernelMessagesFile, "kernelMessagesFile"),
    UNICORV_FIELD(MachineIDFile, "machineIDFile"),
    UNICORV_FIELD(SystemUUIDFile, "systemUUIDFile"),
    UNICORV_FIELD(MachineProcRoot, "machineProcRoot"),
    UNICORV_FIELD(StreamRelayUsers, "streamRelayUsers"),
    UNICORV_FIELD(HeldAnswerMB, "heldAnswerMB"),
    UNICORV_INLINE(ContainerRuntimeOptions),
    UNICORV_FIELD(IPTables, "iptables"))

UNICORV_RECORD(CorvletServer,
    UNICORV_INLINE(CorvletFlags),
    UNICORV_INLINE(CorvletConfiguration))

CorvletServer NewCorvletServer() {
  using namespace std::chrono_literals;
  // Has to come before Convert, which works from the shared scheme.
  pkg::apis::componentconfig::install::InstallDefault();
  namespace ext = ::unicorv::pkg::apis::componentconfig::v1alpha1;
  ext::CorvletConfiguration versioned;
  // The defaulting function takes the versioned type, so it runs before the conversion and the
  // internal form is built from its result.
  ext::SetObjectDefaults_CorvletConfiguration(&versioned);
  CorvletServer s;
  auto in = machinery::runtime::MakeObject(versioned);
  auto out = machinery::runtime::MakeObject(componentconfig::CorvletConfiguration{});
  if (pkg::api::Scheme().Convert(*in, out.get(), nullptr).ok()) {
    s.CorvletConfiguration = *out->As<componentconfig::CorvletConfiguration>();
  }
  auto& f = s.CorvletFlags;
  // CorvConfigProvided stays false, so when API servers are listed and RequireCorvConfig is off, a
  // file here that fails to load only costs a warning: CreateClientConfig goes on with the first
  // server and a plain client configuration.
  f.CorvConfig = kDefaultCorvConfig;
  f.NodeLogDirectory = "/var/log/";
  f.CgroupfsRoot = "/sys/fs/cgroup";
  f.CgroupMountinfoFile = "/proc/self/mountinfo";
  f.CgroupSelfFile = "/proc/self/cgroup";
  f.SwapsFile = "/proc/swaps";
  // RuntimeOptions passes this on only when it is not empty; the same holds for PodLogsRoot,
  // ContainerLogsDir and SysVirtualNet.
  f.GPUDeviceRoot = "/dev";
  f.KernelMessagesFile = "/dev/kmsg";
  f.MachineIDFile = "/etc/machine-id";
  f.SystemUUIDFile = "/sys/class/dmi/id/product_uuid";
  f.MachineProcRoot = "/proc";
  // The plug-in directories are left unset. With CNIBinDir and NetworkPluginDir both empty,
  // RuntimeOptions asks hostpaths::CniBinDir for the directory of plug-in programs.
  auto& r = f.ContainerRuntimeOptions;
  r.DevedaruzaRootDirectory = "/var/lib/devedaruza";
  // The runtime shim's own default sandbox image: the agent asks for the
  // image the shim would take when none is named.
  r.PodSandboxImage = "unicorv.local/pause-amd64:3.0";
  r.DockerEndpoint = "unix:///var/run/docker.sock";
  r.DockerExecHandlerName = "native";
  // RuntimeOptions hands this on in whole milliseconds: 60,000,000,000 ns / 1,000,000 = 60,000 ms.
  r.ImagePullProgressDeadline = componentconfig::Span(1min);
  r.RktAPIEndpoint = "localhost:15441";
  r.PodLogsRoot = "/var/log/pods";
  r.ContainerLogsDir = "/var/log/containers";
  r.ProcSys = "/proc/sys";
  r.Modprobe = "modprobe";
  r.SysVirtualNet = "/sys/devices/virtual/net";
  return s;
}

}  // namespace unicorv::cmd::corvlet::app::options
