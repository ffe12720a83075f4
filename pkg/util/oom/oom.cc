#include "pkg/util/oom/oom.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/file_path.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::oom {
namespace {

using machinery::util::validation::field::Quote;

base::Status WriteExisting(const std::string& path, const std::string& value) {
  // Never O_CREAT: a process that is gone must not leave a stray file, and a
  // missing file is how we learn that it is gone.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  ssize_t n = ::write(fd, value.data(), value.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoStatus(err, "write " + path);
  if (static_cast<size_t>(n) != value.size()) return base::Internal("write " + path + ": short write");
  return base::OkStatus();
}

}  // namespace

base::Status ApplyOOMScoreAdjAt(const std::string& proc_root, int pid, int score,
                                const std::function<void()>& pause) {
  if (pid < 0) return base::InvalidArgument(fmt::format("invalid PID {} specified for oom_score_adj", pid));
  std::string path = proc_root + "/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/oom_score_adj";
  std::string value = std::to_string(score);
  UNICORV_V(4)("attempting to set {} to {}", Quote(path), Quote(value));
  base::Status err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = WriteExisting(path, value);
    if (err.ok()) return err;
    if (err.code() == base::Code::kNotFound) {
      UNICORV_V(2)("{} does not exist", Quote(path));
      return err;
    }
    UNICORV_V(3)("{}", err.message());
    pause();
  }
  UNICORV_V(2)("failed to set {} to {}: {}", Quote(path), Quote(value), err.message());
  return err;
}

base::Status ApplyOOMScoreAdjContainerWith(const OOMAdjuster& adjuster, const std::string& cgroup, int score,
                                           int max_tries) {
  std::set<int> adjusted;
  for (int pass = 0; pass < max_tries; ++pass) {
    bool again = false;
    auto pids = adjuster.pidLister(cgroup);
    if (!pids.ok()) {
      if (pids.status().code() == base::Code::kNotFound) return pids.status();
      UNICORV_V(10)("Error getting process list for cgroup {}: {}", cgroup, pids.status().message());
      again = true;
    } else if (pids->empty()) {
      UNICORV_V(10)("Pid list is empty");
      again = true;
    } else {
      for (int pid : *pids) {
        if (adjusted.contains(pid)) continue;
        UNICORV_V(10)("pid {} needs to be set", pid);
        base::Status s = adjuster.ApplyOOMScoreAdj(pid, score);
        if (s.ok()) {
          adjusted.insert(pid);
        } else if (s.code() != base::Code::kNotFound) {
          UNICORV_V(10)("cannot adjust oom score for pid {} - {}", pid, s.message());
          again = true;
        }
      }
    }
    if (!again) return base::OkStatus();
  }
  return base::Unavailable("exceeded maxTries, some processes might not have desired OOM score");
}

namespace {

// An empty name stays empty; a relative one is cleaned as if it stood under
// "/" and stays relative, so it never climbs above where it starts.
std::string CleanCgroupName(const std::string& name) {
  if (name.empty()) return name;
  if (name.starts_with("/")) return base::strings::CleanPath(name);
  std::string rooted = base::strings::CleanPath("/" + name);
  return rooted == "/" ? "" : rooted.substr(1);
}

// `path` below `root` (both absolute, cleaned) as a relative path ("" for
// the root itself); NotFound when the mount does not show it.
base::Result<std::string> Below(const std::string& root, const std::string& path) {
  if (root == "/") return path.substr(1);
  if (path == root) return std::string();
  if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
  return base::NotFound(fmt::format("cgroup {} is outside the hierarchy root {} the mount shows", path, root));
}

}  // namespace

