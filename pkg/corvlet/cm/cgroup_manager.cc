/*
 * Makes, limits, measures and removes cgroups in the mounted hierarchies, and translates their
 * names between the cgroupfs form and systemd's slice form. GetCgroupSubsystems reads the mounts
 * that a CgroupManager is built on. Literal turns a name into the driver's path and Paths joins it
 * to each controller's mount; the operations on a cgroup start from that map. Create starts the
 * slice when systemd is the driver, makes the directories and hands over to Update for the limits,
 * while Destroy stops the slice before removing directories. No record is kept of the cgroups
 * made: each call works from the name and the file system.
 */
#include "pkg/corvlet/cm/cgroup_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

// Observes the call's latency under its operation, on every way out.
class Timed {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the object; the callers here pass
  // literals.
  explicit Timed(const char* op) : op_(op) {}
  ~Timed() { metrics::Get().CgroupManagerLatency->WithLabelValues({op_})->Observe(metrics::SinceInMicroseconds(start_)); }

 private:
  const char* op_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

using dirs::JoinPath;

// The controllers whose directories Exists looks at; a directory missing under any other one does
// not make the cgroup count as absent.
constexpr const char* kExistenceControllers[] = {"cpu", "cpuacct", "cpuset", "memory", "hugetlb", "systemd"};

// Any failure of stat counts as absent, a refused permission included.
bool PathExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

base::Status WriteFile(const std::string& dir, const char* file, const std::string& value) {
  std::string path = JoinPath(dir, file);
  // Without O_CREAT a missing control file is an error: the kernel provides these files, so
  // absence means that the cgroup or the controller is not there.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  ssize_t n = ::write(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoStatus(err, fmt::format("write {} to {}", value, path));
  // The kernel takes a control value from a single write, so the rest is not sent in a second one,
  // which would be read as a new value.
  if (static_cast<size_t>(n) != value.size()) return base::UnknownError("short write to " + path);
  return base::OkStatus();
}

// Control files end in a newline: "0-3\n" becomes "0-3", and a cpuset file holding just a newline
// becomes empty, which is how InheritCpuset sees that it is unset.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A fresh cpuset cgroup has no CPUs or memory nodes: take the parent's.
void InheritCpuset(const std::string& mount, const std::string& dir) {
  // Ends the recursion at the mount point, whose own cpuset is left alone.
  if (dir == mount || dir.size() < mount.size()) return;
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // Ancestors come first. For mount/a/b with both new, `a` has to be filled from the mount before
  // `b` can copy from `a`.
  InheritCpuset(mount, parent);
  for (const char* f : {"cpuset.cpus", "cpuset.mems"}) {
    auto mine = base::ReadFile(JoinPath(dir, f));
    // A value already set is kept, so running Create again does not undo a narrower cpuset.
    if (!mine.ok() || !Trim(*mine).empty()) continue;
    auto theirs = base::ReadFile(JoinPath(parent, f));
    // The outcome is dropped on purpose: Create goes on even if the cpuset could not be filled.
    if (theirs.ok() && !Trim(*theirs).empty()) (void)WriteFile(dir, f, Trim(*theirs));
  }
}

base::Status MakeDirs(const std::string& mount, const std::string& dir) {
  std::error_code ec;
  // Makes missing parents too, and a directory that already exists is no error, so Create can be
  // repeated.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::ErrnoStatus(ec.value(), "mkdir " + dir);
  return base::OkStatus();
}

// Works depth first, as rmdir refuses a cgroup that has children. The control files need no
// deleting: they go with their directory. A directory that is already gone counts as removed.
base::Status RemoveTree(const std::string& dir) {
  // A listing cut short would leave the children past it, and the removal
  // would end in a puzzling "directory not empty".
  auto children = base::ListSubdirs(dir);
  if (!children.ok()) return children.status().code() == base::Code::kNotFound ? base::OkStatus() : children.status();
  for (const auto& c : *children) UNICORV_RETURN_IF_ERROR(RemoveTree(JoinPath(dir, c)));
  // A process killed a moment ago may not have left yet: the kernel answers
  // EBUSY until it has.
  auto delay = std::chrono::milliseconds(10);
  // Up to six tries with pauses of 10, 20, 40, 80 and 160 ms, so a cgroup that stays busy holds
  // the caller for about 310 ms before EBUSY is returned. Other errors are returned at once.
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return base::OkStatus();
    if (errno != EBUSY || attempt == 5) return base::ErrnoStatus(errno, "rmdir " + dir);
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

// Turns a slice name into its path, since dashes express nesting: "a-b.slice" lies at
// "a.slice/a-b.slice/". `prefix` gathers the parts so far, first "a-", then "a-b-". The result
// ends in a slash. A name without the suffix, with a slash or with an empty part, as in
// "a--b.slice", is refused.
std::string ExpandSlice(const std::string& slice, base::Status* error) {
  auto fail = [&] {
    if (error) *error = base::InvalidArgument(fmt::format("invalid slice name: {}", slice));
    return std::string();
  };
  if (!slice.ends_with(".slice") || slice.find('/') != std::string::npos) return fail();
  std::string name = slice.substr(0, slice.size() - 6);
  // "-.slice" is systemd's root slice, which is the top of the hierarchy itself.
  if (name == "-") return "/";
  std::string path, prefix;
  for (auto part : base::strings::Split(name, '-')) {
    if (part.empty()) return fail();
    path += prefix + std::string(part) + ".slice/";
    prefix += std::string(part) + "-";
  }
  return path;
}

}  // namespace

// Lists the processes directly in `dir`; those in child cgroups are not included, which is why
// Pids walks the tree.
base::Result<std::vector<int>> GetCgroupProcs(const std::string& dir) {
  std::string path = JoinPath(dir, "cgroup.procs");
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    // A cgroup that does not exist holds no processes, so this is an empty list. A file that
    // exists but cannot be read is an error.
    if (!PathExists(path)) return std::vector<int>{};
    return content.status();
  }
  std::vector<int> out;
  for (auto line : base::strings::Split(*content, '\n')) {
    if (line.empty()) continue;
    auto pid = base::strings::ParseDecimalInt(line);
    // The range is checked before the cast, which would otherwise turn an oversized number into
    // some other pid.
    if (!pid || *pid < INT_MIN || *pid > INT_MAX)
      return base::InvalidArgument(fmt::format("unexpected line in {}; could not convert to pid: {}", path, line));
    out.push_back(static_cast<int>(*pid));
  }
  return out;
}

