/*
 * Exercises the NFS plugin against a recording mounter, a scripted command runner and, for
 * recycling, a fake API server, so the kernel is asked for no real mount. The fixture loads the
 * plugin into a fake host, and its tests compare the mounter's log and the directories on disk
 * with what a good or a failed set-up leaves behind. The recycler tests do without the fixture:
 * one checks the pod built from a template, the other runs a whole recycling in a second thread
 * while the test thread plays the cluster and writes the pod's final status.
 */
#include "pkg/volume/nfs/nfs.h"

#include <gmock/gmock.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/util/recycler.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::nfs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A node with one pod, uid-1, whose volumes lie below the temporary root. A volume's directory
// there is <root>/pods/uid-1/volumes/corvane.internal~nfs/<volume name>, the slash of the plugin
// name having become a tilde.
class NFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin({}, exec_)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
  }
  // The two flags are kept apart on purpose: source_ro sits in the volume's own NFS source,
  // claim_ro goes into the Spec. The annotation carries mount options as one comma-separated
  // string and is left out when empty.
  Spec PV(bool source_ro, bool claim_ro, std::string annotation = "") {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-1";
    if (!annotation.empty()) pv->ObjectMeta.Annotations["volume.beta.corvane.internal/mount-options"] = annotation;
    pv->Spec.PersistentVolumeSource.NFS = v1::NFSVolumeSource{"nfs1", "/exports", source_ro};
    return NewSpecFromPersistentVolume(pv, claim_ro);
  }
  // An inline volume has no claim, so its read-only flag can come only from the NFS source.
  Spec Inline(bool ro) {
    v1::Volume v;
    v.Name = "data";
    v.VolumeSource.NFS = v1::NFSVolumeSource{"nfs1", "/exports", ro};
    return NewSpecFromVolume(v);
  }
  // Sets the volume up and returns the newest line of the mounter's log, or an empty string when
  // nothing was logged. The log carries over between calls, so a caller that sets up several
  // volumes has to reset the mounter in between.
  std::string MountLine(const Spec& spec) {
    auto m = *plugin_->NewMounter(spec, pod_, {});
    auto st = m->SetUp(std::nullopt);
    EXPECT_TRUE(st.ok()) << st.message();
    // Every directory the set-up made keeps other users out.
    EXPECT_THAT(testing::OpenToOthers(root_, m->GetPath()), IsEmpty());
    auto log = mounter_.Log();
    return log.empty() ? "" : log.back();
  }

  base::testing::TempDir temp_dir_{"nfs_volume_test"};
  std::string root_;
  // Declared before host_, which is given its address. Members are destroyed in reverse order, so
  // the mounter outlives the host.
  testing::RecordingMounter mounter_;
  // The plugin shares this object, so a test scripts command results by assigning to the object
  // itself. Pointing exec_ at a new one would not reach the plugin.
  std::shared_ptr<pkg::util::exec::FakeExec> exec_ = std::make_shared<pkg::util::exec::FakeExec>();
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

// For a persistent volume the claim's flag decides, not the source's: PV(true, false) mounts with
// no option at all, which is why its expected line ends in a space. With "vers=4.1,ro" and a
// read-only claim, "ro" appears once and first. For an inline volume the source's flag does count.
TEST_F(NFSTest, ReadOnlyFlagAndMountOptions) {
  std::string pv_dir = root_ + "/pods/uid-1/volumes/corvane.internal~nfs/pv-1";
  struct Case {
    Spec spec;
    std::string want;
  } cases[] = {
      {PV(false, true, "vers=4.1,ro"), "mount nfs1:/exports " + pv_dir + " nfs ro,vers=4.1"},
      // A read-only claim is not made writable by the volume's options.
      {PV(false, true, "rw,vers=3"), "mount nfs1:/exports " + pv_dir + " nfs ro,vers=3"},
      {PV(false, false, "rw,vers=3"), "mount nfs1:/exports " + pv_dir + " nfs rw,vers=3"},
      {PV(true, false), "mount nfs1:/exports " + pv_dir + " nfs "},
      {PV(false, true), "mount nfs1:/exports " + pv_dir + " nfs ro"},
      {Inline(true), "mount nfs1:/exports " + root_ + "/pods/uid-1/volumes/corvane.internal~nfs/data nfs ro"},
  };
  // The first five cases use the same pv-1 directory, so both the log and the pod tree are cleared
  // before the next set-up starts.
  for (auto& c : cases) {
    EXPECT_EQ(MountLine(c.spec), c.want);
    mounter_.Reset();
    fs::remove_all(root_ + "/pods");
  }
}

