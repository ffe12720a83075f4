/*
 * Tests the ScaleIO plugin from its configuration map up to mounted pod directories. The first
 * tests check the configuration's encoding and, with a client of fixed answers, the manager's
 * decisions. The fixture tests run the real client and plugin against an HTTPS gateway kept in
 * memory, an API server holding the secret and a scripted drv_cfg. Gateway and node meet in the
 * node's root directory, where mapping a volume to "sdc-7" creates the device link and the volume
 * list that the client reads. Many checks look at the recorded gateway calls, so they also show
 * what was not sent.
 */
#include "pkg/volume/scaleio/scaleio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/reflect/json.h"
#include "pkg/volume/scaleio/client.h"
#include "pkg/volume/scaleio/config.h"
#include "pkg/volume/scaleio/manager.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/loopback_server.h"
#include "pkg/volume/util/testing/node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::scaleio {
namespace {

namespace fs = std::filesystem;
namespace bh = boost::beast::http;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ScaleIOConfig, DefaultsChecksAndTheFileFormat) {
  struct Bool {
    std::string in;
    std::string out;
  } bools[] = {{"T", "true"}, {"1", "true"}, {"True", "true"}, {"yes", "false"}, {"", "false"}, {"FALSE", "false"}};
  // ApplyConfigDefaults reduces sslEnabled to "true" or "false" and takes what it cannot parse as
  // false: "T" and "1" become "true", "yes" and an empty text "false". The same call fills in
  // fsType and storageMode, which the input map lacks.
  for (const auto& b : bools) {
    ConfigMap m{{"sslEnabled", b.in}};
    ApplyConfigDefaults(&m);
    EXPECT_EQ(m["sslEnabled"], b.out) << b.in;
    EXPECT_EQ(m["fsType"], "xfs");
    EXPECT_EQ(m["storageMode"], "ThinProvisioned");
  }
  v1::ScaleIOVolumeSource src;
  src.Gateway = "https://gw";
  ConfigMap m;
  // A source without a SecretRef maps to an empty text, which ValidateConfigs treats as not
  // provided. The messages pin the order of the checks too: the empty map lacks everything, yet
  // the gateway is the one reported.
  MapVolumeSource(&m, src);
  EXPECT_EQ(m["secretRef"], "");
  EXPECT_EQ(ValidateConfigs(m).message(), "secret ref not provided");
  EXPECT_EQ(ValidateConfigs({}).message(), "ScaleIO gateway not provided");
  EXPECT_EQ(ValidateConfigs({{"gateway", "g"}, {"secretRef", "s"}, {"system", "y"}, {"storagePool", "p"}}).message(),
            "ScaleIO protection domain not provided");

  // A type definition of a map of strings, then the map.
  std::string bytes = EncodeConfig({{"k", "v"}});
  // The explicit lengths are needed because a literal with a NUL byte would be cut short there if
  // it were read as a C string.
  std::string def = std::string("\xff\x81\x04\x01\x01\x11", 6) + "map[string]string" +
                    std::string("\x01\xff\x82\x00\x01\x0c\x01\x0c\x00\x00", 10);
  // The definition is preceded by its own length in one byte, here 6 + 17 + 10 = 33.
  EXPECT_EQ(bytes.substr(0, 1 + def.size()), std::string(1, static_cast<char>(def.size())) + def);
  EXPECT_EQ(bytes.substr(1 + def.size()), std::string("\x08\xff\x82\x00\x01\x01k\x01v", 9));
  // A value of 300 characters has a length that no longer fits in one byte, which the short map
  // above does not exercise.
  ConfigMap big{{"gateway", std::string(300, 'g')}, {"secretRef", "s"}, {"system", "sys"}};
  EXPECT_EQ(*DecodeConfig(EncodeConfig(big)), big);
  // Two bytes short of the end, the input must be refused and not decoded into a partial map.
  EXPECT_FALSE(DecodeConfig(bytes.substr(0, bytes.size() - 2)).ok());
  EXPECT_FALSE(DecodeConfig("garbage").ok());

  base::testing::TempDir tmp("sioconf");
  const std::string& dir = tmp.path();
  // The code matters: SetSioMgr makes a new configuration only on kNotFound and treats other
  // failures as a damaged file.
  EXPECT_EQ(LoadConfig(dir + "/missing/sioconf.dat").status().code(), base::Code::kNotFound);
  ConfigMap full{{"gateway", "https://gw"}, {"secretRef", "s"}, {"system", "sys"}, {"storagePool", "p"},
                 {"protectionDomain", "d"}};
  // Neither "a" nor "b" exists yet, so SaveConfig has to create the parents, and with a mode that
  // shuts other users out.
  ASSERT_TRUE(SaveConfig(dir + "/a/b/sioconf.dat", full).ok());
  EXPECT_EQ(fs::status(dir + "/a/b").permissions() & fs::perms::all, fs::perms(0750));
  auto loaded = *LoadConfig(dir + "/a/b/sioconf.dat");
  EXPECT_EQ(loaded["system"], "sys");
  // The saved map had no fsType, so the default was added on the way to the file or back.
  EXPECT_EQ(loaded["fsType"], "xfs");
}

// The manager fills its defaults into the caller's map; an "sslEnabled" that
// is neither true nor false fails the first operation with one error line.
TEST(ScaleIOManager, DefaultsAndAnUnreadableSSLSetting) {
  EXPECT_EQ(SioMgr::New(nullptr, GatewayClientFactory(SioNode{})).status().message(), "missing configuration data");
  ConfigMap m{{"storagePool", ""}, {"protectionDomain", "pd"}};
  auto mgr = SioMgr::New(&m, GatewayClientFactory(SioNode{}));
  // New succeeds without a gateway address in the map because it makes no client yet. What is
  // wrong with the settings shows at the first operation.
  ASSERT_TRUE(mgr.ok());
  // An empty value counts as unset and gets the default, while the protection domain that was
  // given is kept.
  EXPECT_EQ(m["storagePool"], "default");
  EXPECT_EQ(m["protectionDomain"], "pd");
  EXPECT_EQ(m["sdcRootPath"], "/opt/emc/scaleio/sdc/bin");
  EXPECT_EQ(m["storageMode"], "ThinProvisioned");

  base::testing::LogCapture log;
  // No sslEnabled was set, and the manager does not take that as false the way ApplyConfigDefaults
  // does: the parse error itself is returned.
  EXPECT_EQ((*mgr)->CreateVolume("vol", 8).status().message(), "parsing \"\": invalid syntax");
  std::vector<std::string> errors;
  for (const auto& l : log.Lines()) {
    // Keeps just the failure lines, so that ElementsAre can demand exactly one of them.
    if (l.starts_with("scaleio: failed")) errors.push_back(l);
  }
  EXPECT_THAT(errors, ElementsAre("scaleio: failed to parse sslEnabled, must be either \"true\" or \"false\""));
}

