#include "pkg/volume/portworx/portworx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/volume/portworx/osd_client.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/testing/loopback_server.h"
#include "pkg/volume/testing/recording_mounter.h"

namespace unicorv::pkg::volume::portworx {
namespace {

namespace fs = std::filesystem;
namespace bh = base::http::bh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The OpenStorage REST service of a node: records "METHOD path body".
class FakeOsd {
 public:
  int Port() const { return server_.Port(); }
  // A service that is down answers every call 503.
  void SetDown(bool down) {
    base::MutexLock l(mu_);
    down_ = down;
  }
  // Unmount requests answer 500 while refused.
  void RefuseUnmount(bool refuse) {
    base::MutexLock l(mu_);
    refuse_unmount_ = refuse;
  }
  // The calls other than the versions checks.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c != "GET /v1/osd-volumes/versions") out.push_back(c);
    }
    return out;
  }

 private:
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      base::MutexLock l(mu_);
      std::string line = std::string(r.msg.method_string()) + " " + r.path;
      if (!r.msg.body().empty()) line += " " + r.msg.body();
      calls_.push_back(line);
      base::http::Response res{down_ ? bh::status::service_unavailable : bh::status::ok, 11};
      if (refuse_unmount_ && r.msg.body().find(R"("mount":"off")") != std::string::npos) {
        res.result(bh::status::internal_server_error);
      }
      if (r.msg.method() == bh::verb::post) res.body() = R"({"id":"px-123"})";
      if (r.path == "/v1/osd-volumes/versions") res.body() = R"(["v1"])";
      (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
  bool refuse_unmount_ GUARDED_BY(mu_) = false;
  testing::LoopbackServer server_{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }};
};

class PortworxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    host_ = std::make_unique<testing::FakeVolumeHost>(root_, &mounter_);
    host_->host_name = "127.0.0.1";
    host_->corv_client = api_.Clientset();
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(osd_.Port())}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-1";
  }
  base::Result<v1::PersistentVolume> Provision(std::string size, std::vector<std::string> modes,
                                              std::map<std::string, std::string> params = {}) {
    auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
    pvc->ObjectMeta.Name = "data";
    pvc->Spec.AccessModes = std::move(modes);
    pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse(size);
    VolumeOptions o;
    o.PVC = pvc;
    o.PVName = "pvc-1";
    o.Parameters = std::move(params);
    return (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_)->NewProvisioner(o))->Provision();
  }

  base::testing::TempDir temp_dir_{"portworx_volume_test"};
  std::string root_;
  FakeOsd osd_;
  testing::FakeAPIServer api_;
  testing::RecordingMounter mounter_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

// An inline volume "data" of the Portworx volume px-9: the service hears
// px-9 for attach, mount, unmount and detach, and "ro" reaches the mount.
TEST_F(PortworxTest, NodeCallsNameTheVolumeIDAndKeepReadOnly) {
  v1::Volume v;
  v.Name = "data";
  v.VolumeSource.PortworxVolume = v1::PortworxVolumeSource{"px-9", "ext4", true};
  auto m = *plugin_->NewMounter(NewSpecFromVolume(v), pod_, {});
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_FALSE(m->GetAttributes().Managed);
  // Every directory the set-up made keeps other users out.
  EXPECT_THAT(testing::OpenToOthers(root_, m->GetPath()), ::testing::IsEmpty());
  auto u = *plugin_->NewUnmounter("data", "uid-1");
  ASSERT_TRUE(u->TearDown().ok());
  std::string dir = m->GetPath();
  EXPECT_THAT(osd_.Calls(),
              ElementsAre(R"(PUT /v1/osd-volumes/px-9 {"action":{"attach":"on"}})",
                          R"(PUT /v1/osd-volumes/px-9 {"action":{"mount":"on","mount_path":")" + dir + R"(","read_only":true}})",
                          R"(PUT /v1/osd-volumes/px-9 {"action":{"mount":"off","mount_path":")" + dir + R"("}})",
                          R"(PUT /v1/osd-volumes/px-9 {"action":{"attach":"off"}})"));

  // A directory that is already a mount point asks the service nothing.
  mounter_.AddMountPoint({"/dev/pxd/pxd9", dir, "ext4", {}, 0, 0});
  fs::create_directories(dir);
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(osd_.Calls().size(), 4u);
}

