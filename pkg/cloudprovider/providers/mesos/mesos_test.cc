#include "pkg/cloudprovider/providers/mesos/mesos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/providers/mesos/zk.h"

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

  EXPECT_EQ(NewMasterDetector("").status().message(), "empty master address");
  EXPECT_FALSE(NewMasterDetector("a@b@127.0.0.1:5050").ok());
  EXPECT_FALSE(NewMasterDetector("127.0.0.1").ok());
  EXPECT_TRUE(NewMasterDetector("zk://127.0.0.1:2181,127.0.0.2/mesos").ok());
  EXPECT_FALSE(NewMasterDetector("zk://user:secret@127.0.0.1:2181/mesos").ok());
  EXPECT_FALSE(NewMasterDetector("zk:///mesos").ok());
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
      base::MutexLock l(mu_);
      if (r.msg[base::http::bh::field::user_agent] == kDetectorUserAgent) {
        ++detector_requests_;
        // Unless a test says otherwise, the master names itself as leader.
        std::string doc = detector_answer_.empty() ? R"({"leader":"master@)" + addr_ + R"("})" : detector_answer_;
        (void)w.Send(fakecloud::Json(r.path == "/state" ? 200 : 404, doc));
        return;
      }
      ++requests_;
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
  void DetectorAnswer(std::string body) {
    base::MutexLock l(mu_);
    detector_answer_ = std::move(body);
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
  std::string detector_answer_ GUARDED_BY(mu_);
  int detector_requests_ GUARDED_BY(mu_) = 0;
  base::clock::FakeClock clock_;
};

// The detector's reports as "host:port", "" for none.
class Reports {
 public:
  std::function<void(const std::optional<MasterInfo>&)> Callback() {
    return [this](const std::optional<MasterInfo>& info) {
      auto [host, port] = ExtractMasterAddress(info);
      base::MutexLock l(mu_);
      keys_.push_back(host.empty() ? "" : fmt::format("{}:{}", host, port));
      cv_.NotifyAll();
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return keys_.size() >= n; });
    return keys_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> keys_ GUARDED_BY(mu_);
};

// A coordination server on a loopback port speaking the session protocol's
// connect, children, data and close; its tree is the test's.
class FakeZk {
 public:
  FakeZk() {
    lfd_ = *base::http::Listen("127.0.0.1:0");
    addr_ = base::http::LocalAddress(lfd_);
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeZk() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  const std::string& addr() const { return addr_; }
  void Set(const std::string& path, std::vector<std::string> children) {
    base::MutexLock l(mu_);
    children_[path] = std::move(children);
  }
  void SetData(const std::string& path, std::string data) {
    base::MutexLock l(mu_);
    data_[path] = std::move(data);
  }
  std::pair<int, int> SessionsAndCloses() {
    base::MutexLock l(mu_);
    return {sessions_, closes_};
  }

 private:
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool ReadFrame(int fd, std::string* out) {
    char len[4];
    if (!ReadFull(fd, len, 4)) return false;
    int32_t n = *zk::Reader(std::string_view(len, 4)).Int();
    out->assign(static_cast<size_t>(n), '\0');
    return ReadFull(fd, out->data(), out->size());
  }
  static void WriteFrame(int fd, const std::string& payload) {
    std::string frame;
    zk::PutInt(&frame, static_cast<int32_t>(payload.size()));
    frame += payload;
    (void)!::write(fd, frame.data(), frame.size());
  }
  void Accept() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      Serve(fd);
      ::close(fd);
    }
  }
  void Serve(int fd) {
    std::string frame;
    if (!ReadFrame(fd, &frame)) return;
    {
      base::MutexLock l(mu_);
      ++sessions_;
    }
    std::string connected;
    zk::PutInt(&connected, 0);
    zk::PutInt(&connected, 10000);
    zk::PutLong(&connected, 0x1234);
    zk::PutBuffer(&connected, std::string(16, 'p'));
    WriteFrame(fd, connected);
    while (ReadFrame(fd, &frame)) {
      zk::Reader r(frame);
      int32_t xid = *r.Int(), type = *r.Int();
      std::string path = type == zk::kOpCloseSession ? "" : *r.Buffer();
      std::string answer;
      zk::PutInt(&answer, xid);
      zk::PutLong(&answer, 7);
      base::MutexLock l(mu_);
      if (type == zk::kOpCloseSession) {
        ++closes_;
        zk::PutInt(&answer, 0);
        WriteFrame(fd, answer);
        return;
      }
      if (type == zk::kOpGetChildren && children_.count(path)) {
        zk::PutInt(&answer, 0);
        zk::PutInt(&answer, static_cast<int32_t>(children_[path].size()));
        for (const auto& c : children_[path]) zk::PutBuffer(&answer, c);
      } else if (type == zk::kOpGetData && data_.count(path)) {
        zk::PutInt(&answer, 0);
        zk::PutBuffer(&answer, data_[path]);
        answer += std::string(68, '\0');  // the node's statistics
      } else {
        zk::PutInt(&answer, zk::kErrCodeNoNode);
      }
      WriteFrame(fd, answer);
    }
  }

  int lfd_ = -1;
  std::string addr_;
  std::thread thread_;
  base::Mutex mu_;
  std::map<std::string, std::vector<std::string>> children_ GUARDED_BY(mu_);
  std::map<std::string, std::string> data_ GUARDED_BY(mu_);
  int sessions_ GUARDED_BY(mu_) = 0;
  int closes_ GUARDED_BY(mu_) = 0;
};

