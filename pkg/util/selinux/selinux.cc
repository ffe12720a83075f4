#include "pkg/util/selinux/selinux.h"

#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace unicorv::pkg::util::selinux {
namespace {

constexpr unsigned long kSelinuxMagic = 0xf97cff8c;

class RealSELinuxRunner final : public SELinuxRunner {
 public:
  base::Result<std::string> Getfilecon(const std::string& path) override {
    if (!SELinuxEnabled()) return std::string();
    return FileLabel(path, "security.selinux");
  }
};

}  // namespace

base::Result<std::string> FileLabel(const std::string& path, const char* attribute) {
  std::string buf(256, '\0');
  while (true) {
    // getxattr, not lgetxattr: a link is labelled by what it points to, as
    // the mounts that are relabelled by it are.
    ssize_t n = ::getxattr(path.c_str(), attribute, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      while (!buf.empty() && buf.back() == '\0') buf.pop_back();
      return buf;
    }
    if (errno != ERANGE) return base::ErrnoStatus(errno, "getfilecon " + path);
    buf.resize(buf.size() * 2);
  }
}

bool SELinuxEnabled() {
  // The SELinux file system is mounted at /sys/fs/selinux (or /selinux) when
  // the kernel runs SELinux.
  for (const char* dir : {"/sys/fs/selinux", "/selinux"}) {
    struct statfs fs;
    if (::statfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kSelinuxMagic) return true;
  }
  return false;
}

std::unique_ptr<SELinuxRunner> NewSELinuxRunner() { return std::make_unique<RealSELinuxRunner>(); }

}  // namespace unicorv::pkg::util::selinux