// A gateway client of fixed answers: this node is "sdc-7"; it records the
// mappings asked for.
class FixedClient final : public SioInterface {
 public:
  std::map<std::string, SioVolume> volumes;   // by name
  std::map<std::string, std::string> devices;  // volume ID to device
  std::vector<std::string> calls;

  // The device appears at once, so the wait that follows an attach finds it without polling.
  base::Status AttachVolume(const std::string& id, bool multiple) override {
    calls.push_back("attach " + id + (multiple ? " multiple" : ""));
    devices[id] = "/dev/scinia";
    return base::OkStatus();
  }
  // Answers with an error because the manager test below does not create volumes; a call that
  // strays here would fail its expectation.
  base::Result<SioVolume> CreateVolume(const std::string&, int64_t) override { return base::Unimplemented("create"); }
  base::Status DeleteVolume(const std::string& id) override {
    calls.push_back("delete " + id);
    return base::OkStatus();
  }
  base::Status DetachVolume(const std::string& id) override {
    calls.push_back("detach " + id);
    return base::OkStatus();
  }
  base::Result<std::map<std::string, std::string>> Devs() override { return devices; }
  base::Result<SioVolume> FindVolume(const std::string& name) override {
    auto it = volumes.find(name);
    if (it == volumes.end()) return base::NotFound("volume not found");
    return it->second;
  }
  base::Result<int> GetVolumeRefs(const std::string&) override { return 0; }
  base::Result<std::string> IID() override { return std::string("sdc-7"); }
  base::Result<SioVolume> Volume(const std::string&) override { return base::Unimplemented("volume"); }
  // An ID without a device gives an empty path here, not an error.
  base::Result<std::string> WaitForAttachedDevice(const std::string& id) override { return devices[id]; }
  base::Status WaitForDetachedDevice(const std::string&) override { return base::OkStatus(); }
};

// The manager's decisions by where a volume is mapped: here (whether or not
// its device link is there), only on another node, or nowhere.
TEST(ScaleIOManager, DecisionsFollowWhereTheVolumeIsMapped) {
  auto fixed = std::make_unique<FixedClient>();
  // Taken before the client moves into the manager, so the test can still read its calls. The
  // object itself stays in place and lives as long as the manager.
  FixedClient& c = *fixed;
  c.volumes = {{"here", {"v1", "here", {"sdc-7"}}},
               {"linkless", {"v2", "linkless", {"sdc-7", "sdc-9"}}},
               {"elsewhere", {"v3", "elsewhere", {"sdc-9"}}},
               {"nowhere", {"v4", "nowhere", {}}}};
  c.devices = {{"v1", "/dev/scinia"}};
  ConfigMap m;
  // The first call moves the client out and leaves the pointer null, so a second request for a
  // client would fail the operation. This holds the manager to one client for all its operations.
  auto mgr = *SioMgr::New(&m, [&](const ConfigMap&) -> base::Result<std::unique_ptr<SioInterface>> {
    if (!fixed) return base::Internal("a second client");
    return std::unique_ptr<SioInterface>(std::move(fixed));
  });

  EXPECT_EQ(*mgr->AttachVolume("here", false), "/dev/scinia");
  // "linkless" is mapped to this node but has no device entry. The answer is an empty path, not a
  // second mapping and not an error.
  EXPECT_EQ(*mgr->AttachVolume("linkless", false), "");
  EXPECT_TRUE(c.calls.empty());  // mapped here already: nothing mapped, nothing awaited
  EXPECT_EQ(*mgr->AttachVolume("elsewhere", true), "/dev/scinia");
  EXPECT_THAT(c.calls, ElementsAre("attach v3 multiple"));

  base::testing::LogCapture log;
  EXPECT_TRUE(mgr->DetachVolume("nowhere").ok());
  EXPECT_TRUE(log.Has("scaleio: skipping detached, vol nowhere not attached to instance sdc-7"));
  EXPECT_TRUE(mgr->DetachVolume("here").ok());
  // Mapped to this node and to "sdc-9", so the delete is refused before the client is asked to
  // remove anything.
  auto in_use = mgr->DeleteVolume("linkless");
  EXPECT_EQ(in_use.message(), "volume still attached");
  EXPECT_TRUE(IsDeletedVolumeInUse(in_use));
  EXPECT_TRUE(mgr->DeleteVolume("nowhere").ok());
  // The whole record of changes: no detach for "nowhere" and no delete for "linkless" was passed
  // on.
  EXPECT_THAT(c.calls, ElementsAre("attach v3 multiple", "detach v1", "delete v4"));
  EXPECT_FALSE(IsSdcMappedToVol("", SioVolume{"v", "n", {}}));
}

