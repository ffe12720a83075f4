#include "pkg/util/mount/testing/private_namespace.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace unicorv::pkg::util::mount::testing {

namespace {

struct Entry {
  ino_t ns = 0;       // its namespace inode
};

Entry& State() {
  static Entry e;
  return e;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t NamespaceOf(const std::string& proc) {
  struct stat st {};
  if (stat((proc + "/ns/mnt").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "cannot make a private mount namespace for the test (%s): %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

}  // namespace

bool EnterPrivateMountNamespace() {
  State().ns = NamespaceOf("/proc/self");
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  return true;
}

namespace {

std::vector<std::string> MountsUnder(const std::string& mountinfo, const std::string& root) {
  std::vector<std::string> out;
  std::istringstream lines(ReadAll(mountinfo));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent_id, devno, rootfield, point;
    fields >> id >> parent_id >> devno >> rootfield >> point;
    if (point == root || point.starts_with(root + "/")) out.push_back(point);
  }
  return out;
}

}  // namespace

void DetachAllUnder(const std::string& root) {
  for (int round = 0; round < 100; ++round) {
    auto points = MountsUnder("/proc/self/mountinfo", root);
    if (points.empty()) return;
    for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
}

base::Status NoMountInOriginalNamespace(const std::string& root) {
  const std::string parent = fmt::format("/proc/{}", getppid());
  if (NamespaceOf("/proc/self") == State().ns) return base::FailedPrecondition("the test ran in the original namespace");
  if (NamespaceOf(parent) != State().ns) {
    return base::FailedPrecondition("the parent process is not in the original mount namespace");
  }
  auto points = MountsUnder(parent + "/mountinfo", root);
  if (!points.empty()) {
    return base::FailedPrecondition(fmt::format("the original namespace has a mount at {}", points.front()));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::util::mount::testing
