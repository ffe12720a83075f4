#include "pkg/volume/util/testing/block_devices.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace unicorv::pkg::volume::util::testing {

namespace fs = std::filesystem;

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return base::Internal("pipe failed");
  pid_t pid = fork();
  if (pid < 0) return base::Internal("fork failed");
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return base::Internal(fmt::format("{} failed (status {}): {}", cmd, status, out));
}

base::Result<std::unique_ptr<LoopDevice>> LoopDevice::Create(const std::string& dir, int size_mb, bool ext4) {
  static std::atomic<int> serial{0};
  const std::string file = fmt::format("{}/disk-{}-{}.img", dir, getpid(), ++serial);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoStatus(errno, "create " + file);
  const bool sized = ::ftruncate(fd, off_t{size_mb} << 20) == 0;
  ::close(fd);
  if (!sized) return base::ErrnoStatus(errno, "size " + file);
  if (ext4) UNICORV_RETURN_IF_ERROR(Run({"mkfs.ext4", "-q", "-F", file}).status());
  auto dev = Run({"losetup", "--find", "--show", file});
  if (dev.ok()) {
    while (!dev->empty() && (dev->back() == '\n' || dev->back() == ' ')) dev->pop_back();
  }
  if (!dev.ok() || !dev->starts_with("/dev/loop")) {
    ::unlink(file.c_str());
    return base::FailedPrecondition(
        fmt::format("this machine refuses loop devices, which the test needs: {}",
                    dev.ok() ? *dev : dev.status().message()));
  }
  return std::unique_ptr<LoopDevice>(new LoopDevice(file, *dev));
}

LoopDevice::~LoopDevice() {
  (void)Run({"losetup", "--detach", device_}).status();
  ::unlink(file_.c_str());
}

std::string LoopDevice::name() const { return fs::path(device_).filename().string(); }

base::Status Symlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) return base::Internal(fmt::format("symlink {}: {}", link, ec.message()));
  return base::OkStatus();
}

base::Status FakeNodeTree::Link(const std::string& node_path, const std::string& target) const {
  return Symlink(target, Path(node_path));
}

base::Status FakeNodeTree::Remove(const std::string& node_path) const {
  std::error_code ec;
  fs::remove(Path(node_path), ec);
  if (ec) return base::Internal(fmt::format("remove {}: {}", Path(node_path), ec.message()));
  return base::OkStatus();
}

base::Status FakeNodeTree::WriteFile(const std::string& node_path, const std::string& content) const {
  const fs::path p = Path(node_path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p);
  f << content;
  if (!f) return base::Internal(fmt::format("cannot write {}", p.string()));
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::util::testing