// The process's own cgroup file tells which names are controllers; the mount table tells where
// each is mounted. Both are needed because a mount's options mix controllers with flags: from
// "rw,cpu,cpuacct", just "cpu" and "cpuacct" are kept.
base::Result<CgroupSubsystems> GetCgroupSubsystems(const std::string& mountinfo, const std::string& self_cgroup) {
  UNICORV_ASSIGN_OR_RETURN(std::string table, base::ReadFile(mountinfo));
  UNICORV_ASSIGN_OR_RETURN(std::string own, base::ReadFile(self_cgroup));
  std::set<std::string> listed;
  bool unified_listed = false;
  for (auto line : base::strings::Split(own, '\n')) {
    auto f = base::strings::Split(line, ':');
    if (f.size() < 3) continue;
    // Lines read "id:controllers:path". Id 0 with no controllers, as in "0::/init", is the entry
    // of the unified hierarchy.
    if (f[0] == "0" && f[1].empty()) unified_listed = true;
    for (auto c : base::strings::Split(f[1], ',')) {
      std::string name(c);
      // A hierarchy without a controller is listed by name: "name=systemd" is stored as "systemd",
      // and the mount options below are cut the same way so that the two match.
      if (name.starts_with("name=")) name = name.substr(5);
      if (!name.empty()) listed.insert(name);
    }
  }
  CgroupSubsystems out;
  std::optional<CgroupMount> unified;
  for (auto line : base::strings::Split(table, '\n')) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    auto fields = base::strings::Split(line, ' ');
    // The number of optional fields varies, so the file system type is found from the lone dash
    // and not by a fixed index.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 3 > fields.end()) continue;
    CgroupMount m{.Mountpoint = std::string(fields[4]), .Root = std::string(fields[3])};
    if (*(dash + 1) == "cgroup2") {
      if (unified_listed) unified = CgroupMount{m.Mountpoint, m.Root, {kUnifiedHierarchy}};
      continue;
    }
    if (*(dash + 1) != "cgroup") continue;
    for (auto opt : base::strings::Split(*(dash + 3), ',')) {
      std::string name(opt);
      if (name.starts_with("name=")) name = name.substr(5);
      if (listed.contains(name)) m.Subsystems.push_back(name);
    }
    if (m.Subsystems.empty()) continue;
    // Controllers mounted together share a mount point, so "cpu" and "cpuacct" may map to the same
    // directory. If a controller is mounted twice, the later line wins in this map.
    for (const auto& s : m.Subsystems) out.MountPoints[s] = m.Mountpoint;
    out.Mounts.push_back(std::move(m));
  }
  // Tested before the unified mount is added, so a host with nothing but cgroup2 gets this error.
  if (out.Mounts.empty()) return base::NotFound("failed to find cgroup mounts");
  // Beside the controllers' hierarchies (the hybrid layout) the engine's
  // runtime makes its containers' cgroups in the unified one too: the pod
  // cgroups there are made and removed with the others.
  if (unified) {
    out.MountPoints[kUnifiedHierarchy] = unified->Mountpoint;
    out.Mounts.push_back(std::move(*unified));
  }
  return out;
}

