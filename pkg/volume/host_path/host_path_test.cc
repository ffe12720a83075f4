/*
 * Runs the host-path plug-in against real directories in a temporary tree and checks what is on
 * disk afterwards, not just the returned statuses. The fixture registers a plug-in with the
 * default configuration through a plug-in manager; tests that need provisioning build a second
 * manager, since the configuration is given when the plug-in is made. The recycler test stands
 * apart from the fixture: it needs a volume host with an API client, and its fake server answers
 * the creation of the scrubber pod with a pod that has already ended, so the recycler's wait
 * finishes without anything running the pod.
 */
#include "pkg/volume/host_path/host_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::host_path {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The root is a subdirectory of the temporary directory, which leaves room beside it for
// directories that the plug-in must not touch.
class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_dir_.path();
    root_ = tmp_ + "/pv-root";
    fs::create_directories(root_);
    // No volume host is passed, so this manager serves the operations that work on paths alone.
    ASSERT_TRUE(mgr_.InitPlugins({ProbeVolumePlugin(VolumeConfig{}, root_)}, nullptr).ok());
    plugin_ = *mgr_.FindPluginByName(kPluginName);
  }
  // Builds a volume written inline in a pod. It carries no persistent volume, which is what makes
  // the deleter refuse it later even when its path lies under the root.
  Spec PodVolume(const std::string& path) {
    v1::Volume v;
    v.Name = "logs";
    v.VolumeSource.HostPath = v1::HostPathVolumeSource{path};
    return NewSpecFromVolume(v);
  }
  // The path goes in exactly as given, so tests can pass unusual spellings and paths outside the
  // root. The false asks for a volume that is not read-only.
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
  // The mounter is still created for a path with ".."; the refusal comes from SetUp, so a caller
  // that checks only NewMounter would miss it.
  EXPECT_THAT((*plugin_->NewMounter(PodVolume("/var/../etc"), pod, {}))->SetUp(std::nullopt).message(),
              HasSubstr("invalid HostPath `/var/../etc`: must not contain '..'"));
  EXPECT_THAT(m->SetUpAt("/x", std::nullopt).message(), "SetUpAt() does not make sense for host paths");
  auto u = *plugin_->NewUnmounter("logs", "uid");
  EXPECT_TRUE(u->TearDown().ok());
  EXPECT_EQ(u->TearDownAt("/x").message(), "TearDownAt() does not make sense for host paths");
  EXPECT_EQ(plugin_->GetVolumeName(NewSpecFromVolume(v1::Volume{})).status().message(),
            "Spec does not reference an HostPath volume type");
  // An unmount knows the volume's name but not its host path, so the rebuilt spec uses the name as
  // the path: "vol" gives the path "vol" and the mount path is ignored. Such a spec identifies a
  // volume and does not locate its data.
  EXPECT_EQ((*plugin_->ConstructVolumeSpec("vol", "/ignored")).Volume->VolumeSource.HostPath->Path, "vol");
  EXPECT_TRUE(std::dynamic_pointer_cast<PersistentVolumePlugin>(plugin_));
}

TEST_F(HostPathTest, DeleterResolvesLinksBeforeRemoving) {
  auto deletable = *mgr_.FindDeletablePluginByName(kPluginName);
  // A volume directory: removed.
  fs::create_directories(root_ + "/vol-1/sub");
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // deleter runs. A file two levels down means that removing only an empty directory would not be
  // enough.
  std::ofstream(root_ + "/vol-1/sub/f") << "x";
  ASSERT_TRUE((*deletable->NewDeleter(PV(root_ + "/vol-1")))->Delete().ok());
  EXPECT_FALSE(fs::exists(root_ + "/vol-1"));
  // A stored path names its directory in any spelling of it.
  for (const std::string& spelled : {"/vol-2/", "/vol-2/.", "//vol-2", "/./vol-2"}) {
    // The directory is made anew in each round, as the round before has just removed it.
    fs::create_directories(root_ + "/vol-2/sub");
    // The spelling is appended to the root, so "//vol-2" becomes ".../pv-root//vol-2". All four
    // spellings resolve to the same directory and must pass the check for being under the root.
    auto st = (*deletable->NewDeleter(PV(root_ + spelled)))->Delete();
    EXPECT_TRUE(st.ok()) << spelled << ": " << st.message();
    EXPECT_FALSE(fs::exists(root_ + "/vol-2")) << spelled;
  }

  // A link planted in the root to a directory outside: only the link goes.
  fs::create_directories(tmp_ + "/precious");
  // This file is the witness: a deleter that followed the link would take it away.
  std::ofstream(tmp_ + "/precious/keep") << "k";
  fs::create_directory_symlink(tmp_ + "/precious", root_ + "/link");
  // The link is the last element of the path here, so it is itself the thing to remove and is not
  // followed.
  ASSERT_TRUE((*deletable->NewDeleter(PV(root_ + "/link")))->Delete().ok());
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/keep"));

  // A path through such a link (root/link/etc) never names what lies behind it.
  fs::create_directory_symlink(tmp_ + "/precious", root_ + "/link2");
  fs::create_directories(tmp_ + "/precious/etc");
  // Here the link is a parent in the path. By its text, root/link2/etc lies under the root, but
  // resolved it is precious/etc beside the root, so a check on the text alone would remove a
  // directory outside.
  auto through = (*deletable->NewDeleter(PV(root_ + "/link2/etc")))->Delete();
  EXPECT_THAT(through.message(), HasSubstr("only supports"));
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/etc"));
  // The root itself is refused with and without a trailing slash, since only something below it is
  // a volume. root/../precious begins with the root's text and still leads out of it.
  for (const std::string& outside : {root_, root_ + "/", tmp_ + "/precious", root_ + "/../precious", std::string("/etc")}) {
    EXPECT_FALSE((*deletable->NewDeleter(PV(outside)))->Delete().ok()) << outside;
  }
  EXPECT_TRUE(fs::exists(tmp_ + "/precious/keep"));
}

