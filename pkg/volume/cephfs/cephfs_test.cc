/*
 * Tests the CephFS plug-in against a fake host whose mounter records its calls instead of
 * mounting. Each test builds a source, gets a mounter from the plug-in and runs SetUp, then looks
 * at the recorded mount line, the errors or the files left on disk. Mount hooks let a test look at
 * the key file while the mount is running, or make the mount fail.
 */
#include "pkg/volume/cephfs/cephfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::cephfs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives each test a host on its own temporary root, with the plug-in registered and a pod uid-1 in
// namespace ns.
class CephFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    // Registering through the host is what hands the plug-in its host, which it needs before
    // NewMounter is called.
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
    pod_->ObjectMeta.Namespace = "ns";
  }
  Spec Inline(v1::CephFSVolumeSource src) {
    v1::Volume v;
    v.Name = "data";
    v.VolumeSource.CephFS = std::move(src);
    return NewSpecFromVolume(v);
  }
  // Where the plug-in is expected to mount the volume named by Inline; the slash in the plug-in's
  // name shows up as a tilde.
  std::string dir() { return root_ + "/pods/uid-1/volumes/corvane.internal~cephfs/data"; }

  base::testing::TempDir temp_dir_{"cephfs_volume_test"};
  std::string root_;
  // Declared before host_, which holds a pointer to it, so that it is destroyed after the host.
  testing::RecordingMounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(CephFSTest, DefaultsPathsAndReadOnly) {
  v1::CephFSVolumeSource bare;
  bare.Monitors = {"10.0.0.1:6789", "10.0.0.2:6789"};
  v1::CephFSVolumeSource data = bare;
  data.Path = "data";
  data.User = "bob";
  data.ReadOnly = true;
  v1::CephFSVolumeSource one;
  one.Monitors = {"10.0.0.1:6789"};
  one.Path = "/";
  one.SecretFile = "/keys/k";
  struct Case {
    v1::CephFSVolumeSource src;
    // The expected line without its leading verb: source, directory, file system type and the
    // joined options.
    std::string want;
  } cases[] = {
      {bare, "10.0.0.1:6789,10.0.0.2:6789:/ " + dir() + " ceph name=admin,secretfile=/etc/ceph/admin.secret"},
      {data, "10.0.0.1:6789,10.0.0.2:6789:/data " + dir() + " ceph name=bob,secretfile=/etc/ceph/bob.secret,ro"},
      {one, "10.0.0.1:6789:/ " + dir() + " ceph name=admin,secretfile=/keys/k"},
  };
  for (const auto& c : cases) {
    // The cases share one pod and volume name and hence one directory. Clearing the log and the
    // directory makes entry 0 the mount of the current case.
    mounter_.Reset();
    fs::remove_all(root_ + "/pods");
    auto m = *plugin_->NewMounter(Inline(c.src), pod_, {});
    ASSERT_TRUE(m->SetUp(std::nullopt).ok());
    EXPECT_EQ(mounter_.Log().at(0), "mount " + c.want);
  }
  EXPECT_EQ(*plugin_->GetVolumeName(Inline(bare)), "[10.0.0.1:6789 10.0.0.2:6789]");

  // A persistent volume's read-only claim does not make the mount read-only.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv";
  pv->Spec.PersistentVolumeSource.CephFS = bare;
  mounter_.Reset();
  auto m = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv, true), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  // With a read-only mount the options would end in admin.secret,ro, so the missing ,ro shows that
  // the flag was not passed on.
  EXPECT_THAT(mounter_.Log().at(0), Not(HasSubstr(",ro")));
  EXPECT_FALSE(m->GetAttributes().ReadOnly);
}