// Keeps the last part of the path: "/a.slice/a-b.slice/" gives "a-b.slice". That is enough because
// a slice's name contains those of its parents. A name without a slash comes back whole, since
// npos + 1 wraps to 0.
std::string ConvertCgroupFsNameToSystemd(std::string_view cgroupfs_name) {
  std::string_view name = cgroupfs_name;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return std::string(name);
  return std::string(name.substr(name.rfind('/') + 1));
}

// Joins the parts of a name with dashes: "/pods/burst/pod1-x" becomes "pods-burst-pod1_x.slice",
// or with `expand` "pods.slice/pods-burst.slice/pods-burst-pod1_x.slice/". An empty name gives the
// root slice here, which is why Literal refuses it beforehand. `error` may be null and is written
// only when expansion fails.
std::string ConvertCgroupNameToSystemd(const CgroupName& name, bool expand, base::Status* error) {
  std::string slice;
  if (name.empty() || name == "/") {
    slice = "-.slice";
  } else {
    std::vector<std::string> parts;
    for (auto p : base::strings::Split(name, '/')) {
      if (p.empty()) continue;
      std::string part(p);
      if (part.ends_with(".slice")) {
        part = part.substr(0, part.size() - 6);
        // A part that is already a slice carries its parents' names. Keeping what follows the last
        // dash turns "/pods.slice/pods-burst.slice" into "pods-burst.slice" instead of repeating
        // "pods".
        if (auto dash = part.rfind('-'); dash != std::string::npos) part = part.substr(dash + 1);
      } else {
        // A dash inside a part would read as another level of nesting, so it becomes an
        // underscore; CgroupNameOf turns it back.
        std::replace(part.begin(), part.end(), '-', '_');
      }
      parts.push_back(part);
    }
    slice = base::strings::Join(parts, "-");
    if (!slice.ends_with(".slice")) slice += ".slice";
  }
  if (!expand) return slice;
  base::Status err;
  std::string path = ExpandSlice(slice, &err);
  if (!err.ok()) {
    if (error) *error = base::InvalidArgument(fmt::format("error adapting cgroup name, input: {}, err: {}", name, err.message()));
    return "";
  }
  return path;
}

// Any driver other than "systemd" is taken as "cgroupfs", so later tests need to tell just two
// values apart. `systemd` may be null; Available reports that when an operation needs it.
CgroupManager::CgroupManager(CgroupSubsystems subsystems, std::string driver,
                             std::shared_ptr<util::systemd::Manager> systemd)
    : subsystems_(std::move(subsystems)),
      driver_(driver == "systemd" ? "systemd" : "cgroupfs"),
      systemd_(std::move(systemd)) {}

