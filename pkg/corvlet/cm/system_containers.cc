/*
 * Finds the cgroups that system daemons run in, and moves processes into named cgroups with a
 * given OOM score. SetupSystemContainers does none of this itself: it returns containers, each
 * with a function that brings about its state, and periodic tasks, both to be run by the caller.
 * Those functions use ProcessCgroup to list and move processes, and SystemHost for process
 * lookups, /proc paths and OOM scores. Most steps that handle several processes collect their
 * errors and carry on, so one failure does not hold up the rest.
 */
#include "pkg/corvlet/cm/system_containers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/util/oom/oom.h"
#include "pkg/util/procfs/procfs.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;
using base::strings::Quote;

// The result has the Internal code whatever the causes were; only their texts are kept. One error
// is returned bare, several are joined in brackets.
base::Status Aggregate(const std::vector<std::string>& errs) {
  if (errs.empty()) return base::OkStatus();
  if (errs.size() == 1) return base::Internal(errs[0]);
  return base::Internal("[" + base::strings::Join(errs, ", ") + "]");
}

// The error_code form keeps a missing link from throwing. On failure `ok` is false and the text is
// empty.
std::string ReadLink(const std::string& path, bool* ok) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  *ok = !ec;
  return target.string();
}

base::Status WriteFile(const std::string& path, const std::string& text) {
  // There is no O_CREAT: the kernel makes the control files of a cgroup, so a missing one is an
  // error and must not become a plain file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Internal(fmt::format("open {}: {}", path, std::strerror(errno)));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::Internal(fmt::format("write {}: {}", path, std::strerror(err)));
  return base::OkStatus();
}

// A file that cannot be read (a cgroup removed meanwhile) reads as empty.
std::string ReadTrimmed(const std::string& path) {
  std::string s = base::ReadFile(path).value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Fills in only the calls into the running system; the paths and the init PID keep the defaults of
// SystemHost.
SystemHost RealSystemHost() {
  SystemHost h;
  h.SelfPid = [] { return static_cast<int>(::getpid()); };
  h.ApplyOOMScoreAdj = [](int pid, int score) { return util::oom::NewOOMAdjuster()->ApplyOOMScoreAdj(pid, score); };
  h.PidOf = [](const std::string& name) { return util::procfs::PidOf(name); };
  return h;
}

// The added "/" makes the name absolute whether or not the caller wrote one. The root has to come
// out as exactly "/", because Dirs and Apply compare against that.
ProcessCgroup::ProcessCgroup(CgroupSubsystems subsystems, const std::string& name)
    : subsystems_(std::move(subsystems)), name_(base::strings::CleanPath("/" + name)) {}

// One directory per distinct mount. Controllers mounted together, such as cpu and cpuacct, share a
// path, and the set keeps it from being visited twice. For the root cgroup the mount itself is
// used, with nothing added.
std::vector<std::string> ProcessCgroup::Dirs() const {
  // Not the unified hierarchy: the service manager tracks its units there.
  std::set<std::string> mounts;
  for (const auto& [controller, mp] : subsystems_.MountPoints)
    if (controller != kUnifiedHierarchy) mounts.insert(mp);
  std::vector<std::string> out;
  for (const auto& mp : mounts) out.push_back(mp + (name_ == "/" ? "" : name_));
  return out;
}

// Moves a process into this cgroup in each hierarchy that Dirs lists, making the directories where
// needed. It stops at the first failure, and moves already made in earlier hierarchies are not
// taken back.
base::Status ProcessCgroup::Apply(int pid) const {
  std::string cpuset;
  if (auto it = subsystems_.MountPoints.find("cpuset"); it != subsystems_.MountPoints.end()) {
    cpuset = it->second + (name_ == "/" ? "" : name_);
  }
  for (const auto& dir : Dirs()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Internal(fmt::format("mkdir {}: {}", dir, ec.message()));
    if (dir == cpuset) {
      // A new cpuset takes no process before it has CPUs and memory nodes.
      for (const char* f : {"cpuset.cpus", "cpuset.mems"}) {
        std::string own = dir + "/" + f;
        // Values that are already there are kept; only an empty file is filled, with the parent's
        // setting.
        if (ReadTrimmed(own).empty()) {
          UNICORV_RETURN_IF_ERROR(WriteFile(own, ReadTrimmed((fs::path(dir).parent_path() / f).string())));
        }
      }
    }
    // This write does the move. It comes last because the cpuset has to be filled in by then.
    UNICORV_RETURN_IF_ERROR(WriteFile(dir + "/cgroup.procs", std::to_string(pid)));
  }
  return base::OkStatus();
}

// A process counts if it is in this cgroup in at least one hierarchy. The set removes repeats and
// gives the PIDs in rising order. A directory that cannot be listed fails the whole call, so a
// partial list is not mistaken for a full one.
base::Result<std::vector<int>> ProcessCgroup::Pids() const {
  std::set<int> all;
  for (const auto& dir : Dirs()) {
    UNICORV_ASSIGN_OR_RETURN(auto pids, GetCgroupProcs(dir));
    all.insert(pids.begin(), pids.end());
  }
  return std::vector<int>(all.begin(), all.end());
}

base::Result<int> GetPidFromPidFile(const std::string& path) {
  // Read by hand: a stream reports a failed read (a directory in the
  // file's place) as the end of the file, so it would parse as empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::NotFound(fmt::format("error opening pid file {}: {}", path, std::strerror(errno)));
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    // A read broken off by a signal is tried again; other errors close the file before returning.
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Internal(fmt::format("error reading pid file {}: {}", path, std::strerror(err)));
    }
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto pid = base::strings::ParseDecimalInt(s);
  // The range is checked before the cast below, which would otherwise turn a number too large for
  // an int into some other PID.
  if (!pid || *pid < INT_MIN || *pid > INT_MAX) {
    return base::InvalidArgument(fmt::format("error parsing {} as a number: invalid syntax", s));
  }
  return static_cast<int>(*pid);
}