// A volume ID is one element of the service's path: what would end the
// path or step out of it in a spec's ID stays part of the ID the service
// hears, so a pod names no other volume or call by it.
TEST_F(PortworxTest, AVolumeIDNamesOnlyItsVolume) {
  for (const std::string id : {"px-9?action=delete", "../px-other", "px#9"}) {
    SCOPED_TRACE(id);
    v1::Volume v;
    v.Name = "data";
    v.VolumeSource.PortworxVolume = v1::PortworxVolumeSource{id, "", false};
    const size_t before = osd_.Calls().size();
    ASSERT_TRUE((*plugin_->NewMounter(NewSpecFromVolume(v), pod_, {}))->SetUp(std::nullopt).ok());
    auto calls = osd_.Calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before], "PUT /v1/osd-volumes/" + id + R"( {"action":{"attach":"on"}})");
    ASSERT_TRUE((*plugin_->NewUnmounter("data", "uid-1"))->TearDown().ok());
    EXPECT_EQ(osd_.Calls().back(), "PUT /v1/osd-volumes/" + id + R"( {"action":{"attach":"off"}})");
  }
}

// A tear-down whose unmount the service refuses stops before the detach,
// and the next one still names the volume set up.
TEST_F(PortworxTest, ARefusedUnmountKeepsTheVolumeAttached) {
  v1::Volume v;
  v.Name = "data";
  v.VolumeSource.PortworxVolume = v1::PortworxVolumeSource{"px-9", "", false};
  ASSERT_TRUE((*plugin_->NewMounter(NewSpecFromVolume(v), pod_, {}))->SetUp(std::nullopt).ok());
  osd_.RefuseUnmount(true);
  EXPECT_FALSE((*plugin_->NewUnmounter("data", "uid-1"))->TearDown().ok());
  auto calls = osd_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls.back(), HasSubstr(R"(PUT /v1/osd-volumes/px-9 {"action":{"mount":"off")"));
  osd_.RefuseUnmount(false);
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "uid-1"))->TearDown().ok());
  EXPECT_EQ(osd_.Calls().back(), R"(PUT /v1/osd-volumes/px-9 {"action":{"attach":"off"}})");
}

TEST_F(PortworxTest, ProvisionSizesModesAndParameters) {
  auto pv = Provision("1", {}, {{"size", "100"}, {"repl", "2"}, {"fs", "xfs"}});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse("1Gi"));
  EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadWriteMany"}));
  EXPECT_EQ(pv->Spec.PersistentVolumeSource.PortworxVolume->VolumeID, "px-123");
  EXPECT_EQ(pv->ObjectMeta.Annotations.at("corvane.internal/createdby"), "portworx-volume-dynamic-provisioner");
  EXPECT_THAT(osd_.Calls(), ElementsAre(R"(POST /v1/osd-volumes {"locator":{"name":"pvc-1","volume_labels":{"pvc":"data"}},)"
                                        R"("source":{},"spec":{"size":1073741824,"format":"xfs","ha_level":2}})"));
  EXPECT_THAT(std::string(Provision("1Gi", {"ReadOnlyMany"}).status().message()), HasSubstr("invalid AccessModes"));
  // A refused value is quoted with escapes: a bell by its name, a code
  // point that does not print by its number.
  for (const auto& [key, message] : {std::pair{"repl", R"(invalid value "x\a\u200b" for repl)"},
                                     {"fs", R"(invalid value "x\a\u200b" for fs)"}}) {
    EXPECT_EQ(Provision("1Gi", {}, {{key, "x\a\u200b"}}).status().message(), message) << key;
  }

  auto pvspec = std::make_shared<v1::PersistentVolume>(*pv);
  auto d = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(NewSpecFromPersistentVolume(pvspec, false));
  // The deleter's path is the volume's path as a mounter has it, for no pod.
  EXPECT_EQ(d->GetPath(), root_ + "/pods//volumes/corvane.internal~portworx-volume/pvc-1");
  ASSERT_TRUE(d->Delete().ok());
  EXPECT_EQ(osd_.Calls().back(), "DELETE /v1/osd-volumes/px-123");
}