// Returns an empty string for a refused name, without the reason; Literal gives the reason.
std::string CgroupManager::Name(const CgroupName& name) const {
  auto literal = Literal(name);
  return literal.ok() ? *literal : "";
}

// The empty name is never the root ("/" is), and a name the driver cannot
// form is refused: either would otherwise lead to the hierarchies' roots.
base::Result<std::string> CgroupManager::Literal(const CgroupName& name) const {
  if (name.empty()) return base::InvalidArgument("an empty cgroup name names no cgroup");
  if (driver_ == "cgroupfs") return name;
  base::Status bad;
  std::string literal = ConvertCgroupNameToSystemd(name, true, &bad);
  if (!bad.ok()) return bad;
  return literal;
}

// Undoes the systemd form from the last path component alone:
// "/pods.slice/pods-burst-pod1_x.slice" gives "pods/burst/pod1-x", without a leading slash.
CgroupName CgroupManager::CgroupNameOf(const std::string& literal) const {
  if (driver_ == "cgroupfs") return literal;
  std::string base = std::filesystem::path(literal).filename().string();
  // A path ending in a slash, as ExpandSlice makes them, has an empty filename, so the component
  // before it is taken.
  if (base.empty()) base = std::filesystem::path(literal).parent_path().filename().string();
  if (base.ends_with(".slice")) base = base.substr(0, base.size() - 6);
  // Dashes have to go first. The other way round, the dashes made from underscores would become
  // slashes too.
  std::replace(base.begin(), base.end(), '-', '/');
  std::replace(base.begin(), base.end(), '_', '-');
  return base;
}

// Has to pass before StartSlice or StopSlice, which use systemd_ without a check of their own.
base::Status CgroupManager::Available() const {
  if (driver_ == "systemd" && !systemd_) return base::Unavailable("systemd cgroup manager not available");
  return base::OkStatus();
}

// The slice is made inside its parent's (the name says which) with the
// accounting the controllers' statistics need; the service manager has a
// bounded time to start or stop it.
base::Status CgroupManager::StartSlice(const CgroupConfig& config) const {
  std::string slice = ConvertCgroupNameToSystemd(config.Name, false);
  std::string parent = ConvertCgroupNameToSystemd(std::filesystem::path(config.Name).parent_path().string(), false);
  std::vector<util::systemd::Property> props = {
      {"Description", "pod cgroup " + config.Name},
      {"Wants", std::vector<std::string>{parent}},
      {"DefaultDependencies", false},
      {"MemoryAccounting", true},
      {"CPUAccounting", true},
  };
  // Limits that are unset, zero or negative are left out of the request, so systemd's own defaults
  // apply to them.
  const ResourceConfig r = config.ResourceParameters.value_or(ResourceConfig{});
  if (r.Memory.value_or(0) > 0) props.push_back({"MemoryLimit", static_cast<uint64_t>(*r.Memory)});
  if (r.CpuShares.value_or(0) > 0) props.push_back({"CPUShares", static_cast<uint64_t>(*r.CpuShares)});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto result = systemd_->StartTransientUnit(slice, "replace", props, deadline, {});
  // A slice that already exists is fine, so Create can be repeated; its limits are then set
  // through the files by Update.
  if (base::Is(result.status(), util::systemd::kErrUnitExists)) return base::OkStatus();
  if (!result.ok()) return result.status();
  // The call can succeed while the job it queued does not; any job result but "done" means that
  // the slice was not started.
  if (*result != "done") return base::UnknownError(fmt::format("starting slice {}: the job ended {}", slice, *result));
  return base::OkStatus();
}

base::Status CgroupManager::StopSlice(const CgroupName& name) const {
  std::string slice = ConvertCgroupNameToSystemd(name, false);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto result = systemd_->StopUnit(slice, "replace", deadline, {});
  // A slice that systemd does not know is already stopped. Destroy still goes on to remove the
  // directories.
  if (base::Is(result.status(), util::systemd::kErrNoSuchUnit)) return base::OkStatus();
  if (!result.ok()) return result.status();
  if (*result != "done") return base::UnknownError(fmt::format("stopping slice {}: the job ended {}", slice, *result));
  return base::OkStatus();
}

