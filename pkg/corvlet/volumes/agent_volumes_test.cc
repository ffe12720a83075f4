// The agent's volume manager over the real plug-ins and the host mounter,
// in a mount namespace of the test's own.
#include "pkg/corvlet/volumes/agent_volumes.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/volumes/plugins.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/git_repo/git_repo.h"
#include "pkg/volume/testing/fake_volume_plugin.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::corvlet::volumes {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

bool IsTmpfs(const std::string& p) {
  struct statfs st {};
  return statfs(p.c_str(), &st) == 0 && static_cast<long>(st.f_type) == volume::empty_dir::kTmpfsMagic;
}
std::string Read(const std::string& p) { return base::testing::TempDir::Read(p); }
void Git(const std::string& dir, const std::string& args) {
  ASSERT_EQ(std::system(("cd '" + dir + "' && git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

class AgentVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    host_dir_ = tmp_ / "host-data";
    fs::create_directories(host_dir_);
    std::ofstream(host_dir_ + "/hello") << "from the host";
    ASSERT_EQ(symlink("/etc", (host_dir_ + "/escape").c_str()), 0);
    // A bare repository whose tree holds a link out of the volume.
    const std::string work = tmp_ / "work";
    fs::create_directories(work);
    Git(work, "init -q -b main .");
    std::ofstream(work + "/README") << "cloned";
    ASSERT_EQ(symlink("/etc", (work + "/escape").c_str()), 0);
    Git(work, "add README escape");
    Git(work, "-c user.name=t -c user.email=t@t commit -q -m one");
    Git(tmp_.path(), "clone -q --bare work repo.git");

    SetSecret("s3cr3t");
    SetConfig("v1");
    AgentVolumesDeps d;
    d.host.hostname = "node-1";
    d.host.root_dir = root_ + "/corvlet";
    d.host.node_ip = "10.0.0.1";
    d.host.get_secret = [this](const std::string& ns, const std::string& name) -> base::Result<v1::Secret> {
      base::MutexLock l(mu_);
      if (ns != "ns" || name != "creds") return base::NotFound("no such secret");
      return secret_;
    };
    d.host.get_config_map = [this](const std::string& ns, const std::string& name) -> base::Result<v1::ConfigMap> {
      base::MutexLock l(mu_);
      if (ns != "ns" || name != "settings") return base::NotFound("no such config map");
      return config_;
    };
    d.node_name = "node-1";
    d.get_pods = [this] {
      base::MutexLock l(mu_);
      return pods_;
    };
    d.get_pod_by_uid = [this](const std::string& uid) -> std::shared_ptr<v1::Pod> {
      base::MutexLock l(mu_);
      for (auto& p : pods_) {
        if (p->ObjectMeta.UID == uid) return p;
      }
      return nullptr;
    };
    // No runtime: nothing of a removed pod still runs.
    volume::git_repo::Settings git;
    git.allowed_protocols.insert("file");  // no server here: a local bare repository
    git.command_timeout = 60s;
    // The node's own list, its git plug-in given the settings above.
    d.plugins = ProbeVolumePlugins(root_ + "/drivers");
    for (auto& p : d.plugins) {
      if (p->GetPluginName() == "corvane.internal/git-repo") p = volume::git_repo::ProbeVolumePlugin(git);
    }
    Configure(d);
    auto v = AgentVolumes::New(std::move(d));
    ASSERT_TRUE(v.ok()) << v.status().ToString();
    volumes_ = std::move(*v);
    volumes_->Run([] { return true; }, stop_.get_token());
  }
  // What a test changes in the agent's settings before it starts.
  virtual void Configure(AgentVolumesDeps&) {}
  void TearDown() override {
    stop_.request_stop();
    volumes_.reset();
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(root_).ok());
  }
  void SetSecret(const std::string& value) {
    base::MutexLock l(mu_);
    secret_.ObjectMeta.Name = "creds";
    secret_.Data["password"] = machinery::reflect::Bytes(value);
  }
  void SetConfig(const std::string& value) {
    base::MutexLock l(mu_);
    config_.ObjectMeta.Name = "settings";
    config_.Data["mode"] = value;
  }
  std::shared_ptr<v1::Pod> MakePod() {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = "web";
    p->ObjectMeta.Namespace = "ns";
    p->ObjectMeta.UID = "uid-1";
    p->ObjectMeta.Labels = {{"app", "web"}};
    auto add = [&](const std::string& name, auto set) {
      v1::Volume v;
      v.Name = name;
      set(v.VolumeSource);
      p->Spec.Volumes.push_back(v);
    };
    add("scratch", [](auto& s) { s.EmptyDir = v1::EmptyDirVolumeSource{}; });
    add("memory", [](auto& s) { s.EmptyDir = v1::EmptyDirVolumeSource{.Medium = "Memory"}; });
    add("creds", [](auto& s) { s.Secret = v1::SecretVolumeSource{.SecretName = "creds", .DefaultMode = 0400}; });
    add("settings", [](auto& s) {
      s.ConfigMap = v1::ConfigMapVolumeSource{.DefaultMode = 0644};  // as the API server defaults it
      s.ConfigMap->LocalObjectReference.Name = "settings";
    });
    add("info", [](auto& s) {
      s.DownwardAPI = v1::DownwardAPIVolumeSource{
          .Items = {{.Path = "labels", .FieldRef = v1::ObjectFieldSelector{.FieldPath = "metadata.labels"}}},
          .DefaultMode = 0644};
    });
    add("host", [this](auto& s) { s.HostPath = v1::HostPathVolumeSource{host_dir_}; });
    add("src", [this](auto& s) {
      s.GitRepo = v1::GitRepoVolumeSource{.Repository = "file://" + tmp_.path() + "/repo.git", .Directory = "."};
    });
    return p;
  }
  // The pod of MakePod with the UID `uid`, its empty-dir "scratch" and a
  // volume of no source (which only a test's fake plug-in supports), as
  // the only pod of the node.
  std::shared_ptr<v1::Pod> RunWithSourcelessVolume(const std::string& uid, const std::string& volume) {
    auto pod = MakePod();
    pod->ObjectMeta.UID = uid;
    v1::Volume v;
    v.Name = volume;
    pod->Spec.Volumes = {pod->Spec.Volumes[0], v};
    base::MutexLock l(mu_);
    pods_ = {pod};
    return pod;
  }
  std::map<std::string, std::string> Paths(const std::string& uid) {
    std::map<std::string, std::string> out;
    for (const auto& [name, info] : volumes_->MountedVolumes(uid)) out[name] = *info.mounter->GetPath();
    return out;
  }
  std::vector<std::string> MountsUnderRoot() {
    pkg::util::mount::Mounter m;
    std::vector<std::string> out;
    auto table = m.List();
    EXPECT_TRUE(table.ok());
    for (const auto& mp : *table) {
      if (mp.Path.rfind(root_ + "/", 0) == 0) out.push_back(mp.Path);
    }
    return out;
  }

  base::testing::TempDir tmp_{"agent-volumes"};
  std::string root_, host_dir_;
  base::Mutex mu_;
  v1::Secret secret_ GUARDED_BY(mu_);
  v1::ConfigMap config_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<v1::Pod>> pods_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::unique_ptr<AgentVolumes> volumes_;
};

TEST_F(AgentVolumesTest, PodVolumesSetUpUpdatedAndTornDown) {
  auto pod = MakePod();
  {
    base::MutexLock l(mu_);
    pods_ = {pod};
  }
  ASSERT_TRUE(volumes_->WaitForAttachAndMount(*pod).ok());
  auto paths = Paths("uid-1");
  ASSERT_EQ(paths.size(), 7u);

  EXPECT_TRUE(fs::is_directory(paths["scratch"]));
  EXPECT_FALSE(IsTmpfs(paths["scratch"]));
  EXPECT_TRUE(IsTmpfs(paths["memory"]));
  EXPECT_TRUE(IsTmpfs(paths["creds"]));
  EXPECT_EQ(Read(paths["creds"] + "/password"), "s3cr3t");
  struct stat st {};
  ASSERT_EQ(stat((paths["creds"] + "/password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(Read(paths["settings"] + "/mode"), "v1");
  EXPECT_THAT(Read(paths["info"] + "/labels"), HasSubstr("app=\"web\""));
  EXPECT_EQ(paths["host"], host_dir_);
  EXPECT_EQ(Read(paths["src"] + "/README"), "cloned");

  // Usage comes from each plug-in's metrics: du for disk, statfs for tmpfs.
  std::ofstream(paths["scratch"] + "/blob") << std::string(64 * 1024, 'x');
  auto stats = volumes_->VolumeStats("uid-1");
  ASSERT_TRUE(stats.count("scratch") && stats.count("memory"));
  EXPECT_GE(stats["scratch"].Used.value_or(0), 64 * 1024);
  EXPECT_GT(stats["memory"].Capacity.value_or(0), 0);
  EXPECT_FALSE(stats.count("host")) << "a host path is not measured";
  auto measured = volumes_->MetricsProviders("uid-1");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->size(), paths.size());

  // A reader of the config map during its update sees the old or the new
  // content, never a part.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = Read(paths["settings"] + "/mode");
      if (s != "v1" && s != "v2-a-longer-value") torn++;
    }
  });
  std::string old_data = fs::read_symlink(paths["settings"] + "/..data");
  SetConfig("v2-a-longer-value");
  ASSERT_TRUE(volumes_->WaitForAttachAndMount(*pod).ok());  // asks for the remount
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Read(paths["settings"] + "/mode") != "v2-a-longer-value") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the config map update never reached the volume";
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_NE(fs::read_symlink(paths["settings"] + "/..data"), old_data);

  // Links planted in a host path or a cloned repository never lead a
  // container's sub-path out of the volume.
  v1::Container c;
  c.Name = "app";
  c.VolumeMounts = {{.Name = "host", .MountPath = "/data", .SubPath = "escape"}};
  auto mounts = runopts::MakeMounts(*pod, root_, c, "web", "", "", volumes_->MountedVolumes("uid-1"));
  EXPECT_FALSE(mounts.ok());
  c.VolumeMounts = {{.Name = "src", .MountPath = "/src", .SubPath = "escape"}};
  mounts = runopts::MakeMounts(*pod, root_, c, "web", "", "", volumes_->MountedVolumes("uid-1"));
  EXPECT_FALSE(mounts.ok());
  c.VolumeMounts = {{.Name = "creds", .ReadOnly = true, .MountPath = "/creds"}};
  mounts = runopts::MakeMounts(*pod, root_, c, "web", "", "", volumes_->MountedVolumes("uid-1"));
  ASSERT_TRUE(mounts.ok()) << mounts.status().ToString();
  EXPECT_EQ((*mounts)[0].HostPath, paths["creds"]);

  // The pod goes: every volume is torn down and no mount is left.
  EXPECT_THAT(MountsUnderRoot(), ::testing::SizeIs(::testing::Ge(3u)));
  {
    base::MutexLock l(mu_);
    pods_.clear();
  }
  const auto gone = std::chrono::steady_clock::now() + 30s;
  while (!volumes_->MountedVolumes("uid-1").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), gone) << "the pod's volumes were never torn down";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(MountsUnderRoot(), IsEmpty());
  // Nothing mounted: the statistics keep what they last measured.
  EXPECT_FALSE(volumes_->MetricsProviders("uid-1"));
  EXPECT_FALSE(fs::exists(paths["scratch"]));
  EXPECT_TRUE(fs::exists(host_dir_ + "/hello")) << "a host path is never touched";
}

