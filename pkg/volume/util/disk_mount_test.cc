#include "pkg/volume/util/disk_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::volume::util {
namespace {

namespace fs = std::filesystem;

// A mounter whose mount-point checks follow a script, and whose mounts and
// unmounts answer as told; it records the binds asked for.
class ScriptedMounter final : public pkg::util::mount::Interface {
 public:
  std::vector<base::Result<bool>> not_mounted;
  base::Status mount = base::OkStatus();
  base::Status unmount = base::OkStatus();
  std::vector<std::vector<std::string>> mounts;
  int unmounts = 0;

  base::Result<bool> IsLikelyNotMountPoint(const std::string&) override {
    if (not_mounted.empty()) return base::Internal("no more answers in the script");
    auto r = not_mounted.front();
    not_mounted.erase(not_mounted.begin());
    return r;
  }
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override {
    std::vector<std::string> call{source, target, fstype};
    call.insert(call.end(), options.begin(), options.end());
    mounts.push_back(std::move(call));
    return mount;
  }
  base::Status Unmount(const std::string&) override {
    ++unmounts;
    return unmount;
  }
  base::Result<bool> DeviceOpened(const std::string&) override { return false; }
  base::Result<std::string> GetDeviceNameFromMount(const std::string&, const std::string&) override { return ""; }
  bool IsMountPointMatch(const pkg::util::mount::MountPoint&, const std::string&) override { return false; }
  base::Result<bool> IsNotMountPoint(const std::string&) override { return true; }
  base::Result<std::vector<pkg::util::mount::MountPoint>> List() override {
    return std::vector<pkg::util::mount::MountPoint>{};
  }
  base::Result<bool> PathIsDevice(const std::string&) override { return false; }
};

// A failed bind of a disk's node mount into a pod: the clean-up stops at
// the first step that fails (and says so in the plug-in's words), leaves
// the pod directory while it may still be mounted, removes it otherwise,
// and always answers the mount's own error. The plain wording (the GCE
// disk's) and the default one (the AWS disk's) name the same steps.
TEST(BindDiskIntoPod, FailedBindCleansUpStepByStep) {
  const base::Status down = base::Internal("down");
  const base::Status missing = base::NotFound("no such directory");
  struct Case {
    const char* name;
    std::vector<base::Result<bool>> after;  // the checks after the failed bind
    base::Status unmount;
    bool removed;
    int unmounts;
    std::string plain, wordy;  // the clean-up's line; "<dir>" stands for the pod directory
  } cases[] = {
      {"check fails", {down}, base::OkStatus(), false, 0, "IsLikelyNotMountPoint check failed: down",
       "IsLikelyNotMountPoint check failed for <dir>: down"},
      {"unmount fails", {false}, down, false, 1, "Failed to unmount: down", "failed to unmount <dir>: down"},
      {"recheck fails", {false, down}, base::OkStatus(), false, 1, "IsLikelyNotMountPoint check failed: down",
       "IsLikelyNotMountPoint check failed for <dir>: down"},
      {"still mounted", {false, false}, base::OkStatus(), false, 1,
       "<dir> is still mounted, despite call to unmount().  Will try again next sync loop.",
       "<dir> is still mounted, despite call to unmount().  Will try again next sync loop."},
      {"not mounted", {true}, base::OkStatus(), true, 0, "Mount of disk <dir> failed: boom",
       "Mount of disk <dir> failed: boom"},
      {"unmounted", {false, true}, base::OkStatus(), true, 1, "Mount of disk <dir> failed: boom",
       "Mount of disk <dir> failed: boom"},
  };
  for (bool plain : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " (plain)" : " (default)"));
      base::testing::TempDir tmp("disk_mount_test");
      const std::string dir = tmp.path() + "/pods/p1/volumes/disk";
      ScriptedMounter m;
      m.not_mounted = {missing};
      m.not_mounted.insert(m.not_mounted.end(), c.after.begin(), c.after.end());
      m.mount = base::Internal("boom");
      m.unmount = c.unmount;
      DiskPodVolume volume(nullptr, dir, tmp.path() + "/global", true);
      base::testing::LogCapture log;
      auto st = BindDiskIntoPod(m, tmp.path() + "/global", dir, true, volume, std::nullopt,
                                plain ? PlainDiskPodHooks() : DiskPodHooks{});
      EXPECT_EQ(st.message(), "boom");
      ASSERT_EQ(m.mounts.size(), 1u);
      EXPECT_EQ(m.mounts[0], (std::vector<std::string>{tmp.path() + "/global", dir, "", "bind", "ro"}));
      EXPECT_EQ(m.unmounts, c.unmounts);
      EXPECT_TRUE(m.not_mounted.empty());
      EXPECT_EQ(fs::exists(dir), !c.removed);
      std::string line = plain ? c.plain : c.wordy;
      if (auto at = line.find("<dir>"); at != std::string::npos) line.replace(at, 5, dir);
      EXPECT_TRUE(log.Has(line)) << line;
    }
  }
}

