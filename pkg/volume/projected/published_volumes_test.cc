// The four published kinds over a real empty-dir (tmpfs for the memory
// medium), in this binary's private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/corvane/clientset.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/volume/configmap/configmap.h"
#include "pkg/volume/downwardapi/downwardapi.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/projected/projected.h"
#include "pkg/volume/secret/secret.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/published_volume.h"

// The fixture mounts through the real mount::Mounter, so TearDown also checks that no mount under
// the test's root shows in the original namespace.
UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Sets up and tears down volumes of a pod "ns/web" through a fake host that has the plugins
// loaded. The host's secrets and config_maps stand in for the API, keyed "namespace/name"; a test
// changes them to change what the next set-up reads.
class PublishedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    ASSERT_TRUE(host_
                    ->InitPlugins({empty_dir::ProbeVolumePlugin(), secret::ProbeVolumePlugin(),
                                   configmap::ProbeVolumePlugin(), downwardapi::ProbeVolumePlugin(),
                                   projected::ProbeVolumePlugin()})
                    .ok());
    // A client that is never asked (the host's functions answer): the
    // projected kind refuses to set up without one.
    client::rest::Config nowhere;
    nowhere.Host = "http://127.0.0.1:1";
    host_->corv_client = *client::corvane::Clientset::NewForConfig(nowhere);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-7";
    pod_->ObjectMeta.Name = "web";
    pod_->ObjectMeta.Namespace = "ns";
    // Given out of key order, so the sorted "a" before "b" in the labels file is the code's doing.
    pod_->ObjectMeta.Labels = {{"b", "2"}, {"a", "x y"}};
    pod_->ObjectMeta.Annotations = {{"note", "line1\nline2 \"q\""}};
    v1::Secret s;
    s.Data = {{"user", std::string("admin")}, {"pass", std::string("hunter2")}};
    host_->secrets["ns/creds"] = s;
    v1::ConfigMap c;
    c.Data = {{"app.conf", "v=1"}};
    host_->config_maps["ns/app"] = c;
  }
  // Runs after a failed assertion too, so mounts left by a test that ended early are detached
  // before the members, temp_dir_ among them, are destroyed.
  void TearDown() override {
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(root_).ok());
  }
  // The host picks the plugin from the spec, so each use also checks that a plugin claims the
  // volume. Tests that change v ask for a new mounter afterwards instead of reusing the old one.
  std::unique_ptr<Mounter> MounterFor(const v1::Volume& v) {
    auto spec = NewSpecFromVolume(v);
    auto plugin = host_->plugins().FindPluginBySpec(spec);
    EXPECT_TRUE(plugin.ok());
    return std::move(*(*plugin)->NewMounter(spec, pod_, {}));
  }
  // A tear-down has no spec to go by, just the plugin, the volume's name and the pod's UID. The
  // UID must stay the one SetUp gives pod_, or the unmounter would not address the directory the
  // mounter made.
  std::unique_ptr<Unmounter> UnmounterFor(const std::string& plugin, const std::string& name) {
    return std::move(*(*host_->plugins().FindPluginByName(plugin))->NewUnmounter(name, "uid-7"));
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The type of f_type differs between architectures, hence the cast. A path that cannot be
  // examined answers false, so the config-map test also reads a file from the directory it expects
  // not to be tmpfs.
  static bool IsTmpfs(const std::string& p) {
    struct statfs st {};
    return statfs(p.c_str(), &st) == 0 && static_cast<long>(st.f_type) == empty_dir::kTmpfsMagic;
  }
  // stat follows links, so this is the mode of the file a published link leads to. The mask drops
  // the file type and keeps the permission, setuid, setgid and sticky bits; if stat fails, the
  // zeroed struct gives 0, which matches no mode expected here.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  base::testing::TempDir temp_dir_{"published_test"};
  std::string root_;
  // Declared before host_, which holds a pointer to it: members are destroyed in reverse order, so
  // the mounter outlives the host.
  mount::Mounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(PublishedTest, SecretInMemoryWithModesAndTearDown) {
  v1::Volume v;
  v.Name = "token";
  v.VolumeSource.Secret.emplace();
  v.VolumeSource.Secret->SecretName = "creds";
  v.VolumeSource.Secret->DefaultMode = 0644;
  // The item with a mode of its own keeps 0400, and the one without takes the volume's default
  // 0644. The path "p/pass" also needs a subdirectory made for it.
  v.VolumeSource.Secret->Items = {{"pass", "p/pass", 0400}, {"user", "user", std::nullopt}};
  auto m = MounterFor(v);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(IsTmpfs(m->GetPath()));
  EXPECT_EQ(Read(m->GetPath() + "/p/pass"), "hunter2");
  EXPECT_EQ(ModeOf(m->GetPath() + "/p/pass"), 0400u);
  EXPECT_EQ(ModeOf(m->GetPath() + "/user"), 0644u);
  EXPECT_TRUE(m->GetAttributes().ReadOnly);

  // The same items, with one key the secret lacks, are refused first and accepted once the volume
  // is optional.
  v.VolumeSource.Secret->Items.push_back({"missing", "m", std::nullopt});
  EXPECT_THAT(MounterFor(v)->SetUp(std::nullopt).message(), HasSubstr("references non-existent secret key"));
  v.VolumeSource.Secret->Optional = true;
  EXPECT_TRUE(MounterFor(v)->SetUp(std::nullopt).ok());

  // The mounters above share the volume's name and pod, so this one tear-down removes the
  // directory of them all.
  ASSERT_TRUE(UnmounterFor(secret::kPluginName, "token")->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
}

TEST_F(PublishedTest, MissingSecretFailsUnlessOptional) {
  v1::Volume v;
  v.Name = "gone";
  v.VolumeSource.Secret.emplace();
  v.VolumeSource.Secret->SecretName = "nope";
  v.VolumeSource.Secret->DefaultMode = 0644;
  EXPECT_THAT(MounterFor(v)->SetUp(std::nullopt).message(), HasSubstr("not found"));
  v.VolumeSource.Secret->Optional = true;
  auto m = MounterFor(v);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  // is_empty counts every entry, so this also shows that an empty payload leaves no "..data" link
  // behind.
  EXPECT_TRUE(fs::is_empty(m->GetPath()));

  // Only a missing secret is forgiven: a read that fails otherwise fails
  // an optional volume too, and says so.
  v.Name = "unread";
  // Optional is still set from above, so the error's kind is the one thing that decides here. The
  // new volume name keeps this case out of the directory already set up.
  v.VolumeSource.Secret->SecretName = "down";
  host_->secret_errors["ns/down"] = base::Unavailable("secret cache unreachable");
  base::testing::LogCapture log;
  EXPECT_EQ(MounterFor(v)->SetUp(std::nullopt).message(), "secret cache unreachable");
  EXPECT_TRUE(log.Has("Couldn't get secret ns/down: secret cache unreachable")) << ::testing::PrintToString(log.Lines());
}

// The secret volume is named by its secret; one rebuilt from its name alone
// takes that name for the secret too; a hand-built volume without a default
// mode is refused at set-up.
TEST_F(PublishedTest, SecretVolumeNamesSpecsAndTheDefaultMode) {
  auto plugin = *host_->plugins().FindPluginByName(secret::kPluginName);
  v1::Volume v;
  v.Name = "token";
  v.VolumeSource.Secret.emplace();
  // DefaultMode stays unset for the whole test: naming the volume works without it, and since the
  // secret "creds" exists, the missing mode is all that can fail the set-up at the end.
  v.VolumeSource.Secret->SecretName = "creds";
  EXPECT_EQ(*plugin->GetVolumeName(NewSpecFromVolume(v)), "creds");
  v1::Volume other;
  other.Name = "scratch";
  other.VolumeSource.EmptyDir.emplace();
  EXPECT_EQ(plugin->GetVolumeName(NewSpecFromVolume(other)).status().message(),
            "Spec does not reference a Secret volume type");
  EXPECT_FALSE(plugin->CanSupport(NewSpecFromVolume(other)));

  // The volume above reads the secret "creds", but the spec rebuilt from its name says "token":
  // the volume's name does not carry the secret's.
  auto spec = plugin->ConstructVolumeSpec("token", "/unused");
  ASSERT_TRUE(spec.ok());
  ASSERT_TRUE(spec->Volume && spec->Volume->VolumeSource.Secret);
  EXPECT_EQ(spec->Volume->Name, "token");
  EXPECT_EQ(spec->Volume->VolumeSource.Secret->SecretName, "token");

  EXPECT_EQ(MounterFor(v)->SetUp(std::nullopt).message(), "No defaultMode used, not even the default value for it");
}

// The "..data" link leads to the version now published, so its target tells whether a set-up
// wrote. The same target after a set-up means nothing was written; a new one means another version
// took its place in one step.
TEST_F(PublishedTest, ConfigMapOnDiskFollowsUpdatesAtomically) {
  v1::Volume v;
  v.Name = "conf";
  v.VolumeSource.ConfigMap.emplace();
  v.VolumeSource.ConfigMap->LocalObjectReference.Name = "app";
  v.VolumeSource.ConfigMap->DefaultMode = 0644;
  auto plugin = *host_->plugins().FindPluginByName(configmap::kPluginName);
  // This kind joins the volume's name and the map's, where the secret kind answers with the
  // secret's name alone.
  EXPECT_EQ(*plugin->GetVolumeName(NewSpecFromVolume(v)), "conf/app");
  // The kind asks to be set up again while mounted; the repeated SetUp calls on one mounter below
  // act as those later syncs.
  EXPECT_TRUE(plugin->RequiresRemount());
  auto m = MounterFor(v);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_FALSE(IsTmpfs(m->GetPath()));
  EXPECT_EQ(Read(m->GetPath() + "/app.conf"), "v=1");
  const auto first = fs::read_symlink(m->GetPath() + "/..data");
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());  // unchanged: nothing written
  EXPECT_EQ(fs::read_symlink(m->GetPath() + "/..data"), first);
  // The mounter made before this change is used again and must read "v=2", so the map is fetched
  // at each set-up and not kept from the mounter's creation.
  host_->config_maps["ns/app"].Data = {{"app.conf", "v=2"}, {"extra", "e"}};
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_NE(fs::read_symlink(m->GetPath() + "/..data"), first);
  EXPECT_EQ(Read(m->GetPath() + "/app.conf"), "v=2");
  EXPECT_EQ(Read(m->GetPath() + "/extra"), "e");
  ASSERT_TRUE(UnmounterFor(configmap::kPluginName, "conf")->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());  // set up again after a tear-down
  EXPECT_EQ(Read(m->GetPath() + "/extra"), "e");
}

// The config-map kind's own optional paths: a key the items name that the
// map lacks, and a map that does not exist, fail the set-up unless the
// volume is optional.
TEST_F(PublishedTest, ConfigMapMissingKeyOrMapFailsUnlessOptional) {
  // A row with an error is checked for its message alone; its files are not looked at.
  struct Case {
    const char* what;
    std::string map;
    std::vector<v1::KeyToPath> items;
    bool optional;
    std::string error;               // empty: set up
    std::vector<std::string> files;  // then written
  };
  // One key is absent and one exists, so the optional row shows that just the missing key is
  // skipped: "a" is not written and "c" still is.
  const std::vector<v1::KeyToPath> items{{"absent", "a", std::nullopt}, {"app.conf", "c", std::nullopt}};
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"a key the map lacks", "app", items, false, "references non-existent config key", {}},
           {"a key the map lacks, optional", "app", items, true, "", {"c"}},
           {"no such map", "nope", {}, false, "not found", {}},
           {"no such map, optional", "nope", {}, true, "", {}},
       }) {
    v1::Volume v;
    // Each row gets a directory of its own, "conf0" to "conf3", so files of one row cannot show up
    // in the next.
    v.Name = "conf" + std::to_string(n++);
    v.VolumeSource.ConfigMap.emplace();
    v.VolumeSource.ConfigMap->LocalObjectReference.Name = c.map;
    v.VolumeSource.ConfigMap->DefaultMode = 0644;
    v.VolumeSource.ConfigMap->Items = c.items;
    if (c.optional) v.VolumeSource.ConfigMap->Optional = true;
    auto m = MounterFor(v);
    base::Status st = m->SetUp(std::nullopt);
    if (!c.error.empty()) {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.what;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.message();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(m->GetPath())) {
      // Names starting with ".." are the publisher's own entries, such as the "..data" link, and
      // not files of the payload.
      if (!e.path().filename().string().starts_with("..")) files.push_back(e.path().filename().string());
    }
    // directory_iterator gives no set order; the comparison holds because no row expects more than
    // one file. A row with two would need sorting first.
    EXPECT_EQ(files, c.files) << c.what;
  }
  // A volume rebuilt from its name alone names no config map.
  auto plugin = *host_->plugins().FindPluginByName(configmap::kPluginName);
  auto spec = plugin->ConstructVolumeSpec("conf", "/unused");
  ASSERT_TRUE(spec.ok());
  ASSERT_TRUE(spec->Volume && spec->Volume->VolumeSource.ConfigMap);
  EXPECT_EQ(spec->Volume->Name, "conf");
  EXPECT_EQ(spec->Volume->VolumeSource.ConfigMap->LocalObjectReference.Name, "");
}