std::string Entry(const std::string& host, const std::string& ip, int port) {
  return fmt::format(R"({{"hostname":"{}","address":{{"hostname":"{}","ip":"{}","port":{}}},"port":{}}})", host, host,
                     ip, port, port);
}

// The leader is the election's lowest entry; a change is reported once, an
// empty election as no leader; every question ends its session.
TEST(MesosZk, DetectorFollowsTheElection) {
  FakeZk zk;
  zk.Set("/mesos", {"json.info_0000000003", "json.info_0000000002", "info_0000000001", "log_replicas"});
  zk.SetData("/mesos/json.info_0000000002", Entry("m2.example", "10.0.0.2", 5050));
  zk.SetData("/mesos/json.info_0000000003", Entry("m3.example", "10.0.0.3", 5051));
  base::clock::FakeClock clock;
  // The first server refuses: the next one is asked.
  auto d = NewMasterDetector("zk://127.0.0.1:1," + zk.addr() + "/mesos/", {&clock, 10s, 5s});
  ASSERT_TRUE(d.ok()) << d.status().message();
  Reports reports;
  ASSERT_TRUE((*d)->Detect(reports.Callback()).ok());
  EXPECT_EQ(reports.WaitFor(1), std::vector<std::string>{"m2.example:5050"});

  // The same leader again is not reported; the next one is.
  clock.BlockUntilWaiters(1);
  clock.Step(10s);
  clock.BlockUntilWaiters(1);
  zk.Set("/mesos", {"json.info_0000000003"});
  clock.Step(10s);
  EXPECT_EQ(reports.WaitFor(2), (std::vector<std::string>{"m2.example:5050", "m3.example:5051"}));
  zk.Set("/mesos", {"log_replicas"});
  clock.BlockUntilWaiters(1);
  clock.Step(10s);
  EXPECT_EQ(reports.WaitFor(3).back(), "");
  d->reset();
  auto [sessions, closes] = zk.SessionsAndCloses();
  EXPECT_EQ(sessions, closes) << "each question closes its session";
  EXPECT_GE(sessions, 4);

  // No election node at all: no leader.
  auto none = NewMasterDetector("zk://" + zk.addr() + "/other", {&clock, 10s, 5s});
  Reports nobody;
  ASSERT_TRUE((*none)->Detect(nobody.Callback()).ok());
  EXPECT_EQ(nobody.WaitFor(1), std::vector<std::string>{""});
}

// The provider follows the election to the leading master and reads its
// state there.
TEST_F(MesosMasterFake, LeaderFromTheCoordinationService) {
  Answer("/state", 200, kState);
  FakeZk zk;
  auto colon = addr_.rfind(':');
  zk.Set("/mesos", {"json.info_0000000009"});
  zk.SetData("/mesos/json.info_0000000009", Entry("", addr_.substr(0, colon), std::stoi(addr_.substr(colon + 1))));
  Config c;
  c.MesosMaster = "zk://" + zk.addr() + "/mesos";
  Settings s;
  s.clock = &clock_;
  auto m = MesosCloud::New(c, s);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(*(*m)->ExternalID("10.0.0.1"), "10.0.0.1");
}

// One configured master is asked which master leads: its answer is
// followed, and one that names no leader gives none.
TEST_F(MesosMasterFake, TheConfiguredMasterIsAskedWhichMasterLeads) {
  DetectorAnswer(R"({"leader":"master@10.9.9.9:5051"})");
  auto d = NewMasterDetector("master@" + addr_, {&clock_, 10s, 5s});
  ASSERT_TRUE(d.ok());
  Reports reports;
  ASSERT_TRUE((*d)->Detect(reports.Callback()).ok());
  EXPECT_EQ(reports.WaitFor(1), std::vector<std::string>{"10.9.9.9:5051"});
  DetectorAnswer(R"({"leader_info":{"hostname":"m2","address":{"hostname":"m2.example","ip":"10.9.9.2","port":5052}}})");
  clock_.BlockUntilWaiters(1);
  clock_.Step(10s);
  EXPECT_EQ(reports.WaitFor(2).back(), "m2.example:5052");
  DetectorAnswer(R"({"cluster":"c"})");
  clock_.BlockUntilWaiters(1);
  clock_.Step(10s);
  EXPECT_EQ(reports.WaitFor(3).back(), "") << "a master that names no leader";
}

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
  EXPECT_EQ(GetCloudProvider("mesos", &empty).status().message(), "empty master address");
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::mesos
