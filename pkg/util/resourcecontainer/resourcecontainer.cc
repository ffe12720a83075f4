/*
 * Reads a mountinfo table, collects the mounted cgroup hierarchies, and in each of them creates
 * the named directory and appends the pid to its cgroup.procs. Hierarchies are handled in table
 * order and the first failure ends the run, so the process may already have been moved in the
 * earlier ones.
 */
#include "pkg/util/resourcecontainer/resourcecontainer.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings/url.h"

namespace unicorv::pkg::util::resourcecontainer {
namespace {

struct Hierarchy {
  std::string dir;
  bool devices = false;
};

base::Status WriteTo(const std::filesystem::path& file, const std::string& value) {
  std::ofstream out(file, std::ios::out | std::ios::app);
  if (!out) return base::ErrnoStatus(errno, "open " + file.string());
  out << value;
  // Flushed here so that a refusal by the kernel shows up in the stream state; the destructor
  // would swallow it.
  out.flush();
  if (!out) return base::ErrnoStatus(errno, "write " + file.string());
  return base::OkStatus();
}

}  // namespace

base::Status RunInResourceContainerAt(const std::string& name, int pid, const std::string& mountinfo_path) {
  std::ifstream in(mountinfo_path);
  if (!in) return base::ErrnoStatus(errno, "open " + mountinfo_path);
  std::vector<Hierarchy> hierarchies;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mount, opts, tok, fstype, source, super;
    f >> id >> parent >> dev >> root >> mount >> opts;
    // A mountinfo line has zero or more optional fields, such as "shared:9", before a lone "-";
    // the file system type comes right after it.
    while (f >> tok && tok != "-") {
    }
    f >> fstype >> source >> super;
    if (fstype == "cgroup") {
      // The added commas make this a whole-word match: "rw,devices" becomes ",rw,devices," and
      // matches, while an option that only contains the word does not.
      bool devices = ("," + super + ",").find(",devices,") != std::string::npos;
      hierarchies.push_back({mount, devices});
    } else if (fstype == "cgroup2") {
      hierarchies.push_back({mount, false});
    }
  }
  if (hierarchies.empty()) return base::NotFound("no cgroup hierarchy is mounted");
  // The name is cleaned as a path below "/": "//x" or "/../x" must not name
  // a directory outside the hierarchy (a path joined to an absolute one
  // replaces it, and ".." would climb out of the mount).
  std::string rel = base::strings::CleanPath("/" + name).substr(1);
  for (const Hierarchy& h : hierarchies) {
    std::filesystem::path dir = std::filesystem::path(h.dir) / rel;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::ErrnoStatus(ec.value(), "mkdir " + dir.string());
    // Devices are allowed before the pid is written, so the process does not enter a cgroup that
    // still denies them.
    if (h.devices) UNICORV_RETURN_IF_ERROR(WriteTo(dir / "devices.allow", "a"));
    UNICORV_RETURN_IF_ERROR(WriteTo(dir / "cgroup.procs", std::to_string(pid)));
  }
  return base::OkStatus();
}

base::Status RunInResourceContainer(const std::string& name) {
  return RunInResourceContainerAt(name, ::getpid(), "/proc/self/mountinfo");
}

}  // namespace unicorv::pkg::util::resourcecontainer