// A volume whose directory is already gone is deleted without error, also
// when its whole root went with it (a /tmp emptied at boot); a path outside
// the root is still refused then.
TEST_F(HostPathTest, DeletingAVolumeThatIsAlreadyGoneSucceeds) {
  auto deletable = *mgr_.FindDeletablePluginByName(kPluginName);
  // Having nothing to remove counts as done, so a delete that is repeated after it has succeeded
  // does not turn into an error.
  EXPECT_TRUE((*deletable->NewDeleter(PV(root_ + "/never-made")))->Delete().ok());
  fs::remove_all(root_);
  auto gone = (*deletable->NewDeleter(PV(root_ + "/vol-1")))->Delete();
  // With the root gone there is no existing directory to resolve against, yet the path must still
  // be recognised as lying under the root.
  EXPECT_TRUE(gone.ok()) << gone.message();
  EXPECT_EQ((*deletable->NewDeleter(PV(tmp_ + "/elsewhere")))->Delete().message(),
            "host_path deleter only supports " + root_ + "/.+ but received provided " + tmp_ + "/elsewhere");
  // Deleting must not bring the root back as a side effect of checking the path.
  EXPECT_FALSE(fs::exists(root_));
}

// A claim's request and modes reach the volume; a claim naming neither gets
// a zero capacity and the plug-in's one mode. Provisioning is off unless
// the configuration turns it on.
TEST_F(HostPathTest, ProvisionsADirectoryPerClaim) {
  // The lookup succeeds even with provisioning off; the refusal comes from NewProvisioner.
  auto provisionable = *mgr_.FindProvisionablePluginByName(kPluginName);
  EXPECT_EQ(provisionable->NewProvisioner({}).status().message(),
            "Provisioning in volume plugin \"corvane.internal/host-path\" is disabled");

  VolumeConfig on;
  on.ProvisioningEnabled = true;
  VolumePluginMgr mgr;
  ASSERT_TRUE(mgr.InitPlugins({ProbeVolumePlugin(on, root_)}, nullptr).ok());
  provisionable = *mgr.FindProvisionablePluginByName(kPluginName);
  // One claim and the volume expected from it.
  struct Case {
    const char* request;  // "" for none
    std::vector<std::string> modes;
    const char* want_capacity;
    std::vector<std::string> want_modes;
  };
  for (const auto& c : std::vector<Case>{{"1Gi", {}, "1Gi", {"ReadWriteOnce"}},
                                         {"5Mi", {"ReadOnlyMany", "ReadWriteOnce"}, "5Mi", {"ReadOnlyMany", "ReadWriteOnce"}},
                                         {"", {}, "0", {"ReadWriteOnce"}}}) {
    VolumeOptions options;
    options.PVName = "pv-a";
    options.PersistentVolumeReclaimPolicy = "Delete";
    auto claim = std::make_shared<v1::PersistentVolumeClaim>();
    claim->Spec.AccessModes = c.modes;
    // For "" no "storage" entry is made at all, so the third case tests a claim without a request
    // and not a request of zero.
    if (*c.request) claim->Spec.Resources.Requests["storage"] = *machinery::api::resource::ParseQuantity(c.request);
    options.PVC = claim;
    auto pv = (*provisionable->NewProvisioner(options))->Provision();
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->ObjectMeta.Name, "pv-a");
    EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "hostpath-dynamic-provisioner");
    EXPECT_EQ(pv->Spec.PersistentVolumeReclaimPolicy, "Delete");
    // The quantity is compared as text, so "1Gi" must keep its unit and not come back as a count
    // of bytes.
    EXPECT_EQ(pv->Spec.Capacity.at("storage").String(), c.want_capacity) << c.request;
    EXPECT_EQ(pv->Spec.AccessModes, c.want_modes) << c.request;
    const std::string dir = pv->Spec.PersistentVolumeSource.HostPath->Path;
    // The new directory lies directly below the root, the place from which the deleter agrees to
    // remove it.
    EXPECT_EQ(fs::path(dir).parent_path(), root_);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 0027 covers group write and all access by others: 0750 & 0027 is 0, while 0755 &
    // 0027 leaves 0005 and fails. An upper bound is tested because the process's umask may take
    // away further bits.
    EXPECT_EQ(st.st_mode & 0027, 0u) << "no more than 0750";
  }

  auto deletable = *mgr_.FindDeletablePluginByName(kPluginName);
  // The path is under the root, but an inline volume has no persistent volume source, so no
  // deleter is made for it.
  EXPECT_EQ(deletable->NewDeleter(PodVolume(root_ + "/x")).status().message(),
            "spec.PersistentVolumeSource.HostPath is nil");
}

