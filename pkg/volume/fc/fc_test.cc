/*
 * Exercises the Fibre Channel plug-in against device links and sysfs directories laid out under
 * the test's own root. The fixture registers the plug-in with a host and makes the empty
 * directories; the tests then add the links and multipath slaves they want. A rescan is observed
 * through the scan file it writes, so one test deletes that file between searches. The sharing
 * test mounts a loop device, and its steps build on each other: what one pod writes is what the
 * next is checked against.
 */
#include "pkg/volume/fc/fc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/volume/util/testing/node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::fc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using util::testing::Symlink;

constexpr char kWwn[] = "500a0981891b8dc5";

Spec Inline(const std::string& name, std::vector<std::string> wwns, std::optional<int32_t> lun, bool ro = false) {
  v1::Volume v;
  v.Name = name;
  v.VolumeSource.FC = v1::FCVolumeSource{std::move(wwns), lun, "", ro};
  return NewSpecFromVolume(v);
}

class FCTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    NodeBed::SetUp();
    // The base set-up has to come first, as host_, tools_ and root_ are used from here on.
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin({util::testing::NewToolRunner(*tools_), root_})}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    // No scan file is made here, only its directory, so finding the file later proves that a
    // rescan took place.
    fs::create_directories(root_ + "/sys/class/scsi_host/host0");
    fs::create_directories(root_ + "/sys/block");
  }
  std::string ByPath(const std::string& wwn, int lun) {
    return root_ + "/dev/disk/by-path/pci-0000:41:00.0-fc-0x" + wwn + "-lun-" + std::to_string(lun);
  }
  // A rescan writes "- - -", the kernel's wildcard for channel, target and LUN. Here it lands in a
  // plain file and can be read back.
  std::string Rescans() { return Read(root_ + "/sys/class/scsi_host/host0/scan"); }
  std::shared_ptr<VolumePlugin> plugin_;
};

TEST_F(FCTest, NamesAndRefusals) {
  EXPECT_EQ(*plugin_->GetVolumeName(Inline("a", {"w1", "w2"}, 1)), "[w1 w2]");
  EXPECT_EQ(*plugin_->GetVolumeName(Inline("a", {"w1", "w2"}, 2)), "[w1 w2]");
  // A spec rebuilt from a name and a path carries no LUN, so it cannot be mounted, while an
  // unmounter needs only the two names.
  auto constructed = *plugin_->ConstructVolumeSpec("vol", "/any");
  EXPECT_EQ(plugin_->NewMounter(constructed, Pod("p"), {}).status().message(), "empty lun");
  EXPECT_TRUE(plugin_->NewUnmounter("vol", "p").ok());
  EXPECT_FALSE(plugin_->NewMounter(Inline("a", {}, 1), Pod("p"), {}).ok());
  // The WWN becomes part of the node-wide mount directory's name, so one like "../x" is refused
  // when the mounter is built.
  EXPECT_FALSE(plugin_->NewMounter(Inline("a", {"../x"}, 1), Pod("p"), {}).ok());
  EXPECT_THAT(plugin_->NewMounter(NewSpecFromVolume(v1::Volume{}), Pod("p"), {}).status().message(),
              HasSubstr("Spec does not reference a FibreChannel volume type"));
}

