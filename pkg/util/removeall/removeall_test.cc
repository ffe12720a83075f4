/*
 * The tests run RemoveAllOneFilesystem on a real temporary tree with a fake checker that declares
 * chosen directories to be mount points, since nothing can be mounted here. DeviceMountChecker is
 * tried apart from that, on a plain directory and on /proc.
 */
#include "pkg/util/removeall/removeall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::removeall {
namespace {

namespace fs = std::filesystem;

// Treats the listed directories as mount points.
class FakeMounts final : public MountChecker {
 public:
  explicit FakeMounts(std::set<std::string> mounts) : mounts_(std::move(mounts)) {}
  base::Result<bool> IsLikelyNotMountPoint(const std::string& path) override {
    // The queried path is normalized before the lookup but the set's entries are not, so a test
    // must list them in normal form, without a trailing slash.
    return !mounts_.contains(fs::path(path).lexically_normal().string());
  }

 private:
  std::set<std::string> mounts_;
};

TEST(RemoveAllTest, StopsAtMountPointsAndRemovesTheRest) {
  base::testing::TempDir tmp("removeall_test");
  const fs::path root = tmp.path();
  fs::create_directories(root / "pod" / "volumes" / "mnt");
  fs::create_directories(root / "pod" / "other" / "deep");
  std::ofstream(root / "pod" / "volumes" / "mnt" / "data");
  std::ofstream(root / "pod" / "other" / "deep" / "f");
  std::ofstream(root / "pod" / "top");
  fs::create_symlink("/etc", root / "pod" / "link");

  FakeMounts mounts({(root / "pod" / "volumes" / "mnt").string()});
  base::Status s = RemoveAllOneFilesystem(mounts, (root / "pod").string());
  // "volumes" and "pod" cannot be removed either, since they are not empty, but the first error
  // wins and the caller sees the mount's message.
  EXPECT_EQ(s.message(), "cannot delete directory " + (root / "pod" / "volumes" / "mnt").string() +
                             ": it is a mount point");
  EXPECT_TRUE(fs::exists(root / "pod" / "volumes" / "mnt" / "data")) << "nothing under the mount is touched";
  EXPECT_FALSE(fs::exists(root / "pod" / "other"));
  EXPECT_FALSE(fs::exists(root / "pod" / "top"));
  // exists() follows links, so a link left behind would resolve to /etc and count as present.
  EXPECT_FALSE(fs::exists(root / "pod" / "link", *std::make_unique<std::error_code>()));
  EXPECT_TRUE(fs::exists("/etc")) << "links are removed, not followed";

  EXPECT_TRUE(RemoveAllOneFilesystem(mounts, (root / "missing").string()).ok());
  // An empty directory that only the checker knows as a mount point (one in
  // another mount namespace) stays: removing it would detach that mount.
  fs::create_directories(root / "lone");
  FakeMounts lone({(root / "lone").string()});
  EXPECT_FALSE(RemoveAllOneFilesystem(lone, (root / "lone").string()).ok());
  EXPECT_TRUE(fs::exists(root / "lone"));

  DeviceMountChecker real;
  fs::create_directories(root / "plain");
  EXPECT_TRUE(*real.IsLikelyNotMountPoint((root / "plain").string()));
  // /proc is a file system of its own, so its device differs from that of "/".
  EXPECT_FALSE(*real.IsLikelyNotMountPoint("/proc"));
}

}  // namespace
}  // namespace unicorv::pkg::util::removeall
