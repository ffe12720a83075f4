/*
 * Checks the Quobyte plugin through the volume-plugin interface, and its API client directly.
 * Mount tests seed or hook the recording mounter's mount table, run set-up and tear-down, and
 * compare the logged commands. Provisioning tests read secrets and a storage class from a fake API
 * server, while loopback HTTP servers play the Quobyte service. A fixture test uses one host,
 * mounter and plugin throughout, so later steps build on the mount table and API objects that
 * earlier steps left.
 */
#include "pkg/volume/quobyte/quobyte.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock/waiters_testing.h"
#include "base/http/stall_testing.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/volume/quobyte/api.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/loopback_server.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::quobyte {
namespace {

namespace fs = std::filesystem;
namespace bh = base::http::bh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The host keeps a pointer to mounter_, so mounter_ is declared before host_ and is destroyed
// after it.
class QuobyteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    host_->corv_client = api_.Clientset();
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(exec_)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
  }
  // Builds an inline volume with two registry entries. An empty user and group select the
  // defaults, which show in paths as root and nfsnobody.
  Spec Inline(std::string name, std::string volume, bool ro, std::string user = "", std::string group = "") {
    v1::Volume v;
    v.Name = std::move(name);
    v.VolumeSource.Quobyte = v1::QuobyteVolumeSource{"host1:7861,host2:7861", std::move(volume), ro, user, group};
    return NewSpecFromVolume(v);
  }
  std::string PluginDir() { return root_ + "/plugins/corvane.internal~quobyte"; }

  base::testing::TempDir temp_dir_{"quobyte_volume_test"};
  std::string root_;
  testing::FakeAPIServer api_;
  testing::RecordingMounter mounter_;
  std::shared_ptr<pkg::util::exec::FakeExec> exec_ = std::make_shared<pkg::util::exec::FakeExec>();
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(QuobyteTest, OneNodeWideMountServesEveryVolume) {
  // The kernel shows the client's mount as a fuse file system.
  mounter_.SetMountHook([this](const std::string& src, const std::string& target, auto&, auto&) {
    // Entered as fuse although the mount is asked for as quobyte: an entry of type quobyte would
    // not count as the mount, and the second SetUp would mount again.
    mounter_.AddMountPoint({src, target, "fuse", {}, 0, 0});
    return base::OkStatus();
  });
  auto a = *plugin_->NewMounter(Inline("a", "vol-a", false), pod_, {});
  auto b = *plugin_->NewMounter(Inline("b", "vol-b", false, "alice", "staff"), pod_, {});
  ASSERT_TRUE(a->SetUp(std::nullopt).ok());
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  // A log line holds source, target, type and options. The source is the whole registry plus a
  // slash, and the trailing blank is the empty option list.
  EXPECT_THAT(mounter_.Log(), ElementsAre("mount host1:7861,host2:7861/ " + PluginDir() + " quobyte "));
  EXPECT_EQ(a->GetPath(), PluginDir() + "/root#nfsnobody@vol-a");
  EXPECT_EQ(b->GetPath(), PluginDir() + "/alice#staff@vol-b");
  // Every directory the set-up made keeps other users out.
  EXPECT_THAT(testing::OpenToOthers(root_, PluginDir()), ::testing::IsEmpty());
  // Tear-down by name and by path must both leave the shared mount alone, since other pods may use
  // it; the log keeps its one entry.
  auto u = *plugin_->NewUnmounter("a", "uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  ASSERT_TRUE(u->TearDownAt(a->GetPath()).ok());
  EXPECT_EQ(mounter_.Log().size(), 1u);
  EXPECT_TRUE(fs::exists(PluginDir()));
}

// An entry of type quobyte at the plugin directory does not stop the set-up from mounting, so one
// command is logged. With type fuse.quobyte the mount counts as up and nothing is logged.
TEST_F(QuobyteTest, OnlyAnEntryOfAnotherTypeCountsAsTheMount) {
  fs::create_directories(PluginDir());
  mounter_.AddMountPoint({"reg/", PluginDir(), "quobyte", {}, 0, 0});
  ASSERT_TRUE((*plugin_->NewMounter(Inline("a", "v", false), pod_, {}))->SetUp(std::nullopt).ok());
  EXPECT_EQ(mounter_.Log().size(), 1u);
  mounter_.Reset();
  mounter_.AddMountPoint({"reg/", PluginDir(), "fuse.quobyte", {}, 0, 0});
  ASSERT_TRUE((*plugin_->NewMounter(Inline("a", "v", false), pod_, {}))->SetUp(std::nullopt).ok());
  EXPECT_THAT(mounter_.Log(), IsEmpty());
}

// A volume is supported where the node-wide mount is up, else where the
// host has the mount helper; a controller's host (no mounter) asks "ls".
TEST(QuobyteSupportTest, TheMountOrTheHelperDecides) {
  // ls_exit serves twice: it is the exit code of the scripted run, and its sign sets how many runs
  // are expected, one for 0 or 2 and none for -1.
  struct Case {
    const char* name;
    bool with_mounter, mounted;
    int ls_exit;  // -1: "ls" must not run
    bool quobyte_source, want;
  } cases[] = {
      {"mounted", true, true, -1, true, true},
      {"helper present", true, false, 0, true, true},
      {"no helper", true, false, 2, true, false},
      {"controller with helper", false, false, 0, true, true},
      {"controller without helper", false, false, 2, true, false},
      {"another source", true, true, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir("quobyte_support_test");
    testing::RecordingMounter mounter;
    std::vector<pkg::util::exec::FakeExec::Script> scripts;
    if (c.ls_exit >= 0) scripts.push_back(pkg::util::exec::FakeOutput("/sbin/mount.quobyte", c.ls_exit));
    auto exec = std::make_shared<pkg::util::exec::FakeExec>(std::move(scripts));
    testing::FakeVolumeHost host(dir.path(), c.with_mounter ? &mounter : nullptr);
    ASSERT_TRUE(host.InitPlugins({ProbeVolumePlugin(exec)}).ok());
    auto plugin = *host.plugins().FindPluginByName(kPluginName);
    // Added after InitPlugins, so the case passes only if CanSupport reads the mount table when it
    // is asked and not at start-up.
    if (c.mounted) mounter.AddMountPoint({"reg/", dir.path() + "/plugins/corvane.internal~quobyte", "fuse", {}, 0, 0});
    auto pv = std::make_shared<v1::PersistentVolume>();
    if (c.quobyte_source) {
      pv->Spec.PersistentVolumeSource.Quobyte = v1::QuobyteVolumeSource{"reg:7861", "v", false, "", ""};
    } else {
      // Another source must be turned down even with the mount up, and without looking for the
      // helper: this case allows no run.
      pv->Spec.PersistentVolumeSource.NFS = v1::NFSVolumeSource{};
    }
    EXPECT_EQ(plugin->CanSupport(NewSpecFromPersistentVolume(pv, false)), c.want);
    ASSERT_EQ(exec->calls().size(), c.ls_exit >= 0 ? 1u : 0u);
    if (c.ls_exit >= 0) EXPECT_EQ(exec->calls()[0].args, std::vector<std::string>{"/sbin/mount.quobyte"});
  }
}

// A read-only volume is bound read-only onto the pod's own directory; the
// node-wide mount stays writable for the other pods.
TEST_F(QuobyteTest, ReadOnlyIsAPerPodBind) {
  // The volume's directory is made by hand and the plugin directory is listed as mounted, so the
  // bind is the one command left to log.
  fs::create_directories(PluginDir() + "/root#nfsnobody@v");
  mounter_.AddMountPoint({"reg/", PluginDir(), "fuse", {}, 0, 0});
  auto m = *plugin_->NewMounter(Inline("data", "v", true), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  std::string pod_dir = root_ + "/pods/uid-1/volumes/corvane.internal~quobyte/data";
  EXPECT_EQ(m->GetPath(), pod_dir);
  EXPECT_THAT(mounter_.Log(), ElementsAre("mount " + PluginDir() + "/root#nfsnobody@v " + pod_dir + "  bind,ro"));
  // The unmounter gets just the volume name and pod UID, no read-only flag. It must find out by
  // itself that there is a bind to undo, where the same call for a writable volume unmounts
  // nothing.
  auto u = *plugin_->NewUnmounter("data", "uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  EXPECT_EQ(mounter_.Log().back(), "unmount " + pod_dir);
  EXPECT_FALSE(fs::exists(pod_dir));
  EXPECT_TRUE(fs::exists(PluginDir() + "/root#nfsnobody@v"));
}

// One bad name in each position: volume, user and group. NewMounter itself refuses, so no mount
// has been tried by then.
TEST_F(QuobyteTest, NamesThatWouldLeaveThePluginDirectoryAreRefused) {
  for (auto spec : {Inline("a", "../../etc", false), Inline("a", "v", false, "..", ""), Inline("a", "v", false, "", "x/..")}) {
    EXPECT_FALSE(plugin_->NewMounter(spec, pod_, {}).ok());
  }
}

// The port may be empty but its colon must be there, so "host1:" passes and "host1" fails. A
// trailing comma makes an empty last entry, which fails the whole list. An IPv6 address needs one
// pair of brackets with the colon right after; without them "a:b:c" has a colon too many.
TEST(QuobyteRegistryTest, HostPortPairs) {
  struct Case {
    std::string registry;
    bool ok;
  } cases[] = {{"host1:7861", true},       {"host1:7861,host2:7861", true}, {"[::1]:7861", true},
               {"host1:", true},           {"host1:7861,", false},          {"host1", false},
               {"", false},                {"a:b:c", false},                {"[::1]:", true},
               {"[::1]", false},           {"[[::1]:7861", false},          {"[::1]:78]61", false},
               {"[::1]x:7861", false},     {"host]:7861", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidateRegistry(c.registry), c.ok) << c.registry;
}

// The Quobyte API server: JSON-RPC with basic authentication.
class FakeQuobyteAPI {
 public:
  std::string Url() const { return server_.Url(); }
  // Returns a copy taken under the lock, because the server may still append to the list.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu_);
    return calls;
  }

 private:
  // Records the authorization header and the body, joined by a blank, then answers by method.
  // Resolving a name gives uuid-7 and any other method uuid-new, so a test can tell which answer a
  // later request used.
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      base::MutexLock l(mu_);
      calls.push_back(std::string(r.msg[bh::field::authorization]) + " " + r.msg.body());
      base::http::Response res{bh::status::ok, 11};
      if (r.msg.body().find("\"resolveVolumeName\"") != std::string::npos) {
        res.body() = R"({"jsonrpc":"2.0","id":"0","result":{"volume_uuid":"uuid-7"}})";
      } else {
        res.body() = R"({"jsonrpc":"2.0","id":"0","result":{"volume_uuid":"uuid-new"}})";
      }
      (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  std::vector<std::string> calls GUARDED_BY(mu_);
  // Declared last and so destroyed first, because its handler uses the mutex and the list above.
  testing::LoopbackServer server_{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }};
};

// Goes through creation, refused options, deletion and a secret of the wrong type. The order
// matters at the end: the last step overwrites the secret that the earlier ones read.
TEST_F(QuobyteTest, ProvisionAndDeleteThroughTheAPI) {
  FakeQuobyteAPI qapi;
  api_.Put("/api/v1/namespaces/default/secrets/qadmin",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"qadmin","namespace":"default"},)"
           R"("type":"corvane.internal/quobyte","data":{"user":"YWRtaW4=","password":"cHc="}})");
  std::map<std::string, std::string> params{{"QuobyteAPIServer", qapi.Url()}, {"adminSecretName", "qadmin"},
                                            {"REGISTRY", "reg:7861"}, {"User", "alice"}, {"quobyteTenant", "t1"}};
  auto provision = [&](std::string size, std::map<std::string, std::string> p) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->ObjectMeta.Name = "data";
    pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    VolumeOptions o;
    o.PVC = pvc;
    o.Parameters = std::move(p);
    return (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
  };
  struct Sizes {
    // Sizes go up to whole GiB: 1 byte becomes 1Gi, 5Gi stays, and 5368709121, one byte more than
    // 5 * 1073741824, becomes 6Gi.
    std::string request, capacity;
  } sizes[] = {{"1", "1Gi"}, {"5Gi", "5Gi"}, {"5368709121", "6Gi"}};
  for (const auto& s : sizes) {
    auto pv = provision(s.request, params);
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse(s.capacity));
    EXPECT_THAT(pv->Spec.PersistentVolumeSource.Quobyte->Volume, ::testing::StartsWith("corvane-dynamic-pvc-"));
    EXPECT_EQ(pv->Spec.AccessModes.size(), 3u);
  }
  auto first = qapi.Calls().at(0);
  EXPECT_THAT(first, ::testing::StartsWith("Basic YWRtaW46cHc= "));  // admin:pw
  EXPECT_THAT(first, HasSubstr(R"("method":"createVolume")"));
  EXPECT_THAT(first, HasSubstr(R"("root_user_id":"alice","root_group_id":"","configuration_name":"BASE","tenant_id":"t1")"));

  auto bad = params;
  bad["replicas"] = "3";
  EXPECT_EQ(provision("1Gi", bad).status().message(), "invalid option \"replicas\" for volume plugin corvane.internal/quobyte");
  // Quoted with escapes: a bell by name, a code point that does not print by number.
  bad = params;
  bad["repl\a\u200b"] = "3";
  EXPECT_EQ(provision("1Gi", bad).status().message(), "invalid option \"repl\\a\\u200b\" for volume plugin corvane.internal/quobyte");
  bad = params;
  bad["registry"] = "reg";
  // REGISTRY is the same option in another case; left in, it would offer a well-formed registry
  // beside the malformed one.
  bad.erase("REGISTRY");
  EXPECT_THAT(std::string(provision("1Gi", bad).status().message()), HasSubstr("Quoybte registry missing or malformed"));
  // Deletion reads the class of the volume and deletes by name.
  api_.Put("/apis/storage.cvz.internal/v1/storageclasses/q",
           fmt::format(R"({{"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{{"name":"q"}},)"
                       R"("provisioner":"corvane.internal/quobyte","parameters":{{"quobyteAPIServer":"{}","adminSecretName":"qadmin"}}}})",
                       qapi.Url()));
  // The volume names neither API server nor administrator secret; the class name is its only link
  // to them.
  auto pv = std::make_shared<v1::PersistentVolume>();
  pv->Spec.StorageClassName = "q";
  pv->Spec.PersistentVolumeSource.Quobyte = v1::QuobyteVolumeSource{"reg:7861", "corvane-dynamic-pvc-x", false, "", ""};
  auto deletable = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_);
  auto d = *deletable->NewDeleter(NewSpecFromPersistentVolume(pv, false));
  EXPECT_EQ(d->GetPath(), PluginDir() + "/root#nfsnobody@corvane-dynamic-pvc-x");
  ASSERT_TRUE(d->Delete().ok());
  auto calls = qapi.Calls();
  // Deletion takes two requests: the name is resolved first, and the uuid-7 of that answer, not
  // uuid-new, has to appear in the deleteVolume request.
  EXPECT_THAT(calls[calls.size() - 2], HasSubstr(R"("params":{"volume_name":"corvane-dynamic-pvc-x","tenant_domain":""})"));
  EXPECT_THAT(calls.back(), HasSubstr(R"("method":"deleteVolume","params":{"volume_uuid":"uuid-7"})"));
  auto stray = std::make_shared<v1::PersistentVolume>(*pv);
  stray->Spec.PersistentVolumeSource.Quobyte->User = "..";
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromPersistentVolume(stray, false)).status().message(),
            "quobyte: invalid user \"..\"");

  // This secret has both a user and a password, so what is refused is its type alone.
  api_.Put("/api/v1/namespaces/default/secrets/qadmin",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"qadmin"},"type":"Opaque","data":{"user":"YQ==","password":"YQ=="}})");
  EXPECT_EQ(provision("1Gi", params).status().message(), "Cannot get secret of type corvane.internal/quobyte");
}

