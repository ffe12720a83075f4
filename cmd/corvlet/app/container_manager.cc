// The container manager from the agent's settings, built before the agent
// record.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "cmd/corvlet/app/server.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/cm/pod_resources.h"
#include "pkg/corvlet/eviction/api.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace cm = ::unicorv::pkg::corvlet::cm;
namespace eviction = ::unicorv::pkg::corvlet::eviction;
using base::strings::Quote;

}  // namespace

// An empty map gives an empty optional, which keeps "nothing configured" distinct from a list of
// reservations. Otherwise the first bad entry, in key order, ends the parse and no partial list is
// returned.
base::Result<std::optional<pkg::api::ResourceList>> ParseReservation(const std::map<std::string, std::string>& m) {
  if (m.empty()) return std::optional<pkg::api::ResourceList>();
  pkg::api::ResourceList rl;
  for (const auto& [k, v] : m) {
    std::string name;
    // "cpu" and "memory" keep their names and "storage" is stored under the scratch resource's
    // name. Another key, such as "pods", is an error and is not silently ignored.
    if (k == "cpu" || k == "memory") name = k;
    else if (k == "storage") name = cm::kScratchResource;
    else return base::InvalidArgument(fmt::format("cannot reserve {} resource", Quote(k)));
    auto q = machinery::api::resource::ParseQuantity(v);
    if (!q.ok()) return q.status();
    // Zero passes: "0" is a valid reservation, while "-1" is refused.
    if (q->Sign() < 0) return base::InvalidArgument(fmt::format("resource quantity for {} cannot be negative: {}", Quote(k), v));
    rl[name] = *q;
  }
  return std::optional<pkg::api::ResourceList>(std::move(rl));
}

// Success may carry a null pointer, meaning that this node has no container manager, so callers
// must test the pointer as well as the status.
base::Result<std::shared_ptr<cm::ContainerManager>> NewContainerManager(
    const componentconfig::CorvletConfiguration& c, const options::CorvletFlags& f,
    std::shared_ptr<client::tools::record::EventRecorder> recorder) {
  const auto& r = f.ContainerRuntimeOptions;
  // The in-memory engine runs no processes: there is nothing to hold in
  // cgroups, and the host's hierarchy is left alone. Nor has a node that
  // runs no pods anything to hold.
  if (c.ContainerRuntime == "docker" && r.DockerEndpoint.rfind("fake://", 0) == 0) {
    return std::shared_ptr<cm::ContainerManager>();
  }
  if (c.ContainerRuntime != "docker" && c.ContainerRuntime != "rkt" && c.ContainerRuntime != "remote") {
    return std::shared_ptr<cm::ContainerManager>();
  }
  cm::NodeConfig nc;
  nc.RuntimeCgroupsName = c.RuntimeCgroups;
  nc.SystemCgroupsName = c.SystemCgroups;
  nc.CorvletCgroupsName = c.CorvletCgroups;
  nc.ContainerRuntime = c.ContainerRuntime;
  nc.CgroupsPerQOS = c.CgroupsPerQOS;
  nc.CgroupRoot = c.CgroupRoot;
  // The root is filled in only if per-QOS cgroups are on; otherwise an empty root is passed along
  // as it is. The change is made to the local copy, not to the agent's configuration.
  if (nc.CgroupsPerQOS && nc.CgroupRoot.empty()) {
    base::LogInfo("--cgroups-per-qos enabled, but --cgroup-root was not specified.  defaulting to /");
    nc.CgroupRoot = "/";
  }
  nc.CgroupDriver = c.CgroupDriver;
  nc.SystemdBus = r.SystemdBus;
  nc.ProtectKernelDefaults = c.ProtectKernelDefaults;
  nc.NodeAllocatable.EnforceNodeAllocatable = c.EnforceNodeAllocatable;
  nc.NodeAllocatable.SystemReservedCgroupName = c.SystemReservedCgroup;
  nc.NodeAllocatable.CorvReservedCgroupName = c.CorvReservedCgroup;
  // A malformed reservation ends construction here, before the manager is created.
  UNICORV_ASSIGN_OR_RETURN(nc.NodeAllocatable.CorvReserved, ParseReservation(c.CorvReserved));
  UNICORV_ASSIGN_OR_RETURN(nc.NodeAllocatable.SystemReserved, ParseReservation(c.SystemReserved));
  // With the ignore setting on, the hard eviction string is not parsed here at all, so the
  // thresholds keep their default and a mistake in that string is not reported from this function.
  if (!c.ExperimentalNodeAllocatableIgnoreEvictionThreshold) {
    UNICORV_ASSIGN_OR_RETURN(nc.NodeAllocatable.HardEvictionThresholds,
                             eviction::ParseThresholdConfig({}, c.EvictionHard, "", "", ""));
  }
  UNICORV_ASSIGN_OR_RETURN(nc.ExperimentalQOSReserved, cm::ParseQOSReserved(c.ExperimentalQOSReserved));
  std::shared_ptr<cm::MachineInfoProvider> machine = cm::NewHostMachineInfo(c.RootDirectory, c.RootDirectory);
  cm::HostFiles files;
  // Each override replaces its path only if one is given; the others keep the defaults of the
  // HostFiles type.
  if (!f.CgroupMountinfoFile.empty()) files.Mountinfo = f.CgroupMountinfoFile;
  if (!f.CgroupSelfFile.empty()) files.SelfCgroup = f.CgroupSelfFile;
  if (!f.SwapsFile.empty()) files.Swaps = f.SwapsFile;
  // The node configuration, recorder and file paths are moved into the call and must not be used
  // after it.
  UNICORV_ASSIGN_OR_RETURN(auto m, cm::ContainerManager::New(std::move(nc), machine, c.ExperimentalFailSwapOn,
                                                             std::move(recorder), std::move(files)));
  return std::shared_ptr<cm::ContainerManager>(std::move(m));
}

}  // namespace unicorv::cmd::corvlet::app