// The "Received ..." line reports the bytes of the values, binary ones
// included, never the keys.
TEST(PublishedPayloads, TotalBytesCountValuesOnly) {
  v1::Secret s;
  EXPECT_EQ(util::TotalSecretBytes(s), 0u);
  // The sum is 2 + 3 + 0 = 5. The explicit length 3 matters: built from a plain C string, the
  // value would end at its leading NUL and count 0 bytes.
  s.Data = {{"long-key-name", std::string("ab")}, {"bin", std::string("\0\xff\n", 3)}, {"empty", std::string()}};
  EXPECT_EQ(util::TotalSecretBytes(s), 5u);
  v1::ConfigMap c;
  EXPECT_EQ(util::TotalConfigMapBytes(c), 0u);
  // The sum is 3 + 4 = 7, with the newline counted.
  c.Data = {{"app.conf", "v=1"}, {"other-key", "xyz\n"}};
  EXPECT_EQ(util::TotalConfigMapBytes(c), 7u);
}

TEST(DownwardAPI, FileForms) {
  v1::Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.Labels = {{"b", "2"}, {"a", "x y"}};
  // Holds one of each case the quoting must tell apart: newline, quote, backslash, tab, a control
  // byte, a byte that is not valid UTF-8, and a valid non-ASCII letter. The first four get their
  // short escapes, the next two become \x01 and \xff, and the letter passes unchanged.
  pod.ObjectMeta.Annotations = {{"note", "l1\nl2 \"q\" \\ \t\x01\xff é"}};
  auto item = [](std::string path, std::string field) {
    v1::DownwardAPIVolumeFile f;
    f.Path = std::move(path);
    f.FieldRef.emplace();
    f.FieldRef->FieldPath = std::move(field);
    return f;
  };
  // The host is null because these metadata fields come from the pod alone. The odd paths come
  // back cleaned: "./name" is found under "name" and "a//ann" under "a/ann".
  auto p = util::CollectDownwardAPIData({item("./name", "metadata.name"), item("labels", "metadata.labels"),
                                          item("a//ann", "metadata.annotations"), item("ns", "metadata.namespace")},
                                         pod, nullptr, 0644);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->at("name").Data, "web");
  EXPECT_EQ(p->at("ns").Data, "ns");
  // One key="value" per line, sorted by key, with no newline after the last.
  EXPECT_EQ(p->at("labels").Data, "a=\"x y\"\nb=\"2\"");
  EXPECT_EQ(p->at("a/ann").Data, "note=\"l1\\nl2 \\\"q\\\" \\\\ \\t\\x01\\xff é\"");
  // Paths are cleaned to one key each, so the later of two items naming
  // the same file wins, whatever trailing slash or dot either carries.
  auto same = util::CollectDownwardAPIData({item("d/x/.", "metadata.name"), item("d//x", "metadata.namespace"),
                                            item("y/", "metadata.namespace"), item("y", "metadata.name")},
                                           pod, nullptr, 0644);
  ASSERT_TRUE(same.ok()) << same.status().message();
  // Four items leave two keys: "d/x/." and "d//x" both become "d/x", "y/" and "y" both become "y".
  // The pairs take their fields in opposite order, so the winner is the namespace in one and the
  // name in the other.
  EXPECT_EQ(same->size(), 2u);
  EXPECT_EQ(same->at("d/x").Data, "ns");
  EXPECT_EQ(same->at("y").Data, "web");
  // A pod without labels still gets the file, with empty text, and no error.
  v1::Pod bare;
  EXPECT_EQ(util::CollectDownwardAPIData({item("l", "metadata.labels")}, bare, nullptr, 0644)->at("l").Data, "");
  // Both items fail and both are reported, so collecting does not stop at the first error.
  auto bad = util::CollectDownwardAPIData({item("x", "spec.nodeName"), item("y", "status.podIP")}, pod, nullptr, 0644);
  EXPECT_EQ(bad.status().message(), "[unsupported fieldPath: spec.nodeName, unsupported fieldPath: status.podIP]");
  // The mode is required even when there are no items to write.
  EXPECT_THAT(util::CollectDownwardAPIData({}, pod, nullptr, std::nullopt).status().message(),
              HasSubstr("No defaultMode used"));
}

