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
    std::string buf(256, '\0');
    while (true) {
      ssize_t n = ::lgetxattr(path.c_str(), "security.selinux", buf.data(), buf.size());
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        while (!buf.empty() && buf.back() == '\0') buf.pop_back();
        return buf;
      }
      if (errno != ERANGE) return base::ErrnoStatus(errno, "getfilecon " + path);
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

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
