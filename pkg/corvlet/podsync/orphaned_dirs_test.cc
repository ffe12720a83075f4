#include "pkg/corvlet/podsync/orphaned_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/util/mount/nsenter_mount.h"
#include "pkg/util/mount/testing/private_namespace.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Device comparison, except that one path counts as a mount point.
class OneMountPoint final : public util::removeall::MountChecker {
 public:
  explicit OneMountPoint(std::string at) : at_(std::move(at)) {}
  base::Result<bool> IsLikelyNotMountPoint(const std::string& path) override {
    if (path == at_) return false;
    return real_.IsLikelyNotMountPoint(path);
  }

 private:
  std::string at_;
  util::removeall::DeviceMountChecker real_;
};

TEST(OrphanedPodDirs, RemovedOnlyWhenNoPodNeedsThemAndTheirVolumesAreGone) {
  TempDir d("orphaned-dirs");
  dirs::Layout layout(d.path() + "/root");
  const std::string pods = layout.PodsDir();
  EXPECT_EQ(*ListPodsFromDisk(layout), std::vector<std::string>{}) << "a pods directory not made yet";
  for (const char* dir : {"known/containers/c", "gone/containers/c", "no-volume-left/volumes/corvane.internal~empty-dir",
                          "volume-left/volumes/corvane.internal~secret/token", "still-mounted", "behind-a-mount/mnt/data"})
    fs::create_directories(pods + "/" + dir);
  d.Write("root/pods/gone/etc-hosts", "127.0.0.1 localhost\n");
  d.Write("root/pods/not-a-pod", "");
  fs::create_directories(d.path() + "/outside/keep");
  fs::create_directory_symlink(d.path() + "/outside", pods + "/linked");

  EXPECT_EQ(*ListPodsFromDisk(layout), (std::vector<std::string>{"behind-a-mount", "gone", "known", "no-volume-left",
                                                                  "still-mounted", "volume-left"}));
  OneMountPoint mounts(pods + "/behind-a-mount/mnt");
  base::Status st = CleanupOrphanedPodDirs(
      layout, {"known"}, [](const std::string& uid) { return uid == "still-mounted"; }, mounts);
  EXPECT_EQ(st.message(), "cannot delete directory " + pods + "/behind-a-mount/mnt: it is a mount point");

  struct Case {
    std::string path;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"known/containers/c", true},            // its pod is known
           {"gone", false},                         // nothing left in it
           {"no-volume-left", false},               // an empty plug-in directory is no volume
           {"volume-left/volumes/corvane.internal~secret/token", true},
           {"still-mounted", true},                 // the volume manager still mounts it
           {"behind-a-mount/mnt/data", true},       // never removed across a mount point
           {"not-a-pod", true},
           {"linked", true},
       })
    EXPECT_EQ(fs::exists(fs::symlink_status(pods + "/" + c.path)), c.kept) << c.path;
  EXPECT_TRUE(fs::exists(d.path() + "/outside/keep")) << "a link is not followed";
}

// A containerized agent: the pod's volume is mounted in the host's namespace
// (here one the test holds), which the agent's own view does not show. The
// agent's mounter sees it, so the clean-up stops there instead of removing
// the mount point's directory, which would take the host's mount with it.
TEST(OrphanedPodDirs, TheAgentsMounterGuardsMountsOnlyTheHostSees) {
  TempDir d("orphaned-dirs-host");
  dirs::Layout layout(d.path() + "/root");
  const std::string mnt = layout.PodsDir() + "/gone/plugins/corvane.internal~nfs/mnt";
  fs::create_directories(mnt);
  auto host = util::mount::testing::HostNamespace::Start(mnt, d.path() + "/rootfs");
  ASSERT_TRUE(host.ok()) << host.status().ToString();
  std::ofstream((*host)->Inside(mnt + "/data")) << "the host's\n";
  util::removeall::DeviceMountChecker own_view;
  ASSERT_TRUE(*own_view.IsLikelyNotMountPoint(mnt)) << "the agent's own view shows no mount";

  util::mount::NsenterMounter mounter(d.path() + "/rootfs");
  MounterCheck agents(mounter);
  auto none = [](const std::string&) { return false; };
  base::Status st = CleanupOrphanedPodDirs(layout, {}, none, agents);
  EXPECT_EQ(st.message(), "cannot delete directory " + mnt + ": it is a mount point");
  EXPECT_TRUE(fs::exists(mnt));
  EXPECT_TRUE(fs::exists((*host)->Inside(mnt + "/data")));

  ASSERT_TRUE(mounter.Unmount(mnt).ok());  // once the host's mount is gone, the next pass removes it
  EXPECT_TRUE(CleanupOrphanedPodDirs(layout, {}, none, agents).ok());
  EXPECT_FALSE(fs::exists(layout.PodsDir() + "/gone"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