// The PID file is asked first, and the lookup by name serves when there is no file path or the
// file gives no PID. If both fail, the caller gets the error from the file, not the one from the
// lookup.
base::Result<std::vector<int>> GetPidsForProcess(const SystemHost& h, const std::string& name,
                                                 const std::string& pid_file) {
  if (pid_file.empty()) return h.PidOf(name);
  auto pid = GetPidFromPidFile(pid_file);
  if (pid.ok()) return std::vector<int>{*pid};
  if (auto pids = h.PidOf(name); pids.ok()) return pids;
  UNICORV_V(4)("unable to get pid from {}: {}", pid_file, pid.status().message());
  return pid.status();
}

// Kernel threads have no executable, so their "exe" link cannot be read. A process that has exited
// since it was listed looks the same and is likewise passed over.
bool IsKernelPid(const SystemHost& h, int pid) {
  bool ok = false;
  ReadLink(fmt::format("{}/{}/exe", h.ProcRoot, pid), &ok);
  return !ok;
}

// The link text names the PID namespace, in the form "pid:[number]", so equal texts mean that the
// process shares the namespace of init. A link that cannot be read is an error, not a "no".
base::Result<bool> IsProcessRunningInHost(const SystemHost& h, int pid) {
  bool ok = false;
  std::string init = ReadLink(fmt::format("{}/{}/ns/pid", h.ProcRoot, h.InitPid), &ok);
  if (!ok) return base::Internal("failed to find pid namespace of init process");
  UNICORV_V(10)("init pid ns is {}", Quote(init));
  std::string own = ReadLink(fmt::format("{}/{}/ns/pid", h.ProcRoot, pid), &ok);
  if (!ok) return base::Internal(fmt::format("failed to find pid namespace of process {}", pid));
  UNICORV_V(10)("Pid {} pid ns is {}", pid, Quote(own));
  return init == own;
}

