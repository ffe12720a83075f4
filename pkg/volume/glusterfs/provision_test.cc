/*
 * Drives the GlusterFS volume plug-in and its Heketi client against in-process HTTP servers, with
 * no real storage behind them. The client tests talk to throwaway servers that stall or give
 * canned answers. The fixture tests send a claim through the plug-in, which calls the fake Heketi
 * service for the volume and the fake API server for secrets, classes, services and endpoints,
 * then check what was left in both. The group-ID range is just two IDs wide, so leaked or freed
 * IDs show up as "range full" or as a reused number. One plug-in instance serves a whole test, so
 * its ID tables carry over between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "base/clock/waiters_testing.h"
#include "base/http/stall_testing.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/glusterfs/glusterfs.h"
#include "pkg/volume/glusterfs/heketi.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/loopback_server.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::glusterfs {
namespace {

namespace fs = std::filesystem;
namespace bh = base::http::bh;
using ::testing::HasSubstr;
using ::testing::Contains;
using ::testing::StartsWith;

// A Heketi service of our own: it checks each request's token against the
// user and key, runs creates and deletes through its queue (202, then 303
// or 204) and keeps the volumes it made.
class FakeHeketi {
 public:
  FakeHeketi(std::string user, std::string key) : user_(std::move(user)), key_(std::move(key)) {}
  std::string Url() const { return server_.Url(); }
  // Returns a copy made under the lock, so the caller can go through it while the server goes on
  // recording.
  std::vector<std::string> Requests() {
    base::MutexLock l(mu_);
    return requests_;
  }
  std::map<std::string, int64_t> Volumes() {  // id to gid
    base::MutexLock l(mu_);
    return volumes_;
  }
  // Body of the latest authorized create request as it came in; a later create overwrites it, so
  // check it before provisioning again.
  std::string last_create;

 private:
  // Recomputes the HMAC-SHA256 of the token's text before its last dot and compares it, as text,
  // with what follows that dot. The scheme word must be the lower-case "bearer " exactly.
  bool Authorized(const base::http::ServerRequest& r) {
    std::string auth(r.msg[bh::field::authorization]);
    if (!auth.starts_with("bearer ")) return false;
    std::string token = auth.substr(7);
    // A signed token is header.claims.signature, so the last dot is the one that parts the
    // signature from the signed text.
    size_t dot = token.rfind('.');
    std::string signing = token.substr(0, dot);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), mac, &n);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string sig;
    std::string_view d(reinterpret_cast<char*>(mac), n);
    size_t i = 0;
    // Unpadded base64url, three bytes to four characters. A SHA-256 digest has 32 bytes: ten
    // rounds use 30 of them, give 40 characters and leave i at 30.
    for (; i + 2 < d.size(); i += 3) {
      uint32_t v = (uint8_t(d[i]) << 16) | (uint8_t(d[i + 1]) << 8) | uint8_t(d[i + 2]);
      for (int s = 18; s >= 0; s -= 6) sig += kAlphabet[(v >> s) & 63];
    }
    // The two bytes left over fill 16 bits and need three characters, 43 in all. No "=" is added,
    // as signed tokens carry none; padding here would make the comparison fail.
    uint32_t v = (uint8_t(d[i]) << 16) | (uint8_t(d[i + 1]) << 8);
    sig += kAlphabet[(v >> 18) & 63];
    sig += kAlphabet[(v >> 12) & 63];
    sig += kAlphabet[(v >> 6) & 63];
    return token.substr(dot + 1) == sig;
  }
  // Answers one request. The lock is held from the first record to the sent answer, so requests
  // are handled one at a time and each sees the finished state of the one before.
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    std::string method(r.msg.method_string());
    base::MutexLock l(mu_);
    // Recorded before the token is checked, so refused requests are listed too.
    requests_.push_back(method + " " + r.path);
    // The Location header is set only when a target is given, which is the case for the 202 and
    // 303 answers.
    auto send = [&](int code, std::string body, std::string location = "") {
      base::http::Response res{static_cast<bh::status>(code), 11};
      if (!location.empty()) res.set(bh::field::location, location);
      res.body() = std::move(body);
      (void)w.Send(std::move(res));
    };
    if (!Authorized(r)) return send(401, "bad token");
    if (method == "POST" && r.path == "/volumes") {
      // The body must be an object with integer "gid" and "size"; RapidJSON asserts on a missing
      // member instead of returning an error.
      rapidjson::Document doc;
      doc.Parse(r.msg.body().c_str());
      last_create = r.msg.body();
      // The counter only grows, so the ID of a deleted volume is not handed out again: the first
      // volume is v1, the next v2, even if v1 has gone.
      std::string id = "v" + std::to_string(++next_);
      // The volume counts as made from the POST on, before its queue entry is polled.
      volumes_[id] = doc["gid"].GetInt64();
      sizes_[id] = doc["size"].GetInt64();
      // Maps the queue path to where the finished operation points: polling /queue/v1 leads to
      // /volumes/v1.
      pending_["/queue/" + id] = "/volumes/" + id;
      return send(202, "", "/queue/" + id);
    }
    if (r.path.starts_with("/queue/")) {
      auto it = pending_.find(r.path);
      if (it == pending_.end()) return send(404, "no such operation");
      // Copied out first, because erasing the entry invalidates the iterator. With the entry gone,
      // a second poll of the same operation gets 404.
      std::string target = it->second;
      pending_.erase(it);
      // An empty target marks a deletion, which has nothing to point to and ends in 204; a
      // creation ends in 303 to its volume.
      return target.empty() ? send(204, "") : send(303, "", target);
    }
    if (method == "GET" && r.path.starts_with("/volumes/")) {
      // 9 is the length of "/volumes/".
      std::string id = r.path.substr(9);
      // The name is "vol_" plus the ID, so v1 is called vol_v1; the size is the one asked for at
      // creation.
      return send(200, fmt::format(R"({{"id":"{}","name":"vol_{}","cluster":"c1","size":{}}})", id, id, sizes_[id]));
    }
    if (method == "DELETE" && r.path.starts_with("/volumes/")) {
      std::string id = r.path.substr(9);
      // Nothing erased means the ID is unknown or already deleted. The key is the bare ID, so a
      // deletion sent for vol_v1 instead of v1 would end here.
      if (!volumes_.erase(id)) return send(404, "Id not found");
      // The "del-" prefix keeps this entry apart from a creation entry of the same volume that was
      // never polled.
      pending_["/queue/del-" + id] = "";
      return send(202, "", "/queue/del-" + id);
    }
    // The topology is fixed: one cluster of two nodes with one storage host each, whatever volume
    // was created.
    if (r.path == "/clusters/c1") return send(200, R"({"id":"c1","nodes":["n1","n2"]})");
    if (r.path == "/nodes/n1") return send(200, R"({"hostnames":{"manage":["m1"],"storage":["192.168.0.1"]}})");
    if (r.path == "/nodes/n2") return send(200, R"({"hostnames":{"manage":["m2"],"storage":["192.168.0.2"]}})");
    send(404, "not found");
  }

  std::string user_, key_;
  // Guards the state shared between the server's handler and the test's own thread.
  base::Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> volumes_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> sizes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> pending_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 0;
  // Declared last, so it starts once the maps and the mutex exist and is destroyed before them;
  // the handler uses them all through `this`.
  testing::LoopbackServer server_{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }};
};

// Wires one plug-in to a fake host, API server and Heketi service, and offers Provision and Delete
// as a controller would call them.
class GlusterProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.corv_client = api_.Clientset();
    ASSERT_TRUE(host_.InitPlugins({ProbeVolumePlugin()}).ok());
    plugin_ = *host_.plugins().FindPluginByName(kPluginName);
    // Secret data is base64. The decoded value must equal the key heketi_ was built with, or its
    // requests are answered with 401.
    api_.Put("/api/v1/namespaces/ns/secrets/heketi-key",
             R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"heketi-key","namespace":"ns"},)"
             R"("type":"corvane.internal/glusterfs","data":{"mykey":"czNjcjN0"}})");  // "s3cr3t"
    // Two IDs, 3000 and 3001: a third volume at the same time has to fail.
    params_ = {{"resturl", heketi_.Url()}, {"restuser", "admin"}, {"secretNamespace", "ns"},
               {"secretName", "heketi-key"}, {"gidMin", "3000"}, {"gidMax", "3001"}};
    // The same settings again as a stored class. Provision hands params_ over directly, while
    // Delete passes only the class name, so a test that changes params_ leaves this class as it
    // is.
    api_.Put("/apis/storage.cvz.internal/v1/storageclasses/gold",
             fmt::format(R"({{"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{{"name":"gold"}},)"
                         R"("provisioner":"corvane.internal/glusterfs","parameters":{{"resturl":"{}","restuser":"admin",)"
                         R"("secretNamespace":"ns","secretName":"heketi-key","gidMin":"3000","gidMax":"3001"}}}})",
                         heketi_.Url()));
  }
  // Makes a fresh claim and provisioner for each call; the ID table survives between calls because
  // plugin_ stays the same. NewProvisioner must succeed, as its result is dereferenced unchecked.
  base::Result<v1::PersistentVolume> Provision(const std::string& claim, const std::string& size) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->ObjectMeta.Name = claim;
    pvc->ObjectMeta.Namespace = "ns";
    pvc->Spec.StorageClassName = "gold";
    pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    VolumeOptions o;
    o.PVC = pvc;
    o.PersistentVolumeReclaimPolicy = "Delete";
    o.Parameters = params_;
    auto p = std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_);
    return (*p->NewProvisioner(o))->Provision();
  }
  // Takes the volume by value and fills in the name, class and claim reference of a bound volume,
  // so the caller's copy stays as Provision returned it.
  base::Status Delete(v1::PersistentVolume pv, const std::string& claim) {
    pv.ObjectMeta.Name = "pv-" + claim;
    pv.Spec.StorageClassName = "gold";
    pv.Spec.ClaimRef.emplace();
    pv.Spec.ClaimRef->Namespace = "ns";
    pv.Spec.ClaimRef->Name = claim;
    auto d = std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_);
    return (*d->NewDeleter(NewSpecFromPersistentVolume(std::make_shared<v1::PersistentVolume>(pv), false)))->Delete();
  }

  testing::FakeAPIServer api_;
  FakeHeketi heketi_{"admin", "s3cr3t"};
  testing::RecordingMounter mounter_;
  // Holds a pointer to mounter_, which therefore has to be declared before it.
  testing::FakeVolumeHost host_{"/nonexistent", &mounter_};
  std::shared_ptr<VolumePlugin> plugin_;
  std::map<std::string, std::string> params_;
};

// A service that takes the connection and stays silent fails the request
// at its time-out: the provisioning or deletion ends, and is tried again,
// rather than holding its operation for good.
TEST(HeketiClientTest, ASilentServiceFailsTheRequestAtItsTimeOut) {
  base::clock::FakeClock clock;
  std::optional<HeketiClient> client;
  // A future from std::async blocks in its destructor until the task ends. If an assertion below
  // returns early, the stalled request must already have been ended, hence the order of these
  // declarations.
  std::future<base::Status> deleted;
  base::http::testing::StalledListener silent;  // first to go: a stalled request ends with it
  client.emplace("http://" + silent.addr, "", "");
  // Set before the request starts, as the other thread reads it from then on.
  client->clock = &clock;
  deleted = std::async(std::launch::async, [&] { return client->VolumeDelete("vol_1"); });
  silent.WaitGreeted();
  // The clock may be stepped only once the request waits on it: a step taken earlier would be over
  // before the timer exists, and the request would hang. The 60 seconds here are real time, a
  // bound for slow machines.
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, std::chrono::seconds(60))) << "the request has no time-out";
  EXPECT_NE(deleted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Thirty seconds of fake time are enough to reach the time-out; no real time passes for it.
  clock.Step(std::chrono::seconds(30));
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::Status st = deleted.get();
  EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(st.message(), "http://" + silent.addr + "/volumes/vol_1: no answer within the time-out");
}

// An ID taken from a volume's path or from an answer of the service is sent
// as one path element: it never reaches another resource of the service.
TEST(HeketiClientTest, IDsAreSentAsOnePathElement) {
  base::Mutex mu;
  std::vector<std::string> paths;
  testing::LoopbackServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      // The raw request target, so percent escapes are seen just as they were sent.
      paths.push_back(std::string(r.msg.target()));
    }
    base::http::Response res{bh::status::not_found, 11};
    res.body() = "not found";
    (void)w.Send(std::move(res));
  });
  HeketiClient client(server.Url(), "", "");
  // These calls all fail because the server answers 404 to everything; what matters is the paths
  // it recorded.
  EXPECT_FALSE(client.VolumeDelete("../clusters/c1").ok());
  EXPECT_FALSE(client.VolumeDelete("..").ok());
  EXPECT_FALSE(client.ClusterNodes("c1?x=1").ok());
  EXPECT_FALSE(client.NodeStorageHosts("n1/../../volumes/v2").ok());
  base::MutexLock l(mu);
  // Exactly four requests, in call order. "/" becomes %2F, "?" %3F and "=" %3D. Dots beside other
  // text stay as they are, but an ID that is just ".." is escaped as %2E%2E, since it would
  // otherwise name the parent path.
  EXPECT_THAT(paths, ::testing::ElementsAre("/volumes/..%2Fclusters%2Fc1", "/volumes/%2E%2E", "/clusters/c1%3Fx%3D1",
                                            "/nodes/n1%2F..%2F..%2Fvolumes%2Fv2"));
}

// Answers whose members are missing or of another type fail the read: a
// volume without a name would be stored with an empty path, and a node or
// host left out unseen would leave the volume's endpoints short.
TEST(HeketiClientTest, AnswersOfAnotherShapeFailTheRead) {
  base::Mutex mu;
  std::string answer;  // the body of every answer (status 200)
  testing::LoopbackServer server([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::ok, 11};
    base::MutexLock l(mu);
    res.body() = answer;
    (void)w.Send(std::move(res));
  });
  HeketiClient client(server.Url(), "", "");
  enum Call { kCreate, kCluster, kNode };
  // A create answer may leave out "size" but not "name", which may not be empty either. A cluster
  // without "nodes" is read as having none, yet one element of the wrong type fails the whole list
  // instead of being skipped.
  const struct {
    Call call;
    const char* answer;
    bool ok;
  } cases[] = {
      {kCreate, R"({"id":"v1","name":"vol_v1","cluster":"c1","size":2})", true},
      {kCreate, R"({"id":"v1","name":"vol_v1","cluster":"c1"})", true},
      {kCreate, R"({"id":"v1","cluster":"c1","size":2})", false},
      {kCreate, R"({"id":"v1","name":"","cluster":"c1"})", false},
      {kCreate, R"({"id":7,"name":"vol_v1","cluster":"c1"})", false},
      {kCreate, R"({"id":"v1","name":"vol_v1","cluster":["c1"]})", false},
      {kCreate, R"({"id":"v1","name":"vol_v1","cluster":"c1","size":"2"})", false},
      {kCluster, R"({"id":"c1","nodes":["n1","n2"]})", true},
      {kCluster, R"({"id":"c1"})", true},
      {kCluster, R"({"id":"c1","nodes":"n1"})", false},
      {kCluster, R"({"id":"c1","nodes":["n1",2]})", false},
      {kNode, R"({"hostnames":{"storage":["192.168.0.1"]}})", true},
      {kNode, R"({"hostnames":"192.168.0.1"})", false},
      {kNode, R"({"hostnames":{"storage":"192.168.0.1"}})", false},
      {kNode, R"({"hostnames":{"storage":["192.168.0.1",{}]}})", false},
  };
  for (const auto& c : cases) {
    {
      // Released before the client is called: the handler takes the same mutex, so holding it
      // across the call would deadlock.
      base::MutexLock l(mu);
      answer = c.answer;
    }
    base::Status st;
    // The request is the same in each create row; only the answer differs, and it comes straight
    // in a 200 with no queue to poll.
    if (c.call == kCreate) st = client.VolumeCreate({1, {}, {"replicate", 3, 0, 0}, 2000}).status();
    if (c.call == kCluster) st = client.ClusterNodes("c1").status();
    if (c.call == kNode) st = client.NodeStorageHosts("n1").status();
    EXPECT_EQ(st.ok(), c.ok) << c.answer << ": " << st.message();
  }
}

TEST_F(GlusterProvisionTest, CreateWithGidFromTheRangeAndDeleteFreesIt) {
  // Sizes are rounded up to whole GiB: 1500Mi is about 1.46Gi, so Heketi is asked for 2 and the
  // volume reports a capacity of 2Gi.
  auto pv = Provision("data", "1500Mi");
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_EQ(pv->ObjectMeta.Annotations.at(kGidAnnotation), "3000");
  EXPECT_EQ(pv->ObjectMeta.Annotations.at("volume.beta.corvane.internal/mount-options"), "auto_unmount");
  EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse("2Gi"));
  // The endpoints name is "glusterfs-dynamic-" plus the claim's name, and the path is the Heketi
  // volume's name, not its ID.
  EXPECT_EQ(pv->Spec.PersistentVolumeSource.Glusterfs, (v1::GlusterfsVolumeSource{"glusterfs-dynamic-data", "vol_v1", false}));
  EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}));
  EXPECT_THAT(heketi_.last_create, HasSubstr(R"("size":2)"));
  EXPECT_THAT(heketi_.last_create, HasSubstr(R"("durability":{"type":"replicate","replicate":{"replica":3}})"));
  std::string ep = api_.Get("/api/v1/namespaces/ns/endpoints/glusterfs-dynamic-data");
  EXPECT_THAT(ep, HasSubstr(R"("ip":"192.168.0.1")"));
  EXPECT_THAT(ep, HasSubstr(R"("ip":"192.168.0.2")"));
  EXPECT_THAT(ep, HasSubstr(R"("gluster.corvane.internal/provisioned-for-pvc":"data")"));
  EXPECT_NE(api_.Get("/api/v1/namespaces/ns/services/glusterfs-dynamic-data"), "");

  auto second = Provision("logs", "1Gi");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->ObjectMeta.Annotations.at(kGidAnnotation), "3001");
  EXPECT_EQ(second->Spec.Capacity.at("storage"), machinery::api::resource::MustParse("1Gi"));
  // 3000 and 3001 are both in use by now, so this claim finds no ID.
  auto full = Provision("more", "1Gi");
  EXPECT_THAT(std::string(full.status().message()), HasSubstr("range full"));

  auto deleted = Delete(*pv, "data");
  ASSERT_TRUE(deleted.ok()) << deleted.message() << " " << fmt::format("{}", fmt::join(api_.Requests(), "; "));
  // The volume's path says vol_v1 but the service knows it as v1, so the prefix has to be taken
  // off before the deletion is sent.
  EXPECT_EQ(heketi_.Volumes().count("v1"), 0u);
  EXPECT_EQ(api_.Get("/api/v1/namespaces/ns/services/glusterfs-dynamic-data"), "");
  EXPECT_EQ(api_.Get("/api/v1/namespaces/ns/endpoints/glusterfs-dynamic-data"), "");
  // The claim that failed above now succeeds with 3000, the only free ID, as "logs" still holds
  // 3001.
  auto again = Provision("more", "1Gi");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->ObjectMeta.Annotations.at(kGidAnnotation), "3000");
}

// A volume whose group-ID annotation is missing, or is no group ID, is
// deleted without giving an ID back: the table keeps the one it was given.
TEST_F(GlusterProvisionTest, AVolumeWithoutAReadableGidFreesNone) {
  const struct {
    const char* claim;
    std::optional<std::string> gid;  // the annotation at deletion, none: removed
    const char* logged;              // "" for no line
  } cases[] = {
      {"data", std::nullopt, ""},
      {"logs", "x", "glusterfs: failed to parse gid x "},
  };
  // The first round takes 3000 and does not give it back, so the second one gets 3001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    auto pv = Provision(c.claim, "1Gi");
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    if (c.gid) {
      pv->ObjectMeta.Annotations[kGidAnnotation] = *c.gid;
    } else {
      pv->ObjectMeta.Annotations.erase(kGidAnnotation);
    }
    base::testing::LogCapture log;
    ASSERT_TRUE(Delete(*pv, c.claim).ok());
    // Tests the first character: an empty string skips the check.
    if (*c.logged) EXPECT_TRUE(log.Has(c.logged)) << ::testing::PrintToString(log.Lines());
  }
  // Both IDs of the range (3000, 3001) are still taken.
  EXPECT_THAT(std::string(Provision("more", "1Gi").status().message()), HasSubstr("range full"));
}

// The cluster list and the storage hosts are logged as lists.
TEST_F(GlusterProvisionTest, ClustersAndHostsAreLoggedAsLists) {
  // The fake service ignores the cluster list and always answers with c1, so c2 need not exist.
  params_["clusterid"] = "c1,c2";
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  auto pv = Provision("data", "1Gi");
  // Verbosity is process-wide and ASSERT_TRUE returns on failure, so it is put back before the
  // first assertion.
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_THAT(heketi_.last_create, HasSubstr(R"("clusters":["c1","c2"])"));
  EXPECT_TRUE(log.Has("glusterfs: provided clusterIDs: [c1 c2]"));
  EXPECT_TRUE(log.Has("glusterfs: hostlist :[192.168.0.1 192.168.0.2]"));
}

// Only the class's own volumes hold IDs of its table; a volume's class is
// its class annotation before its class name.
TEST_F(GlusterProvisionTest, TablesStartFromTheStoredVolumes) {
  // The class name says silver but the annotation says gold, so this volume holds 3000 in gold's
  // table.
  api_.Put("/api/v1/persistentvolumes/old",
           R"({"kind":"PersistentVolume","apiVersion":"v1","metadata":{"name":"old","annotations":)"
           R"({"pv.beta.corvane.internal/gid":"3000","volume.beta.corvane.internal/storage-class":"gold"}},)"
           R"("spec":{"storageClassName":"silver"}})");
  // Has no class annotation, so its class name counts: 3001 is taken in silver only and stays free
  // in gold.
  api_.Put("/api/v1/persistentvolumes/silver",
           R"({"kind":"PersistentVolume","apiVersion":"v1","metadata":{"name":"silver","annotations":)"
           R"({"pv.beta.corvane.internal/gid":"3001"}},"spec":{"storageClassName":"silver"}})");
  // Both volumes were stored after SetUp initialised the plug-in and still count, so the table is
  // filled later than that. With 3000 held by "old", 3001 is what remains.
  auto pv = Provision("data", "1Gi");
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_EQ(pv->ObjectMeta.Annotations.at(kGidAnnotation), "3001");
}

// An endpoints object of the name that this claim's provisioning did not
// make is never taken over: the new Heketi volume is removed again and
// its group ID is free.
TEST_F(GlusterProvisionTest, AForeignEndpointsObjectIsRefused) {
  // Carries no provisioned-for-pvc mark, which the objects made by provisioning have.
  api_.Put("/api/v1/namespaces/ns/endpoints/glusterfs-dynamic-data",
           R"({"kind":"Endpoints","apiVersion":"v1","metadata":{"name":"glusterfs-dynamic-data","namespace":"ns"},)"
           R"("subsets":[{"addresses":[{"ip":"6.6.6.6"}]}]})");
  auto pv = Provision("data", "1Gi");
  ASSERT_FALSE(pv.ok());
  EXPECT_THAT(std::string(pv.status().message()), HasSubstr("were not made for claim data"));
  EXPECT_TRUE(heketi_.Volumes().empty());
  // Another claim, so its object names do not meet the foreign one; getting 3000 shows that the
  // failed attempt returned its ID.
  auto other = Provision("logs", "1Gi");
  ASSERT_TRUE(other.ok()) << other.status().message();
  EXPECT_EQ(other->ObjectMeta.Annotations.at(kGidAnnotation), "3000");
}

TEST_F(GlusterProvisionTest, AWrongKeyIsRefusedByTheService) {
  // Changes only what Provision passes; the stored class still names the first secret.
  params_["secretName"] = "other";
  api_.Put("/api/v1/namespaces/ns/secrets/other",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"other","namespace":"ns"},)"
           R"("type":"corvane.internal/glusterfs","data":{"key":"d3Jvbmc="}})");
  auto pv = Provision("data", "1Gi");
  ASSERT_FALSE(pv.ok());
  // The fake service refuses the token before it looks at the path, so no volume is made, and its
  // status code must show in the error.
  EXPECT_THAT(std::string(pv.status().message()), HasSubstr("401"));
  auto again = Provision("data", "1Gi");  // the group ID was given back
  EXPECT_THAT(std::string(again.status().message()), ::testing::Not(HasSubstr("range full")));
}

// A service or endpoints object that cannot be looked up at deletion is
// reported as not deleted, and the other one still goes; the deletion
// itself succeeds, as the Heketi volume is gone.
TEST_F(GlusterProvisionTest, AFailedLookupAtDeletionIsReportedNotSwallowed) {
  const struct {
    const char* claim;
    const char* failing;  // the collection whose object cannot be read
    const char* kept;     // the collection whose object must be gone
    const char* what;     // as the error names it
  } cases[] = {
      {"data", "services", "endpoints", "service"},
      {"logs", "endpoints", "services", "endpoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    auto pv = Provision(c.claim, "1Gi");
    ASSERT_TRUE(pv.ok()) << pv.status().message();
    const std::string name = std::string("glusterfs-dynamic-") + c.claim;
    // Set after Provision, so that provisioning is not disturbed. The path holds the object's
    // name, and each row has its own claim, so the first row's failure does not reach the second.
    api_.FailRequests("GET", fmt::format("/api/v1/namespaces/ns/{}/{}", c.failing, name));
    const int verbosity = base::Verbosity();
    base::SetVerbosity(1);
    base::testing::LogCapture log;
    auto deleted = Delete(*pv, c.claim);
    base::SetVerbosity(verbosity);
    ASSERT_TRUE(deleted.ok()) << deleted.message();
    // Ends before the cause of the failure, whose wording is left open; hence the match on the
    // start of the line.
    const std::string failed = fmt::format("glusterfs: error when deleting endpoint/service :error deleting {} ns/{}: ",
                                           c.what, name);
    EXPECT_THAT(log.Lines(), Contains(StartsWith(failed)));
    // The success line must be missing even though one of the two objects was deleted.
    EXPECT_FALSE(log.Has(fmt::format("glusterfs: [ns/{}] deleted successfully ", name)));
    // For "data" the service lookup fails and the endpoints must be gone; for "logs" it is the
    // other way round.
    EXPECT_EQ(api_.Get(fmt::format("/api/v1/namespaces/ns/{}/{}", c.kept, name)), "");
  }
}

}  // namespace
}  // namespace unicorv::pkg::volume::glusterfs
