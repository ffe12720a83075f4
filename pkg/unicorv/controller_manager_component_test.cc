#include "pkg/unicorv/controller_manager_component.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "pkg/unicorv/scheduler_component.h"

namespace unicorv::pkg::unicorv {
namespace {

// The certificate-request signer gets the cluster authority by default; a
// user's entry for either file wins over it, and the other keeps the default.
TEST(ControllerManagerOptionsTest, SignerUsesClusterAuthorityUnlessTheUserSetsIt) {
  const ControllerManagerSettings settings{.corvconfig = "/state/corvconfig",
                                           .service_account_key_file = "/state/certs/apiserver.key",
                                           .root_ca_file = "/state/certs/ca.crt",
                                           .cluster_signing_cert_file = "/state/certs/ca.crt",
                                           .cluster_signing_key_file = "/state/certs/ca.key"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string cert, key;
  } cases[] = {
      {"default", {}, "/state/certs/ca.crt", "/state/certs/ca.key"},
      {"user cert",
       {"controller-manager.ClusterSigningCertFile=/mine/ca.crt"},
       "/mine/ca.crt",
       "/state/certs/ca.key"},
      {"user pair",
       {"controller-manager.ClusterSigningCertFile=/mine/ca.crt",
        "controller-manager.ClusterSigningKeyFile=/mine/ca.key"},
       "/mine/ca.crt",
       "/mine/ca.key"},
      {"other component's entry", {"apiserver.ClusterSigningCertFile=/mine/ca.crt"}, "/state/certs/ca.crt",
       "/state/certs/ca.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraOptionSlice extra;
    for (const auto& e : c.extra) ASSERT_TRUE(extra.Set(e).ok()) << e;
    auto o = ControllerManagerOptions(settings, extra);
    const auto& cfg = o.CorvControllerManagerConfiguration;
    EXPECT_EQ(cfg.ClusterSigningCertFile, c.cert);
    EXPECT_EQ(cfg.ClusterSigningKeyFile, c.key);
    EXPECT_EQ(cfg.ServiceAccountKeyFile, "/state/certs/apiserver.key");
    EXPECT_EQ(cfg.RootCAFile, "/state/certs/ca.crt");
    EXPECT_EQ(o.Corvconfig, "/state/corvconfig");
    EXPECT_TRUE(cfg.EnableProfiling);  // on loopback only (the server's default address)
    EXPECT_EQ(cfg.Address, "127.0.0.1");
  }
}

// The single-node rates and volume switches, which the user's entries reach
// by their own names through the embedded configuration record.
TEST(ControllerManagerOptionsTest, SingleNodeRatesAndVolumeSwitchesThenTheUsersEntries) {
  auto o = ControllerManagerOptions({}, ExtraOptionSlice{});
  const auto& c = o.CorvControllerManagerConfiguration;
  EXPECT_FLOAT_EQ(c.DeletingPodsQps, 0.1f);
  EXPECT_EQ(c.DeletingPodsBurst, 10);
  EXPECT_FLOAT_EQ(c.NodeEvictionRate, 0.1f);
  EXPECT_TRUE(c.VolumeConfiguration.EnableHostPathProvisioning);
  EXPECT_TRUE(c.VolumeConfiguration.EnableDynamicProvisioning);

  ExtraOptionSlice extra;
  ASSERT_TRUE(extra.Set("controller-manager.NodeEvictionRate=0.5").ok());
  ASSERT_TRUE(extra.Set("controller-manager.VolumeConfiguration.EnableHostPathProvisioning=false").ok());
  o = ControllerManagerOptions({}, extra);
  EXPECT_FLOAT_EQ(o.CorvControllerManagerConfiguration.NodeEvictionRate, 0.5f);
  EXPECT_FALSE(o.CorvControllerManagerConfiguration.VolumeConfiguration.EnableHostPathProvisioning);
  EXPECT_FLOAT_EQ(o.CorvControllerManagerConfiguration.DeletingPodsQps, 0.1f);

  // A 32-bit rate past what the member holds is refused, the launcher's
  // setting stays; one within it is stored at the nearest 32-bit value.
  for (const char* e : {"controller-manager.DeletingPodsQps=1e39", "controller-manager.NodeEvictionRate=-4e38",
                        "controller-manager.DeletingPodsBurst=7"}) {
    ASSERT_TRUE(extra.Set(e).ok()) << e;
  }
  o = ControllerManagerOptions({}, extra);
  EXPECT_FLOAT_EQ(o.CorvControllerManagerConfiguration.DeletingPodsQps, 0.1f);
  EXPECT_FLOAT_EQ(o.CorvControllerManagerConfiguration.NodeEvictionRate, 0.5f);
  EXPECT_EQ(o.CorvControllerManagerConfiguration.DeletingPodsBurst, 7);
  ExtraOptionSlice big;
  ASSERT_TRUE(big.Set("controller-manager.DeletingPodsQps=3.4e38").ok());
  o = ControllerManagerOptions({}, big);
  EXPECT_FLOAT_EQ(o.CorvControllerManagerConfiguration.DeletingPodsQps, 3.4e38f);
}

// Settings that name no pair leave the signer's own defaults alone.
TEST(ControllerManagerOptionsTest, EmptySigningPathsKeepTheBuiltInDefaults) {
  auto built_in = ::unicorv::cmd::corv_controller_manager::app::options::NewCMServer();
  auto o = ControllerManagerOptions({}, ExtraOptionSlice{});
  EXPECT_EQ(o.CorvControllerManagerConfiguration.ClusterSigningCertFile,
            built_in.CorvControllerManagerConfiguration.ClusterSigningCertFile);
  EXPECT_EQ(o.CorvControllerManagerConfiguration.ClusterSigningKeyFile,
            built_in.CorvControllerManagerConfiguration.ClusterSigningKeyFile);
}

// A loopback port another program listens on: it takes each connection
// and closes it at once.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd_, 16) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port_ = ntohs(sa.sin_port);
    if (ok_) {
      closer_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 50) == 1) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) close(c);
          }
        }
      });
    }
  }
  ~TakenPort() {
    closer_ = {};
    close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::jthread closer_;
};