// A root whose parents are gone is made again, parents 0750 and the root
// itself 0700, before the volume's directory.
TEST_F(HostPathTest, ProvisioningMakesTheMissingParentsOfTheRoot) {
  // Three levels are missing below the temporary directory: gone, deeper and pv-root.
  const std::string root = tmp_ + "/gone/deeper/pv-root";
  VolumeConfig on;
  on.ProvisioningEnabled = true;
  VolumePluginMgr mgr;
  ASSERT_TRUE(mgr.InitPlugins({ProbeVolumePlugin(on, root)}, nullptr).ok());
  auto provisionable = *mgr.FindProvisionablePluginByName(kPluginName);
  VolumeOptions options;
  // No claim is set in these options, so provisioning must also work without one.
  options.PVName = "pv-b";
  auto pv = (*provisionable->NewProvisioner(options))->Provision();
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_EQ(fs::path(pv->Spec.PersistentVolumeSource.HostPath->Path).parent_path(), root);
  // The second value is the most a directory may allow, not the exact mode, as the umask can only
  // narrow it.
  for (const auto& [dir, most] : std::vector<std::pair<std::string, mode_t>>{
           {tmp_ + "/gone", 0750}, {tmp_ + "/gone/deeper", 0750}, {root, 0700}}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // Keeps the permission bits beyond the allowed ones. A root made with 0750 against the limit
    // 0700 leaves 0050 and fails; a parent made with 0700 against 0750 leaves 0 and passes.
    EXPECT_EQ(st.st_mode & 0777 & ~most, 0u) << dir;
  }
}