// The gateway's REST API over HTTPS with a certificate of the test's CA:
// one system "sio" (protection domain "pd", pool "sp", this node's SDC
// "sdc-7"), volumes in memory. Mapping a volume to the SDC makes its
// device link appear under the node's root and lists it for drv_cfg.
class FakeGateway {
 public:
  FakeGateway(const base::http::testing::TestPki& pki, std::string root)
      : root_(std::move(root)),
        server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); },
                Options(pki)) {}
  // A request still waiting for the release would otherwise stay blocked while the server is being
  // destroyed.
  ~FakeGateway() { ReleaseLogins(); }
  // Logins are read and not answered until released (or the gateway goes).
  void HoldLogins() { hold_logins_ = true; }
  void ReleaseLogins() {
    // Both a test and the destructor call this, and a notification may be given only once.
    if (!logins_released_.HasBeenNotified()) logins_released_.Notify();
  }
  std::string Url() const { return "https://" + server_.Address(); }
  // The new volume is mapped nowhere. Its device is what the link will point to once the volume is
  // mapped to "sdc-7".
  void AddVolume(const std::string& id, const std::string& name, const std::string& device) {
    base::MutexLock l(mu_);
    volumes_[id] = {name, device, {}};
  }
  // The answer to the system's SDC list.
  void SetSdcs(std::string list) {
    base::MutexLock l(mu_);
    sdcs_ = std::move(list);
  }
  // Returns a copy made under the lock, since requests may be served while the test looks at the
  // list.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  std::vector<std::string> Auths() {
    base::MutexLock l(mu_);
    return auths_;
  }
  bool Has(const std::string& id) {
    base::MutexLock l(mu_);
    return volumes_.count(id) > 0;
  }
  // The answer to a volume's create, in place of its new ID.
  void SetSystems(std::string list) {
    base::MutexLock l(mu_);
    systems_ = std::move(list);
  }
  // An empty body goes back to answering with the new volume's ID.
  void SetCreateAnswer(std::string body) {
    base::MutexLock l(mu_);
    create_answer_ = std::move(body);
  }
  // The answer to a fetch of volume `id`, in place of its record.
  void SetRecord(const std::string& id, std::string body) {
    base::MutexLock l(mu_);
    records_[id] = std::move(body);
  }
  // For volumes made through the API, which start without a device. The links are rewritten only
  // on a mapping change, so this has to come before the volume is mapped.
  void SetDevice(const std::string& name, const std::string& device) {
    base::MutexLock l(mu_);
    for (auto& [id, v] : volumes_) {
      if (v.name == name) v.device = device;
    }
  }

 private:
  struct Vol {
    std::string name, device;
    std::vector<std::string> sdcs;
  };
  static base::http::ServerOptions Options(const base::http::testing::TestPki& pki) {
    base::http::ServerOptions o;
    o.tls = pki.ServerFiles(false);
    return o;
  }
  // Volume "v1" named "vol-a" and mapped to "sdc-7" gives
  // {"id":"v1","name":"vol-a","mappedSdcInfo":[{"sdcId":"sdc-7"}]}; an unmapped one has an empty
  // list.
  std::string Record(const std::string& id, const Vol& v) {
    std::string sdcs;
    for (const auto& s : v.sdcs) sdcs += (sdcs.empty() ? "" : ",") + std::string(R"({"sdcId":")") + s + "\"}";
    return R"({"id":")" + id + R"(","name":")" + v.name + R"(","mappedSdcInfo":[)" + sdcs + "]}";
  }
  // Rebuilds the node's view from scratch after a mapping change. Volumes not mapped to "sdc-7"
  // lose their link and their line in the list; a mapped "v1" gets the link emc-vol-sys1-v1 and
  // the line "VOL-ID v1 MDM-ID sys1".
  void Links() REQUIRES(mu_) {
    std::string vols;
    fs::create_directories(root_ + "/dev/disk/by-id");
    for (const auto& [id, v] : volumes_) {
      std::string link = root_ + "/dev/disk/by-id/emc-vol-sys1-" + id;
      // Removed first because creating a symlink fails when the name exists, and because an
      // unmapped volume must end up without one.
      fs::remove(link);
      if (std::find(v.sdcs.begin(), v.sdcs.end(), "sdc-7") == v.sdcs.end()) continue;
      fs::create_symlink(v.device, link);
      vols += "VOL-ID " + id + " MDM-ID sys1\n";
    }
    std::ofstream(root_ + "/sdc-vols") << vols;
  }
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    // Waits before taking the lock; with the lock held, Calls() and the setters would block as
    // well. A held login is therefore not recorded until it is released.
    if (hold_logins_ && r.msg.target() == "/api/login") logins_released_.Wait();
    base::MutexLock l(mu_);
    std::string target(r.msg.target());
    std::string auth(r.msg[bh::field::authorization]);
    // Added together with the call's entry under one lock, so equal positions in the two lists
    // belong to the same request.
    auths_.push_back(auth);
    calls_.push_back(std::string(r.msg.method_string()) + " " + target + " " + r.msg.body());
    auto reply = [&](int status, std::string body) {
      base::http::Response res{static_cast<bh::status>(status), 11};
      res.body() = std::move(body);
      (void)w.Send(std::move(res));
    };
    // The password is accepted by the login alone. Other requests must carry the token from the
    // login in its place, so a client that goes on sending the password is turned away with 401.
    const std::string basic = "Basic " + machinery::reflect::Base64Encode("admin:secret-pass");
    if (target == "/api/login") return auth == basic ? reply(200, "\"tok-1\"") : reply(401, R"({"message":"bad login"})");
    if (auth != "Basic " + machinery::reflect::Base64Encode("admin:tok-1")) return reply(401, R"({"message":"no token"})");
    rapidjson::Document body;
    body.Parse(r.msg.body().c_str());
    // A request without a JSON object as its body, such as a GET, leaves each field empty. A
    // member that is present is expected to be a text.
    auto field = [&](const char* k) { return body.IsObject() && body.HasMember(k) ? std::string(body[k].GetString()) : ""; };
    if (target == "/api/types/System/instances") return reply(200, systems_);
    if (target == "/api/instances/System::sys1/relationships/ProtectionDomain") return reply(200, R"([{"id":"pd1","name":"pd"}])");
    if (target == "/api/instances/ProtectionDomain::pd1/relationships/StoragePool") return reply(200, R"([{"id":"sp1","name":"sp"}])");
    if (target == "/api/instances/System::sys1/relationships/Sdc") return reply(200, sdcs_);
    // Turns a name into an ID, answered as a bare JSON text and not as an object. An unknown name
    // is a 500 with a message, not a 404.
    if (target == "/api/types/Volume/instances/action/queryIdByKey") {
      for (const auto& [id, v] : volumes_) {
        if (v.name == field("name")) return reply(200, "\"" + id + "\"");
      }
      return reply(500, R"({"message":"volume not found"})");
    }
    // Listing and creating share one path, so the GET has to be picked out before the create
    // below.
    if (target == "/api/types/Volume/instances" && r.msg.method() == bh::verb::get) {
      std::string list;
      for (const auto& [id, v] : volumes_) list += (list.empty() ? "" : ",") + Record(id, v);
      return reply(200, "[" + list + "]");
    }
    if (target == "/api/types/Volume/instances") {
      std::string id = "v" + std::to_string(volumes_.size() + 1);
      // Stored even when a test has replaced the answer, so the create takes place and only the
      // reply is odd.
      volumes_[id] = {field("name"), "", {}};
      if (!create_answer_.empty()) return reply(200, create_answer_);
      return reply(200, R"({"id":")" + id + "\"}");
    }
    const std::string prefix = "/api/instances/Volume::";
    if (!target.starts_with(prefix)) return reply(404, R"({"message":"no such resource"})");
    // For ".../Volume::v1/action/addMappedSdc" the rest is "v1/action/addMappedSdc" and the ID
    // "v1". In a plain fetch the two are equal, which is how it is recognized below.
    std::string rest = target.substr(prefix.size());
    std::string id = rest.substr(0, rest.find('/'));
    // This ID and the next get their answers before the lookup, so they work whether or not such a
    // volume was added. 42 is valid JSON but not a record.
    if (id == "garbled") return reply(200, "42");
    if (id == "busy") return reply(503, R"({"message":"gateway busy"})");
    auto it = volumes_.find(id);
    if (it == volumes_.end()) return reply(500, R"({"message":"volume not found"})");
    if (rest == id) return reply(200, records_.count(id) ? records_[id] : Record(id, it->second));
    if (rest == id + "/action/addMappedSdc") {
      it->second.sdcs.push_back(field("sdcId"));
      Links();
      return reply(200, "{}");
    }
    if (rest == id + "/action/removeMappedSdc") {
      auto& s = it->second.sdcs;
      s.erase(std::remove(s.begin(), s.end(), field("sdcId")), s.end());
      Links();
      return reply(200, "{}");
    }
    if (rest == id + "/action/removeVolume") {
      volumes_.erase(it);
      return reply(200, "{}");
    }
    reply(404, R"({"message":"no such action"})");
  }

  std::string root_;
  // Atomic because Serve reads it before it takes the lock.
  std::atomic<bool> hold_logins_{false};
  base::Notification logins_released_;
  base::Mutex mu_;
  std::map<std::string, Vol> volumes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> records_ GUARDED_BY(mu_);
  std::string create_answer_ GUARDED_BY(mu_);
  std::string systems_ GUARDED_BY(mu_) = R"([{"id":"sys1","name":"sio"}])";
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::string> auths_ GUARDED_BY(mu_);
  std::string sdcs_ GUARDED_BY(mu_) = R"([{"id":"sdc-7","sdcGuid":"GUID-NODE"}])";
  // Declared last so that it is constructed after the state Serve uses and destroyed before it.
  testing::LoopbackServer server_;
};

class ScaleIOTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    NodeBed::SetUp();
    gateway_ = std::make_unique<FakeGateway>(pki_, root_);
    sdc_ = std::make_unique<util::testing::FakeTools>(root_ + "/opt/emc/scaleio/sdc/bin");
    // The GUID is printed between blanks, so the client has to trim it before comparing it with
    // the gateway's list. The volume list is missing until the first mapping; the script then
    // prints nothing and still exits with 0.
    ASSERT_TRUE(sdc_->Add("drv_cfg", "case \"$1\" in\n  --query_guid) echo ' GUID-NODE ' ;;\n"
                                     "  --query_vols) cat '" + root_ + "/sdc-vols' 2>/dev/null ;;\nesac\nexit 0")
                    .ok());
    host_->corv_client = api_.Clientset();
    // The type has to be the plugin's own: a later test stores the same data as "Opaque" and gets
    // "secret not found".
    api_.Put("/api/v1/namespaces/ns/secrets/sio-secret",
             R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"sio-secret","namespace":"ns"},)"
             R"("type":"corvane.internal/scaleio","data":{"username":"YWRtaW4=","password":"c2VjcmV0LXBhc3M="}})");
    PluginOptions o;
    o.exe = util::testing::NewToolRunner(*tools_);
    o.root = root_;
    o.ca_file = pki_.ca.cert_file;
    // Polls every 5 ms in place of the default second, so waiting for a device costs little. The
    // attach time-out stays at its default.
    o.device_poll = std::chrono::milliseconds(5);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(o)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
  }
  v1::ScaleIOVolumeSource Source(const std::string& volume, bool ro = false) {
    v1::ScaleIOVolumeSource s;
    s.Gateway = gateway_->Url();
    s.System = "sio";
    s.ProtectionDomain = "pd";
    s.StoragePool = "sp";
    s.SecretRef = v1::LocalObjectReference{"sio-secret"};
    s.VolumeName = volume;
    s.FSType = "ext4";
    s.ReadOnly = ro;
    return s;
  }
  Spec PV(const std::string& name, v1::ScaleIOVolumeSource src) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = name;
    // ReadOnlyMany in the list is what makes a mount of this volume ask for multiple mappings.
    pv->Spec.AccessModes = {"ReadWriteOnce", "ReadOnlyMany"};
    pv->Spec.PersistentVolumeSource.ScaleIO = std::move(src);
    pv->Spec.ClaimRef = v1::ObjectReference{};
    // NewDeleter takes the namespace of the secret from here.
    pv->Spec.ClaimRef->Namespace = "ns";
    return NewSpecFromPersistentVolume(pv, false);
  }
  // A client of the gateway for system "sio", domain "pd" and pool "sp".
  std::unique_ptr<SioClient> Client() {
    // The last value is the attach time-out; 300 ms keeps a test short that lets a wait run out.
    SioNode node{util::testing::NewToolRunner(*tools_), root_, pki_.ca.cert_file, std::chrono::milliseconds(5),
                 std::chrono::milliseconds(300)};
    auto c = std::make_unique<SioClient>(node, gateway_->Url(), "admin", "secret-pass");
    c->sys_name = "sio";
    c->pd_name = "pd";
    c->sp_name = "sp";
    return c;
  }
  // Searches the recorded "METHOD path body" lines and keeps their order, so back() is the latest
  // match.
  std::vector<std::string> CallsWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& c : gateway_->Calls()) {
      if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  base::http::testing::TestPki pki_;
  testing::FakeAPIServer api_;
  std::unique_ptr<FakeGateway> gateway_;
  std::unique_ptr<util::testing::FakeTools> sdc_;
  std::shared_ptr<VolumePlugin> plugin_;
};

TEST_F(ScaleIOTest, TwoPodsShareTheMappingAndTheLastOneUnmaps) {
  auto& loop = NewLoop();
  // A loop device is used so that the volume can really be formatted and mounted.
  gateway_->AddVolume("v1", "vol-a", loop.device());
  auto spec = PV("pv-a", Source("vol-a"));
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto st = a->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(Write(a->GetPath() + "/file", "from a"));
  // The switch is sent as the text "true", not as a JSON boolean, and its value follows from the
  // ReadOnlyMany of the persistent volume.
  EXPECT_THAT(CallsWith("addMappedSdc"),
              ElementsAre(R"(POST /api/instances/Volume::v1/action/addMappedSdc {"sdcId":"sdc-7","allowMultipleMappings":"true"})"));
  // The password went to the login only; the file keeps no credentials.
  auto calls = gateway_->Calls();
  auto auths = gateway_->Auths();
  // The loop below pairs the two lists by position, which holds only while they are of equal
  // length.
  ASSERT_EQ(calls.size(), auths.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("GET /api/login")) EXPECT_THAT(auths[i], Not(HasSubstr("c2VjcmV0"))) << calls[i];
  }
  std::ifstream conf(root_ + "/corvlet/pods/pod-a/plugins/corvane.internal/scaleio/sioconf.dat", std::ios::binary);
  std::string conf_bytes((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_THAT(conf_bytes, HasSubstr("vol-a"));
  EXPECT_THAT(conf_bytes, Not(HasSubstr("secret-pass")));
  // Every directory the set-up made, the configuration's and those above
  // the pod's mounted volume, keeps other users out.
  EXPECT_THAT(OpenToOthers(root_ + "/corvlet/pods/pod-a/plugins/corvane.internal/scaleio"), ::testing::IsEmpty());
  EXPECT_THAT(OpenToOthers(fs::path(a->GetPath()).parent_path()), ::testing::IsEmpty());

  auto b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  // Pod b reads what pod a wrote, so both directories show the same device.
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");
  EXPECT_EQ(CallsWith("addMappedSdc").size(), 1u);  // already mapped here

  // The unmounter is given two names and nothing else; the gateway, the secret's name and the
  // volume come from pod a's configuration file.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-a", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(a->GetPath()));
  EXPECT_TRUE(CallsWith("removeMappedSdc").empty());  // pod b holds the device
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from a");

  ASSERT_TRUE((*plugin_->NewUnmounter("pv-a", "pod-b"))->TearDown().ok());
  EXPECT_THAT(CallsWith("removeMappedSdc"),
              ElementsAre(R"(POST /api/instances/Volume::v1/action/removeMappedSdc {"sdcId":"sdc-7","ignoreScsiInitiators":"true"})"));
  // The gateway drops the link when it handles the unmapping, so its absence shows that the
  // request took effect.
  EXPECT_FALSE(fs::exists(root_ + "/dev/disk/by-id/emc-vol-sys1-v1"));

  // Read-only, given inline: one mapping only, a read-only mount.
  v1::Volume inline_vol;
  inline_vol.Name = "ro";
  inline_vol.VolumeSource.ScaleIO = Source("vol-a", true);
  auto r = *plugin_->NewMounter(NewSpecFromVolume(inline_vol), Pod("pod-r"), {});
  ASSERT_TRUE(r->SetUp(std::nullopt).ok());
  EXPECT_THAT(CallsWith("addMappedSdc").back(), HasSubstr(R"("allowMultipleMappings":"false")"));
  // The file outlived the unmapping and a new mapping, so this set-up did not format a device that
  // already had a file system.
  EXPECT_EQ(Read(r->GetPath() + "/file"), "from a");
  // The write has to fail, which shows that the source's read-only flag reached the mount and not
  // just the record.
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));
  ASSERT_TRUE((*plugin_->NewUnmounter("ro", "pod-r"))->TearDown().ok());
}

