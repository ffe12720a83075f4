/*
 * Checks the plug-in from outside: mounting against a fake API server and a recording mounter,
 * reading the tail of the mount log, and parsing storage-class parameters. The mount tests share
 * one fixture; a test stores the endpoints object before it asks for a mounter, because NewMounter
 * reads that object at once and SetUp works on the copy. A mount hook then plays the mount
 * program, and the recorded command lines show which servers and options were tried. The log and
 * parameter tests need no fixture and walk tables of cases.
 */
#include "pkg/volume/glusterfs/glusterfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::glusterfs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A host under a temporary directory with the GlusterFS plug-in, and pod "web" of namespace "ns".
// Members are destroyed in reverse order, so the plug-in and the host go before the mounter and
// the API server they use.
class GlusterMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    // NewMounter fails without a client, so the host gets one that talks to the fake server.
    host_->corv_client = api_.Clientset();
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
    pod_->ObjectMeta.Name = "web";
    pod_->ObjectMeta.Namespace = "ns";
  }
  // Stores "gcluster" in the pod's namespace, where NewMounter looks it up. The argument is
  // spliced in as JSON, so it must be a whole array; "[]" gives one subset without addresses. A
  // second call replaces the first object.
  void Endpoints(const std::string& addresses_json) {
    api_.Put("/api/v1/namespaces/ns/endpoints/gcluster",
             R"({"kind":"Endpoints","apiVersion":"v1","metadata":{"name":"gcluster","namespace":"ns"},"subsets":[{"addresses":)" +
                 addresses_json + "}]}");
  }
  // source_ro sits in the volume's source and claim_ro in the spec; for a persistent volume only
  // the latter reaches the mounter. Mount options travel as an annotation, left out when empty.
  Spec PV(bool source_ro, bool claim_ro, std::string options = "") {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-1";
    if (!options.empty()) pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = options;
    pv->Spec.PersistentVolumeSource.Glusterfs = v1::GlusterfsVolumeSource{"gcluster", "vol1", source_ro};
    return NewSpecFromPersistentVolume(pv, claim_ro);
  }
  // Must match the path SetUpAtInternal builds: the plug-in's directory, the volume's name, then
  // the pod's name with "-glusterfs.log".
  std::string LogFile() { return root_ + "/plugins/corvane.internal/glusterfs/pv-1/web-glusterfs.log"; }

  base::testing::TempDir temp_dir_{"glusterfs_volume_test"};
  std::string root_;
  testing::FakeAPIServer api_;
  testing::RecordingMounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

