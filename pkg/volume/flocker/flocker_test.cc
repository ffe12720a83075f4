#include "pkg/volume/flocker/flocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/clock/waiters_testing.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/flocker/control_client.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::flocker {
namespace {

namespace fs = std::filesystem;
namespace bh = base::http::bh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The control service: two nodes, datasets kept in memory; a move shows in
// the state at once, or only after a number of state reads (never with -1).
// Served over TLS and requires the cluster's client certificate.
class FakeControl {
 public:
  FakeControl()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }, Options()) {}
  std::string Port() const { return server_.addr.substr(server_.addr.rfind(':') + 1); }
  void AddDataset(const std::string& id, const std::string& name, const std::string& primary) {
    base::MutexLock l(mu_);
    datasets_[id] = {name, primary};
  }
  std::vector<std::string> Writes() {
    base::MutexLock l(mu_);
    return writes_;
  }
  // From now on a `method` of `path` is answered with `body`.
  void Answer(const std::string& method, const std::string& path, std::string body) {
    base::MutexLock l(mu_);
    fixed_[method + " " + path] = std::move(body);
  }
  // From now on every answer sends its head and first byte and then waits
  // for Release.
  void Stall() {
    base::MutexLock l(mu_);
    stall_ = true;
  }
  void Release() {
    base::MutexLock l(mu_);
    stall_ = false;
    cv_.NotifyAll();
  }
  // Blocks until `n` answers stalled.
  void WaitStalled(int n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return stalled_ >= n; });
  }
  // State reads after a move before the state shows it.
  void MovesShowAfter(int reads) {
    base::MutexLock l(mu_);
    lag_ = reads;
  }
  base::http::testing::TestPki pki;

 private:
  base::http::ServerOptions Options() {
    base::http::ServerOptions o;
    base::http::TlsFiles tls;
    tls.cert_file = pki.server.cert_file;
    tls.key_file = pki.server.key_file;
    tls.trusted_ca_file = pki.ca.cert_file;
    tls.client_cert_auth = true;
    o.tls = tls;
    return o;
  }
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::MutexLock l(mu_);
    if (stall_) {
      if (!w.StartStream(200, {}).ok() || !w.WriteChunk("[").ok()) return;
      ++stalled_;
      cv_.NotifyAll();
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !stall_; });
      (void)w.WriteChunk("]");
      return;
    }
    std::string method(r.msg.method_string());
    // The target as sent, escapes and all.
    if (method != "GET") {
      writes_.push_back(method + " " + std::string(r.msg.target()) + (r.msg.body().empty() ? "" : " " + r.msg.body()));
    }
    std::string body;
    if (auto f = fixed_.find(method + " " + r.path); f != fixed_.end()) {
      body = f->second;
    } else if (r.path == "/v1/state/nodes") {
      body = R"([{"uuid":"n-me","host":"10.0.0.1"},{"uuid":"n-other","host":"10.9.9.9"}])";
    } else if (r.path == "/v1/configuration/datasets" && method == "GET") {
      for (const auto& [id, d] : datasets_) {
        body += fmt::format(R"({}{{"dataset_id":"{}","primary":"{}","metadata":{{"name":"{}"}}}})", body.empty() ? "" : ",", id,
                            d.second, d.first);
      }
      body = "[" + body + "]";
    } else if (r.path == "/v1/state/datasets") {
      if (!moving_.empty() && lag_ >= 0 && reads_since_move_++ >= lag_) {
        for (const auto& [id, primary] : moving_) datasets_[id].second = primary;
        moving_.clear();
      }
      for (const auto& [id, d] : datasets_) {
        body += fmt::format(R"({}{{"dataset_id":"{}","primary":"{}","path":"/flocker/{}"}})", body.empty() ? "" : ",", id,
                            d.second, id);
      }
      body = "[" + body + "]";
    } else if (r.path.starts_with("/v1/configuration/datasets/") && method == "POST") {
      std::string id = r.path.substr(27);
      auto at = r.msg.body().find("\"primary\":\"");
      moving_[id] = r.msg.body().substr(at + 11, r.msg.body().find('"', at + 11) - at - 11);
      reads_since_move_ = 0;
      if (lag_ == 0) {
        datasets_[id].second = moving_[id];
        moving_.clear();
      }
      body = "{}";
    } else if (r.path == "/v1/configuration/datasets" && method == "POST") {
      datasets_["new-1"] = {"", "n-me"};
      body = R"({"dataset_id":"new-1","primary":"n-me"})";
    } else if (r.path.starts_with("/v1/configuration/datasets/") && method == "DELETE") {
      datasets_.erase(r.path.substr(27));
      body = "{}";
    }
    base::http::Response res{bh::status::ok, 11};
    res.body() = body;
    (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool stall_ GUARDED_BY(mu_) = false;
  int stalled_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::pair<std::string, std::string>> datasets_ GUARDED_BY(mu_);  // id: name, primary
  std::map<std::string, std::string> moving_ GUARDED_BY(mu_);  // id: the primary asked for
  int lag_ GUARDED_BY(mu_) = 0;
  int reads_since_move_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> fixed_ GUARDED_BY(mu_);  // "<method> <path>": answer
  base::http::testing::TestServer server_;
};

class FlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    env_ = {{"FLOCKER_CONTROL_SERVICE_HOST", "localhost"},
            {"FLOCKER_CONTROL_SERVICE_PORT", control_.Port()},
            {"FLOCKER_CONTROL_SERVICE_CA_FILE", control_.pki.ca.cert_file},
            {"FLOCKER_CONTROL_SERVICE_CLIENT_KEY_FILE", control_.pki.client.key_file},
            {"FLOCKER_CONTROL_SERVICE_CLIENT_CERT_FILE", control_.pki.client.cert_file}};
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(
                                        [this](const std::string& k) {
                                          auto it = env_.find(k);
                                          return it == env_.end() ? std::string() : it->second;
                                        },
                                        &clock_)})
                    .ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
  }
  Spec PV(v1::FlockerVolumeSource src, bool ro) {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = "pv-1";
    pv->Spec.PersistentVolumeSource.Flocker = std::move(src);
    return NewSpecFromPersistentVolume(pv, ro);
  }

  FakeControl control_;
  base::clock::FakeClock clock_;
  std::map<std::string, std::string> env_;
  base::testing::TempDir temp_dir_{"flocker_volume_test"};
  std::string root_;
  testing::RecordingMounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(FlockerTest, ADatasetElsewhereIsMovedHereAndBoundReadOnly) {
  control_.AddDataset("ds-1", "db", "n-other");
  auto m = *plugin_->NewMounter(PV({"db", ""}, true), pod_, {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(control_.Writes(), ElementsAre(R"(POST /v1/configuration/datasets/ds-1 {"primary":"n-me"})"));
  EXPECT_THAT(mounter_.Log(), ElementsAre("mount /flocker/ds-1 " + m->GetPath() + "  bind,ro"));
  // Every directory the set-up made keeps other users out.
  for (std::string d : {"/pods/uid-1", "/pods/uid-1/volumes", "/pods/uid-1/volumes/corvane.internal~flocker",
                        "/pods/uid-1/volumes/corvane.internal~flocker/pv-1"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07, 0u) << d;
  }
}

// The dataset's directory is made from the UUID the control service names
// for it: one that is not a single path element is never mounted.
TEST_F(FlockerTest, AServiceNamedUUIDOutsideTheDatasetDirectoryIsRefused) {
  // An empty one would name the whole dataset directory.
  for (auto [id, why] : std::vector<std::pair<std::string, std::string>>{{"../../etc", "invalid dataset UUID"},
                                                                         {"a/b", "invalid dataset UUID"},
                                                                         {"..", "invalid dataset UUID"},
                                                                         {".", "invalid dataset UUID"},
                                                                         {"", "named no dataset UUID"}}) {
    control_.AddDataset(id, "db-" + id, "n-me");
    auto m = *plugin_->NewMounter(PV({"db-" + id, ""}, false), pod_, {});
    auto st = m->SetUp(std::nullopt);
    EXPECT_FALSE(st.ok()) << id;
    EXPECT_THAT(std::string(st.message()), HasSubstr(why)) << id;
  }
  // A source naming such a UUID itself gets no mounter.
  for (const char* id : {".", "..", "a/b"}) {
    auto m = plugin_->NewMounter(PV({"", id}, false), pod_, {});
    ASSERT_FALSE(m.ok()) << id;
    EXPECT_THAT(std::string(m.status().message()), HasSubstr("invalid dataset UUID")) << id;
  }
  // A name the service does not know is quoted with escapes: a bell by its
  // name, a code point that does not print by its number.
  auto unknown = *plugin_->NewMounter(PV({"db\a\u200b", ""}, false), pod_, {});
  EXPECT_THAT(std::string(unknown->SetUp(std::nullopt).message()), HasSubstr(R"(flocker: no dataset named "db\a\u200b")"));
  EXPECT_TRUE(mounter_.Log().empty());
}

// A bind mount that fails leaves no pod directory behind; the mount's
// error is what set-up says. The failed mount is reported only once the
// clean-up got through; a clean-up that stopped says why in its own words.
TEST_F(FlockerTest, AFailedBindLeavesNoDirectory) {
  control_.AddDataset("ds-3", "", "n-me");
  struct Case {
    const char* name;
    bool remove_target;  // the failed mount took the directory away
    std::string line;    // the error line logged, <dir> for the directory
  } cases[] = {
      {"cleaned up", false, "mount of disk <dir> failed: mount: /flocker/ds-3: no such file or directory"},
      {"clean-up check fails", true, "isLikelyNotMountPoint check failed: stat <dir>: no such file or directory"},
  };
  for (const auto& c : cases) {
    mounter_.SetMountHook([&](const std::string&, const std::string& target, const std::string&,
                              const std::vector<std::string>&) {
      if (c.remove_target) fs::remove(target);
      return base::Internal("mount: /flocker/ds-3: no such file or directory");
    });
    auto m = *plugin_->NewMounter(PV({"", "ds-3"}, false), pod_, {});
    base::testing::LogCapture log;
    auto st = m->SetUp(std::nullopt);
    EXPECT_EQ(st.message(), "mount: /flocker/ds-3: no such file or directory") << c.name;
    EXPECT_FALSE(fs::exists(m->GetPath())) << c.name;
    std::vector<std::string> errors;
    for (const auto& l : log.Lines()) {
      if (l.find("mount of disk") != std::string::npos || l.find("check failed") != std::string::npos) {
        errors.push_back(l);
      }
    }
    std::string want = c.line;
    want.replace(want.find("<dir>"), 5, m->GetPath());
    EXPECT_THAT(errors, ElementsAre(want)) << c.name;
  }
}

TEST_F(FlockerTest, ADatasetHereIsNotMovedAndTheServiceMustProveItself) {
  control_.AddDataset("ds-2", "", "n-me");
  auto m = *plugin_->NewMounter(PV({"", "ds-2"}, false), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_TRUE(control_.Writes().empty());

  // A control service whose certificate the cluster's CA did not sign is
  // never trusted.
  env_["FLOCKER_CONTROL_SERVICE_CA_FILE"] = control_.pki.other_ca.cert_file;
  fs::remove_all(root_ + "/pods");
  mounter_.Reset();
  auto other = *plugin_->NewMounter(PV({"", "ds-2"}, false), pod_, {});
  EXPECT_FALSE(other->SetUp(std::nullopt).ok());
  EXPECT_TRUE(mounter_.Log().empty());
}

// A move is awaited by reading the state every 5 s: set-up goes on once the
// state shows this node as the primary, and gives up at 120 s.
TEST_F(FlockerTest, AMoveIsAwaitedUntilTheStateShowsItOrTheWaitRunsOut) {
  struct Case {
    const char* what;
    int lag;  // state reads before the move shows; -1: never
    std::chrono::seconds waited;
    std::string error;  // empty: set up
  } cases[] = {
      {"shows after three ticks", 3, 15s, ""},
      {"never shows", -1, 120s,
       "Timed out waiting for the datasetUUID: 'ds-1' to be moved to the primary: 'n-me'\n<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control_.AddDataset("ds-1", "db", "n-other");
    control_.MovesShowAfter(c.lag);
    fs::remove_all(root_ + "/pods");
    mounter_.Reset();
    auto m = *plugin_->NewMounter(PV({"db", ""}, false), pod_, {});
    const auto start = clock_.SteadyNow();
    auto done = std::async(std::launch::async, [&] { return m->SetUp(std::nullopt); });
    // The clock moves only while set-up waits on it, one tick at a time.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock_.Waiters() > 0) clock_.Step(5s);
    }
    auto st = done.get();
    EXPECT_EQ(clock_.SteadyNow() - start, c.waited);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_THAT(mounter_.Log(), ElementsAre("mount /flocker/ds-1 " + m->GetPath() + "  bind"));
    } else {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_TRUE(mounter_.Log().empty());
    }
  }
}

// A control service that sends its head and then stalls fails the request
// at its time-out, rather than holding the volume's operation for good.
TEST(FlockerControlClientTest, AStalledAnswerFailsAtTheRequestsTimeOut) {
  FakeControl control;
  base::clock::FakeClock clock;
  ControlSettings s{"localhost", std::stoi(control.Port()), control.pki.ca.cert_file, control.pki.client.key_file,
                    control.pki.client.cert_file};
  ControlClient client(s, "10.0.0.1", &clock);
  std::future<base::Result<std::vector<std::string>>> nodes;
  struct Releaser {
    FakeControl& c;
    ~Releaser() { c.Release(); }
  } releaser{control};
  control.Stall();
  nodes = std::async(std::launch::async, [&] { return client.ListNodes(); });
  control.WaitStalled(1);
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 1, 60s)) << "the request has no time-out";
  EXPECT_NE(nodes.wait_for(0s), std::future_status::ready);
  clock.Step(1min);
  ASSERT_EQ(nodes.wait_for(60s), std::future_status::ready);
  auto got = nodes.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), base::Code::kDeadlineExceeded);
  EXPECT_EQ(got.status().message(), "https://localhost:" + control.Port() + "/v1/state/nodes: no answer within the time-out");
}

