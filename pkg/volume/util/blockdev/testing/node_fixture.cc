#include "pkg/volume/util/blockdev/testing/node_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace unicorv::pkg::volume::util::blockdev::testing {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<LoopDevice>> LoopDevice::Create(const std::string& dir, int mib) {
  static std::atomic<int> seq{0};
  std::string file = dir + "/disk" + std::to_string(++seq) + ".img";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoStatus(errno, "create " + file);
  // The shift turns MiB into bytes: 16 becomes 16 << 20 = 16777216.
  bool sized = ::ftruncate(fd, off_t{mib} << 20) == 0;
  ::close(fd);
  if (!sized) return base::ErrnoStatus(errno, "size " + file);
  auto runner = exec::New();
  auto out = runner->Command("losetup", {"--find", "--show", file})->Output();
  if (!out.err.ok()) {
    ::unlink(file.c_str());
    return base::FailedPrecondition("losetup refused a loop device on this machine: " + out.err.status.message());
  }
  std::string dev = out.bytes;
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  return std::unique_ptr<LoopDevice>(new LoopDevice(file, dev));
}

LoopDevice::~LoopDevice() {
  (void)exec::New()->Command("losetup", {"-d", device_})->CombinedOutput();
  ::unlink(file_.c_str());
}

std::string LoopDevice::name() const { return fs::path(device_).filename().string(); }

base::Status Symlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  // create_symlink fails on an existing name, so an earlier link is removed first and the call can
  // be repeated with a new target.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) return base::Internal("symlink " + link + ": " + ec.message());
  return base::OkStatus();
}

FakeTools::FakeTools(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

base::Status FakeTools::Add(const std::string& name, const std::string& body) {
  std::string path = dir_ + "/" + name;
  {
    // The inner scope closes the script before anything runs it; Linux refuses to execute a file
    // still open for writing.
    std::ofstream out(path, std::ios::trunc);
    // Recording comes before the body, so a call is logged even when the body fails or exits
    // early.
    out << "#!/bin/sh\n"
        << "echo \"$*\" >> '" << dir_ << "/" << name << ".calls'\n"
        << body << "\n";
    if (!out.good()) return base::Internal("write " + path);
  }
  if (::chmod(path.c_str(), 0755) != 0) return base::ErrnoStatus(errno, "chmod " + path);
  return base::OkStatus();
}

std::vector<std::string> FakeTools::Calls(const std::string& name) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/" + name + ".calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

class ToolRunner final : public exec::Interface {
 public:
  explicit ToolRunner(std::string dir) : dir_(std::move(dir)), host_(exec::New()) {}
  std::unique_ptr<exec::Cmd> Command(std::string_view name, std::vector<std::string> args) override {
    return host_->Command(Resolve(name), std::move(args));
  }
  base::Result<std::string> LookPath(std::string_view name) override { return host_->LookPath(Resolve(name)); }

 private:
  std::string Resolve(std::string_view name) const {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string own = dir_ + "/" + std::string(name);
    return ::access(own.c_str(), X_OK) == 0 ? own : std::string(name);
  }
  std::string dir_;
  std::unique_ptr<exec::Interface> host_;
};

}  // namespace

std::shared_ptr<exec::Interface> NewToolRunner(const FakeTools& tools) { return std::make_shared<ToolRunner>(tools.dir()); }

}  // namespace unicorv::pkg::volume::util::blockdev::testing