// Servers are tried in order, each with every server as a back-up; a
// helper that rejects auto_unmount is asked again without it only.
TEST_F(GlusterMountTest, ServersInOrderAndTheAutoUnmountRetry) {
  Endpoints(R"([{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}])");
  int calls = 0;
  mounter_.SetMountHook([&](const std::string& src, auto&, auto&, const std::vector<std::string>& opts) {
    ++calls;
    // This text does not name auto_unmount, so the first server gets no second try and the next
    // one follows.
    if (src == "10.0.0.1:vol1") return base::Internal("connection refused");
    for (const auto& o : opts) {
      // The second server refuses only while the option is present, so its second mount succeeds:
      // three mounts in all.
      if (o == "auto_unmount") return base::InvalidArgument("Invalid option auto_unmount");
    }
    return base::OkStatus();
  });
  auto m = *plugin_->NewMounter(PV(true, false, "auto_unmount"), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  // The slash of the plug-in's name becomes "~" in the pod's path, while the log's path keeps it.
  std::string dir = root_ + "/pods/uid-1/volumes/corvane.internal~glusterfs/pv-1";
  // Every directory the set-up made, the log's and the volume's, keeps
  // other users out.
  EXPECT_THAT(testing::OpenToOthers(root_, fs::path(LogFile()).parent_path().string()), ::testing::IsEmpty());
  EXPECT_THAT(testing::OpenToOthers(root_, dir), ::testing::IsEmpty());
  // Expected in alphabetical order, not in the order SetUpAtInternal adds them (log-level,
  // log-file, servers).
  std::string opts = "backup-volfile-servers=10.0.0.1:10.0.0.2,log-file=" + LogFile() + ",log-level=ERROR";
  EXPECT_THAT(mounter_.Log(), ElementsAre("mount 10.0.0.1:vol1 " + dir + " glusterfs auto_unmount," + opts,
                                          "mount 10.0.0.2:vol1 " + dir + " glusterfs auto_unmount," + opts,
                                          "mount 10.0.0.2:vol1 " + dir + " glusterfs " + opts));
  EXPECT_FALSE(m->GetAttributes().ReadOnly);  // the claim, not the source, decides
}

TEST_F(GlusterMountTest, FailureCarriesTheLogTailAndLeavesNoDirectory) {
  Endpoints(R"([{"ip":"10.0.0.1"}])");
  mounter_.SetMountHook([&](auto&, auto&, auto&, auto&) {
    // The log's directory exists by now, since the set-up makes it before it mounts. Of the three
    // lines the tail keeps "b", without its carriage return, and "c".
    std::ofstream(LogFile()) << "a\nb\r\nc\n";
    return base::Internal("exit status 1");
  });
  auto m = *plugin_->NewMounter(PV(false, true), pod_, {});
  auto st = m->SetUp(std::nullopt);
  EXPECT_EQ(st.message(),
            "glusterfs: mount failed: exit status 1 the following error information was pulled from the glusterfs log "
            "to help diagnose this issue: \nb\nc\n");
  // claim_ro is true here, so "ro" joins the options although the source says false.
  EXPECT_THAT(mounter_.Log().at(0), HasSubstr(" glusterfs backup-volfile-servers=10.0.0.1,log-file="));
  EXPECT_THAT(mounter_.Log().at(0), HasSubstr(",ro"));
  EXPECT_FALSE(fs::exists(m->GetPath()));

  // Replaced before the next NewMounter, which takes its own copy. No address means no mount
  // attempt, so there is no failure to quote and the message says "<nil>".
  Endpoints("[]");
  mounter_.Reset();
  std::ofstream(LogFile()).close();  // an empty log adds nothing
  auto empty = *plugin_->NewMounter(PV(false, false), pod_, {});
  EXPECT_EQ(empty->SetUp(std::nullopt).message(), "glusterfs: mount failed: <nil>");
  EXPECT_THAT(mounter_.Log(), IsEmpty());
}

TEST_F(GlusterMountTest, MissingEndpointsAndNames) {
  // No endpoints object was stored, so the failure comes from NewMounter already, not from SetUp.
  auto m = plugin_->NewMounter(PV(false, false), pod_, {});
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(*plugin_->GetVolumeName(PV(false, false)), "gcluster:vol1");
  // A spec without any source passes: CanSupport turns down only a source of another type.
  EXPECT_TRUE(plugin_->CanSupport(Spec{}));
  // The volume's name fills both the endpoints name and the path; the directory argument is not
  // read.
  auto spec = *plugin_->ConstructVolumeSpec("v", "/ignored");
  EXPECT_EQ(spec.Volume->VolumeSource.Glusterfs, (v1::GlusterfsVolumeSource{"v", "v", false}));
}

TEST(GlusterLogTest, LastTwoLines) {
  base::testing::TempDir temp_dir("gluster_log_test");
  const std::string& dir = temp_dir.path();
  // An empty file gives an OK status, whose message is empty. A lone line without a newline still
  // counts, with nothing before it.
  struct Case {
    std::string content, want;
  } cases[] = {{"a\nb\nc\n", "\nb\nc\n"}, {"x", "\nx\n"}, {"", ""}};
  for (const auto& c : cases) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // read; opening it also drops the previous case's content.
    std::ofstream(dir + "/log") << c.content;
    EXPECT_EQ(ReadGlusterLog(dir + "/log", "p").message(), c.want);
  }
  EXPECT_EQ(ReadGlusterLog(dir + "/none", "p").message(), "glusterfs: could not open log file for pod: p");
}

