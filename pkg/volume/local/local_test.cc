/*
 * Runs the local plug-in against real bind mounts in a private mount namespace. The fixture builds
 * a small source directory, a fake host and a pod, and each test takes a mounter or unmounter from
 * the plug-in and checks the result through the file system. Covered are read-only and writable
 * mounts, repeated set-up and tear-down, and the refusals.
 */
#include "pkg/volume/local/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_host.h"

// The tests change the mount table for real, so they need a namespace of their own; TearDown
// checks that nothing showed up in the original one.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    fs::create_directories(root_ + "/disk");
    std::ofstream(root_ + "/disk/data") << "payload";
    host_ = std::make_unique<testing::FakeVolumeHost>(root_ + "/corvlet", &mounter_);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-3";
  }
  // Runs before the members are destroyed, so leftover mounts of a failed test are detached while
  // the temporary directory still exists.
  void TearDown() override {
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(root_).ok());
  }
  // Builds a spec for a persistent volume; `ro` goes to the spec, from which the plug-in takes its
  // read-only flag.
  Spec PV(const std::string& path, bool ro, const std::string& name = "local-pv") {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = name;
    pv->Spec.PersistentVolumeSource.Local = v1::LocalVolumeSource{path};
    return NewSpecFromPersistentVolume(pv, ro);
  }
  base::testing::TempDir temp_dir_{"local_volume_test"};
  std::string root_;
  // The host keeps a pointer to this mounter, so it is declared first and destroyed after the
  // host.
  mount::Mounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(LocalTest, ReadOnlyBindMountAndTearDown) {
  auto m = *plugin_->NewMounter(PV(root_ + "/disk", true), pod_, {});
  EXPECT_FALSE(m->GetAttributes().Managed);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_FALSE(*mounter_.IsNotMountPoint(m->GetPath()));
  // The pod's directories the set-up made keep other users out, as the
  // volume's own does.
  for (std::string d : {"/pods/uid-3", "/pods/uid-3/volumes", "/pods/uid-3/volumes/corvane.internal~local-volume"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/corvlet" + d).c_str(), &st), 0) << d;
    // The mask 07 picks the permission bits of other users: 0750 passes, 0755 would leave 05 and
    // fail.
    EXPECT_EQ(st.st_mode & 07, 0u) << d;
  }
  {
    // The block closes the stream before the tear-down, as an open file can keep a mount busy.
    std::ifstream in(m->GetPath() + "/data");
    std::string got;
    in >> got;
    EXPECT_EQ(got, "payload");
  }
  EXPECT_FALSE(std::ofstream(m->GetPath() + "/new").good());
  EXPECT_TRUE(std::ofstream(root_ + "/disk/still-writable").good());  // only the pod's mount is read-only
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());  // already mounted: nothing more
  // A second bind mount would stack on the same path without an error, so the entries in the mount
  // table are counted.
  int mounts = 0;
  auto table = mounter_.List();
  ASSERT_TRUE(table.ok());
  for (const auto& mp : *table) mounts += mp.Path == m->GetPath();
  EXPECT_EQ(mounts, 1);

  auto u = *plugin_->NewUnmounter("local-pv", "uid-3");
  // The unmount message is logged at level 4 and would not be captured below it.
  base::testing::ScopedVerbosity verbosity(4);
  base::testing::LogCapture log;
  auto down = u->TearDown();
  ASSERT_TRUE(down.ok()) << down.message();
  EXPECT_TRUE(log.Has("Unmounting volume \"local-pv\" at path \"" + m->GetPath() + "\"\n"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  // Tear-down removes the pod's directory but must not reach through the mount into the source.
  EXPECT_TRUE(fs::exists(root_ + "/disk/data"));
  EXPECT_TRUE(u->TearDown().ok());  // missing directory
}

TEST_F(LocalTest, WritableMountGivesTheGroupAccess) {
  auto m = *plugin_->NewMounter(PV(root_ + "/disk", false), pod_, {});
  ASSERT_TRUE(m->SetUp(4321).ok());
  struct stat st {};
  ASSERT_EQ(stat((m->GetPath() + "/data").c_str(), &st), 0);
  // The group is read through the pod's path, where the bind mount shows the source's own file.
  EXPECT_EQ(st.st_gid, 4321u);
  ASSERT_TRUE((*plugin_->NewUnmounter("local-pv", "uid-3"))->TearDown().ok());
}

TEST_F(LocalTest, RefusalsAndFailedMountCleanUp) {
  // An empty path passes NewMounter; the refusal comes from SetUp.
  EXPECT_THAT((*plugin_->NewMounter(PV("", false), pod_, {}))->SetUp(std::nullopt).message(),
              HasSubstr("LocalVolume volume \"local-pv\" path is empty"));
  // A name rebuilt from disk may hold any byte: it is quoted with escapes.
  EXPECT_EQ((*plugin_->NewMounter(PV("", false, "local\apv"), pod_, {}))->SetUp(std::nullopt).message(),
            "LocalVolume volume \"local\\apv\" path is empty");
  // This path leads to an existing directory, yet it is refused for its ".." element alone.
  EXPECT_THAT((*plugin_->NewMounter(PV(root_ + "/disk/../disk", false), pod_, {}))->SetUp(std::nullopt).message(),
              HasSubstr("must not contain '..'"));
  // The pod's directory is made before the mount is tried, so its absence afterwards shows that
  // the clean-up ran.
  auto m = *plugin_->NewMounter(PV(root_ + "/no-such-disk", false), pod_, {});
  EXPECT_FALSE(m->SetUp(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  v1::Volume pod_volume;
  pod_volume.VolumeSource.HostPath = v1::HostPathVolumeSource{"/x"};
  EXPECT_FALSE(plugin_->CanSupport(NewSpecFromVolume(pod_volume)));
  pod_->ObjectMeta.UID = "../escape";
  // Here NewMounter itself fails, since the UID would become part of a path.
  EXPECT_FALSE(plugin_->NewMounter(PV(root_ + "/disk", false), pod_, {}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::volume::local