// A dataset UUID goes into the request's path as one escaped element, and
// a node UUID into its body as a JSON string: neither can point the
// request elsewhere or add to what it asks.
TEST(FlockerControlClientTest, NamesFromSpecsAndAnswersStayInTheirPlace) {
  FakeControl control;
  ControlSettings s{"localhost", std::stoi(control.Port()), control.pki.ca.cert_file, control.pki.client.key_file,
                    control.pki.client.cert_file};
  ControlClient client(s, "10.0.0.1");
  (void)client.UpdatePrimaryForDataset(R"(n-me","maximum_size":1,"x":")", "ds-1/../../state/nodes");
  (void)client.DeleteDataset("ds-2?force=1");
  EXPECT_THAT(control.Writes(),
              ElementsAre(R"(POST /v1/configuration/datasets/ds-1%2F..%2F..%2Fstate%2Fnodes {"primary":"n-me\",\"maximum_size\":1,\"x\":\""})",
                          "DELETE /v1/configuration/datasets/ds-2%3Fforce%3D1"));
}

// An answer with a member of another type, or of another shape than a
// list, fails the call whole: read as empty, it would make the dataset look
// unattached, absent (and so created again), or a node nameless.
TEST(FlockerControlClientTest, AMisshapenAnswerFailsTheCallWhole) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/v1/state/nodes", R"([{"uuid":7,"host":"10.0.0.1"}])", "flocker: nodes: \"uuid\" is not text"},
      {"GET", "/v1/state/nodes", R"([{"uuid":"n-1","host":["10.0.0.1"]}])", "flocker: nodes: \"host\" is not text"},
      {"GET", "/v1/state/nodes", R"({"uuid":"n-1","host":"10.0.0.1"})", "flocker: nodes: the answer is not a list"},
      {"GET", "/v1/state/datasets", R"([{"dataset_id":"d-1","primary":1,"path":"/flocker/d-1"}])",
       "flocker: dataset states: \"primary\" is not text"},
      {"GET", "/v1/state/datasets", R"([{"dataset_id":"d-1","primary":"n-me","path":{}}])",
       "flocker: dataset states: \"path\" is not text"},
      {"GET", "/v1/configuration/datasets", R"([{"dataset_id":5,"metadata":{"name":"vol"}}])",
       "flocker: datasets: \"dataset_id\" is not text"},
      {"GET", "/v1/configuration/datasets", R"([{"dataset_id":"d-1","metadata":{"name":false}}])",
       "flocker: datasets: \"name\" is not text"},
      {"GET", "/v1/configuration/datasets", R"([{"dataset_id":"d-1","metadata":"vol"}])",
       "flocker: datasets: \"metadata\" is not an object"},
      {"GET", "/v1/configuration/datasets", R"([{"dataset_id":"d-1","deleted":"no","metadata":{"name":"vol"}}])",
       "flocker: datasets: \"deleted\" is not a boolean"},
      {"GET", "/v1/configuration/datasets", R"({})", "flocker: datasets: the answer is not a list"},
      {"POST", "/v1/configuration/datasets", R"({"dataset_id":"new-1","primary":["n-me"]})",
       "flocker: create answer: \"primary\" is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    FakeControl control;
    control.AddDataset("d-1", "vol", "n-me");
    control.Answer(c.method, c.path, c.body);
    ControlSettings s{"localhost", std::stoi(control.Port()), control.pki.ca.cert_file, control.pki.client.key_file,
                      control.pki.client.cert_file};
    ControlClient client(s, "10.0.0.1");
    std::vector<base::Status> got = {client.GetPrimaryUUID().status(), client.ListNodes().status(),
                                     client.GetDatasetState("d-1").status(), client.GetDatasetID("vol").status(),
                                     client.CreateDataset("n-me", 1, {}).status()};
    bool failed = false;
    for (const auto& st : got) {
      if (st.ok()) continue;
      EXPECT_EQ(st.code(), base::Code::kDataLoss);
      EXPECT_EQ(st.message(), c.error);
      failed = true;
    }
    EXPECT_TRUE(failed);
  }
}