TEST(GlusterClassTest, Parameters) {
  // No secret is named, so a null host will do. What is left out takes its default, such as three
  // replicas.
  auto cfg = ParseClassParameters({{"resturl", "http://h"}, {"gidMin", "3000"}}, nullptr);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->gid_min, 3000);
  EXPECT_EQ(cfg->gid_max, 2147483647);
  EXPECT_EQ(cfg->volume_type, (Durability{"replicate", 3, 0, 0}));
  EXPECT_EQ(cfg->secret_value, "");

  struct Case {
    // Holds only what differs; the loop adds "resturl", without which parsing fails, as the last
    // check shows.
    std::map<std::string, std::string> params;
    std::string error;  // "" when it parses
    // Compared only when parsing succeeds. Counts the type does not use stay 0: "disperse:4:2"
    // gives data 4 and redundancy 2, and "none:9" drops its 9.
    Durability want = {};
  } cases[] = {
      {{{"volumetype", "replicate:2"}}, "", {"replicate", 2, 0, 0}},
      {{{"volumetype", "replicate:+2"}}, "", {"replicate", 2, 0, 0}},  // a count may carry its sign
      {{{"volumetype", "replicate: 2"}},
       R"(error [failed to parse " 2"] when parsing value " 2" of option 'volumetype' for volume plugin corvane.internal/glusterfs)"},
      {{{"gidMin", "+2500"}}, "", {"replicate", 3, 0, 0}},
      {{{"volumetype", "replicate:x"}},
       R"(error [failed to parse "x"] when parsing value "x" of option 'volumetype' for volume plugin corvane.internal/glusterfs)"},
      {{{"volumetype", "disperse:4:2"}}, "", {"disperse", 0, 4, 2}},
      {{{"volumetype", "disperse:4"}},
       "StorageClass for provisioner \"corvane.internal/glusterfs\" must have data:redundancy count set for disperse "
       "volumes in storage class option 'volumetype'"},
      {{{"volumetype", "none:9"}}, "", {"none", 0, 0, 0}},
      {{{"volumetype", "Replicate"}}, "error parsing value for option 'volumetype' for volume plugin corvane.internal/glusterfs"},
      {{{"restauthenabled", "false"}, {"secretName", "s"}}, "", {"replicate", 3, 0, 0}},
      {{{"secretName", "s"}},
       "StorageClass for provisioner \"corvane.internal/glusterfs\" must have secretNamespace and secretName either both "
       "set or both empty"},
      {{{"gidMin", "1999"}}, "glusterfs: gidMin must be >= 2000"},
      {{{"gidMin", "-5"}}, "glusterfs: invalid value \"gidMin\" for volume plugin corvane.internal/glusterfs"},
      {{{"gidMin", "5000"}, {"gidMax", "4000"}},
       "StorageClass for provisioner \"corvane.internal/glusterfs\" must have gidMax value >= gidMin"},
      {{{"replicas", "3"}}, "glusterfs: invalid option \"replicas\" for volume plugin corvane.internal/glusterfs"},
      // Quoted with escapes: a bell by its name, a code point that does not
      // print by number.
      {{{"volumetype", "replicate:\a\u200b"}},
       R"(error [failed to parse "\a\u200b"] when parsing value "\a\u200b" of option 'volumetype' for volume plugin corvane.internal/glusterfs)"},
      {{{"repl\a", "3"}}, "glusterfs: invalid option \"repl\\a\" for volume plugin corvane.internal/glusterfs"},
  };
  for (auto& c : cases) {
    c.params["resturl"] = "http://h";
    auto got = ParseClassParameters(c.params, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->volume_type, c.want);
    } else {
      // The whole text is compared, so a changed quote or escape in a message fails here.
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  EXPECT_EQ(ParseClassParameters({}, nullptr).status().message(),
            "StorageClass for provisioner corvane.internal/glusterfs must contain 'resturl' parameter");
}

}  // namespace
}  // namespace unicorv::pkg::volume::glusterfs
