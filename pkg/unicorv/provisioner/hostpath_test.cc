#include "pkg/unicorv/provisioner/hostpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::unicorv::provisioner {
namespace {

namespace fs = std::filesystem;

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    root_ = dir_ + "/hostpath-provisioner";
    auto p = HostPathProvisioner::New(root_);
    ASSERT_TRUE(p.ok()) << p.status().message();
    p_ = *p;
  }

  static v1::PersistentVolumeClaim Claim(const std::string& uid, std::optional<std::string> size) {
    v1::PersistentVolumeClaim c;
    c.ObjectMeta.Namespace = "default";
    c.ObjectMeta.Name = "data";
    c.ObjectMeta.UID = uid;
    c.Spec.AccessModes = {"ReadWriteOnce", "ReadOnlyMany"};
    if (size) c.Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(*size);
    return c;
  }
  v1::PersistentVolume Provision(const std::string& uid, std::optional<std::string> size = "1Gi") {
    auto pv = p_->Provision({"Delete", "pvc-" + uid, Claim(uid, size), {}});
    EXPECT_TRUE(pv.ok()) << pv.status().message();
    return pv.ok() ? *pv : v1::PersistentVolume{};
  }

  base::testing::TempDir tmp_{"hostpath-test"};
  std::string dir_, root_;
  std::shared_ptr<HostPathProvisioner> p_;
};

TEST_F(HostPathTest, ProvisionDescribesADirectoryOfItsOwnUnderAClosedRoot) {
  auto pv = Provision("u1");
  EXPECT_EQ(pv.ObjectMeta.Name, "pvc-u1");
  EXPECT_EQ(pv.ObjectMeta.Annotations, (std::map<std::string, std::string>{{kAnnHostPathIdentity, p_->identity()}}));
  EXPECT_EQ(pv.Spec.PersistentVolumeReclaimPolicy, "Delete");
  EXPECT_EQ(pv.Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany"}));
  EXPECT_EQ(pv.Spec.Capacity.at("storage"), machinery::api::resource::MustParse("1Gi"));
  ASSERT_TRUE(pv.Spec.PersistentVolumeSource.HostPath);
  EXPECT_EQ(pv.Spec.PersistentVolumeSource.HostPath->Path, root_ + "/volumes/pvc-u1");
  EXPECT_FALSE(pv.Spec.ClaimRef);
  EXPECT_TRUE(fs::is_directory(root_ + "/volumes/pvc-u1"));
  struct stat st {};
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Again: the directory is reused; without a request the size is zero.
  fs::path marker = root_ + "/volumes/pvc-u1/keep";
  std::ofstream(marker) << "x";
  auto again = Provision("u1", std::nullopt);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(again.Spec.Capacity.at("storage"), v1::Quantity());
}

TEST_F(HostPathTest, RefusesNamesThatLeaveTheVolumesDirectory) {
  for (std::string name : {"", ".", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(p_->Provision({"Delete", name, Claim("u", "1Gi"), {}}).ok());
    v1::PersistentVolume pv;
    pv.ObjectMeta.Name = name;
    pv.ObjectMeta.Annotations[kAnnHostPathIdentity] = p_->identity();
    EXPECT_FALSE(p_->Delete(pv).ok());
  }
  EXPECT_TRUE(fs::exists(root_ + "/identity"));
}

// A link or a file where a volume's directory belongs is no volume: handing
// it out would give a pod whatever the link points to.
TEST_F(HostPathTest, RefusesAVolumePathThatIsNoDirectoryOfItsOwn) {
  const std::string outside = dir_ + "/outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, root_ + "/volumes/pvc-link");
  std::ofstream(root_ + "/volumes/pvc-file") << "x";
  for (std::string uid : {"link", "file"}) {
    SCOPED_TRACE(uid);
    auto pv = p_->Provision({"Delete", "pvc-" + uid, Claim(uid, "1Gi"), {}});
    ASSERT_FALSE(pv.ok());
    EXPECT_EQ(pv.status().message(), root_ + "/volumes/pvc-" + uid + " is not a directory");
  }
}

TEST_F(HostPathTest, DeleteRemovesOnlyItsOwnVolumes) {
  struct Case {
    std::string name;
    std::optional<std::string> identity;  // none: no annotation
    bool ok, ignored, removed;
  };
  const std::string mine = p_->identity();
  for (const Case& c : std::vector<Case>{
           {"no identity", std::nullopt, false, false, false},
           {"another identity", "someone-else", false, true, false},
           {"ours", mine, true, false, true},
       }) {
    SCOPED_TRACE(c.name);
    auto pv = Provision("d");
    if (c.identity) {
      pv.ObjectMeta.Annotations[kAnnHostPathIdentity] = *c.identity;
    } else {
      pv.ObjectMeta.Annotations.clear();
    }
    auto st = p_->Delete(pv);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(base::Is(st, kErrIgnored), c.ignored) << st.message();
    if (!c.ok && !c.ignored) EXPECT_EQ(st.message(), "identity annotation not found on PV");
    if (c.ignored) EXPECT_EQ(st.message(), "ignored because identity annotation on PV does not match ours");
    EXPECT_EQ(!fs::exists(root_ + "/volumes/pvc-d"), c.removed);
  }
  // Already gone: still a success.
  v1::PersistentVolume gone;
  gone.ObjectMeta.Name = "pvc-never";
  gone.ObjectMeta.Annotations[kAnnHostPathIdentity] = mine;
  EXPECT_TRUE(p_->Delete(gone).ok());
  // Its directories cleared by hand too: the volume is gone all the same,
  // and its record must still go (not fail at every resync).
  auto cleared = Provision("c");
  for (std::string dir : {"/volumes", ""}) {
    SCOPED_TRACE("removed: root" + dir);
    fs::remove_all(root_ + dir);
    auto st = p_->Delete(cleared);
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

// A user of the volume plants links to data outside: removing the volume
// removes the links, never what they point at.
TEST_F(HostPathTest, DeleteNeverFollowsSymlinks) {
  fs::create_directories(dir_ + "/outside/sub");
  std::ofstream(dir_ + "/outside/precious") << "keep";
  std::ofstream(dir_ + "/outside/sub/also") << "keep";
  auto pv = Provision("s");
  const std::string vol = root_ + "/volumes/pvc-s";
  fs::create_directories(vol + "/nested");
  fs::create_directory_symlink(dir_ + "/outside", vol + "/link-dir");
  fs::create_symlink(dir_ + "/outside/precious", vol + "/nested/link-file");
  ASSERT_TRUE(p_->Delete(pv).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol)));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/precious"));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/sub/also"));

  // The volume directory itself replaced by a link: only the link goes.
  fs::create_directory_symlink(dir_ + "/outside", vol);
  ASSERT_TRUE(p_->Delete(pv).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol)));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/precious"));
}