TEST_F(FCTest, SearchMatchesOnlyTheWantedLunAndRescansOnce) {
  // LUN 10 is there because "-lun-1" is a prefix of "-lun-10": a search by prefix could return
  // /dev/null instead of /dev/zero.
  ASSERT_TRUE(Symlink("/dev/null", ByPath(kWwn, 10)).ok());
  ASSERT_TRUE(Symlink("/dev/zero", ByPath(kWwn, 1)).ok());
  ASSERT_TRUE(Symlink("/nonexistent", ByPath("aaaa", 1)).ok());  // dangling: skipped
  auto found = SearchDisk(root_, {kWwn}, "1");
  EXPECT_EQ(found.disk, "/dev/zero");
  EXPECT_EQ(found.multipath, "");
  EXPECT_EQ(Rescans(), "- - -");  // no multipath device: hosts rescanned

  fs::remove(root_ + "/sys/class/scsi_host/host0/scan");
  // The slave entry is named after the resolved disk, "zero" for /dev/zero, and that is how dm-3
  // is recognised as the multipath device over it.
  fs::create_directories(root_ + "/sys/block/dm-3/slaves/zero");
  found = SearchDisk(root_, {kWwn}, "1");
  EXPECT_EQ(found.multipath, root_ + "/dev/dm-3");
  EXPECT_FALSE(fs::exists(root_ + "/sys/class/scsi_host/host0/scan"));  // first pass sufficed

  EXPECT_EQ(SearchDisk(root_, {"aaaa"}, "1").disk, "");
  EXPECT_EQ(SearchDisk(root_, {kWwn}, "2").disk, "");
  // An earlier WWN's disk is kept when a later one has no link.
  fs::remove_all(root_ + "/sys/block/dm-3");
  EXPECT_EQ(SearchDisk(root_, {kWwn, "bbbb"}, "1").disk, "/dev/zero");
}

TEST_F(FCTest, PodsShareTheMultipathDeviceAndAReadOnlyOneFirstKeepsItWritable) {
  auto& loop = NewLoop();
  ASSERT_TRUE(Symlink(loop.device(), ByPath(kWwn, 0)).ok());
  // dm-0 lists the loop device as its slave and its /dev entry links to the same device, so
  // mounting the multipath path mounts the loop device.
  fs::create_directories(root_ + "/sys/block/dm-0/slaves/" + loop.name());
  ASSERT_TRUE(Symlink(loop.device(), root_ + "/dev/dm-0").ok());
  auto spec = Inline("data", {kWwn}, 0);
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto st = a->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(Write(a->GetPath() + "/file", "from a"));
  const std::string global = root_ + "/corvlet/plugins/corvane.internal/fc/" + kWwn + "-lun-0";
  EXPECT_TRUE(IsMountPoint(global));
  EXPECT_FALSE(fs::exists(root_ + "/sys/class/scsi_host/host0/scan"));
  // Every directory the set-up made, the node-wide one's and the pod's,
  // keeps other users out (below the mounted one, whose mode is
  // its file system's).
  EXPECT_THAT(OpenToOthers(fs::path(global).parent_path()), IsEmpty());
  EXPECT_THAT(OpenToOthers(fs::path(a->GetPath()).parent_path()), IsEmpty());

  auto b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-a"))->TearDown().ok());
  // Pod-b's bind still uses the device mount, so only the last tear-down may remove it.
  EXPECT_TRUE(IsMountPoint(global));
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-b"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(global));
  EXPECT_TRUE(fs::exists(global));  // the directory stays

  // A read-only pod first: its bind is read-only, the device mount is not,
  // so a writable pod after it still writes.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-ro";
  // The source itself is writable here; the read-only flag comes from the second argument of
  // NewSpecFromPersistentVolume.
  pv->Spec.PersistentVolumeSource.FC = v1::FCVolumeSource{{kWwn}, 0, "", false};
  auto r = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv, true), Pod("pod-r"), {});
  ASSERT_TRUE(r->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(r->GetPath() + "/file"), "from a");
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));
  auto c = *plugin_->NewMounter(spec, Pod("pod-c"), {});
  ASSERT_TRUE(c->SetUp(std::nullopt).ok());
  ASSERT_TRUE(Write(c->GetPath() + "/file", "from c"));
  EXPECT_EQ(Read(r->GetPath() + "/file"), "from c");
  // A writable pod joining later must not loosen the bind of the read-only one.
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-ro", "pod-r"))->TearDown().ok());
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-c"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(global));
}

TEST_F(FCTest, NoDeviceFailsAfterTheRescan) {
  auto m = *plugin_->NewMounter(Inline("data", {kWwn}, 4), Pod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  EXPECT_EQ(st.message(), "no fc disk found");
  EXPECT_EQ(Rescans(), "- - -");
  // Tear-down has to succeed even though the set-up failed before mounting.
  EXPECT_TRUE((*plugin_->NewUnmounter("data", "pod-a"))->TearDown().ok());
}

}  // namespace
}  // namespace unicorv::pkg::volume::fc