base::Result<std::vector<int>> GetPids(const std::string& cgroup, const std::string& mountinfo_path,
                                       const std::string& self_cgroup_path) {
  std::string name = CleanCgroupName(cgroup);
  std::ifstream in(mountinfo_path);
  if (!in) return base::ErrnoStatus(errno, "open " + mountinfo_path);
  // Fields: id parent major:minor root mount-point options ... - fstype source super-options
  struct Found {
    std::string mount, root;
  } devices, unified;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mount, opts;
    f >> id >> parent >> dev >> root >> mount >> opts;
    std::string tok;
    while (f >> tok && tok != "-") {
    }
    std::string fstype, source, super;
    f >> fstype >> source >> super;
    if (fstype == "cgroup" && ("," + super + ",").find(",devices,") != std::string::npos) {
      devices = {mount, base::strings::CleanPath(root)};
    } else if (fstype == "cgroup2" && unified.mount.empty()) {
      unified = {mount, base::strings::CleanPath(root)};
    }
  }
  const bool use_devices = !devices.mount.empty();
  const Found& hierarchy = use_devices ? devices : unified;
  // No hierarchy to look in is no gone cgroup: the adjuster tries again on
  // it, where a gone cgroup ends its passes.
  if (hierarchy.mount.empty()) {
    return base::FailedPrecondition("cgroup mountpoint does not exist for the devices subsystem");
  }
  std::string dir;
  if (name.starts_with("/")) {
    UNICORV_ASSIGN_OR_RETURN(std::string below, Below(hierarchy.root, name));
    dir = base::strings::JoinFilePath(hierarchy.mount, below);
  } else {
    // Relative to the devices cgroup this process is in.
    std::ifstream self(self_cgroup_path);
    if (!self) return base::ErrnoStatus(errno, "open " + self_cgroup_path);
    std::string own;
    bool found = false;
    while (!found && std::getline(self, line)) {
      size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      std::string controllers = line.substr(a + 1, b - a - 1);
      found = use_devices ? ("," + controllers + ",").find(",devices,") != std::string::npos
                          : line.substr(0, a) == "0" && controllers.empty();
      if (found) own = base::strings::CleanPath(line.substr(b + 1));
    }
    if (!found) {
      return base::FailedPrecondition(fmt::format("no devices cgroup of this process in {}", self_cgroup_path));
    }
    // This process's own cgroup outside what the mount shows is no gone
    // cgroup either: its place is not found.
    auto below = Below(hierarchy.root, own);
    if (!below.ok()) return base::FailedPrecondition(below.status().message());
    dir = base::strings::JoinFilePath(base::strings::JoinFilePath(hierarchy.mount, *below), name);
  }
  // Every line is a pid: one that is not fails the list rather than ending
  // it early, which would leave the processes after it unadjusted.
  std::string path = dir + "/cgroup.procs";
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::vector<int> pids;
  for (auto line : base::strings::Split(text, '\n')) {
    if (line.empty()) continue;
    auto pid = base::strings::ParseDecimalInt(line);
    if (!pid || *pid < INT_MIN || *pid > INT_MAX) {
      return base::InvalidArgument(fmt::format("unexpected line in {}; could not convert to pid: {}", path, line));
    }
    pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

std::unique_ptr<OOMAdjuster> NewOOMAdjuster() {
  auto a = std::make_unique<OOMAdjuster>();
  a->pidLister = [](const std::string& cgroup) {
    std::string name = cgroup.starts_with("/") ? cgroup : "/" + cgroup;
    return GetPids(name, "/proc/self/mountinfo");
  };
  a->ApplyOOMScoreAdj = [](int pid, int score) {
    return ApplyOOMScoreAdjAt("/proc", pid, score, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  };
  // Bound to the adjuster itself, so that replacing its other two operations
  // (as tests do) takes effect here too.
  OOMAdjuster* self = a.get();
  a->ApplyOOMScoreAdjContainer = [self](const std::string& cgroup, int score, int max_tries) {
    return ApplyOOMScoreAdjContainerWith(*self, cgroup, score, max_tries);
  };
  return a;
}

}  // namespace unicorv::pkg::util::oom
