// The tunneler on a fake clock with tunnels that need no network: the key
// pair it makes (or keeps), the user name cut to 32 bytes, key installation
// and the health check it feeds, and the node list followed pass by pass.
#include "pkg/master/tunneler/ssh.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::master::tunneler {
namespace {

namespace fs = std::filesystem;

constexpr char kHealthAddress[] = "127.0.0.1:10255";

// Its dials fail naming its host, so a test sees which tunnel a dial took;
// the health check's finds its answer waiting, so the list's own checks never
// make a tunnel again behind the test's back.
class NoNetworkTunnel final : public ssh::Tunnel {
 public:
  explicit NoNetworkTunnel(std::string host) : host_(std::move(host)) {}
  base::Status Open() override { return base::OkStatus(); }
  base::Result<int> Dial(const std::string&, const std::string& address) override {
    if (address != kHealthAddress) return base::Unavailable("no network on " + host_);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Internal("socketpair");
    constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)::write(fds[1], answer.data(), answer.size());
    // Kept open, so the check's request finds a reader.
    base::MutexLock lock(mu_);
    peers_.push_back(fds[1]);
    return fds[0];
  }
  ~NoNetworkTunnel() override {
    base::MutexLock lock(mu_);
    for (int fd : peers_) ::close(fd);
  }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string host_;
  base::Mutex mu_;
  std::vector<int> peers_ GUARDED_BY(mu_);
};

class Tunnels {
 public:
  ssh::TunnelCreator Creator() {
    return [this](const std::string& user, const std::string&, const std::string& host)
               -> base::Result<std::unique_ptr<ssh::Tunnel>> {
      base::MutexLock lock(mu_);
      users_.insert(user);
      hosts_.push_back(host);
      return std::unique_ptr<ssh::Tunnel>(new NoNetworkTunnel(host));
    };
  }
  std::set<std::string> users() {
    base::MutexLock lock(mu_);
    return users_;
  }

 private:
  base::Mutex mu_;
  std::set<std::string> users_ GUARDED_BY(mu_);
  std::vector<std::string> hosts_ GUARDED_BY(mu_);
};

class TunnelerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tunneler-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    key_ = (dir_ / "id_rsa").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::Status Check(const std::shared_ptr<const Tunneler>& t) {
    auto req = base::http::MakeServerRequest(base::http::Request{base::http::bh::verb::get, "/healthz", 11});
    return TunnelSyncHealthChecker(t)->Check(*req);
  }
  fs::path dir_;
  std::string key_;
};

// A tunneler whose two loops last succeeded the given seconds ago.
class Lagging final : public Tunneler {
 public:
  Lagging(int64_t sync, int64_t key_sync) : sync_(sync), key_sync_(key_sync) {}
  base::Result<int> Dial(const std::string&, const std::string&) override { return base::Unavailable("none"); }
  void Run(AddressFunc) override {}
  void Stop() override {}
  int64_t SecondsSinceSync() const override { return sync_; }
  int64_t SecondsSinceSSHKeySync() const override { return key_sync_; }

 private:
  int64_t sync_, key_sync_;
};

// The node sync is looked at first; a key installation that keeps failing
// shows while the nodes are followed.
TEST_F(TunnelerTest, HealthCheckNamesTheLoopThatFellBehind) {
  struct Case {
    int64_t sync, key_sync;
    const char* want;  // "" passes
  } cases[] = {
      {600, 600, ""},
      {601, 0, "Tunnel sync is taking to long: 601"},
      {0, 601, "SSHKey sync is taking to long: 601"},
      {700, 900, "Tunnel sync is taking to long: 700"},
  };
  for (const Case& c : cases) {
    base::Status st = Check(std::make_shared<Lagging>(c.sync, c.key_sync));
    EXPECT_EQ(st.ok() ? "" : st.message(), c.want) << c.sync << " " << c.key_sync;
  }
}