// With no divisor the field keeps its default, and values come out in whole cores or bytes. The
// divisor's text must parse, since the result is dereferenced unchecked.
v1::DownwardAPIVolumeFile ResourceItem(std::string path, std::string container, std::string resource,
                                       const char* divisor = nullptr) {
  v1::DownwardAPIVolumeFile f;
  f.Path = std::move(path);
  f.ResourceFieldRef.emplace();
  f.ResourceFieldRef->ContainerName = std::move(container);
  f.ResourceFieldRef->Resource = std::move(resource);
  if (divisor) f.ResourceFieldRef->Divisor = *machinery::api::resource::ParseQuantity(divisor);
  return f;
}

// A container's own limits and requests, the node's allocatable resources
// in place of a missing limit.
TEST(DownwardAPI, ResourceValues) {
  auto q = [](const char* s) { return *machinery::api::resource::ParseQuantity(s); };
  v1::Pod pod;
  v1::Container app{.Name = "app"}, bare{.Name = "bare"};
  app.Resources.Limits = {{"cpu", q("500m")}, {"memory", q("128Mi")}};
  app.Resources.Requests = {{"cpu", q("250m")}, {"memory", q("64Mi")}};
  pod.Spec.Containers = {app, bare};
  // A null mounter will do, as nothing is mounted here; the host is there to supply the node's
  // allocatable resources.
  testing::FakeVolumeHost host("/nonexistent", nullptr);
  host.allocatable = v1::ResourceList{{"cpu", q("3")}, {"memory", q("2Gi")}};
  // The amount is divided by the divisor and rounded up: 500m of cpu is half a core and reads "1",
  // while by 1m it reads "500". Memory of 64Mi without a divisor is 64 * 1048576 = 67108864 bytes.
  // For "bare", a missing limit takes the node's value, 2Gi / 1Mi = 2048, but a missing request is
  // 0.
  struct Case {
    v1::DownwardAPIVolumeFile item;
    std::string want;
  } cases[] = {
      {ResourceItem("a", "app", "limits.cpu"), "1"},
      {ResourceItem("b", "app", "limits.cpu", "1m"), "500"},
      {ResourceItem("c", "app", "requests.cpu", "1m"), "250"},
      {ResourceItem("d", "app", "limits.memory", "1Mi"), "128"},
      {ResourceItem("e", "app", "requests.memory"), "67108864"},
      {ResourceItem("f", "bare", "limits.cpu"), "3"},
      {ResourceItem("g", "bare", "limits.memory", "1Mi"), "2048"},
      {ResourceItem("h", "bare", "requests.memory"), "0"},
  };
  for (const auto& c : cases) {
    auto p = util::CollectDownwardAPIData({c.item}, pod, &host, 0644);
    ASSERT_TRUE(p.ok()) << c.item.Path << ": " << p.status().message();
    EXPECT_EQ(p->at(c.item.Path).Data, c.want) << c.item.ResourceFieldRef->Resource << " of "
                                               << c.item.ResourceFieldRef->ContainerName;
  }
  // A single failure comes back as its bare message, without the brackets that two get.
  EXPECT_EQ(util::CollectDownwardAPIData({ResourceItem("x", "nosuch", "limits.cpu")}, pod, &host, 0644)
                .status()
                .message(),
            "container nosuch not found");
  EXPECT_EQ(util::CollectDownwardAPIData({ResourceItem("x", "app", "limits.disk")}, pod, &host, 0644)
                .status()
                .message(),
            "Unsupported container resource : limits.disk");
  // "app" has its own cpu limit of 500m, yet the item now fails: the node's resources are asked
  // for even when the container's limit is set.
  host.allocatable.reset();
  EXPECT_THAT(util::CollectDownwardAPIData({ResourceItem("x", "app", "limits.cpu")}, pod, &host, 0644)
                  .status()
                  .message(),
              HasSubstr("error retrieving node"));
}