// The component started after them.
class Next final : public Server {
 public:
  ~Next() override { StopAndJoin(); }
  const std::string& Name() const override { return name_; }
  bool Ready() override { return true; }

 protected:
  base::Status OnStart() override { return base::OkStatus(); }
  base::Status OnStop() override { return base::OkStatus(); }

 private:
  const std::string name_ = "corvlet";
};

// The controller manager and the scheduler are ready a second after their
// start, whether their runs get going or not: with their ports taken and no
// API server to reach, the components after them still start.
TEST(ControllerManagerServerTest, ItAndTheSchedulerAreReadyWhateverTheirRuns) {
  base::testing::TempDir d("unicorv-cm");
  TakenPort cm_port, sched_port;
  ASSERT_TRUE(cm_port.ok() && sched_port.ok());
  ExtraOptionSlice extra;
  ASSERT_TRUE(extra.Set("controller-manager.Port=" + std::to_string(cm_port.port())).ok());
  ASSERT_TRUE(extra.Set("scheduler.Port=" + std::to_string(sched_port.port())).ok());
  const std::string corvconfig = d.path() + "/corvconfig";  // absent
  std::ostringstream exits;
  Servers servers;
  servers.Add(NewControllerManagerServer({.corvconfig = corvconfig}, extra, exits));
  servers.Add(NewSchedulerServer(corvconfig, extra, exits));
  servers.Add(std::make_unique<Next>());
  std::stop_source abort;
  std::ostringstream out;
  auto started = std::async(std::launch::async, [&] { return servers.StartAll(out, abort.get_token()); });
  const bool in_time = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  abort.request_stop();
  const bool all = started.get();
  EXPECT_TRUE(servers.StopAll(out, base::Service::Clock::now() + std::chrono::seconds(60)).ok());
  ASSERT_TRUE(in_time && all) << out.str();
  EXPECT_NE(out.str().find("controller-manager is ready!\nStarting scheduler...\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("scheduler is ready!\nStarting corvlet...\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("corvlet is ready!\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