TEST_F(TunnelerTest, KeyPairMadeOnlyWhenThePublicHalfIsMissing) {
  struct Case {
    bool private_there, public_there;
    bool made;
  };
  const Case cases[] = {{false, false, true}, {true, false, true}, {false, true, false}, {true, true, false}};
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.private_there) ASSERT_TRUE(base::WriteFileAtomic(key_, "old private", 0600).ok());
    if (c.public_there) ASSERT_TRUE(base::WriteFileAtomic(key_ + ".pub", "old public", 0600).ok());
    base::clock::FakeClock clock;
    SSHTunneler t("core", key_, std::string("http://") + kHealthAddress + "/healthz", nullptr, clock);
    t.Run([] { return std::vector<std::string>{}; });
    t.Stop();
    auto priv = base::ReadFile(key_);
    auto pub = base::ReadFile(key_ + ".pub");
    if (c.made) {
      ASSERT_TRUE(priv.ok() && pub.ok());
      EXPECT_TRUE(priv->starts_with("-----BEGIN RSA PRIVATE KEY-----"));
      EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----"));
      EXPECT_EQ(fs::status(key_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_TRUE(ssh::ParsePublicKeyFromFile(key_ + ".pub").ok());
    } else {
      EXPECT_EQ(*pub, "old public");
      EXPECT_EQ(priv.ok(), c.private_there) << "nothing is generated beside a public key";
    }
  }
}

TEST_F(TunnelerTest, InstallsTheKeyAndFollowsTheNodes) {
  base::testing::LogCapture log;
  base::testing::ScopedVerbosity verbose(4);
  base::clock::FakeClock clock;
  Tunnels tunnels;
  base::Mutex mu;
  std::vector<std::string> installed;
  bool fail_listing = false;
  const std::string long_user(40, 'u');
  auto t = std::make_shared<SSHTunneler>(long_user, key_, std::string("http://") + kHealthAddress + "/healthz",
                                         [&](const std::string& user, const std::string& key) {
                                           base::MutexLock lock(mu);
                                           installed.push_back(user + " " + key);
                                           return base::OkStatus();
                                         },
                                         clock);
  t->SetTunnelCreator(tunnels.Creator());
  t->Run([&]() -> base::Result<std::vector<std::string>> {
    base::MutexLock lock(mu);
    if (fail_listing) return base::Unavailable("cloud down");
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  });
  t->Run(nullptr);  // running already: nothing happens
  EXPECT_EQ(t->User(), std::string(32, 'u'));

  auto until = [](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  ASSERT_TRUE(until([&] {
    base::MutexLock lock(mu);
    return !installed.empty();
  }));
  {
    base::MutexLock lock(mu);
    EXPECT_TRUE(installed[0].starts_with(std::string(32, 'u') + " ssh-rsa ")) << installed[0];
  }
  // Tunnels to both nodes, made as the cut user.
  // A dial to a host without a tunnel takes another's: each must take its own.
  ASSERT_TRUE(until([&] {
    return t->Dial("tcp", "10.0.0.1:10250").status().message() == "no network on 10.0.0.1" &&
           t->Dial("tcp", "10.0.0.2:10250").status().message() == "no network on 10.0.0.2";
  }));
  EXPECT_EQ(tunnels.users(), std::set<std::string>{std::string(32, 'u')});
  // Each pass names the addresses it hands on, at verbosity 4.
  EXPECT_TRUE(log.WaitFor("Calling update w/ addrs: [10.0.0.1 10.0.0.2]", std::chrono::seconds(15)))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(Check(t).ok());

  // A failed listing empties the list until a later pass lists the nodes.
  {
    base::MutexLock lock(mu);
    fail_listing = true;
  }
  clock.BlockUntilWaiters(3);  // the two loops and the tunnel list's checks
  clock.Step(SSHTunneler::kNodeSyncPeriod);
  ASSERT_TRUE(until([&] { return !t->Dial("tcp", "10.0.0.1:10250").status().message().starts_with("no network"); }));
  EXPECT_NE(t->Dial("tcp", "10.0.0.1:10250").status().message().find("No SSH tunnels currently open"), std::string::npos);

  // Long after the last key installation the check fails.
  t->Stop();
  clock.Step(std::chrono::seconds(601));
  base::Status st = Check(t);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("taking to long"), std::string::npos) << st.message();
  EXPECT_TRUE(Check(nullptr).ok()) << "no tunneler, nothing to check";

  // Run after Stop starts afresh: a new list follows the nodes again.
  {
    base::MutexLock lock(mu);
    fail_listing = false;
  }
  t->Run(nullptr);
  EXPECT_TRUE(Check(t).ok());
  ASSERT_TRUE(until([&] { return t->Dial("tcp", "10.0.0.2:10250").status().message() == "no network on 10.0.0.2"; }));
  t->Stop();
}

}  // namespace
}  // namespace unicorv::pkg::master::tunneler