// One entry per controller, so controllers mounted together give the same directory under several
// keys. Callers may visit it more than once: making it again or removing it again does no harm.
base::Result<std::map<std::string, std::string>> CgroupManager::Paths(const CgroupName& name) const {
  UNICORV_ASSIGN_OR_RETURN(std::string literal, Literal(name));
  std::map<std::string, std::string> out;
  for (const auto& [controller, mount] : subsystems_.MountPoints) out[controller] = JoinPath(mount, literal);
  return out;
}

// True when none of the listed controllers that are mounted lacks the directory. A controller that
// is not mounted is passed over, and a refused name counts as absent.
bool CgroupManager::Exists(const CgroupName& name) const {
  auto paths = Paths(name);
  if (!paths.ok()) return false;
  for (const char* c : kExistenceControllers) {
    auto it = paths->find(c);
    if (it != paths->end() && !PathExists(it->second)) return false;
  }
  return true;
}

base::Status CgroupManager::Create(const CgroupConfig& config) const {
  Timed timed("create");
  UNICORV_RETURN_IF_ERROR(Available());
  UNICORV_ASSIGN_OR_RETURN(auto paths, Paths(config.Name));
  // The slice comes first, so that systemd knows the cgroup before its directories are filled in
  // by hand.
  if (driver_ == "systemd") UNICORV_RETURN_IF_ERROR(StartSlice(config));
  // The hierarchies the service manager does not manage get the directory
  // here.
  for (const auto& [controller, path] : paths) {
    const std::string& mount = subsystems_.MountPoints.at(controller);
    UNICORV_RETURN_IF_ERROR(MakeDirs(mount, path));
    // A v1 cpuset cgroup without CPUs and memory nodes accepts no processes, so this has to happen
    // before the cgroup is used.
    if (controller == "cpuset") InheritCpuset(mount, path);
  }
  // Update runs its own timer, so one Create is observed under both "create" and "update", the
  // former including the latter. If Update fails, the directories made above stay.
  return Update(config);
}

base::Status CgroupManager::Update(const CgroupConfig& config) const {
  Timed timed("update");
  UNICORV_RETURN_IF_ERROR(Available());
  auto fail = [&](const base::Status& s) {
    return base::Status(s.code(), fmt::format("failed to set supported cgroup subsystems for cgroup {}: {}",
                                              config.Name, s.message()));
  };
  auto found = Paths(config.Name);
  if (!found.ok()) return fail(found.status());
  auto& paths = *found;
  // Missing parameters become zeros, which the loop below skips as "leave as it is".
  ResourceConfig r = config.ResourceParameters.value_or(ResourceConfig{});
  struct Write {
    const char* controller;
    const char* file;
    int64_t value;
  } writes[] = {
      {"memory", "memory.limit_in_bytes", r.Memory.value_or(0)},
      {"cpu", "cpu.shares", r.CpuShares.value_or(0)},
      {"cpu", "cpu.cfs_period_us", r.CpuPeriod.value_or(0)},
      {"cpu", "cpu.cfs_quota_us", r.CpuQuota.value_or(0)},
  };
  // Both mounts are required even when no value is to be written, so a call without limits can
  // still fail here.
  for (const char* c : {"memory", "cpu"})
    if (!paths.contains(c))
      return fail(base::FailedPrecondition(fmt::format("Failed to find subsystem mount for subsystem: {}", c)));
  for (const auto& w : writes) {
    // Zero means not set, and the file keeps its value. Negative values are written, such as a CPU
    // quota of -1, which lifts the limit.
    if (w.value == 0) continue;
    base::Status s = WriteFile(paths[w.controller], w.file, std::to_string(w.value));
    // Stops at the first failure; values written before it stay in force.
    if (!s.ok())
      return fail(base::Status(s.code(), fmt::format("Failed to set config for supported subsystems : {}", s.message())));
  }
  return base::OkStatus();
}