// A pod directory that is a mount point already is left alone; one whose
// check fails for another reason than its absence is an error; a missing
// one is made 0750 and bound writable when the volume is.
TEST(BindDiskIntoPod, MountedDirectoriesAndCheckFailures) {
  base::testing::TempDir tmp("disk_mount_test");
  const std::string dir = tmp.path() + "/pod";
  const std::string global = tmp.path() + "/global";
  DiskPodVolume volume(nullptr, dir, global, false);

  ScriptedMounter mounted;
  mounted.not_mounted = {false};
  EXPECT_TRUE(BindDiskIntoPod(mounted, global, dir, false, volume, std::nullopt).ok());
  EXPECT_TRUE(mounted.mounts.empty());
  EXPECT_FALSE(fs::exists(dir));

  for (bool plain : {true, false}) {
    ScriptedMounter broken;
    broken.not_mounted = {base::Internal("down")};
    base::testing::LogCapture log;
    auto st = BindDiskIntoPod(broken, global, dir, false, volume, std::nullopt,
                              plain ? PlainDiskPodHooks() : DiskPodHooks{});
    EXPECT_EQ(st.message(), "down");
    EXPECT_TRUE(log.Has("cannot validate mount point: " + dir + " down"));
    EXPECT_TRUE(broken.mounts.empty());
  }

  ScriptedMounter fresh;
  fresh.not_mounted = {base::NotFound("no such directory")};
  ASSERT_TRUE(BindDiskIntoPod(fresh, global, dir, false, volume, std::nullopt).ok());
  EXPECT_EQ(fresh.mounts, (std::vector<std::vector<std::string>>{{global, dir, "", "bind"}}));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The node mount's directory: one already there is left alone, a missing
// one is made, and one that cannot be made (a dangling link in its place)
// fails the step, told in a line of its own only for the plug-ins that ask
// for it; the others' device mounts log nothing.
TEST(PrepareDeviceMountDir, MakesAMissingDirectoryAndTellsAFailedMakeOnlyWhenAsked) {
  base::testing::TempDir tmp("disk_mount_test");
  const std::string made = tmp.path() + "/mounts/disk-1";
  ScriptedMounter mounter;
  testing::FakeVolumeHost host(tmp.path(), &mounter);

  mounter.not_mounted = {base::NotFound("no such directory")};
  ASSERT_TRUE(PrepareDeviceMountDir(&host, made).ok());
  EXPECT_TRUE(fs::is_directory(made));
  mounter.not_mounted = {false};
  EXPECT_TRUE(PrepareDeviceMountDir(&host, made).ok());
  mounter.not_mounted = {base::Internal("stale handle")};
  EXPECT_EQ(PrepareDeviceMountDir(&host, made).message(), "stale handle");

  const std::string dangling = tmp.path() + "/dangling";
  fs::create_symlink(tmp.path() + "/nowhere", dangling);
  for (bool log_failed_make : {false, true}) {
    SCOPED_TRACE(log_failed_make);
    mounter.not_mounted = {base::NotFound("no such directory")};
    base::testing::LogCapture log;
    EXPECT_FALSE(PrepareDeviceMountDir(&host, dangling, log_failed_make).ok());
    const auto lines = log.Lines();
    const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("Failed to create directory at \"" + dangling + "\". err: ");
    });
    EXPECT_EQ(told, log_failed_make);
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