TEST_F(AgentVolumesTest, MissingSecretTimesOutNamingTheVolume) {
  auto pod = MakePod();
  pod->ObjectMeta.UID = "uid-2";
  pod->Spec.Volumes = {pod->Spec.Volumes[0], pod->Spec.Volumes[2]};
  pod->Spec.Volumes[1].VolumeSource.Secret->SecretName = "absent";
  {
    base::MutexLock l(mu_);
    pods_ = {pod};
  }
  // A short wait: the default is 2 min 3 s.
  auto st = volumes_->Manager().WaitForAttachAndMount(*pod, 2s);
  EXPECT_THAT(st.message(), HasSubstr("list of unattached/unmounted volumes=[creds]"));
}

// A node whose volumes the attach/detach controller attaches: the agent
// never attaches one itself, it waits for the node status to list it.
class ControllerAttachTest : public AgentVolumesTest {
 protected:
  void Configure(AgentVolumesDeps& d) override {
    d.controller_attach_detach_enabled = true;
    d.plugins.push_back(disk_);
  }
  std::shared_ptr<volume::testing::FakeAttachablePlugin> disk_ =
      std::make_shared<volume::testing::FakeAttachablePlugin>("test.internal/disk", "disk");
};

TEST_F(ControllerAttachTest, TheAgentLeavesTheAttachToTheController) {
  auto pod = RunWithSourcelessVolume("uid-3", "disk-a");  // the fake disk plug-in's alone
  auto st = volumes_->Manager().WaitForAttachAndMount(*pod, 2s);
  EXPECT_THAT(st.message(), HasSubstr("list of unattached/unmounted volumes=[disk-a]"));
  EXPECT_EQ(disk_->attaches, 0);
}

// A mounter that gives no path fails the containers' mounts with the
// framework's text, naming the mounter.
class PathlessVolumeTest : public AgentVolumesTest {
 protected:
  void Configure(AgentVolumesDeps& d) override {
    pathless_->no_path = true;
    d.plugins.push_back(pathless_);
  }
  std::shared_ptr<volume::testing::FakeVolumePlugin> pathless_ =
      std::make_shared<volume::testing::FakeVolumePlugin>("test.internal/pathless", "pathless");
};

TEST_F(PathlessVolumeTest, AnEmptyPathIsRefusedWithTheFrameworksText) {
  auto pod = RunWithSourcelessVolume("uid-4", "pathless-a");  // the fake plug-in's alone
  ASSERT_TRUE(volumes_->WaitForAttachAndMount(*pod).ok());
  auto mounted = volumes_->MountedVolumes("uid-4");
  ASSERT_EQ(mounted.count("pathless-a"), 1u);
  EXPECT_THAT(mounted["pathless-a"].mounter->GetPath().status().message(), HasSubstr("Path is empty "));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