TEST_F(NFSTest, AMountPointIsLeftAlone) {
  auto m = *plugin_->NewMounter(Inline(false), pod_, {});
  fs::create_directories(m->GetPath());
  // The mount point is registered at exactly the path SetUp will use. The log must then stay
  // empty: a second SetUp of a mounted volume succeeds without mounting over it.
  mounter_.AddMountPoint({"nfs1:/exports", m->GetPath(), "nfs", {}, 0, 0});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_THAT(mounter_.Log(), IsEmpty());
}

TEST_F(NFSTest, FailedMountsAreUndone) {
  auto m = *plugin_->NewMounter(Inline(false), pod_, {});
  // The mount fails before anything is mounted. The caller must get the mounter's own message
  // unchanged, and the directory made for the mount must be gone again.
  mounter_.SetMountHook([](auto&, auto&, auto&, auto&) { return base::Unavailable("connection timed out"); });
  EXPECT_EQ(m->SetUp(std::nullopt).message(), "connection timed out");
  EXPECT_FALSE(fs::exists(m->GetPath()));

  // Half done: the kernel mounted, the helper then failed.
  mounter_.SetMountHook([this](auto& src, auto& target, auto& type, auto&) {
    // Registering the mount point before returning the error makes the target look mounted, so the
    // clean-up has to unmount before it can remove the directory.
    mounter_.AddMountPoint({src, target, type, {}, 0, 0});
    return base::Internal("mount.nfs: helper failed");
  });
  EXPECT_FALSE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(mounter_.Log().back(), "unmount " + m->GetPath());
  EXPECT_FALSE(fs::exists(m->GetPath()));
}

TEST_F(NFSTest, NamesAndMountPrograms) {
  v1::Volume v;
  v.Name = "x";
  v.VolumeSource.NFS = v1::NFSVolumeSource{"10.0.0.5", "/data", false};
  // The name is server, slash, path. The path brings its own leading slash, hence the double one.
  EXPECT_EQ(*plugin_->GetVolumeName(NewSpecFromVolume(v)), "10.0.0.5//data");
  v1::Volume other;
  other.VolumeSource.EmptyDir.emplace();
  EXPECT_EQ(plugin_->GetVolumeName(NewSpecFromVolume(other)).status().message(),
            "Spec does not reference a NFS volume type");

  *exec_ = pkg::util::exec::FakeExec({pkg::util::exec::FakeOutput("/sbin/mount.nfs"),
                                      pkg::util::exec::FakeOutput("ls: cannot access", 2)});
  auto m = *plugin_->NewMounter(Inline(false), pod_, {});
  // The first scripted answer finds mount.nfs and the second exits with 2, so the check must go on
  // past the first program and name the second as missing.
  EXPECT_EQ(m->CanMount().message(), "Required binary /sbin/mount.nfs4 is missing");
  EXPECT_THAT(exec_->calls()[1].args, ElementsAre("/sbin/mount.nfs4"));
}

// The deadline is the increment times the size in GiB, but at least the minimum: 1Gi gives 30 and
// is raised to 300, 10Gi gives exactly 300, 21Gi gives 630. A volume without a capacity gets the
// minimum.
TEST(NFSRecyclerTest, PodDeadlineAndSource) {
  VolumeConfig config;
  config.RecyclerMinimumTimeout = 300;
  config.RecyclerTimeoutIncrement = 30;
  config.RecyclerPodTemplate.emplace();
  config.RecyclerPodTemplate->Spec.Volumes.resize(1);
  config.RecyclerPodTemplate->Spec.Volumes[0].Name = "vol";
  config.RecyclerPodTemplate->Spec.Volumes[0].VolumeSource.HostPath.emplace();
  v1::PersistentVolume pv;
  pv.Spec.PersistentVolumeSource.NFS = v1::NFSVolumeSource{"nfs1", "/exports", true};
  struct Case {
    std::string size;
    int64_t want;
  } cases[] = {{"", 300}, {"1Gi", 300}, {"10Gi", 300}, {"20Gi", 600}, {"21Gi", 630}};
  for (const auto& c : cases) {
    pv.Spec.Capacity.clear();
    if (!c.size.empty()) pv.Spec.Capacity["storage"] = machinery::api::resource::MustParse(c.size);
    auto pod = NewRecyclerPod(pv, config);
    ASSERT_TRUE(pod.ok());
    EXPECT_EQ(pod->Spec.ActiveDeadlineSeconds, c.want) << c.size;
    EXPECT_EQ(pod->ObjectMeta.GenerateName, "pv-recycler-nfs-");
    EXPECT_EQ(pod->Spec.Volumes[0].Name, "vol");
    EXPECT_FALSE(pod->Spec.Volumes[0].VolumeSource.HostPath.has_value());
    // The source was read-only, yet the pod's copy is not, since the scrubber has to delete files.
    // The template's host path is replaced while the volume keeps its name, by which containers
    // refer to it.
    EXPECT_EQ(pod->Spec.Volumes[0].VolumeSource.NFS, (v1::NFSVolumeSource{"nfs1", "/exports", false}));
  }
  v1::PersistentVolume hp;
  hp.Spec.PersistentVolumeSource.HostPath.emplace();
  EXPECT_EQ(NewRecyclerPod(hp, config).status().message(), "spec.PersistentVolumeSource.NFS is nil");
}