// The pod's configuration file, once written, is what a later mount and
// the unmount go by: a garbled one fails the mount (the source is not used
// in its place), and an unmount without one unmounts but unmaps nothing.
TEST_F(ScaleIOTest, ThePodsConfigurationFileDecidesLaterMountsAndTheUnmount) {
  auto& loop = NewLoop();
  gateway_->AddVolume("v1", "vol-a", loop.device());
  auto spec = PV("pv-a", Source("vol-a"));
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  ASSERT_TRUE(a->SetUp(std::nullopt).ok());
  const std::string conf = root_ + "/corvlet/pods/pod-a/plugins/corvane.internal/scaleio/sioconf.dat";
  ASSERT_TRUE(fs::exists(conf));

  ASSERT_TRUE(Write(conf, "garbled"));
  // Counted after the first set-up, so an equal count below shows that the garbled file stopped
  // the mount before the gateway was contacted.
  const size_t calls = gateway_->Calls().size();
  // Pod a's directory is still mounted, yet this fails: the configuration is loaded before the
  // check for an existing mount.
  EXPECT_FALSE((*plugin_->NewMounter(spec, Pod("pod-a"), {}))->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(conf), "garbled");
  EXPECT_EQ(gateway_->Calls().size(), calls);

  fs::remove(conf);
  // The teardown reports success because the unmount itself was done. No pod holds the device any
  // more, so the missing removal call is due to the missing file alone.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-a", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(a->GetPath()));
  EXPECT_TRUE(CallsWith("removeMappedSdc").empty());

  // A secret of another type than the plug-in's is no secret for it.
  api_.Put("/api/v1/namespaces/ns/secrets/opaque",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"opaque","namespace":"ns"},)"
           R"("type":"Opaque","data":{"username":"YWRtaW4=","password":"c2VjcmV0LXBhc3M="}})");
  // A new pod is used because it has no configuration file yet, so the changed source is really
  // read.
  auto src = Source("vol-a");
  src.SecretRef->Name = "opaque";
  EXPECT_EQ((*plugin_->NewMounter(PV("pv-o", src), Pod("pod-o"), {}))->SetUp(std::nullopt).message(),
            "secret not found");
}

// A pod directory with nothing mounted (its mount gone, the directory
// left): its unmount leaves mapped a volume another pod of the node still
// has mounted.
TEST_F(ScaleIOTest, AnUnmountOfAnEmptyDirectoryLeavesAVolumeInUseMapped) {
  auto& loop = NewLoop();
  gateway_->AddVolume("v1", "vol-a", loop.device());
  auto spec = PV("pv-a", Source("vol-a"));
  auto a = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  auto b = *plugin_->NewMounter(spec, Pod("pod-b"), {});
  ASSERT_TRUE(a->SetUp(std::nullopt).ok());
  ASSERT_TRUE(b->SetUp(std::nullopt).ok());
  ASSERT_TRUE(Write(b->GetPath() + "/file", "from b"));
  // Unmounts behind the plugin's back: the directory and pod a's configuration file remain, which
  // is the state under test.
  ASSERT_TRUE(mounter_.Unmount(a->GetPath()).ok());

  // No device can be read from the mount table here, so the teardown looks up the volume's own
  // device, finds it held by pod b and stops before the detach.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-a", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(a->GetPath()));
  EXPECT_TRUE(CallsWith("removeMappedSdc").empty());
  EXPECT_EQ(Read(b->GetPath() + "/file"), "from b");

  ASSERT_TRUE((*plugin_->NewUnmounter("pv-a", "pod-b"))->TearDown().ok());
  // The one removal comes from pod b, whose own mount still named the device.
  EXPECT_EQ(CallsWith("removeMappedSdc").size(), 1u);
}

TEST_F(ScaleIOTest, GatewaysWithoutVerifiedTLSNeverSeeThePassword) {
  auto src = Source("vol-a");
  src.Gateway = "http://" + gateway_->Url().substr(8);
  auto m = *plugin_->NewMounter(PV("pv-http", src), Pod("pod-a"), {});
  EXPECT_THAT(m->SetUp(std::nullopt).message(), HasSubstr("is not an https URL"));
  EXPECT_TRUE(gateway_->Calls().empty());

  // A gateway whose certificate the node's roots do not vouch for.
  PluginOptions o;
  o.exe = util::testing::NewToolRunner(*tools_);
  o.root = root_;
  // The gateway's certificate comes from the other authority of the test, so the handshake has to
  // fail.
  o.ca_file = pki_.other_ca.cert_file;
  // A second host with its own root, because the plugin's options are fixed when it is made. The
  // mounter is shared.
  auto host = std::make_unique<testing::FakeVolumeHost>(root_ + "/other", &mounter_);
  host->corv_client = api_.Clientset();
  ASSERT_TRUE(host->InitPlugins({ProbeVolumePlugin(o)}).ok());
  auto p = *host->plugins().FindPluginByName(kPluginName);
  auto u = *p->NewMounter(PV("pv-tls", Source("vol-a")), Pod("pod-a"), {});
  EXPECT_FALSE(u->SetUp(std::nullopt).ok());
  // Calls are recorded once a request is read, so an empty list shows that not even the login was
  // sent.
  EXPECT_TRUE(gateway_->Calls().empty());
}