TEST_F(FlockerTest, ProvisionAndDelete) {
  auto provision = [&](std::map<std::string, std::string> params) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->ObjectMeta.Name = "data";
    pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse("1");
    VolumeOptions o;
    o.PVC = pvc;
    o.PVName = "pvc-1";
    o.Parameters = std::move(params);
    return (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
  };
  auto pv = provision({});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse("1Gi"));
  EXPECT_EQ(pv->Spec.PersistentVolumeSource.Flocker, (v1::FlockerVolumeSource{"", "new-1"}));
  EXPECT_THAT(control_.Writes().at(0), HasSubstr(R"("maximum_size":1073741824,"metadata":{"pvc":"data","type":"cvz-dynamic-prov"})"));
  EXPECT_EQ(provision({{"harmless", "1"}}).status().message(),
            "Provisioning failed: Specified at least one unsupported parameter");

  auto d = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(
      NewSpecFromPersistentVolume(std::make_shared<v1::PersistentVolume>(*pv), false));
  EXPECT_EQ(d->GetPath(), host_->GetPodVolumeDir("", "corvane.internal~flocker", "pvc-1"));
  ASSERT_TRUE(d->Delete().ok());
  EXPECT_EQ(control_.Writes().back(), "DELETE /v1/configuration/datasets/new-1");
  // A UUID that is not one path element, from the volume or from the
  // service, is never sent in a delete.
  const size_t writes = control_.Writes().size();
  control_.AddDataset("", "db-empty", "n-me");
  for (auto [src, why] : std::vector<std::pair<v1::FlockerVolumeSource, std::string>>{
           {{"", "../leases"}, "invalid dataset UUID"},
           {{"", "a/b"}, "invalid dataset UUID"},
           {{"db-empty", ""}, "named no dataset UUID"}}) {
    auto bad = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(PV(src, false));
    auto st = bad->Delete();
    EXPECT_FALSE(st.ok()) << src.DatasetUUID;
    EXPECT_THAT(std::string(st.message()), HasSubstr(why)) << src.DatasetUUID;
  }
  EXPECT_EQ(control_.Writes().size(), writes);

  env_["FLOCKER_CONTROL_SERVICE_PORT"] = "+" + control_.Port();  // a decimal with its sign
  EXPECT_TRUE(provision({}).ok());
  env_["FLOCKER_CONTROL_SERVICE_PORT"] = "x";
  EXPECT_THAT(std::string(provision({}).status().message()), HasSubstr("invalid syntax"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::flocker