// Recycling runs the scrubber pod "recycler-for-<pv>" until it ends and
// deletes it; a failed pod fails the recycling with its message; the events
// made about the pod while it runs reach the volume.
TEST(NFSRecyclerTest, RecyclerPodRunsToItsEnd) {
  struct Case {
    std::string phase;
    std::string want;  // "" for success
  } cases[] = {{"Succeeded", ""}, {"Failed", "disk busy"}};
  for (const auto& c : cases) {
    testing::FakeAPIServer api;
    testing::RecordingMounter mounter;
    testing::FakeVolumeHost host("/nonexistent", &mounter);
    host.corv_client = api.Clientset();
    VolumeConfig config;
    config.RecyclerMinimumTimeout = 60;
    config.RecyclerPodTemplate = util::NewPersistentVolumeRecyclerPodTemplate();
    ASSERT_TRUE(host.InitPlugins({ProbeVolumePlugin(config)}).ok());
    auto plugin = std::dynamic_pointer_cast<RecyclableVolumePlugin>(*host.plugins().FindPluginByName(kPluginName));
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-1";
    pv->Spec.PersistentVolumeSource.NFS = v1::NFSVolumeSource{"nfs1", "/exports", false};
    // Guards events, which the callback fills while the test thread polls it.
    base::Mutex mu;
    std::vector<std::string> events;
    auto recorded = [&] {
      base::MutexLock l(mu);
      return events;
    };
    // Written by the recycling thread and read only after join, so it needs no lock.
    base::Status result;
    std::thread t([&] {
      result = plugin->Recycle("pv-1", NewSpecFromPersistentVolume(pv, false),
                               [&](const std::string& type, const std::string& msg) {
                                 base::MutexLock l(mu);
                                 events.push_back(type + " " + msg);
                               });
    });
    const std::string path = "/api/v1/namespaces/default/pods/recycler-for-pv-1";
    // One limit of 30 seconds shared by all the waits below, not 30 seconds for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string pod;
    while ((pod = api.Get(path)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pod.empty()) << "the recycler pod was never created";
    // The closing brace right after the path shows that no read-only field was sent.
    EXPECT_THAT(pod, ::testing::HasSubstr(R"("nfs":{"server":"nfs1","path":"/exports"})"));
    EXPECT_THAT(pod, ::testing::HasSubstr(R"("activeDeadlineSeconds":60)"));
    // An event about the pod, another about some other object.
    const std::string event =
        R"({"kind":"Event","apiVersion":"v1","metadata":{"name":"%s","namespace":"default"},)"
        R"("involvedObject":{"kind":"Pod","namespace":"default","name":"%s"},"type":"Warning","message":"%s"})";
    auto make_event = [&](const std::string& name, const std::string& about, const std::string& msg) {
      std::string e = event;
      // Each pass fills the first "%s" still left, so the order is event name, pod name, message.
      for (const auto& v : {name, about, msg}) e.replace(e.find("%s"), 2, v);
      api.Put("/api/v1/namespaces/default/events/" + name, e);
    };
    // The foreign event is stored first. By the time ours is recorded it has been there longer,
    // and the exact match at the end shows it was not passed on.
    make_event("other", "someone-else", "not ours");
    make_event("pull", "recycler-for-pv-1", "Failed to pull image");
    while (recorded().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rapidjson::Document doc;
    doc.Parse(pod.c_str());
    // AddMember does not look for an existing key, so the old status has to go first or the object
    // would hold two.
    doc.RemoveMember("status");
    rapidjson::Value status(rapidjson::kObjectType);
    status.AddMember("phase", rapidjson::Value(c.phase.c_str(), doc.GetAllocator()), doc.GetAllocator());
    status.AddMember("message", "disk busy", doc.GetAllocator());
    doc.AddMember("status", status, doc.GetAllocator());
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    doc.Accept(w);
    api.Put(path, sb.GetString());
    t.join();
    // Both phases carry the message "disk busy", so a success must ignore it and only a failure
    // may return it.
    EXPECT_EQ(result.message(), c.want);
    EXPECT_EQ(api.Get(path), "") << "the recycler pod stays";
    EXPECT_THAT(recorded(), ::testing::ElementsAre("Warning Failed to pull image"));
    // The run's watches end with it.
    while (api.Watches() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(api.Watches(), 0) << "a watch outlived the recycling";
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::nfs
