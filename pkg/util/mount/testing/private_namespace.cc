/*
 * Moves the test process into its own mount namespace, trims the mounts copied into it, and offers
 * a second namespace held by a child process. EnterPrivateMountNamespace must run first: it
 * records the original namespace's inode in State(), which NoMountInOriginalNamespace later
 * compares with this process and its parent. Mount points are read from mountinfo, both for
 * trimming and for clean-up. HostNamespace::Start talks to its child over two pipes, one to report
 * readiness and one whose closing ends the child.
 */
#include "pkg/util/mount/testing/private_namespace.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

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

// A function-local static is built on first use, so it is ready even when a static initializer in
// another source file calls in before main.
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

// Processes in the same mount namespace see the same inode here, so equal numbers mean one
// namespace. Returns 0 when the entry cannot be read.
ino_t NamespaceOf(const std::string& proc) {
  struct stat st {};
  if (stat((proc + "/ns/mnt").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Prints errno, so it has to be called right after the failing call. _Exit skips destructors and
// exit handlers, as main may not have started.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "cannot make a private mount namespace for the test (%s): %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

}  // namespace

bool EnterPrivateMountNamespace() {
  // Has to come before unshare; afterwards /proc/self leads to the new namespace and the original
  // inode is no longer found there.
  State().ns = NamespaceOf("/proc/self");
  if (unshare(CLONE_NEWNS) != 0) Die("unshare");
  // Must precede the detaching: with shared propagation, the unmounts would spread to the original
  // namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  DetachForeignMounts();
  return true;
}

namespace {

// Mount points in mountinfo write space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three digits after the backslash; anything else is copied as it is. For "\040" the sum
    // is 0*64 + 4*8 + 0 = 32, a space, and i moves past the digits.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(s[i + 1]) && std::isdigit(s[i + 2]) &&
        std::isdigit(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The added slash keeps whole path components apart: /dev/shm is below /dev, /devices is not.
bool AtOrBelow(const std::string& path, const std::string& dir) {
  return dir == "/" || path == dir || path.starts_with(dir + "/");
}

}  // namespace

void DetachForeignMounts() {
  // What the test binaries run on and use: the kernel's trees whole, and
  // the mounts holding the system's programs, the working and temporary
  // directories and the binary itself, without what is mounted below them.
  const char* const kernel[] = {"/proc", "/sys", "/dev"};
  std::vector<std::string> used = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib64", "/var/tmp", "/run/lock"};
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) used.push_back(cwd.string());
  if (auto tmp = std::filesystem::temp_directory_path(ec); !ec) used.push_back(tmp.string());
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) used.push_back(exe.parent_path().string());
  std::vector<std::string> foreign;
  std::istringstream lines(ReadAll("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent_id, devno, rootfield, point;
    // The fifth field of a mountinfo line is the mount point; the four before it are read only to
    // get there.
    fields >> id >> parent_id >> devno >> rootfield >> point;
    point = Unescape(point);
    if (point.empty() || point == "/") continue;
    bool keep = false;
    // The two tests run in opposite directions. A mount at or below a kernel tree stays, such as
    // /dev/shm, whereas for the used paths it is the mount containing them that stays: /home is
    // kept for a working directory /home/u/build, but a mount at /home/u/build/x is detached.
    for (const char* k : kernel) keep = keep || AtOrBelow(point, k);
    for (const auto& u : used) keep = keep || AtOrBelow(u, point);
    if (!keep) foreign.push_back(point);
  }
  // Deepest first; one stacked on another goes with it.
  std::sort(foreign.begin(), foreign.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // MNT_DETACH also removes mounts that are still in use, and UMOUNT_NOFOLLOW keeps a symbolic
  // link from redirecting the call.
  for (const auto& point : foreign) umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

namespace {

std::vector<std::string> MountsUnder(const std::string& mountinfo, const std::string& root) {
  std::vector<std::string> out;
  std::istringstream lines(ReadAll(mountinfo));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent_id, devno, rootfield, point;
    fields >> id >> parent_id >> devno >> rootfield >> point;
    // With the slash, root /tmp/t1 does not match /tmp/t10.
    if (point == root || point.starts_with(root + "/")) out.push_back(point);
  }
  return out;
}

}  // namespace

void DetachAllUnder(const std::string& root) {
  // The table is read again each round, because detaching can leave further mounts to remove. The
  // limit ends the loop if one cannot be detached.
  for (int round = 0; round < 100; ++round) {
    auto points = MountsUnder("/proc/self/mountinfo", root);
    if (points.empty()) return;
    for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
}

base::Status NoMountInOriginalNamespace(const std::string& root) {
  const std::string parent = fmt::format("/proc/{}", getppid());
  // An empty mount list proves something only if this process has left the recorded namespace and
  // the parent is still in it, so both are checked first.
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

base::Result<std::unique_ptr<HostNamespace>> HostNamespace::Start(const std::string& tmpfs_dir,
                                                                  const std::string& rootfs) {
  int ready[2], hold[2];
  // Close-on-exec keeps these ends out of programs the tests start; an inherited write end of hold
  // would keep the child alive.
  if (pipe2(ready, O_CLOEXEC) != 0) return base::ErrnoStatus(errno, "pipe");
  if (pipe2(hold, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(ready[0]);
    close(ready[1]);
    return base::ErrnoStatus(err, "pipe");
  }
  // Taken before fork, so the child has no need to touch the string object.
  const char* dir = tmpfs_dir.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here: the parent may have threads.
    close(ready[0]);
    // Without this the child would hold a write end of its own pipe and never see end of file.
    close(hold[1]);
    char answer = 'r';
    // The first failure skips the rest. Propagation is made private before the tmpfs is mounted,
    // which keeps that mount in this namespace.
    if (unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir, "tmpfs", 0, "size=16m") != 0) {
      answer = 'e';
    }
    (void)!write(ready[1], &answer, 1);
    if (answer != 'r') _exit(1);
    // Blocks until the parent closes its end; bytes received are ignored and an interrupted read
    // is repeated.
    for (char b;;) {
      ssize_t n = read(hold[0], &b, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    _exit(0);
  }
  int fork_err = errno;
  // With the parent's copy closed, a child that dies without answering gives end of file below
  // instead of an endless wait.
  close(ready[1]);
  close(hold[0]);
  if (pid < 0) {
    close(ready[0]);
    close(hold[1]);
    return base::ErrnoStatus(fork_err, "fork");
  }
  // From here the object owns the child and the pipe end, so every early return below closes the
  // pipe and reaps the child.
  std::unique_ptr<HostNamespace> ns(new HostNamespace(pid, hold[1]));
  char answer = 0;
  ssize_t n;
  do {
    n = read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n != 1 || answer != 'r') return base::Internal("the namespace holder could not make its namespace and tmpfs");
  std::error_code ec;
  // Each step runs only if the one before succeeded. The directory must exist before the link
  // proc/1 can be made in it.
  std::filesystem::create_directories(rootfs + "/proc", ec);
  if (!ec) std::filesystem::create_directory_symlink(fmt::format("/proc/{}", pid), rootfs + "/proc/1", ec);
  if (!ec) std::filesystem::create_directory_symlink("/bin", rootfs + "/bin", ec);
  if (!ec) std::filesystem::create_directory_symlink("/usr", rootfs + "/usr", ec);
  if (ec) return base::Internal(fmt::format("laying out {}: {}", rootfs, ec.message()));
  return ns;
}

HostNamespace::~HostNamespace() {
  // Must come before waitpid: the child exits on end of file, so waiting first would hang.
  close(hold_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// The path is appended directly and so must start with a slash: for pid 42, "/mnt" becomes
// "/proc/42/root/mnt".
std::string HostNamespace::Inside(const std::string& path) const { return fmt::format("/proc/{}/root{}", pid_, path); }

}  // namespace unicorv::pkg::util::mount::testing