// A gateway that takes the call and never answers: the call ends at its
// time-out, and the operation with it.
TEST_F(ScaleIOTest, AGatewayThatNeverAnswersEndsTheCallAtItsTimeOut) {
  gateway_->HoldLogins();
  SioNode node{util::testing::NewToolRunner(*tools_), root_, pki_.ca.cert_file, std::chrono::milliseconds(5),
               std::chrono::milliseconds(300)};
  // The limit for one call, set below the 300 ms for devices so that it is the one that ends the
  // operation.
  node.call_timeout = std::chrono::milliseconds(200);
  SioClient c(node, gateway_->Url(), "admin", "secret-pass");
  c.sys_name = "sio";
  // Run on another thread so that the test can give up waiting for it.
  auto found = std::async(std::launch::async, [&] { return c.FindVolume("vol-a"); });
  // A minute only so that a wait with no end fails here.
  const bool ended = found.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Must come before the assertion: the future of std::async waits in its destructor, so leaving
  // the test with the login still held could hang it for good.
  gateway_->ReleaseLogins();
  ASSERT_TRUE(ended) << "the login never ended";
  EXPECT_THAT(found.get().status().message(), HasSubstr("no answer within the time-out"));
}

// A system, protection domain or pool the gateway does not list fails the
// operation, said at each level; the next operation starts over from the
// login.
TEST_F(ScaleIOTest, AnUnlistedSystemOrDomainFailsAndTheNextOperationStartsOver) {
  gateway_->AddVolume("v1", "vol-a", root_ + "/device-a");
  auto client = Client();
  SioClient& c = *client;
  struct Step {
    std::string sys, pd, error;
    std::vector<std::string> lines;
  } steps[] = {
      {"other", "nope", "system not found",
       {"scaleio: system other not found", "scaleio: unable to find system other: system not found"}},
      {"sio", "nope", "protection domain not found",
       {"scaleio: unable to find protection domain nope: protection domain not found"}},
      {"sio", "pd", "", {}},
  };
  // One client goes through all steps with its names changed in between, so an earlier failure has
  // the chance to spoil a later step. In the second step the system is found and the domain is
  // not.
  for (const auto& step : steps) {
    c.sys_name = step.sys;
    c.pd_name = step.pd;
    base::testing::LogCapture log;
    auto v = c.FindVolume("vol-a");
    // A success has an empty message, which is what the last step expects.
    EXPECT_EQ(v.status().message(), step.error);
    for (const auto& line : step.lines) EXPECT_TRUE(log.Has(line)) << line;
  }
  // One login for each of the three steps: a failed set-up is not kept and continued.
  EXPECT_EQ(CallsWith("/api/login").size(), 3u);

  // A system list of another shape may hold the system: refused as such,
  // never told as a system the gateway lacks.
  struct Garbled {
    std::string list, error;
  } garbled[] = {
      {R"(["sys1",{"id":"sys1","name":"sio"}])", "scaleio: the gateway's list answer: an entry is not an object"},
      {R"([{"id":"sys1","name":7}])", "scaleio: the gateway's list answer: \"name\" is not a text"},
      {R"([{"id":7,"name":"sio"}])", "scaleio: the gateway's record of \"sio\" has no \"id\""},
      {R"({"id":"sys1","name":"sio"})", "scaleio: the gateway's answer is not a list"},
  };
  for (const auto& g : garbled) {
    SCOPED_TRACE(g.list);
    // A fresh client for each list, so that no earlier login or system lookup is reused.
    SioClient fresh(SioNode{util::testing::NewToolRunner(*tools_), root_, pki_.ca.cert_file}, gateway_->Url(),
                    "admin", "secret-pass");
    fresh.sys_name = "sio";
    fresh.pd_name = "pd";
    fresh.sp_name = "sp";
    gateway_->SetSystems(g.list);
    base::testing::LogCapture log;
    auto st = fresh.FindVolume("vol-a").status();
    EXPECT_EQ(st.message(), g.error);
    // The code sets an unreadable answer apart from a system that is not there.
    EXPECT_EQ(st.code(), base::Code::kDataLoss);
    EXPECT_TRUE(log.Has("scaleio: failed to retrieve instances: " + g.error));
    EXPECT_FALSE(log.Has("scaleio: system sio not found"));
  }
  gateway_->SetSystems(R"([{"id":"sys1","name":"sio"}])");

  // A gateway address that does not parse fails before anything is sent.
  const size_t logins = CallsWith("/api/login").size();
  // An address without a host, one with an unclosed bracket and one with a control character.
  for (const char* gateway : {"https://", "https://[::1", "https://gw\x01"}) {
    SioClient bad(SioNode{util::testing::NewToolRunner(*tools_), root_, pki_.ca.cert_file}, gateway, "admin", "pw");
    base::testing::LogCapture log;
    auto st = bad.FindVolume("vol-a").status();
    EXPECT_FALSE(st.ok()) << gateway;
    bool logged = false;
    // Only the prefix is compared, because the reason after it differs with the address.
    for (const auto& line : log.Lines()) logged = logged || line.starts_with("scaleio: failed to create client: ");
    EXPECT_TRUE(logged) << gateway;
  }
  EXPECT_EQ(CallsWith("/api/login").size(), logins);
}