// The scrubber pod is the template's, its first volume the released
// directory and its deadline the volume's size times the increment; a
// recycle waits for the pod's end and removes it either way.
TEST(HostPathRecyclerTest, RunsTheTemplatePodOnTheVolume) {
  base::testing::TempDir tmp("host_path_recycle");
  const std::string root = tmp.path() + "/pv-root";
  fs::create_directories(root + "/vol");
  fs::create_directories(tmp.path() + "/precious");
  fs::create_directory_symlink(tmp.path() + "/precious", root + "/link");
  testing::FakeAPIServer api;
  // Guards `created` and `phase`, which the create callback uses and which the server may touch
  // from a thread other than the test's.
  base::Mutex mu;
  std::vector<std::string> created;
  std::string phase = "Succeeded";
  // Plays the part of the cluster: it keeps the posted pod for later checks and returns it with a
  // status whose phase is already final.
  api.OnCreate([&](const std::string& path, const std::string& json) {
    base::MutexLock l(mu);
    created.push_back(json);
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    rapidjson::Value status(rapidjson::kObjectType);
    // The phase is copied into the document's allocator because the string belongs to the test and
    // changes later. The literals may be stored by reference, as they live for the whole program.
    status.AddMember("phase", rapidjson::Value(phase.c_str(), doc.GetAllocator()), doc.GetAllocator());
    status.AddMember("message", "scrub failed", doc.GetAllocator());
    doc.AddMember("status", status, doc.GetAllocator());
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    doc.Accept(w);
    // The pod's name is made from the volume's name, pv-7, and its namespace comes from the
    // template.
    EXPECT_EQ(path, "/api/v1/namespaces/scrubbers/pods/recycler-for-pv-7");
    return std::string(b.GetString());
  });
  VolumeConfig config;
  config.RecyclerMinimumTimeout = 60;
  config.RecyclerTimeoutIncrement = 30;
  config.RecyclerPodTemplate.emplace();
  config.RecyclerPodTemplate->ObjectMeta.Namespace = "scrubbers";
  // Two volumes show which one is replaced: the first must become the released directory, the
  // second must stay as it is.
  config.RecyclerPodTemplate->Spec.Volumes.resize(2);
  config.RecyclerPodTemplate->Spec.Volumes[0].Name = "scrub";
  // The first volume starts with another kind of source, so the test can tell a replaced source
  // from one merely added beside it.
  config.RecyclerPodTemplate->Spec.Volumes[0].VolumeSource.NFS = v1::NFSVolumeSource{"srv", "/x", false};
  config.RecyclerPodTemplate->Spec.Volumes[1].Name = "tools";
  config.RecyclerPodTemplate->Spec.Containers.resize(1);
  config.RecyclerPodTemplate->Spec.Containers[0].Name = "scrubber";
  config.RecyclerPodTemplate->Spec.Containers[0].Image = "local/scrubber";
  testing::RecordingMounter mounter;
  testing::FakeVolumeHost host(tmp.path(), &mounter);
  host.corv_client = api.Clientset();
  ASSERT_TRUE(host.InitPlugins({ProbeVolumePlugin(config, root)}).ok());
  auto& mgr = host.plugins();
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->ObjectMeta.Name = "pv-7";
  pv->Spec.Capacity["storage"] = *machinery::api::resource::ParseQuantity("10Gi");
  pv->Spec.PersistentVolumeSource.HostPath = v1::HostPathVolumeSource{root + "/vol"};
  auto spec = NewSpecFromPersistentVolume(pv, false);
  auto recyclable = *mgr.FindRecyclablePluginBySpec(spec);

  std::vector<std::string> events;
  auto recorder = [&](const std::string& kind, const std::string& message) { events.push_back(kind + " " + message); };
  ASSERT_TRUE(recyclable->Recycle("pv-7", spec, recorder).ok());
  ASSERT_EQ(created.size(), 1u);
  rapidjson::Document pod;
  pod.Parse(created[0].c_str());
  // 10Gi at 30 seconds per Gi gives 300, which is above the minimum of 60, so the size decides the
  // deadline.
  EXPECT_EQ(pod["spec"]["activeDeadlineSeconds"].GetInt(), 300);
  EXPECT_EQ(pod["spec"]["containers"][0]["image"].GetString(), std::string("local/scrubber"));
  const auto& scrub = pod["spec"]["volumes"][0];
  EXPECT_EQ(scrub["name"].GetString(), std::string("scrub"));
  EXPECT_EQ(scrub["hostPath"]["path"].GetString(), root + "/vol");
  EXPECT_FALSE(scrub.HasMember("nfs"));
  EXPECT_EQ(pod["spec"]["volumes"][1]["name"].GetString(), std::string("tools"));
  // An empty answer means that the server holds no such pod. The name is the same for each recycle
  // of pv-7, so the removal also frees it for the next run.
  EXPECT_EQ(api.Get("/api/v1/namespaces/scrubbers/pods/recycler-for-pv-7"), "") << "the pod is removed";
  EXPECT_THAT(events, ::testing::IsEmpty()) << "only events about the pod reach the volume";

  // A failed scrub is the recycle's failure.
  {
    base::MutexLock l(mu);
    phase = "Failed";
  }
  // The message set in the pod's status by the callback has to reach the caller, as it is the only
  // account of why the scrub failed.
  EXPECT_THAT(recyclable->Recycle("pv-7", spec, recorder).message(), HasSubstr("scrub failed"));
  EXPECT_EQ(api.Get("/api/v1/namespaces/scrubbers/pods/recycler-for-pv-7"), "");

  // Nothing runs on a link out of the root nor on a spec without a host path.
  pv->Spec.PersistentVolumeSource.HostPath->Path = root + "/link";
  // The spec shares `pv`, so it now names the link, which resolves to the precious directory
  // outside the root.
  EXPECT_FALSE(recyclable->Recycle("pv-7", spec, recorder).ok());
  EXPECT_EQ(recyclable->Recycle("pv-7", NewSpecFromVolume(v1::Volume{}), recorder).message(),
            "spec.PersistentVolumeSource.HostPath is nil");
  // One pod from the successful recycle and one from the failed one; the two refused calls stopped
  // before any pod was created.
  EXPECT_EQ(created.size(), 2u);
}

}  // namespace
}  // namespace unicorv::pkg::volume::host_path
