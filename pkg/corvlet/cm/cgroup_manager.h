// The node agent's one way to create, configure, inspect and remove
// cgroups. Callers name cgroups abstractly (a cgroupfs-style path from the
// hierarchy root); the manager turns the name into each mounted
// controller's directory under the configured driver.
//
// Under the systemd driver a cgroup is a slice unit: the service manager
// starts it as a transient unit (inside its parent slice) and stops it;
// the limits are written into the controllers' files as under cgroupfs.
// Without a service manager the driver's operations fail with "systemd
// cgroup manager not available".
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/cm/types.h"
#include "pkg/util/systemd/manager.h"

namespace unicorv::pkg::corvlet::cm {

struct CgroupMount {
  std::string Mountpoint;
  std::string Root;  // the hierarchy root the mount shows
  std::vector<std::string> Subsystems;
};

// The unified (cgroup2) hierarchy mounted beside the controllers' ones,
// under this name in MountPoints; it holds no controller of its own.
inline constexpr char kUnifiedHierarchy[] = "unified";

struct CgroupSubsystems {
  std::vector<CgroupMount> Mounts;
  std::map<std::string, std::string> MountPoints;  // controller → mount point
};

// The host's cgroup mounts from a mount table and the own process's cgroup
// file (the controllers listed there); named hierarchies without "name=",
// and a unified hierarchy beside them as kUnifiedHierarchy.
base::Result<CgroupSubsystems> GetCgroupSubsystems(const std::string& mountinfo = "/proc/self/mountinfo",
                                                   const std::string& self_cgroup = "/proc/self/cgroup");

struct ResourceStats {
  std::optional<int64_t> MemoryUsage;
};

// Process ids listed in <dir>/cgroup.procs; none when the file is missing.
base::Result<std::vector<int>> GetCgroupProcs(const std::string& dir);

std::string ConvertCgroupNameToSystemd(const CgroupName& name, bool expand, base::Status* error = nullptr);

// A cgroupfs cgroup name in the form the systemd driver takes it: the
// path's last element, trailing slashes aside; the root stays "/" and an
// empty name stays empty. Never fails.
std::string ConvertCgroupFsNameToSystemd(std::string_view cgroupfs_name);

class CgroupManager {
 public:
  // "systemd" selects the systemd driver, anything else "cgroupfs";
  // `systemd` is the service manager the systemd driver uses (null: none).
  CgroupManager(CgroupSubsystems subsystems, std::string driver,
                std::shared_ptr<util::systemd::Manager> systemd = nullptr);

  // The literal path under the driver, relative to a mount point; empty
  // for a name that names no cgroup (Literal says why).
  std::string Name(const CgroupName& name) const;
  base::Result<std::string> Literal(const CgroupName& name) const;
  CgroupName CgroupNameOf(const std::string& literal) const;
  // False for a name that names no cgroup, too.
  bool Exists(const CgroupName& name) const;
  // Makes the cgroup in every mounted hierarchy (under systemd: starts its
  // slice, or finds it started) and writes its limits; a failed limit
  // write fails the call.
  base::Status Create(const CgroupConfig& config) const;
  base::Status Update(const CgroupConfig& config) const;
  // Removes the cgroup (children first) from every hierarchy, under
  // systemd after stopping its slice.
  base::Status Destroy(const CgroupConfig& config) const;
  // Every process of the cgroup and its descendants, ascending.
  std::vector<int> Pids(const CgroupName& name) const;
  base::Status ReduceCPULimits(const CgroupName& name) const;
  base::Result<ResourceStats> GetResourceStats(const CgroupName& name) const;

  const CgroupSubsystems& Subsystems() const { return subsystems_; }
  const std::string& Driver() const { return driver_; }

 private:
  base::Result<std::map<std::string, std::string>> Paths(const CgroupName& name) const;
  base::Status Available() const;
  base::Status StartSlice(const CgroupConfig& config) const;
  base::Status StopSlice(const CgroupName& name) const;

  CgroupSubsystems subsystems_;
  std::string driver_;
  std::shared_ptr<util::systemd::Manager> systemd_;
};

}  // namespace unicorv::pkg::corvlet::cm
