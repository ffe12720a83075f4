#include "pkg/cloudprovider/providers/mesos/mesos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

using namespace std::chrono_literals;

constexpr char kState[] = R"({
  "slaves": [
    {"id": "S1", "pid": "slave(1)@10.0.0.1:5051", "hostname": "10.0.0.1", "resources": {"cpus": 0.5, "mem": 1024}},
    {"id": "S2", "hostname": "10.0.0.2", "resources": {"cpus": "many"}},
    {"id": "S3", "hostname": ""},
    {"id": "S4", "hostname": "10.0.0.4"}
  ],
  "frameworks": [{"id": "F", "executors": [
    {"slave_id": "S1", "executor_id": "e1", "name": "Corvlet-Executor"},
    {"slave_id": "S9", "executor_id": "e9", "name": "Corvlet-Executor"},
    {"slave_id": "S4", "executor_id": "e4", "name": "corvlet-executor"}]}]
})";

TEST(MesosConfig, DefaultsKeysAndRefusals) {
  Config d;
  EXPECT_EQ(d.MesosMaster, "localhost:5050");
  EXPECT_EQ(d.MesosHttpClientTimeout, 10s);
  EXPECT_EQ(d.StateCacheTTL, 5s);
  for (const char* section : {"Mesos-Cloud", "mesos_cloud", "MESOS-CLOUD"}) {
    auto c = ReadConfig(fmt::format("[{}]\nMesos-Master = 10.0.0.9:5050\nhttp-client-timeout = 1m\n", section));
    ASSERT_TRUE(c.ok()) << section << ": " << c.status().message();
    EXPECT_EQ(c->MesosMaster, "10.0.0.9:5050");
    EXPECT_EQ(c->MesosHttpClientTimeout, 60s);
    EXPECT_EQ(c->StateCacheTTL, 5s) << "an absent key keeps its default";
  }
  for (const char* bad : {"[mesos-cloud]\nhttp-client-timeout = 10\n", "[mesos-cloud]\nmaster = x\n",
                          "[mesos]\nmesos-master = x\n", "[mesos-cloud]\nmesos_master = x\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

TEST(MesosState, ParsesAgentsCapacityAndTheNodeAgent) {
  auto st = ParseMesosState(kState);
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->clusterName, "mesos");
  ASSERT_EQ(st->nodes.size(), 3u) << "the agent without a host name is skipped";
  EXPECT_EQ(st->nodes["10.0.0.1"].capacity, (std::map<std::string, std::string>{{"cpu", "0"}, {"memory", "1024"}}));
  EXPECT_TRUE(st->nodes["10.0.0.1"].corvletRunning);
  EXPECT_TRUE(st->nodes["10.0.0.2"].capacity.empty());
  EXPECT_FALSE(st->nodes["10.0.0.4"].corvletRunning) << "the executor name is compared exactly";
  EXPECT_EQ(ParseMesosState(R"({"cluster":"prod"})")->clusterName, "prod");
  EXPECT_FALSE(ParseMesosState("{").ok());
}

TEST(MesosMaster, AddressesAndDetectorForms) {
  EXPECT_EQ(UnpackIPv4(0x0a000001), "10.0.0.1");
  EXPECT_EQ(UnpackIPv4(0), "0.0.0.0");
  EXPECT_EQ(ExtractMasterAddress(std::nullopt), (std::pair<std::string, uint32_t>{"", 0}));
  EXPECT_EQ(ExtractMasterAddress(MasterInfo{}), (std::pair<std::string, uint32_t>{"0.0.0.0", 5050}));
  MasterInfo with_address;
  with_address.address_ip = "10.0.0.3";
  with_address.address_port = 5051;
  with_address.hostname = "ignored";
  EXPECT_EQ(ExtractMasterAddress(with_address), (std::pair<std::string, uint32_t>{"10.0.0.3", 5051}));
  MasterInfo by_name;
  by_name.hostname = "m1";
  by_name.port = 6000;
  EXPECT_EQ(ExtractMasterAddress(by_name), (std::pair<std::string, uint32_t>{"m1", 6000}));

  EXPECT_EQ(NewMasterDetector("").status().message(), "empty master specification");
  EXPECT_FALSE(NewMasterDetector("a@b@127.0.0.1:5050").ok());
  EXPECT_FALSE(NewMasterDetector("127.0.0.1").ok());
  EXPECT_FALSE(NewMasterDetector("zk://127.0.0.1:2181/mesos").ok());
  EXPECT_FALSE(NewMasterDetector("file:///nonexistent/master").ok());
  EXPECT_TRUE(NewMasterDetector("master@127.0.0.1:5050").ok());
  EXPECT_EQ(IpAddress("").status().message(), "No hostname specified");
  EXPECT_EQ(*IpAddress("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(*IpAddress("::1"), "::1");
}

// A master on a plain-HTTP loopback port; the answers of /state and
// /state.json are the test's.
class MesosMasterFake : public ::testing::Test {
 protected:
  void SetUp() override {
    lfd_ = *base::http::Listen("127.0.0.1:0");
    addr_ = base::http::LocalAddress(lfd_);
    server_ = *base::http::Server::New([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      ++requests_;
      base::MutexLock l(mu_);
      auto it = answers_.find(r.path);
      (void)w.Send(it == answers_.end() ? fakecloud::Json(404, "{}") : fakecloud::Json(it->second.first, it->second.second));
    });
    thread_ = std::thread([this] { (void)server_->Serve(lfd_); });
  }
  void TearDown() override {
    (void)server_->Stop();
    thread_.join();
    ::close(lfd_);
  }
  void Answer(const std::string& path, int status, std::string body) {
    base::MutexLock l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::unique_ptr<MesosCloud> New(Config c = {}) {
    c.MesosMaster = "master@" + addr_;
    Settings s;
    s.clock = &clock_;
    s.master_wait = 30s;
    auto m = MesosCloud::New(c, s);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  int lfd_ = -1;
  std::string addr_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  base::Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_ GUARDED_BY(mu_);
  base::clock::FakeClock clock_;
};

TEST_F(MesosMasterFake, AnswersFromTheMastersStateThroughTheCache) {
  Answer("/state.json", 200, kState);  // "/state" answers 404: the older path is tried
  auto m = New();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName(), "mesos");
  EXPECT_EQ(m->GetZones(), nullptr);
  EXPECT_EQ(m->GetRoutes(), nullptr);
  EXPECT_EQ(m->GetLoadBalancer(), nullptr);
  EXPECT_EQ(*m->ExternalID("10.0.0.1"), "10.0.0.1");
  EXPECT_TRUE(base::Is(m->ExternalID("10.0.0.7").status(), kInstanceNotFound));
  EXPECT_EQ(*m->NodeAddresses("10.1.2.3"),
            (std::vector<api::NodeAddress>{{"InternalIP", "10.1.2.3"}, {"ExternalIP", "10.1.2.3"}}));
  EXPECT_EQ(*m->ListClusters(), std::vector<std::string>{"mesos"});
  EXPECT_EQ(*m->Master("mesos"), "127.0.0.1");
  EXPECT_EQ(m->Master("other").status().message(), "The supplied cluster 'other' does not exist");
  EXPECT_EQ(*m->ListWithoutCorvlet(), (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
  EXPECT_EQ(*m->List("0\\.[12]$"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(requests_.load(), 2) << "one refill (two paths) serves every call within the TTL";

  clock_.Step(6s);
  Answer("/state", 200, R"({"cluster":"prod","slaves":[]})");
  EXPECT_EQ(*m->ListClusters(), std::vector<std::string>{"prod"});
  EXPECT_TRUE(m->List(".*")->empty());
}

TEST_F(MesosMasterFake, AFailedRefillIsKeptForTheTTL) {
  Answer("/state", 500, "{}");
  Answer("/state.json", 500, "{}");
  auto m = New();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ListClusters().status().message(), "failed to sync with Mesos master");
  int after = requests_.load();
  Answer("/state", 200, kState);
  EXPECT_EQ(m->ExternalID("10.0.0.1").status().message(), "failed to sync with Mesos master");
  EXPECT_EQ(requests_.load(), after) << "no request within the TTL";
  clock_.Step(6s);
  EXPECT_EQ(*m->ExternalID("10.0.0.1"), "10.0.0.1");
}

TEST_F(MesosMasterFake, MasterFileAndRegistry) {
  Answer("/state", 200, kState);
  auto pki = *fakecloud::Pki::New();  // a temporary directory of the test's own
  std::string file = pki->dir + "/master";
  std::ofstream(file) << addr_ << "\n";
  Register();
  std::istringstream cfg("[mesos-cloud]\nmesos-master = file://" + file + "\n");
  auto p = GetCloudProvider("mesos", &cfg);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_NE((*p)->GetInstances(), nullptr);
  EXPECT_EQ(*(*p)->GetInstances()->ExternalID("10.0.0.2"), "10.0.0.2");
  std::istringstream empty("[mesos-cloud]\nmesos-master =\n");
  EXPECT_EQ(GetCloudProvider("mesos", &empty).status().message(), "empty master specification");
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::mesos
