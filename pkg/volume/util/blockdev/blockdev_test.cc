#include "pkg/volume/util/blockdev/blockdev.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::volume::util::blockdev {
namespace {

namespace fs = std::filesystem;

// A device mapper holds a disk only when the disk's path resolves to a
// kernel device node, /dev/<disk>; the sysfs tree lies under a test root.
TEST(FindMultipathDeviceForDevice, OnlyKernelDeviceNodesAreMembers) {
  base::testing::TempDir dir;
  const std::string root = dir.path();
  // dm-1 holds null, x and sdc; sdq is no device mapper though it lists null.
  for (const char* member : {"null", "x", "sdc"}) fs::create_directories(root + "/sys/block/dm-1/slaves/" + member);
  fs::create_directories(root + "/sys/block/dm-0");
  fs::create_directories(root + "/sys/block/sdq/slaves/null");
  fs::create_directories(root + "/dev/disk/by-id");
  fs::create_directories(root + "/links");
  fs::create_directories(root + "/elsewhere");
  std::ofstream(root + "/dev/sdc") << "";
  std::ofstream(root + "/dev/disk/by-id/x") << "";
  std::ofstream(root + "/elsewhere/sdc") << "";
  fs::create_symlink("/dev/null", root + "/links/null");
  fs::create_symlink("/dev/zero", root + "/links/zero");
  fs::create_symlink(root + "/dev/sdc", root + "/links/sdc");
  fs::create_symlink(root + "/dev/disk/by-id/x", root + "/links/by-id");
  fs::create_symlink(root + "/elsewhere/sdc", root + "/links/elsewhere");
  fs::create_symlink(root + "/nothing", root + "/links/dangling");

  struct Case {
    const char* name;
    std::string device;
    std::string want;
  } cases[] = {
      {"a link to a host device node", root + "/links/null", root + "/dev/dm-1"},
      {"a device node under the root", root + "/links/sdc", root + "/dev/dm-1"},
      {"a node no device mapper holds", root + "/links/zero", ""},
      {"a path below /dev/disk is no disk", root + "/links/by-id", ""},
      {"a file outside /dev is no disk", root + "/links/elsewhere", ""},
      {"a dangling link", root + "/links/dangling", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindMultipathDeviceForDevice(root, c.device), c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::util::blockdev
