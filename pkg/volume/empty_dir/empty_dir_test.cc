/*
 * Runs the empty-dir plug-in against a real mounter and a temporary root, with a fake host in
 * between. The fixture registers the plug-in and a pod, and the cases drive it through its public
 * interface, then check modes, mounts and the marker on the file system itself. Mounting a tmpfs
 * and changing groups need the matching privileges.
 */
#include "pkg/volume/empty_dir/empty_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_host.h"

// Meant to keep the mounts made by these tests out of the namespace the process started in; the
// fixture's TearDown checks exactly that.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::empty_dir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class EmptyDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "pod-uid-1";
  }
  void TearDown() override {
    // Leftover mounts must go before the temporary directory is deleted, as a mount point cannot
    // be removed.
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(root_).ok());
  }
  Spec VolumeSpec(const std::string& medium) {
    v1::Volume v;
    v.Name = "scratch";
    v.VolumeSource.EmptyDir.emplace();
    v.VolumeSource.EmptyDir->Medium = medium;
    return NewSpecFromVolume(v);
  }
  // Asks the kernel about the file system holding the path, so the check does not depend on the
  // plug-in's own view.
  bool IsTmpfs(const std::string& p) {
    struct statfs st {};
    return statfs(p.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kTmpfsMagic;
  }

  base::testing::TempDir temp_dir_{"empty_dir_test"};
  std::string root_;
  mount::Mounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(EmptyDirTest, DiskMediumIsA0777DirectorySetUpOnce) {
  auto m = *plugin_->NewMounter(VolumeSpec(""), pod_, {});
  EXPECT_EQ(m->GetPath(), root_ + "/pods/pod-uid-1/volumes/corvane.internal~empty-dir/scratch");
  // With umask 022 a new directory would have mode 0755, so the 0777 expected below shows that
  // set-up corrects the mode itself. The old umask is restored at once because it applies to the
  // whole process.
  const mode_t old = umask(022);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(m->GetPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_TRUE(fs::exists(root_ + "/pods/pod-uid-1/plugins/corvane.internal~empty-dir/scratch/ready"));
  // The second set-up finds the marker and leaves the directory alone.
  chmod(m->GetPath().c_str(), 0700);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  ASSERT_EQ(stat(m->GetPath().c_str(), &st), 0);
  // The mode 0700 set by hand survives, which proves that the second set-up returned early.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(IsTmpfs(m->GetPath()));

  std::ofstream(m->GetPath() + "/f") << "x";
  auto u = *plugin_->NewUnmounter("scratch", "pod-uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  EXPECT_TRUE(u->TearDown().ok());  // missing: a warning only

  // The marker stays after tear-down; a new set-up still makes the directory.
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(fs::is_directory(m->GetPath()));
}

TEST_F(EmptyDirTest, MemoryMediumMountsTmpfsAndRemountsALostMount) {
  auto m = *plugin_->NewMounter(VolumeSpec(kMediumMemory), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(IsTmpfs(m->GetPath()));
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());  // already there: no second mount
  int mounts = 0;
  auto table = mounter_.List();
  ASSERT_TRUE(table.ok()) << table.status().message();
  // Each comparison adds 0 or 1, so the sum counts the mounts on exactly this path; a stacked
  // second tmpfs would give 2.
  for (const auto& mp : *table) mounts += mp.Path == m->GetPath();
  EXPECT_EQ(mounts, 1);

  // Only the mount is removed here. The directory and the marker remain, which is the case where
  // trusting the marker alone would leave the pod on disk.
  ASSERT_TRUE(mounter_.Unmount(m->GetPath()).ok());  // lost, marker still there
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(IsTmpfs(m->GetPath()));

  // The unmounter starts with no medium and reads it from the mount.
  auto u = *plugin_->NewUnmounter("scratch", "pod-uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  // The volume's directory is gone by now, so the check is made on its parent.
  EXPECT_TRUE(*mounter_.IsNotMountPoint(fs::path(m->GetPath()).parent_path().string()));
}

TEST_F(EmptyDirTest, UnknownMediumAndUnsafeNamesAreRefused) {
  auto m = *plugin_->NewMounter(VolumeSpec("Floppy"), pod_, {});
  // The medium is judged in SetUp, not in NewMounter, so the mounter for "Floppy" is still
  // created.
  EXPECT_THAT(m->SetUp(std::nullopt).message(), HasSubstr("unknown storage medium \"Floppy\""));
  // Any text may stand in a pod's medium: it is quoted with escapes.
  auto odd = *plugin_->NewMounter(VolumeSpec("Mem\x01\"x"), pod_, {});
  // The raw string holds the escapes as visible characters: a backslash, x01, then a backslash
  // before the quote.
  EXPECT_THAT(odd->SetUp(std::nullopt).message(), HasSubstr(R"(unknown storage medium "Mem\x01\"x")"));
  // Neither failed set-up may leave a marker, or a later one could be taken for done.
  EXPECT_FALSE(fs::exists(root_ + "/pods/pod-uid-1/plugins/corvane.internal~empty-dir/scratch/ready"));
  // An empty UID, a parent reference and a UID with a slash would each lead the volume's path
  // somewhere else.
  for (const char* uid : {"", "..", "../../etc", "a/b"}) {
    pod_->ObjectMeta.UID = uid;
    EXPECT_FALSE(plugin_->NewMounter(VolumeSpec(""), pod_, {}).ok()) << uid;
    EXPECT_FALSE(plugin_->NewUnmounter("scratch", uid).ok()) << uid;
  }
}

TEST_F(EmptyDirTest, GroupOwnershipWhenUsedDirectly) {
  auto m = *plugin_->NewMounter(VolumeSpec(""), pod_, {});
  ASSERT_TRUE(m->SetUp(1234).ok());
  struct stat st {};
  ASSERT_EQ(stat(m->GetPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 1234u);
  // The set-group-ID bit makes files created later in the directory take its group, here 1234.
  EXPECT_EQ(st.st_mode & 02000, 02000u);
}

}  // namespace
}  // namespace unicorv::pkg::volume::empty_dir