// A restart keeps the identity, so volumes made before it stay deletable.
TEST_F(HostPathTest, IdentitySurvivesARestart) {
  auto pv = Provision("r");
  auto again = HostPathProvisioner::New(root_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->identity(), p_->identity());
  EXPECT_TRUE((*again)->Delete(pv).ok());
  EXPECT_FALSE(fs::exists(root_ + "/volumes/pvc-r"));

  // A root that is a file, or reached through a link, is refused.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(HostPathProvisioner::New(dir_ + "/file").ok());
  fs::create_directory_symlink(root_, dir_ + "/linked");
  EXPECT_FALSE(HostPathProvisioner::New(dir_ + "/linked").ok());
}

// Directories cleared by hand while running are made again, closed as at
// start and with the identity kept, so later claims still get volumes and
// a restart can still delete them.
TEST_F(HostPathTest, ProvisionMakesDirectoriesThatWentAfterStart) {
  for (std::string gone : {"/volumes", ""}) {
    SCOPED_TRACE("removed: root" + gone);
    fs::remove_all(root_ + gone);
    auto pv = Provision("p");
    EXPECT_TRUE(fs::is_directory(root_ + "/volumes/pvc-p"));
    struct stat st {};
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto again = HostPathProvisioner::New(root_);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ((*again)->identity(), p_->identity());
    EXPECT_TRUE((*again)->Delete(pv).ok());
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv::provisioner
