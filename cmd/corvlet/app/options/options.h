// The node agent's option record: its start-up settings (CorvletFlags, with
// the container runtime options) and its configuration (CorvletConfiguration
// in internal form, with the versioned defaults applied). The launcher
// builds it with NewCorvletServer, overwrites what it manages and the
// user's extra-config entries, and hands it to Run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/apis/componentconfig/types.h"
#include "pkg/apis/componentconfig/values.h"

namespace unicorv::cmd::corvlet::app::options {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

struct ContainerRuntimeOptions {
  std::string DevedaruzaRootDirectory;
  bool ExperimentalDevedaruza = false;
  bool DockerDisableSharedPID = false;
  std::string PodSandboxImage;
  std::string DockerEndpoint;
  std::string DockerExecHandlerName;
  componentconfig::Duration ImagePullProgressDeadline;
  std::string NetworkPluginName;
  int32_t NetworkPluginMTU = 0;
  std::string NetworkPluginDir;
  std::string CNIConfDir;
  std::string CNIBinDir;
  // corvnet's address allocations (empty: its default, a host path).
  std::string CorvnetAddressStore;
  std::string RktPath;
  std::string RktAPIEndpoint;
  std::string RktStage1Image;
  // The app-container back end's insecure options: by default image
  // signatures and the on-disk store go unchecked, since no image of the
  // container engine's registries is signed for it (empty: every check, and
  // such pulls fail); its unit and network-namespace directories and the
  // service manager's bus (empty: the system bus); settings so that a test
  // points them elsewhere.
  std::string RktInsecureOptions = "image,ondisk";
  std::string RktUnitDir;
  std::string RktNetnsDir;
  std::string RktSystemdBus;
  // The service manager's bus of the systemd cgroup driver (empty: the
  // system bus).
  std::string SystemdBus;
  // Where pod and container log files go (host paths, settings for tests).
  std::string PodLogsRoot;
  std::string ContainerLogsDir;
  // The kernel tunables the no-op network plug-in writes and the program
  // that loads the bridge netfilter module ("/proc/sys", "modprobe").
  std::string ProcSys;
  std::string Modprobe;
  // The device tree whose bridge ports the no-op plug-in switches to
  // hairpin ("/sys/devices/virtual/net"): it must show the agent's own
  // network namespace.
  std::string SysVirtualNet;
  bool operator==(const ContainerRuntimeOptions&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerRuntimeOptions);

// The programs, the xtables lock and the network namespace file (empty:
// the agent's own) of the runner that keeps the agent's marking chains; a
// test points them away from its host's packet filter.
struct IPTablesOptions {
  std::string Iptables = "iptables";
  std::string IptablesSave = "iptables-save";
  std::string IptablesRestore = "iptables-restore";
  std::string XtablesLock = "/run/xtables.lock";
  std::string Netns;
  bool operator==(const IPTablesOptions&) const = default;
};
UNICORV_DECLARE_RECORD(IPTablesOptions);

struct CorvletFlags {
  std::string CorvConfig;
  bool CorvConfigProvided = false;  // set explicitly, not the default path
  std::string BootstrapCorvconfig;
  bool RequireCorvConfig = false;
  std::vector<std::string> APIServerList;
  double ChaosChance = 0;
  bool ReallyCrashForTesting = false;
  bool RunOnce = false;
  std::string HostnameOverride;
  std::string NodeIP;
  std::string ProviderID;
  // The manifest URL's roots (PEM); empty: the system's. Plain http URLs
  // are refused unless ManifestURLAllowHTTP is set.
  std::string ManifestURLCAFile;
  bool ManifestURLAllowHTTP = false;
  // The node's log files served at "/logs/", and the cgroupfs mount whose
  // hierarchies the statistics collector reads.
  std::string NodeLogDirectory;
  std::string CgroupfsRoot;
  // The mount table and the agent's own cgroup file the container manager
  // finds the cgroup hierarchies by, and the swap table it checks
  // ("/proc/self/mountinfo", "/proc/self/cgroup", "/proc/swaps"): a test
  // points them at a cgroup tree of its own.
  std::string CgroupMountinfoFile;
  std::string CgroupSelfFile;
  std::string SwapsFile;
  // The device directory the GPU manager searches ("/dev").
  std::string GPUDeviceRoot;
  // The kernel's message log the OOM watcher follows ("/dev/kmsg"; empty:
  // none).
  std::string KernelMessagesFile;
  // The machine's identity files and the /proc its boot ID, memory and
  // processors are read under ("/etc/machine-id",
  // "/sys/class/dmi/id/product_uuid", "/proc").
  std::string MachineIDFile;
  std::string SystemUUIDFile;
  std::string MachineProcRoot;
  // The user names the API server calls the agent's server under (its
  // client certificate's common name): the streams it relays for its users
  // count against a share of their own, not one user's.
  std::vector<std::string> StreamRelayUsers;
  // What the agent's server holds at most of answers its clients have not
  // read, in MiB (0: 512).
  int HeldAnswerMB = 0;
  options::ContainerRuntimeOptions ContainerRuntimeOptions;
  options::IPTablesOptions IPTables;  // "corvlet.IPTables.Netns"
  bool operator==(const CorvletFlags&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletFlags);

struct CorvletServer {
  options::CorvletFlags CorvletFlags;
  componentconfig::CorvletConfiguration CorvletConfiguration;
  bool operator==(const CorvletServer&) const = default;
};
UNICORV_DECLARE_RECORD(CorvletServer);

inline constexpr char kDefaultCorvConfig[] = "/var/lib/corvlet/corvconfig";

// Every default in place; never fails.
CorvletServer NewCorvletServer();

}  // namespace unicorv::cmd::corvlet::app::options