// An API server that takes the connection and stays silent fails the call
// there at its time-out, and the next server of the list answers it.
TEST(QuobyteClientTest, ASilentAPIServerIsLeftForTheNextAtItsTimeOut) {
  FakeQuobyteAPI qapi;
  base::clock::FakeClock clock;
  std::optional<QuobyteClient> client;
  // A future from std::async waits in its destructor until the call ends. The client and the clock
  // are declared above it so that they outlive the call, even when an ASSERT leaves early.
  std::future<base::Result<std::string>> created;
  base::http::testing::StalledListener silent;  // first to go: a stalled call ends with it
  // The silent server comes first in the list, so the working one is reached only by giving up on
  // it.
  client.emplace("http://" + silent.addr + "," + qapi.Url(), "admin", "pw");
  client->clock = &clock;
  created = std::async(std::launch::async, [&] { return client->CreateVolume({"v", "alice", "alice", "BASE", "t1"}); });
  silent.WaitGreeted();
  // The clock may be stepped only once the call waits on it, or the 30 seconds would pass before
  // its time-out began.
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "the call has no time-out";
  // Until the clock moves the call stays pending and the second server is not asked: the list is
  // tried in order.
  EXPECT_NE(created.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(qapi.Calls().empty());
  clock.Step(std::chrono::seconds(30));
  ASSERT_EQ(created.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto uuid = created.get();
  ASSERT_TRUE(uuid.ok()) << uuid.status().message();
  EXPECT_EQ(*uuid, "uuid-new");
  EXPECT_EQ(qapi.Calls().size(), 1u);
}

// An error of any shape but null fails the call: a refusal written as a
// text or a number must not pass for a volume created or deleted.
TEST(QuobyteClientTest, AnErrorOfAnyShapeButNullFailsTheCall) {
  // The handler reads the answer while the loop changes it, so both sides lock. Mutex and answer
  // outlive the server declared after them.
  base::Mutex mu;
  std::string answer;
  testing::LoopbackServer server([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::ok, 11};
    base::MutexLock l(mu);
    res.body() = answer;
    (void)w.Send(std::move(res));
  });
  QuobyteClient client(server.Url(), "admin", "pw");
  // An error object gives its message, or nothing after the prefix if it has none. A bare text or
  // number is printed as JSON, so quota keeps its quotes. An error also wins over a result that
  // holds a volume_uuid, as in the fourth case.
  const struct {
    const char* answer;
    const char* error;  // "" for success
    bool del = false;   // asked by a delete rather than a create
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"0","error":null,"result":{"volume_uuid":"u"}})", ""},
      {R"({"jsonrpc":"2.0","id":"0","error":{"code":-1,"message":"quota"}})", "quobyte: createVolume failed: quota"},
      {R"({"jsonrpc":"2.0","id":"0","error":{}})", "quobyte: createVolume failed: "},
      {R"({"jsonrpc":"2.0","id":"0","error":"quota","result":{"volume_uuid":"u"}})",
       "quobyte: createVolume failed: \"quota\""},
      {R"({"jsonrpc":"2.0","id":"0","error":-1,"result":{}})", "quobyte: createVolume failed: -1"},
      // A result of another shape, or a UUID of another type, fails too.
      {R"({"jsonrpc":"2.0","id":"0","result":{"volume_uuid":7}})", "quobyte: createVolume: \"volume_uuid\" is not text"},
      {R"({"jsonrpc":"2.0","id":"0","result":"u"})", "quobyte: createVolume: the result is not an object"},
      {R"({"jsonrpc":"2.0","id":"0","result":{"volume_uuid":["u"]}})",
       "quobyte: resolveVolumeName: \"volume_uuid\" is not text", true},
      {R"({"jsonrpc":"2.0","id":"0","result":[]})", "quobyte: resolveVolumeName: the result is not an object", true},
      {R"({"jsonrpc":"2.0","id":"0","result":{}})", "quobyte: volume \"v\" not found", true},
  };
  for (const auto& c : cases) {
    {
      // The block releases the lock before the request is sent: the handler takes the same mutex
      // and could not answer while it is held.
      base::MutexLock l(mu);
      answer = c.answer;
    }
    // A delete starts by resolving the name, so its failures name resolveVolumeName and these
    // cases never get as far as deleteVolume.
    base::Status got = c.del ? client.DeleteVolumeByName("v", "t1")
                             : client.CreateVolume({"v", "alice", "alice", "BASE", "t1"}).status();
    // A good status has an empty message, so this one comparison covers both success and failure.
    EXPECT_EQ(std::string(got.message()), c.error) << c.answer;
  }
}