// The secret's key wins over the key file and reaches the helper only in a
// 0600 file that is gone once the mount returned.
TEST_F(CephFSTest, SecretKeyGoesThroughAPrivateFile) {
  v1::Secret secret;
  secret.Data["key"] = v1::Bytes("AQBsecret==");
  // Stands for the node's own copy, keyed by namespace and name, so this test needs no API client.
  host_->secrets["ns/ceph-key"] = secret;
  v1::CephFSVolumeSource src;
  src.Monitors = {"m1"};
  // Set as well, to show that the secret is preferred over it.
  src.SecretFile = "/etc/ceph/other";
  src.SecretRef = v1::LocalObjectReference{"ceph-key"};
  std::string seen_file, seen_key;
  mode_t seen_mode = 0;
  // The hook runs inside the mount call, while the key file still exists. What it sees is copied
  // out and checked afterwards.
  mounter_.SetMountHook([&](auto&, auto&, auto&, const std::vector<std::string>& opts) {
    for (const auto& o : opts) {
      auto at = o.find("secretfile=");
      if (at == std::string::npos) continue;
      // 11 is the length of secretfile=, so what remains is the path.
      seen_file = o.substr(at + 11);
      struct stat st {};
      // The mask drops the file type and keeps the permission bits. If stat fails, the mode stays
      // 0 and the check below fails.
      if (stat(seen_file.c_str(), &st) == 0) seen_mode = st.st_mode & 0777;
      std::ifstream in(seen_file);
      std::stringstream ss;
      ss << in.rdbuf();
      seen_key = ss.str();
    }
    return base::OkStatus();
  });
  auto m = *plugin_->NewMounter(Inline(src), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(seen_key, "AQBsecret==");
  EXPECT_EQ(seen_mode, 0600u);
  EXPECT_NE(seen_file, "/etc/ceph/other");
  // The file is removed as soon as the mount attempt ends, although the mounter object m is still
  // alive.
  EXPECT_FALSE(fs::exists(seen_file));
  for (const auto& line : mounter_.Log()) EXPECT_THAT(line, Not(HasSubstr("AQBsecret")));
}

// A persistent volume's secret is named by no pod, so the node keeps no copy
// of it: the key is read through the API.
TEST_F(CephFSTest, APersistentVolumesKeyIsReadThroughTheAPI) {
  testing::FakeAPIServer api;
  // host_->secrets is left empty here, so the lookup has to fall through to this client.
  host_->corv_client = api.Clientset();
  api.Put("/api/v1/namespaces/ns/secrets/ceph-pv",
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"ceph-pv","namespace":"ns"},)"
          R"("data":{"key":"QVFCcHZrZXk9PQ=="}})");  // AQBpvkey==
  std::string seen_key;
  mounter_.SetMountHook([&](auto&, auto&, auto&, const std::vector<std::string>& opts) {
    for (const auto& o : opts) {
      if (auto at = o.find("secretfile="); at != std::string::npos) {
        std::ifstream in(o.substr(at + 11));
        // One line is enough, as the key is written without a line break and fills the whole file.
        std::getline(in, seen_key);
      }
    }
    return base::OkStatus();
  });
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv";
  v1::CephFSVolumeSource src;
  src.Monitors = {"m1"};
  src.SecretRef = v1::LocalObjectReference{"ceph-pv"};
  pv->Spec.PersistentVolumeSource.CephFS = src;
  // The result is kept whole rather than dereferenced so that a failed lookup can print its
  // message.
  auto m = plugin_->NewMounter(NewSpecFromPersistentVolume(pv, false), pod_, {});
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_TRUE((*m)->SetUp(std::nullopt).ok());
  EXPECT_EQ(seen_key, "AQBpvkey==");
}

TEST_F(CephFSTest, FailuresLeaveNothingBehind) {
  v1::CephFSVolumeSource src;
  src.Monitors = {"m1"};
  src.SecretRef = v1::LocalObjectReference{"missing"};
  // The agent has no API client and the node holds no copy.
  EXPECT_EQ(plugin_->NewMounter(Inline(src), pod_, {}).status().message(), "Cannot get corv client");
  testing::FakeAPIServer api;
  // With a client present the same missing secret gives a different error, one that names the
  // secret.
  host_->corv_client = api.Clientset();
  auto m = plugin_->NewMounter(Inline(src), pod_, {});
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(std::string(m.status().message()), HasSubstr("Couldn't get secret ns/missing err: "));
  // The host outlives the local API server, and the mounts below refer to no secret.
  host_->corv_client = nullptr;

  // Without the reference NewMounter succeeds, so the failure now comes from the mount itself.
  src.SecretRef.reset();
  mounter_.SetMountHook([](auto&, auto&, auto&, auto&) { return base::Internal("mount error 110"); });
  auto mm = *plugin_->NewMounter(Inline(src), pod_, {});
  EXPECT_EQ(mm->SetUp(std::nullopt).message(), "CephFS: mount failed: mount error 110");
  // SetUp made this directory before mounting and has to remove it again after the failure.
  EXPECT_FALSE(fs::exists(dir()));

  // A spec rebuilt for tear-down has no monitors and is never mounted.
  auto rebuilt = *plugin_->ConstructVolumeSpec("data", "");
  mounter_.Reset();
  // NewMounter accepts the rebuilt spec; SetUp is what refuses it. The empty log below shows that
  // the mounter was not asked to mount.
  EXPECT_FALSE((*plugin_->NewMounter(rebuilt, pod_, {}))->SetUp(std::nullopt).ok());
  EXPECT_THAT(mounter_.Log(), IsEmpty());
}

}  // namespace
}  // namespace unicorv::pkg::volume::cephfs
