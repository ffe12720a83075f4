// The mount interface and the safe format-and-mount on a real loop device,
// in this binary's private mount namespace: what lsblk, blkid, the kernel's
// mount table and an exclusive open really answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/util/exec/exec.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/util/testing/block_devices.h"

namespace unicorv::pkg::volume::util {
namespace {

namespace fs = std::filesystem;
namespace mount = ::unicorv::pkg::util::mount;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FormatAndMount, ARealDeviceIsFormattedOnceAndNeverReformatted) {
  base::testing::TempDir tmp("format-and-mount");
  auto loop = testing::LoopDevice::Create(tmp.path(), 32, false);
  ASSERT_TRUE(loop.ok()) << loop.status().ToString();
  struct Detach {  // a failed test's mounts go before the device does
    std::string root;
    ~Detach() { mount::testing::DetachAllUnder(root); }
  } detach{tmp.path()};
  const std::string dev = (*loop)->device(), a = tmp.path() + "/a", b = tmp.path() + "/b";
  fs::create_directory(a);
  fs::create_directory(b);
  mount::Mounter m;
  auto runner = ::unicorv::pkg::util::exec::New();
  mount::SafeFormatAndMount safe(&m, runner.get());

  EXPECT_EQ(*safe.GetDiskFormat(dev), "");
  EXPECT_FALSE(*m.DeviceOpened(dev));
  ASSERT_TRUE(safe.FormatAndMount(dev, a, "", {}).ok());  // blank: made ext4, then mounted
  EXPECT_EQ(*safe.GetDiskFormat(dev), "ext4");
  EXPECT_TRUE(*m.DeviceOpened(dev)) << "a mounted device is held";
  std::ofstream(a + "/data") << "kept\n";
  ASSERT_TRUE(m.Mount(dev, b, "ext4", {}).ok());
  EXPECT_THAT(*mount::GetMountRefs(m, a), ElementsAre(b));
  auto named = mount::GetDeviceNameFromMount(m, b);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->device, dev);
  EXPECT_EQ(named->refs, 2);
  ASSERT_TRUE(m.Unmount(b).ok());
  ASSERT_TRUE(m.Unmount(a).ok());
  EXPECT_FALSE(*m.DeviceOpened(dev));

  // Asked for another type, the mount fails; the device keeps its data.
  base::Status other = safe.FormatAndMount(dev, a, "vfat", {});
  EXPECT_THAT(other.message(), HasSubstr("it already contains ext4")) << other.ToString();
  EXPECT_TRUE(*m.IsNotMountPoint(a));
  ASSERT_TRUE(safe.FormatAndMount(dev, a, "ext4", {"ro"}).ok());
  std::string line;
  std::getline(std::ifstream(a + "/data") >> std::ws, line);
  EXPECT_EQ(line, "kept");
  EXPECT_FALSE(std::ofstream(a + "/new").good()) << "mounted read-only";
  ASSERT_TRUE(m.Unmount(a).ok());
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