// This node's SDC ID is the gateway's text for the node's GUID; a record
// whose ID is no text is an error, never an empty ID to map with or to keep.
// An entry of another shape, or a GUID of another type, may be this node's:
// the list is refused, not searched past it.
TEST_F(ScaleIOTest, AnSdcRecordWithoutATextIDIsNoInstanceID) {
  auto client = Client();
  // A number as ID and no ID at all give the same message, so the two cases share it.
  const std::string no_id = "scaleio: the gateway's record of \"GUID-NODE\" has no \"id\"";
  struct Case {
    std::string list, error;
  } cases[] = {
      {R"([{"id":7,"sdcGuid":"GUID-NODE"}])", no_id},
      {R"([{"sdcGuid":"GUID-NODE"}])", no_id},
      {R"([{"id":"sdc-9","sdcGuid":["GUID-NODE"]},{"id":"sdc-7","sdcGuid":"GUID-NODE"}])",
       "scaleio: the gateway's list answer: \"sdcGuid\" is not a text"},
      {R"(["sdc-9",{"id":"sdc-7","sdcGuid":"GUID-NODE"}])",
       "scaleio: the gateway's list answer: an entry is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    gateway_->SetSdcs(c.list);
    base::testing::LogCapture log;
    EXPECT_EQ(client->IID().status().message(), c.error);
    EXPECT_TRUE(log.Has("scaleio: failed to get sdc info " + c.error));
  }
  // The same client is asked again after four refusals; the right answer now shows that none of
  // them was remembered.
  gateway_->SetSdcs(R"([{"id":"sdc-7","sdcGuid":"GUID-NODE"}])");
  EXPECT_EQ(*client->IID(), "sdc-7");
}

// A lookup by name is one question to the gateway, resolved there to an ID
// and fetched by it: what goes wrong is told of the name.
TEST_F(ScaleIOTest, FindVolumeTellsOfTheNameItLookedFor) {
  gateway_->AddVolume("v1", "vol-a", root_ + "/device-a");
  // The ID, not the name, picks the gateway's fixed answer. The name therefore resolves normally
  // and the failure comes with the fetch that follows.
  gateway_->AddVolume("busy", "vol-busy", root_ + "/device-b");
  gateway_->AddVolume("garbled", "vol-garbled", root_ + "/device-c");
  auto client = Client();
  // Raised so that detail lines are captured too, both the expected one for a found volume and
  // those the last loop forbids.
  base::testing::ScopedVerbosity verbose(4);
  struct Case {
    std::string name, error, line;
  } cases[] = {
      {"vol-a", "", "scaleio: found volume vol-a"},
      {"vol-none", "scaleio gateway: POST /api/types/Volume/instances/action/queryIdByKey: 500 volume not found",
       "scaleio: failed to find volume by name scaleio gateway: POST "
       "/api/types/Volume/instances/action/queryIdByKey: 500 volume not found"},
      {"vol-busy", "scaleio gateway: GET /api/instances/Volume::busy: 503 gateway busy",
       "scaleio: failed to find volume by name scaleio gateway: GET /api/instances/Volume::busy: 503 gateway busy"},
      {"vol-garbled", "scaleio: the gateway's volume record: it is not an object",
       "scaleio: failed to find volume by name scaleio: the gateway's volume record: it is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    auto v = client->FindVolume(c.name);
    EXPECT_EQ(v.status().message(), c.error);
    if (v.ok()) {
      EXPECT_EQ(v->name, c.name);
    }
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    for (const auto& line : log.Lines()) {
      // The caller asked by name, so a line that speaks of an ID would belong to the inner fetch.
      EXPECT_EQ(line.find("by id"), std::string::npos) << line;
      EXPECT_EQ(line.find("not found, id"), std::string::npos) << line;
    }
  }
}

// A volume record with a member of another type is refused whole: a
// mapping skipped for its odd SDC ID would let this node delete a volume
// it has mapped.
TEST_F(ScaleIOTest, AVolumeRecordWithAMistypedMemberIsRefused) {
  gateway_->AddVolume("odd", "vol-odd", root_ + "/device-a");
  auto client = Client();
  struct Case {
    std::string record, error;
  } cases[] = {
      {R"({"id":"odd","name":"vol-odd","mappedSdcInfo":[{"sdcId":7}]})", "a mapping has no text \"sdcId\""},
      {R"({"id":"odd","name":"vol-odd","mappedSdcInfo":[{"sdcId":"sdc-7"},"sdc-8"]})",
       "a mapping has no text \"sdcId\""},
      {R"({"id":"odd","name":"vol-odd","mappedSdcInfo":{"sdcId":"sdc-7"}})", "\"mappedSdcInfo\" is not a list"},
      {R"({"id":7,"name":"vol-odd"})", "\"id\" is not a text"},
      {R"({"id":"odd","name":["vol-odd"]})", "\"name\" is not a text"},
      {R"([{"id":"odd","name":"vol-odd"}])", "it is not an object"},
      {R"({"id":"odd",)", "it is not an object"},
  };
  for (const auto& c : cases) {
    // Each record is asked for by name and by ID, and both ways must refuse it with the same
    // words. In the second case a good mapping comes before the odd one and does not save the
    // record.
    SCOPED_TRACE(c.record);
    gateway_->SetRecord("odd", c.record);
    const std::string want = "scaleio: the gateway's volume record: " + c.error;
    EXPECT_EQ(client->FindVolume("vol-odd").status().message(), want);
    EXPECT_EQ(client->Volume("odd").status().message(), want);
  }
  // An empty record names no volume.
  gateway_->SetRecord("odd", "{}");
  // An object without members is well formed, so the answer is "volume not found" and not a
  // complaint about the record.
  EXPECT_EQ(client->Volume("odd").status().message(), "volume not found");
  // A record with no mappings at all is a volume mapped nowhere.
  gateway_->SetRecord("odd", R"({"id":"odd","name":"vol-odd","mappedSdcInfo":null})");
  // A null mapping list is accepted as empty, unlike the object in its place that was refused
  // above.
  auto v = client->FindVolume("vol-odd");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_TRUE(v->mapped_sdcs.empty());

  // The manager's delete stops at the refused record: nothing is removed.
  gateway_->SetRecord("odd", cases[0].record);
  // Written out by hand because the manager is used without the plugin, so no secret is merged in;
  // sslEnabled must be set since the manager does not accept an empty one.
  ConfigMap config{{"gateway", gateway_->Url()}, {"username", "admin"}, {"password", "secret-pass"},
                   {"sslEnabled", "true"},       {"system", "sio"},     {"protectionDomain", "pd"},
                   {"storagePool", "sp"}};
  SioNode node{util::testing::NewToolRunner(*tools_), root_, pki_.ca.cert_file, std::chrono::milliseconds(5),
               std::chrono::milliseconds(300)};
  auto mgr = SioMgr::New(&config, GatewayClientFactory(node));
  ASSERT_TRUE(mgr.ok());
  EXPECT_EQ((*mgr)->DeleteVolume("vol-odd").message(), "scaleio: the gateway's volume record: " + cases[0].error);
  // The record named a mapping with an unreadable ID. Counted as unmapped, the volume would have
  // been deleted, so both the call list and the gateway's store are checked.
  EXPECT_TRUE(CallsWith("removeVolume").empty());
  EXPECT_TRUE(gateway_->Has("odd"));
}

// The client's own answers about this node: the gateway's volumes, the
// device links of a volume, and the waits for its device to come and go.
TEST_F(ScaleIOTest, ClientCountsLinksAndWaitsForDevicesToComeAndGo) {
  const std::string device = root_ + "/device-a";
  // An ordinary empty file is enough as the link's target, since nothing is mounted in this test.
  std::ofstream(device) << "";
  gateway_->AddVolume("v1", "vol-a", device);
  gateway_->AddVolume("v2", "vol-b", device);
  auto client = Client();
  SioClient& c = *client;

  auto all = c.Volumes();
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->size(), 2u);
  // The gateway keeps its volumes sorted by ID, so "v2" comes second.
  EXPECT_EQ((*all)[1].id, "v2");
  EXPECT_EQ((*all)[1].name, "vol-b");
  // A number is no record: refused, not taken for a volume the gateway lacks.
  EXPECT_EQ(c.Volume("garbled").status().message(), "scaleio: the gateway's volume record: it is not an object");
  EXPECT_EQ(c.Volume("garbled").status().code(), base::Code::kDataLoss);

  // No device links yet.
  EXPECT_EQ(c.GetVolumeRefs("v1").value_or(-1), 0);
  EXPECT_TRUE(c.WaitForDetachedDevice("v1").ok());
  // An empty ID is refused outright and not taken for a volume that has no device.
  EXPECT_EQ(c.WaitForDetachedDevice("").message(), "invalid detach token");

  ASSERT_TRUE(c.AttachVolume("v1", false).ok());
  // Begins with the name of v1's link but carries a suffix, so a match on the beginning alone
  // would count 2 below. It is made after the attach, which creates the directory.
  fs::create_symlink(device, root_ + "/dev/disk/by-id/emc-vol-sys1-v1-extra");  // not a volume's link
  EXPECT_EQ(c.GetVolumeRefs("v1").value_or(-1), 1);
  EXPECT_EQ(c.GetVolumeRefs("v2").value_or(-1), 0);
  EXPECT_EQ(c.WaitForAttachedDevice("v1").value_or(""), device);
  // The volume is still mapped, so this wait has to run to its time-out.
  auto stays = c.WaitForDetachedDevice("v1");
  EXPECT_EQ(stays.code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(stays.message(), "volume detach timeout");
  ASSERT_TRUE(c.DetachVolume("v1").ok());
  EXPECT_TRUE(c.WaitForDetachedDevice("v1").ok());

  // A wait ends at once when the node's devices cannot be read.
  ASSERT_TRUE(sdc_->Add("drv_cfg", "exit 3").ok());
  EXPECT_NE(c.WaitForDetachedDevice("v1").code(), base::Code::kDeadlineExceeded);
  fs::remove_all(root_ + "/dev/disk/by-id");
  // An ordinary file where the directory should be makes the listing fail.
  std::ofstream(root_ + "/dev/disk/by-id") << "";
  EXPECT_THAT(std::string(c.GetVolumeRefs("v1").status().message()), StartsWith("failed to ReadDir"));
}

TEST_F(ScaleIOTest, ProvisionAndDelete) {
  auto provisioner = std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_);
  ConfigMap params{{"gateway", gateway_->Url()}, {"system", "sio"}, {"protectionDomain", "pd"},
                   {"storagePool", "sp"},        {"secretRef", "sio-secret"}, {"sslEnabled", "yes"}};
  // Makes a new claim and provisioner on each call, because a provisioner keeps its manager. An
  // empty size leaves the storage request out altogether.
  auto provision = [&](const std::string& size, std::vector<std::string> modes = {}) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->ObjectMeta.Name = "claim";
    pvc->ObjectMeta.Namespace = "ns";
    pvc->Spec.AccessModes = std::move(modes);
    if (!size.empty()) pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    VolumeOptions o;
    o.PVC = pvc;
    o.PVName = "pv-new";
    o.Parameters = params;
    return (*provisioner->NewProvisioner(o))->Provision();
  };
  // 1 byte is raised to the floor of 8; 8589934593 is 8 GiB and one byte, so 9; 10737418240 is
  // exactly 10 GiB. 8Ei is 2^63 bytes, one more than an int64_t holds, and must still give 2^33 =
  // 8589934592 GiB.
  struct Size {
    std::string request;
    int64_t gib;
  } sizes[] = {{"1", 8}, {"8Gi", 8}, {"8589934593", 9}, {"10737418240", 10}, {"8Ei", 8589934592}};
  for (const auto& s : sizes) {
    auto pv = provision(s.request);
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse(std::to_string(s.gib) + "Gi"));
    // The blank after the path leaves out the longer paths of the name lookup. Sizes are sent in
    // KiB as text, GiB shifted by 20: 8 becomes 8388608.
    EXPECT_THAT(CallsWith("POST /api/types/Volume/instances ").back(),
                HasSubstr(R"("volumeSizeInKb":")" + std::to_string(s.gib << 20) + "\""));
    const auto& src = *pv->Spec.PersistentVolumeSource.ScaleIO;
    EXPECT_THAT(src.VolumeName, ::testing::MatchesRegex("cvzvol-[0-9a-f]{11}"));
    EXPECT_EQ(pv->ObjectMeta.Name, src.VolumeName);
    // The parameter was "yes", which does not parse as true and so ends up as false.
    EXPECT_FALSE(src.SSLEnabled);
    EXPECT_EQ(src.FSType, "xfs");
    // The claim named no modes, so the new volume lists both that the plugin supports.
    EXPECT_THAT(pv->Spec.AccessModes, ElementsAre("ReadWriteOnce", "ReadOnlyMany"));
  }
  EXPECT_EQ(provision("").status().message(), "invalid volume size of 0 specified");
  // The size would be accepted, so the refusal is due to the access mode.
  EXPECT_THAT(std::string(provision("1Gi", {"ReadWriteMany"}).status().message()), StartsWith("invalid AccessModes"));
  EXPECT_EQ(provisioner->NewProvisioner(VolumeOptions{}).status().message(), "option parameters missing");
  // A create answer whose ID is missing or no text names no volume.
  for (const char* answer : {R"({"id":7})", R"({"id":["v9"]})", "{}"}) {
    SCOPED_TRACE(answer);
    gateway_->SetCreateAnswer(answer);
    EXPECT_THAT(std::string(provision("8Gi").status().message()),
                ::testing::MatchesRegex("scaleio: the gateway's answer to the create of \"cvzvol-[0-9a-f]{11}\" has no text "
                                        "\"id\""));
  }
  // Back to real IDs, which the deletion part below needs.
  gateway_->SetCreateAnswer("");

  // Deletion: refused while mapped to this node, then removed.
  auto& loop = NewLoop();
  auto pv = provision("8Gi");
  ASSERT_TRUE(pv.ok());
  // A volume created through the API has no device in the gateway yet. It needs one before the
  // set-up maps it, since the link is made at that moment.
  gateway_->SetDevice(pv->Spec.PersistentVolumeSource.ScaleIO->VolumeName, loop.device());
  auto pv_ptr = std::make_shared<v1::PersistentVolume>(*pv);
  pv_ptr->Spec.ClaimRef = v1::ObjectReference{};
  // Provision returns no claim reference. Without this one the deleter would have no namespace to
  // look up the secret in.
  pv_ptr->Spec.ClaimRef->Namespace = "ns";
  // Replaces the provisioned default of xfs with the file system the other mounts in this file
  // use.
  pv_ptr->Spec.PersistentVolumeSource.ScaleIO->FSType = "ext4";
  auto spec = NewSpecFromPersistentVolume(pv_ptr, false);
  auto m = *plugin_->NewMounter(spec, Pod("pod-a"), {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  // The pod still has the volume mounted, so it is mapped to this node and the delete must be
  // refused in a form IsDeletedVolumeInUse recognizes.
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec);
  auto in_use = deleter->Delete();
  EXPECT_EQ(in_use.message(), "volume still attached");
  EXPECT_TRUE(IsDeletedVolumeInUse(in_use));
  // The spec name of a persistent volume is its own name, so the unmounter is asked for by that.
  // Its teardown removes the mapping that blocked the deletion.
  ASSERT_TRUE((*plugin_->NewUnmounter(pv->ObjectMeta.Name, "pod-a"))->TearDown().ok());
  auto gone = (*std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(spec))->Delete();
  ASSERT_TRUE(gone.ok()) << gone.message();
  EXPECT_THAT(CallsWith("removeVolume").back(), HasSubstr(R"({"removeMode":"ONLY_ME"})"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::scaleio