base::Status CgroupManager::Destroy(const CgroupConfig& config) const {
  Timed timed("destroy");
  UNICORV_RETURN_IF_ERROR(Available());
  auto fail = [&](const base::Status& s) {
    return base::Status(s.code(), fmt::format("Unable to destroy cgroup paths for cgroup {} : {}", config.Name,
                                              s.message()));
  };
  auto paths = Paths(config.Name);
  if (!paths.ok()) return fail(paths.status());
  if (driver_ == "systemd") {
    // If the slice cannot be stopped the directories are left alone, since systemd may still be
    // managing them.
    if (base::Status s = StopSlice(config.Name); !s.ok()) return fail(s);
  }
  // Every hierarchy is tried: one that refuses leaves no other one's
  // directory behind.
  base::Status first;
  for (const auto& [controller, path] : *paths) {
    // Just the first error is kept for the caller, while the loop goes on to the remaining
    // hierarchies.
    if (base::Status s = RemoveTree(path); !s.ok() && first.ok()) first = s;
  }
  return first.ok() ? first : fail(first);
}

// Collects the processes of the cgroup and its descendants. The set merges the copies, as a
// process appears in each hierarchy it has joined, and yields the pids in ascending order. Errors
// are logged and the branch skipped, so the list may be incomplete and an empty one does not prove
// that the cgroup is empty.
std::vector<int> CgroupManager::Pids(const CgroupName& name) const {
  std::set<int> pids;
  // A std::function because the lambda calls itself by name, which a plain `auto` lambda could not
  // do.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto procs = GetCgroupProcs(dir);
    if (!procs.ok()) {
      UNICORV_V(4)("cgroup manager encountered error getting procs for cgroup path {}: {}", base::strings::Quote(dir),
                   procs.status().message());
      return;
    }
    pids.insert(procs->begin(), procs->end());
    // A listing cut short by a read error is not the directory's end: its
    // children are skipped as an unreadable directory's are.
    auto children = base::ListSubdirs(dir);
    if (!children.ok()) {
      UNICORV_V(4)("cgroup manager encountered error scanning cgroup path {}: {}", base::strings::Quote(dir),
                   children.status().message());
      return;
    }
    for (const auto& c : *children) walk(JoinPath(dir, c));
  };
  auto paths = Paths(name);
  if (!paths.ok()) {
    UNICORV_V(4)("cgroup manager encountered error scanning pids for cgroup {}: {}", name, paths.status().message());
    return {};
  }
  for (const auto& [controller, dir] : *paths) {
    if (!PathExists(dir)) continue;
    walk(dir);
  }
  return {pids.begin(), pids.end()};
}

base::Status CgroupManager::ReduceCPULimits(const CgroupName& name) const {
  // 2 is the lowest cpu.shares value the kernel allows. The other fields are unset, so Update
  // leaves the memory limit and the CPU quota as they are.
  return Update({.Name = name, .ResourceParameters = ResourceConfig{.CpuShares = 2}});
}

// Reads the memory usage alone, yet needs the cpu mount as well, the same condition that Update
// sets.
base::Result<ResourceStats> CgroupManager::GetResourceStats(const CgroupName& name) const {
  auto fail = [&](std::string m) {
    return base::UnknownError(
        fmt::format("failed to get stats supported cgroup subsystems for cgroup {}: {}", name, m));
  };
  auto found = Paths(name);
  if (!found.ok()) return fail(std::string(found.status().message()));
  auto& paths = *found;
  for (const char* c : {"memory", "cpu"})
    if (!paths.contains(c)) return fail(fmt::format("Failed to find subsystem mount for subsystem: {}", c));
  auto usage = base::ReadFile(JoinPath(paths["memory"], "memory.usage_in_bytes"));
  if (!usage.ok()) return fail(fmt::format("Failed to get stats for supported subsystems : {}", usage.status().message()));
  int64_t v = 0;
  std::string t = Trim(*usage);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character that is not a digit, so the end is compared too: "12x"
  // is refused rather than read as 12. An empty file fails through `ec`.
  if (ec != std::errc() || end != t.data() + t.size())
    return fail("Failed to get stats for supported subsystems : bad memory usage " + t);
  return ResourceStats{.MemoryUsage = v};
}

}  // namespace unicorv::pkg::corvlet::cm
