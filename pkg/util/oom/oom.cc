#include "pkg/util/oom/oom.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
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

base::Result<std::vector<int>> GetPids(const std::string& cgroup, const std::string& mountinfo_path) {
  std::ifstream in(mountinfo_path);
  if (!in) return base::ErrnoStatus(errno, "open " + mountinfo_path);
  // Fields: id parent major:minor root mount-point options ... - fstype source super-options
  std::string line, devices_dir, unified_dir;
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
      devices_dir = mount + (root == "/" ? "" : root);
    } else if (fstype == "cgroup2" && unified_dir.empty()) {
      unified_dir = mount + (root == "/" ? "" : root);
    }
  }
  std::string base = devices_dir.empty() ? unified_dir : devices_dir;
  if (base.empty()) return base::NotFound("cgroup mountpoint does not exist for the devices subsystem");
  std::string path = base + cgroup + "/cgroup.procs";
  std::ifstream procs(path);
  if (!procs) return base::ErrnoStatus(errno, "open " + path);
  std::vector<int> pids;
  int pid;
  while (procs >> pid) pids.push_back(pid);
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
