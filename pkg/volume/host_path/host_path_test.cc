#include "pkg/volume/host_path/host_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::volume::host_path {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_dir_.path();
    root_ = tmp_ + "/pv-root";
    fs::create_directories(root_);
    ASSERT_TRUE(mgr_.InitPlugins({ProbeVolumePlugin(VolumeConfig{}, root_)}, nullptr).ok());
    plugin_ = *mgr_.FindPluginByName(kPluginName);
  }
  Spec PodVolume(const std::string& path) {
    v1::Volume v;
    v.Name = "logs";
    v.VolumeSource.HostPath = v1::HostPathVolumeSource{path};
    return NewSpecFromVolume(v);
  }
  Spec PV(const std::string& path) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv";
    pv->Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{path};
    return NewSpecFromPersistentVolume(pv, false);
  }
  base::testing::TempDir temp_dir_{"host_path_test"};
  std::string tmp_, root_;
  VolumePluginMgr mgr_;
  std::shared_ptr<VolumePlugin> plugin_;
};

TEST_F(HostPathTest, MounterHandsOverTheHostPath) {
  auto pod = std::make_shared<v1::Pod>();
  auto m = *plugin_->NewMounter(PodVolume("/var/log"), pod, {});
  EXPECT_EQ(m->GetPath(), "/var/log");
  EXPECT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_THAT((*plugin_->NewMounter(PodVolume("/var/../etc"), pod, {}))->SetUp(std::nullopt).message(),
              HasSubstr("invalid HostPath `/var/../etc`: must not contain '..'"));
  EXPECT_THAT(m->SetUpAt("/x", std::nullopt).message(), "SetUpAt() does not make sense for host paths");
  auto u = *plugin_->NewUnmounter("logs", "uid");
  EXPECT_TRUE(u->TearDown().ok());
  EXPECT_FALSE(u->TearDownAt("/x").ok());
  EXPECT_EQ((*plugin_->ConstructVolumeSpec("vol", "/ignored")).Volume->VolumeSource.HostPath->Path, "vol");
  EXPECT_TRUE(std::dynamic_pointer_cast<PersistentVolumePlugin>(plugin_));
}

TEST_F(HostPathTest, DeleterResolvesLinksBeforeRemoving) {
  auto deletable = *mgr_.FindDeletablePluginByName(kPluginName);
  // A volume directory: removed.
  fs::create_directories(root_ + "/vol-1/sub");
  std::ofstream(root_ + "/vol-1/sub/f") << "x";
  ASSERT_TRUE((*deletable->NewDeleter(PV(root_ + "/vol-1")))->Delete().ok());
  EXPECT_FALSE(fs::exists(root_ + "/vol-1"));

  // A link planted in the root to a directory outside: only the link goes.
  fs::create_directories(tmp_ + "/precious");
  std::ofstream(tmp_ + "/precious/keep") << "k";
  fs::create_directory_symlink(tmp_ + "/precious", root_ + "/link");
  ASSERT_TRUE((*deletable->NewDeleter(PV(root_ + "/link")))->Delete().ok());
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/keep"));

  // A path through such a link (root/link/etc) never names what lies behind it.
  fs::create_directory_symlink(tmp_ + "/precious", root_ + "/link2");
  fs::create_directories(tmp_ + "/precious/etc");
  auto through = (*deletable->NewDeleter(PV(root_ + "/link2/etc")))->Delete();
  EXPECT_THAT(through.message(), HasSubstr("only supports"));
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/etc"));
  for (const std::string& outside : {root_, root_ + "/", tmp_ + "/precious", root_ + "/../precious", std::string("/etc")}) {
    EXPECT_FALSE((*deletable->NewDeleter(PV(outside)))->Delete().ok()) << outside;
  }
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/keep"));
}

TEST_F(HostPathTest, RecyclerRefusesALinkedVolume) {
  auto recyclable = *mgr_.FindRecyclablePluginBySpec(PV(root_ + "/x"));
  fs::create_directories(tmp_ + "/precious");
  std::ofstream(tmp_ + "/precious/keep") << "k";
  fs::create_directory_symlink(tmp_ + "/precious", root_ + "/link");
  EXPECT_FALSE(recyclable->Recycle("pv", PV(root_ + "/link"), nullptr).ok());
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/keep"));
  fs::create_directories(root_ + "/vol/d");
  std::ofstream(root_ + "/vol/.hidden") << "h";
  ASSERT_TRUE(recyclable->Recycle("pv", PV(root_ + "/vol"), nullptr).ok());
  EXPECT_TRUE(fs::is_empty(root_ + "/vol"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::host_path