// Without a local service, provisioning goes to the cluster service.
TEST_F(PortworxTest, ProvisionFallsBackToTheClusterService) {
  host_->host_name = "127.0.0.3";  // nothing listens there
  EXPECT_THAT(std::string(Provision("1Gi", {}).status().message()),  // and no service object yet
              HasSubstr("Service: portworx-service not found. Consult Portworx docs to deploy it."));
  api_.Put("/api/v1/namespaces/corv-system/services/portworx-service",
           R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"portworx-service","namespace":"corv-system"},)"
           R"("spec":{"clusterIP":"127.0.0.1","ports":[{"port":9001}]}})");
  auto pv = Provision("1Gi", {});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
}

// The controller's volume host has no name: provisioning and deletion use
// this machine's service, with no service object to fall back on.
TEST_F(PortworxTest, AHostWithoutANameUsesThisMachinesService) {
  host_->host_name = "";
  auto pv = Provision("1Gi", {});
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  auto pvspec = std::make_shared<v1::PersistentVolume>(*pv);
  auto d = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(NewSpecFromPersistentVolume(pvspec, false));
  ASSERT_TRUE(d->Delete().ok());
  EXPECT_THAT(osd_.Calls(), ElementsAre(HasSubstr("POST /v1/osd-volumes {"), "DELETE /v1/osd-volumes/px-123"));
}

// The client kept from the last provisioning is checked again, and a
// failed check is said for it as for every fresh client.
TEST_F(PortworxTest, AKeptClientThatStopsAnsweringIsReported) {
  ASSERT_TRUE(Provision("1Gi", {}).ok());
  osd_.SetDown(true);
  base::testing::LogCapture logs;
  EXPECT_FALSE(Provision("1Gi", {}).ok());
  int checks = 0;
  for (const auto& line : logs.Lines()) checks += line.starts_with("portworx client failed driver versions check. Err: ");
  EXPECT_EQ(checks, 2);  // the kept client, then a fresh one for the host name
}

// A create answer names the new volume by a non-empty text ID, and an
// error of any shape but null or empty text fails the creation: the ID
// becomes the persistent volume's.
TEST(OsdClientTest, CreateAnswersOfAnotherShapeFail) {
  base::Mutex mu;
  std::string answer;
  testing::LoopbackServer server([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::ok, 11};
    base::MutexLock l(mu);
    res.body() = answer;
    (void)w.Send(std::move(res));
  });
  OsdClient client("127.0.0.1", server.Port());
  const struct {
    const char* answer;
    const char* want;  // the ID, or the error's text
    bool ok;
  } cases[] = {
      {R"({"id":"px-1"})", "px-1", true},
      {R"({"id":"px-1","error":""})", "px-1", true},
      {R"({"id":"px-1","error":null})", "px-1", true},
      {R"({"id":""})", "portworx: create answer has no id", false},
      {R"({"id":7})", "portworx: create answer has no id", false},
      {R"({"id":"px-1","error":"no space"})", "portworx: no space", false},
      {R"({"id":"px-1","error":{"message":"no space"}})", R"(portworx: {"message":"no space"})", false},
  };
  for (const auto& c : cases) {
    {
      base::MutexLock l(mu);
      answer = c.answer;
    }
    auto id = client.Create("pv-1", "data", "{}");
    ASSERT_EQ(id.ok(), c.ok) << c.answer << ": " << id.status().message();
    EXPECT_EQ(id.ok() ? *id : std::string(id.status().message()), c.want) << c.answer;
  }
}

// A driver port that takes the connection and never answers (a listener
// that never accepts: the connection waits in its backlog): the call ends at
// its time-out.
TEST(OsdClientTest, ADriverThatNeverAnswersEndsTheCallAtItsTimeOut) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  OsdClient c("127.0.0.1", ntohs(addr.sin_port), std::chrono::milliseconds(200));
  auto versions = std::async(std::launch::async, [&] { return c.Versions(); });
  // A minute only so that a call with no end fails here.
  const bool ended = versions.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  close(fd);  // the call, if still waiting, sees its connection go
  ASSERT_TRUE(ended) << "the call never ended";
  EXPECT_THAT(versions.get().message(), HasSubstr("no answer within the time-out"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::portworx