// Reads lines of the form "id:controllers:path" and returns the one path the process is in.
// "4:cpu,cpuacct:/a" puts "/a" under both cpu and cpuacct. The cpu and memory paths must both be
// there and be equal, or no single name would be right for the process.
base::Result<std::string> GetContainer(const SystemHost& h, int pid) {
  std::string path = fmt::format("{}/{}/cgroup", h.ProcRoot, pid);
  std::ifstream in(path);
  if (!in) return base::NotFound(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::map<std::string, std::string> table;
  for (std::string line; std::getline(in, line);) {
    // Only the first two colons divide the line, so a path may contain colons itself. Lines with
    // fewer are skipped.
    size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string ctrls = line.substr(a + 1, b - a - 1), cg = line.substr(b + 1);
    std::stringstream ss(ctrls);
    // An empty controller field, as in "0::/a", adds no entry.
    for (std::string c; std::getline(ss, c, ',');) table[c] = cg;
  }
  auto cpu = table.find("cpu"), mem = table.find("memory");
  if (cpu == table.end()) return base::NotFound("mountpoint for cpu not found");
  if (mem == table.end()) return base::NotFound("mountpoint for memory not found");
  if (cpu->second != mem->second) {
    return base::FailedPrecondition(fmt::format("cpu and memory cgroup hierarchy not unified.  cpu: {}, memory: {}",
                                                cpu->second, mem->second));
  }
  // The systemd path is preferred where there is one. If it differs from the cpu and memory path,
  // that is only logged.
  if (auto sd = table.find("name=systemd"); sd != table.end()) {
    if (sd->second != cpu->second) base::LogWarning("CPUAccounting not enabled for pid: {}", pid);
    if (sd->second != mem->second) base::LogWarning("MemoryAccounting not enabled for pid: {}", pid);
    return sd->second;
  }
  return cpu->second;
}

base::Result<std::string> GetContainerNameForProcess(const SystemHost& h, const std::string& name,
                                                     const std::string& pid_file) {
  auto pids = GetPidsForProcess(h, name, pid_file);
  if (!pids.ok()) {
    return base::Status(pids.status().code(),
                        fmt::format("failed to detect process id for {} - {}", Quote(name), pids.status().message()));
  }
  // No process found gives an empty name and no error. With several, the first one stands for all.
  if (pids->empty()) return std::string();
  return GetContainer(h, pids->front());
}

// Moves the process if `m` is given and it is not there yet, then sets its OOM score; a null `m`
// means the score alone. Failures are collected, so the score is set even when the move did not
// work.
base::Status EnsureProcessInContainerWithOOMScore(const SystemHost& h, int pid, int score, const ProcessCgroup* m) {
  UNICORV_ASSIGN_OR_RETURN(bool in_host, IsProcessRunningInHost(h, pid));
  // A process in another PID namespace is left alone, and that counts as success.
  if (!in_host) {
    UNICORV_V(2)("pid {} is not running in the host namespaces", pid);
    return base::OkStatus();
  }
  std::vector<std::string> errs;
  if (m) {
    std::string current;
    if (auto c = GetContainer(h, pid); c.ok()) {
      current = *c;
    } else {
      errs.push_back(fmt::format("failed to find container of PID {}: {}", pid, c.status().message()));
    }
    // If the lookup failed, `current` is empty and differs from the target name, so the move is
    // still tried.
    if (current != m->Name()) {
      if (base::Status st = m->Apply(pid); !st.ok()) {
        errs.push_back(
            fmt::format("failed to move PID {} (in {}) to {}: {}", pid, Quote(current), Quote(m->Name()), st.message()));
      }
    }
  }
  UNICORV_V(5)("attempting to apply oom_score_adj of {} to pid {}", score, pid);
  if (base::Status st = h.ApplyOOMScoreAdj(pid, score); !st.ok()) {
    UNICORV_V(3)("Failed to apply oom_score_adj {} for pid {}: {}", score, pid, st.message());
    errs.push_back(fmt::format("failed to apply oom score {} to PID {}: {}", score, pid, st.message()));
  }
  return Aggregate(errs);
}

// Empties the root cgroup of ordinary processes by moving them to `m`. Processes can start while
// others are being moved, so each pass lists the root again, and the loop ends early only on a
// listing that has nothing left to move. The counter goes from 10 down to -1, which allows 11
// passes.
base::Status EnsureSystemCgroups(const SystemHost& h, const ProcessCgroup& root, const ProcessCgroup& m) {
  std::vector<std::string> errs;
  int attempts = 10;
  while (attempts >= 0) {
    --attempts;
    // Errors from earlier passes are dropped, since the next pass tries the same processes again
    // if they are still in the root.
    errs.clear();
    auto listed = root.Pids();
    if (!listed.ok()) {
      errs.push_back(fmt::format("failed to list PIDs for root: {}", listed.status().message()));
      continue;
    }
    const std::vector<int>& all = *listed;
    std::vector<int> keep;
    for (int pid : all) {
      // PID 1 and kernel threads stay in the root.
      if (pid != 1 && !IsKernelPid(h, pid)) keep.push_back(pid);
    }
    base::LogInfo("Found {} PIDs in root, {} of them are not to be moved", all.size(), all.size() - keep.size());
    if (keep.empty()) break;
    std::vector<std::string> shown;
    for (int p : keep) shown.push_back(std::to_string(p));
    base::LogInfo("Moving non-kernel processes: [{}]", base::strings::Join(shown, " "));
    for (int pid : keep) {
      if (base::Status st = m.Apply(pid); !st.ok()) {
        errs.push_back(
            fmt::format("failed to move PID {} into the system container {}: {}", pid, Quote(m.Name()), st.message()));
      }
    }
  }
  if (attempts < 0) errs.push_back(fmt::format("ran out of attempts to create system containers {}", Quote(m.Name())));
  return Aggregate(errs);
}

base::Status EnsureDockerInContainer(const SystemHost& h, const std::string& api_version, int score,
                                     const ProcessCgroup* m) {
  std::vector<std::pair<std::string, std::string>> procs{{"docker", h.DockerPidFile}};
  auto v = util::version::Version::ParseGeneric(api_version);
  // The second daemon is looked for only from API version 1.23 on. A version that cannot be parsed
  // leaves it out and is not an error.
  if (v.ok() && v->AtLeast(util::version::Version::MustParseGeneric("1.23"))) {
    procs.push_back({"docker-containerd", h.ContainerdPidFile});
  }
  std::vector<std::string> errs;
  for (const auto& [name, file] : procs) {
    auto pids = GetPidsForProcess(h, name, file);
    if (!pids.ok()) {
      errs.push_back(fmt::format("failed to get pids for {}: {}", Quote(name), pids.status().message()));
      // A daemon that cannot be found does not keep the next one from being handled.
      continue;
    }
    for (int pid : *pids) {
      if (base::Status st = EnsureProcessInContainerWithOOMScore(h, pid, score, m); !st.ok()) {
        errs.push_back(fmt::format("errors moving {} pid: {}", Quote(name), st.message()));
      }
    }
  }
  return Aggregate(errs);
}

// Only builds the work to be done. The functions hold their own copies of the shared host pointer
// and of the setters, so they stay usable after `names` is gone.
base::Result<SystemSetup> SetupSystemContainers(const SystemNames& names, const CgroupSubsystems& subsystems,
                                                std::shared_ptr<const SystemHost> host) {
  SystemSetup out;
  if (names.ContainerRuntime == "docker") {
    out.periodic.push_back([host, set = names.SetRuntimeCgroupsName] {
      UNICORV_V(4)("[ContainerManager]: Adding periodic tasks for docker CRI integration");
      auto name = GetContainerNameForProcess(*host, "docker", host->DockerPidFile);
      if (!name.ok()) {
        // On failure the setter is not called, and a later run of the task can try again.
        base::LogError("{}", name.status().message());
        return;
      }
      UNICORV_V(2)("[ContainerManager]: Discovered runtime cgroups name: {}", *name);
      set(*name);
    });
  }
  if (!names.SystemCgroupsName.empty()) {
    // The system container takes processes out of the root, so it cannot be the root itself.
    if (names.SystemCgroupsName == "/") return base::InvalidArgument("system container cannot be root (\"/\")");
    auto root = std::make_shared<ProcessCgroup>(subsystems, "/");
    SystemContainer sc{.name = names.SystemCgroupsName,
                       .manager = std::make_shared<ProcessCgroup>(subsystems, names.SystemCgroupsName)};
    // Sharing ownership of `root` keeps it alive for as long as this function is.
    sc.ensureState = [host, root](const ProcessCgroup& m) { return EnsureSystemCgroups(*host, *root, m); };
    out.containers.push_back(std::move(sc));
  }
  if (!names.CorvletCgroupsName.empty()) {
    SystemContainer sc{.name = names.CorvletCgroupsName,
                       .manager = std::make_shared<ProcessCgroup>(subsystems, names.CorvletCgroupsName)};
    sc.ensureState = [host](const ProcessCgroup& m) {
      // The PID is asked for when the function runs, not while it is being set up.
      return EnsureProcessInContainerWithOOMScore(*host, host->SelfPid(), kCorvletOOMScoreAdj, &m);
    };
    out.containers.push_back(std::move(sc));
  } else {
    // With no cgroup configured, the process stays where it is: the null manager means that only
    // the OOM score is set. The cgroup it is found in is then handed to the setter. If either step
    // fails, the error is logged and the setter is not called in that run.
    out.periodic.push_back([host, set = names.SetCorvletCgroupsName] {
      int self = host->SelfPid();
      if (base::Status st = EnsureProcessInContainerWithOOMScore(*host, self, kCorvletOOMScoreAdj, nullptr); !st.ok()) {
        base::LogError("{}", st.message());
        return;
      }
      auto name = GetContainer(*host, self);
      if (!name.ok()) {
        base::LogError("failed to find cgroups of corvlet - {}", name.status().message());
        return;
      }
      set(*name);
    });
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::cm