TEST_F(PublishedTest, DownwardAPIVolumeInMemory) {
  v1::Volume v;
  v.Name = "info";
  v.VolumeSource.DownwardAPI.emplace();
  v.VolumeSource.DownwardAPI->DefaultMode = 0644;
  v1::DownwardAPIVolumeFile f;
  f.Path = "labels";
  f.FieldRef.emplace();
  f.FieldRef->FieldPath = "metadata.labels";
  v.VolumeSource.DownwardAPI->Items = {f};
  auto m = MounterFor(v);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(IsTmpfs(m->GetPath()));
  EXPECT_EQ(Read(m->GetPath() + "/labels"), "a=\"x y\"\nb=\"2\"");
  ASSERT_TRUE(UnmounterFor(downwardapi::kPluginName, "info")->TearDown().ok());
}

TEST_F(PublishedTest, ProjectedSourcesMergeLaterWins) {
  v1::Volume v;
  v.Name = "all-in-one";
  v.VolumeSource.Projected.emplace();
  // Differs from the items' own modes, 0400 and 0600, so the check on "from-both" shows that this
  // default was applied.
  v.VolumeSource.Projected->DefaultMode = 0640;
  v1::VolumeProjection sec, cm, dapi, both, missing;
  sec.Secret.emplace();
  sec.Secret->LocalObjectReference.Name = "creds";
  sec.Secret->Items = {{"user", "same", std::nullopt}, {"pass", "pass", 0400}};
  cm.ConfigMap.emplace();
  cm.ConfigMap->LocalObjectReference.Name = "app";
  // Shares the path "same" with the secret's "user" item. The config map comes later in Sources,
  // so the file must read "v=1" with mode 0600.
  cm.ConfigMap->Items = {{"app.conf", "same", 0600}};
  dapi.DownwardAPI.emplace();
  v1::DownwardAPIVolumeFile f;
  f.Path = "name";
  f.FieldRef.emplace();
  f.FieldRef->FieldPath = "metadata.name";
  dapi.DownwardAPI->Items = {f, ResourceItem("mem", "app", "limits.memory", "1Mi")};
  host_->allocatable = v1::ResourceList{{"memory", *machinery::api::resource::ParseQuantity("1Gi")}};
  // The container has no limits, so "mem" falls back to the node's 1Gi, and 1Gi / 1Mi = 1024.
  pod_->Spec.Containers = {{.Name = "app"}};
  both.Secret.emplace();  // with a config map too: only the secret counts
  both.Secret->LocalObjectReference.Name = "creds";
  both.Secret->Items = {{"user", "from-both", std::nullopt}};
  both.ConfigMap.emplace();
  // No such map exists and the source is not optional, so the set-up would fail if this half were
  // read.
  both.ConfigMap->LocalObjectReference.Name = "nope";
  missing.Secret.emplace();
  missing.Secret->LocalObjectReference.Name = "absent";
  missing.Secret->Optional = true;
  v.VolumeSource.Projected->Sources = {sec, cm, dapi, both, missing};
  auto m = MounterFor(v);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(IsTmpfs(m->GetPath()));
  EXPECT_EQ(Read(m->GetPath() + "/same"), "v=1");
  EXPECT_EQ(ModeOf(m->GetPath() + "/same"), 0600u);
  EXPECT_EQ(ModeOf(m->GetPath() + "/pass"), 0400u);
  EXPECT_EQ(Read(m->GetPath() + "/name"), "web");
  EXPECT_EQ(Read(m->GetPath() + "/mem"), "1024") << "the node's memory in place of the missing limit";
  EXPECT_EQ(Read(m->GetPath() + "/from-both"), "admin");
  EXPECT_EQ(ModeOf(m->GetPath() + "/from-both"), 0640u);

  // Two failing sources: nothing written, one text each.
  v1::VolumeProjection bad1 = missing, bad2;
  bad1.Secret->Optional = false;
  bad2.ConfigMap.emplace();
  bad2.ConfigMap->LocalObjectReference.Name = "nope";
  v.VolumeSource.Projected->Sources = {sec, bad1, bad2};
  // The volume keeps its name, so this mounter has m's directory, and reading m's path shows
  // whether the failed set-up touched it. The valid source "sec" comes first in the list and is
  // still not written.
  auto st = MounterFor(v)->SetUp(std::nullopt);
  EXPECT_THAT(st.message(), HasSubstr("[secrets \"absent\" not found, configmaps \"nope\" not found]"));
  EXPECT_EQ(Read(m->GetPath() + "/name"), "web");  // the previous content stays
  // The failing sources are still in place, but the message is about the client: it is checked
  // before any source is read.
  host_->corv_client.reset();
  EXPECT_EQ(MounterFor(v)->SetUp(std::nullopt).message(),
            "Cannot setup projected volume all-in-one because corv client is not configured");
  EXPECT_EQ(Read(m->GetPath() + "/name"), "web");
  // The host still has no client here, so tearing down must work without one.
  ASSERT_TRUE(UnmounterFor(projected::kPluginName, "all-in-one")->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
}

}  // namespace
}  // namespace unicorv::pkg::volume