// What is refused before any call to the API server, each with its text,
// and the names a spec without a registry gets.
TEST_F(QuobyteTest, RefusalsBeforeTheServiceIsAsked) {
  // The right type, but no password. Every case below names this secret, so a refusal with another
  // text also shows that its check comes before the one for the password.
  api_.Put("/api/v1/namespaces/default/secrets/nopw",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"nopw","namespace":"default"},)"
           R"("type":"corvane.internal/quobyte","data":{"user":"YWRtaW4="}})");
  const std::map<std::string, std::string> good{
      {"quobyteAPIServer", "http://127.0.0.1:1"}, {"adminSecretName", "nopw"}, {"registry", "reg:7861"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::vector<std::string> modes;
    bool selector;
    std::string error;
  } cases[] = {
      {"mode", good, {"Bogus"}, false, "invalid AccessModes"},
      {"selector", good, {}, true, "claim Selector is not supported"},
      {"no server", {{"adminSecretName", "nopw"}, {"registry", "reg:7861"}}, {}, false,
       "Quoybte API server missing or malformed: must be a http(s)://host:port pair or multiple pairs separated by "
       "commas"},
      {"no password", good, {}, false, "Missing \"password\" in secret default/nopw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->Spec.AccessModes = c.modes;
    // An empty selector is enough: being set at all is what counts.
    if (c.selector) pvc->Spec.Selector.emplace();
    VolumeOptions o;
    o.PVC = pvc;
    o.Parameters = c.params;
    auto pv = (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
    EXPECT_THAT(std::string(pv.status().message()), HasSubstr(c.error));
  }

  auto deletable = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_);
  auto nfs = std::make_shared<v1::PersistentVolume>();
  nfs->Spec.PersistentVolumeSource.NFS.emplace();
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromPersistentVolume(nfs, false)).status().message(),
            "spec.PersistentVolumeSource.Spec.Quobyte is nil");
  v1::Volume empty;
  empty.Name = "x";
  EXPECT_EQ(deletable->NewDeleter(NewSpecFromVolume(empty)).status().message(),
            "Spec does not reference a Quobyte volume type");

  // The rebuilt spec has data as its volume and no registry. A volume's name is registry, colon
  // and volume, hence the leading colon.
  auto constructed = plugin_->ConstructVolumeSpec("data", "/mnt/unused");
  ASSERT_TRUE(constructed.ok());
  EXPECT_EQ(*plugin_->GetVolumeName(*constructed), ":data");
}

}  // namespace
}  // namespace unicorv::pkg::volume::quobyte
