// SSH tunnels against an SSH server of the test's own (libssh's server side)
// on a loopback port the system picks: a forwarded connection carries an
// HTTP request to a server beside it; an unknown or changed host key, or a
// key the server does not accept, fails the opening and is counted; the
// tunnel list follows its addresses and picks tunnels. The key forms are
// checked against libssh's own reading of them.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "pkg/ssh/keys.h"
#include "pkg/ssh/tunnel.h"
#include "pkg/ssh/tunnel_list.h"

namespace unicorv::pkg::ssh {
namespace {

// A listening TCP socket on 127.0.0.1 with a port the system picks.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers every connection with one HTTP response of `code`.
class HTTPTarget {
 public:
  explicit HTTPTarget(int code) : fd_(Listen(&port_)), code_(code) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        requests_++;
        std::string res = "HTTP/1.1 " + std::to_string(code_) + " X\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)!::send(c, res.data(), res.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HTTPTarget() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  int port_ = 0;
  int fd_;
  int code_;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// An SSH server that accepts one user key and forwards direct-tcpip
// channels, one at a time per connection.
class SSHServer {
 public:
  explicit SSHServer(ssh_key authorized) : authorized_(authorized), fd_(Listen(&port_)) {
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host_key_), SSH_OK);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> sessions;
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          base::MutexLock lock(mu_);
          conns_.push_back(c);
        }
        sessions.emplace_back([this, c](std::stop_token s) { Serve(c, s); });
      }
      // Sessions blocked on a silent client end with their connection.
      {
        base::MutexLock lock(mu_);
        for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      }
    });
  }
  ~SSHServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    ssh_key_free(host_key_);
  }
  int port() const { return port_; }
  // Forwarded connections finished; one is served at a time.
  int forwards() const { return forwards_.load(); }
  // The host key as the known-hosts list holds it.
  std::pair<std::string, std::string> HostKey() const {
    char* b64 = nullptr;
    ssh_pki_export_pubkey_base64(host_key_, &b64);
    std::string text(b64);
    ssh_string_free_char(b64);
    return {ssh_key_type_to_char(ssh_key_type(host_key_)), text};
  }

 private:
  void Serve(int fd, std::stop_token stop) {
    ssh_bind bind = ssh_bind_new();
    ssh_key host = nullptr;
    char* pem = nullptr;
    ssh_pki_export_privkey_base64(host_key_, nullptr, nullptr, nullptr, &pem);
    ssh_pki_import_privkey_base64(pem, nullptr, nullptr, nullptr, &host);
    ssh_string_free_char(pem);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host);
    bool no = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_session s = ssh_new();
    if (ssh_bind_accept_fd(bind, s, fd) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      ssh_bind_free(bind);
      return;
    }
    while (!stop.stop_requested()) {
      ssh_message m = ssh_message_get(s);
      if (m == nullptr) break;
      if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PUBLICKEY &&
          ssh_key_cmp(ssh_message_auth_pubkey(m), authorized_, SSH_KEY_CMP_PUBLIC) == 0) {
        if (ssh_message_auth_publickey_state(m) == SSH_PUBLICKEY_STATE_VALID) {
          ssh_message_auth_reply_success(m, 0);
        } else {
          ssh_message_auth_reply_pk_ok_simple(m);
        }
      } else if (ssh_message_type(m) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(m) == SSH_CHANNEL_DIRECT_TCPIP) {
        std::string host_name = ssh_message_channel_request_open_destination(m);
        int port = ssh_message_channel_request_open_destination_port(m);
        ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
        ssh_message_free(m);
        Forward(ch, host_name, port, stop);
        forwards_++;
        continue;
      } else {
        if (ssh_message_type(m) == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_disconnect(s);
    ssh_free(s);
    ssh_bind_free(bind);
  }

  std::atomic<int> forwards_{0};
  base::Mutex mu_;
  std::vector<int> conns_ GUARDED_BY(mu_);
  static void Forward(ssh_channel ch, const std::string& host, int port, std::stop_token stop) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(t);
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      return;
    }
    char buf[4096];
    bool target_done = false;
    while (!stop.stop_requested()) {
      int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20);
      if (n > 0) (void)!::send(t, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (n == SSH_ERROR) break;
      if (!target_done) {
        pollfd p{t, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          ssize_t r = ::recv(t, buf, sizeof buf, 0);
          if (r > 0) {
            ssh_channel_write(ch, buf, static_cast<uint32_t>(r));
          } else {
            target_done = true;
            ssh_channel_send_eof(ch);
          }
        }
      }
      if (target_done && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
      if (target_done && n == 0 && ssh_channel_is_eof(ch)) break;
    }
    ::close(t);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }

  ssh_key authorized_;
  int port_ = 0;
  int fd_;
  ssh_key host_key_ = nullptr;
  std::jthread thread_;
};

class SSHFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ssh-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto key = GenerateKey(2048);
    ASSERT_TRUE(key.ok()) << key.status().message();
    auto pem = EncodePrivateKey(key->get());
    ASSERT_TRUE(pem.ok());
    key_file_ = (dir_ / "id_rsa").string();
    ASSERT_TRUE(base::WriteFileAtomic(key_file_, *pem, 0600).ok());
    auto signer = MakePrivateKeySignerFromBytes(*pem);
    ASSERT_TRUE(signer.ok());
    signer_ = std::move(*signer);
    server_ = std::make_unique<SSHServer>(signer_.get());
    known_ = std::make_shared<KnownHosts>();
    auto [type, b64] = server_->HostKey();
    known_->Add("127.0.0.1", type, b64);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<SSHTunnel> Tunnel(std::shared_ptr<const KnownHosts> known) {
    auto signer = MakePrivateKeySignerFromFile(key_file_);
    EXPECT_TRUE(signer.ok());
    return std::make_unique<SSHTunnel>("core", std::move(*signer), "127.0.0.1", std::move(known),
                                       std::to_string(server_->port()));
  }
  // The whole answer to a GET over `fd`.
  static std::string Get(int fd) {
    std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  std::filesystem::path dir_;
  std::string key_file_;
  Signer signer_;
  std::unique_ptr<SSHServer> server_;
  std::shared_ptr<KnownHosts> known_;
};

TEST_F(SSHFixture, TunnelCarriesAnHTTPRequest) {
  HTTPTarget target(200);
  auto t = Tunnel(known_);
  EXPECT_EQ(t->Dial("tcp", "127.0.0.1:1").status().message(), "tunnel is not opened.");
  const double opens = TunnelOpenCount(), fails = TunnelOpenFailCount();
  base::Status opened = t->Open();
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(TunnelOpenCount(), opens + 1);
  EXPECT_EQ(TunnelOpenFailCount(), fails);
  // Two connections through the one SSH connection, one after the other
  // (the test's server forwards one at a time).
  for (int i = 0; i < 2; ++i) {
    for (int w = 0; w < 3000 && server_->forwards() < i; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto fd = t->Dial("tcp", "127.0.0.1:" + std::to_string(target.port()));
    ASSERT_TRUE(fd.ok()) << fd.status().message();
    std::string answer = Get(*fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("hello")) << answer;
  }
  EXPECT_EQ(target.requests(), 2);
  EXPECT_TRUE(t->Close().ok());
}

TEST_F(SSHFixture, UnknownHostKeysAndRefusedUserKeysFailTheOpening) {
  auto other = std::make_shared<KnownHosts>();
  ssh_key stranger = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &stranger), SSH_OK);
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(stranger, &b64);
  other->Add("127.0.0.1", "ssh-ed25519", b64);  // a different key for the host
  ssh_string_free_char(b64);
  ssh_key_free(stranger);
  struct Case {
    const char* what;
    std::shared_ptr<const KnownHosts> known;
    const char* error;
  };
  const Case cases[] = {
      {"no list", nullptr, "is not known"},
      {"empty list", std::make_shared<KnownHosts>(), "is not known"},
      {"another key for the host", other, "is not known"},
  };
  for (const Case& c : cases) {
    const double fails = TunnelOpenFailCount();
    auto t = Tunnel(c.known);
    base::Status st = t->Open();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
    EXPECT_EQ(TunnelOpenFailCount(), fails + 1) << c.what;
    EXPECT_EQ(t->Close().message(), "Cannot close tunnel. Tunnel was not opened.");
  }

  // A user key the server does not take.
  auto key = GenerateKey(2048);
  ASSERT_TRUE(key.ok());
  auto signer = MakePrivateKeySignerFromBytes(*EncodePrivateKey(key->get()));
  ASSERT_TRUE(signer.ok());
  SSHTunnel wrong("core", std::move(*signer), "127.0.0.1", known_, std::to_string(server_->port()));
  base::Status st = wrong.Open();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("unable to authenticate as core"), std::string::npos) << st.message();
}

TEST_F(SSHFixture, KeyFormsAsAnotherReaderSeesThem) {
  auto key = GenerateKey(2048);
  ASSERT_TRUE(key.ok());
  auto priv = EncodePrivateKey(key->get());
  auto pub = EncodePublicKey(key->get());
  ASSERT_TRUE(priv.ok() && pub.ok());
  EXPECT_TRUE(priv->starts_with("-----BEGIN RSA PRIVATE KEY-----")) << *priv;
  EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----")) << *pub;
  std::string pub_file = (dir_ / "id_rsa.pub").string();
  ASSERT_TRUE(base::WriteFileAtomic(pub_file, *pub, 0600).ok());
  auto back = ParsePublicKeyFromFile(pub_file);
  ASSERT_TRUE(back.ok()) << back.status().message();
  auto line = EncodeSSHKey(back->get());
  ASSERT_TRUE(line.ok());
  // libssh reads the private key and writes the public half its own way.
  auto signer = MakePrivateKeySignerFromBytes(*priv);
  ASSERT_TRUE(signer.ok());
  char* b64 = nullptr;
  ASSERT_EQ(ssh_pki_export_pubkey_base64(signer->get(), &b64), SSH_OK);
  EXPECT_EQ(*line, "ssh-rsa " + std::string(b64) + "\n");
  ssh_string_free_char(b64);

  std::string not_pem = (dir_ / "plain").string(), ec = (dir_ / "ec.pub").string();
  ASSERT_TRUE(base::WriteFileAtomic(not_pem, "ssh-rsa AAAA", 0600).ok());
  auto ec_key = base::tls::NewECKey("P-256");
  ASSERT_TRUE(ec_key.ok());
  ASSERT_TRUE(base::WriteFileAtomic(ec, *EncodePublicKey(ec_key->get()), 0600).ok());
  struct Case {
    std::string path;
    const char* error;
  };
  // A public key behind another block is not the file's key.
  std::string behind = (dir_ / "behind.pub").string();
  ASSERT_TRUE(base::WriteFileAtomic(behind, *priv + *pub, 0600).ok());
  std::string torn = (dir_ / "torn.pub").string();
  ASSERT_TRUE(base::WriteFileAtomic(torn, "-----BEGIN PUBLIC KEY-----\nAAAA\n", 0600).ok());
  const Case cases[] = {
      {(dir_ / "missing").string(), "error reading SSH key"},
      {not_pem, "'invalid PEM format'"},
      {torn, "'invalid PEM format'"},
      {behind, "error parsing SSH key"},
      {key_file_, "error parsing SSH key"},  // a private key is no PKIX block
      {ec, "SSH key could not be parsed as rsa public key"},
  };
  for (const Case& c : cases) {
    auto got = ParsePublicKeyFromFile(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
  }
  EXPECT_NE(MakePrivateKeySignerFromFile((dir_ / "missing").string()).status().message().find("error reading SSH key"),
            std::string::npos);
}

TEST_F(SSHFixture, TunnelListFollowsItsAddressesAndPicks) {
  HTTPTarget target(500);  // any answer counts as healthy
  std::stop_source stop;
  const std::string port = std::to_string(server_->port());
  std::atomic<int> created{0};
  TunnelCreator creator = [&](const std::string& user, const std::string& key_file, const std::string& host)
      -> base::Result<std::unique_ptr<::unicorv::pkg::ssh::Tunnel>> {
    created++;
    auto signer = MakePrivateKeySignerFromFile(key_file);
    if (!signer.ok()) return signer.status();
    return std::unique_ptr<::unicorv::pkg::ssh::Tunnel>(new SSHTunnel(user, std::move(*signer), host, known_, port));
  };
  base::clock::FakeClock clock;
  SSHTunnelList list("core", key_file_, "http://127.0.0.1:" + std::to_string(target.port()) + "/healthz", known_,
                     stop.get_token(), creator, clock);
  auto no = list.Dial("tcp", "127.0.0.1:80");
  ASSERT_FALSE(no.ok());
  EXPECT_NE(no.status().message().find("for user \"core\""), std::string::npos) << no.status().message();

  list.Update({"127.0.0.1", "127.0.0.1"});
  auto until = [&](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  ASSERT_TRUE(until([&] { return list.Addresses() == std::vector<std::string>{"127.0.0.1"}; }));
  EXPECT_EQ(created.load(), 1) << "a repeated address starts one creation";
  // The next pass of the health checks sends its request through the tunnel.
  clock.BlockUntilWaiters(1);
  clock.Step(SSHTunnelList::kHealthCheckPeriod);
  ASSERT_TRUE(until([&] { return target.requests() >= 1 && server_->forwards() >= 1; }));

  base::testing::LogCapture log;
  const base::LogLevel level = base::GetLogLevel();
  base::SetLogLevel(base::LogLevel::kDebug);
  auto fd = list.Dial("tcp", "127.0.0.1:" + std::to_string(target.port()));
  base::SetLogLevel(level);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  // The dial's time is told as a duration (no time passes on the fake clock).
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) { return l.ends_with("] Dialed in 0s."); }))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(Get(*fd).starts_with("HTTP/1.1 500"));
  list.Update({});
  EXPECT_TRUE(list.Addresses().empty());
  EXPECT_FALSE(list.Dial("tcp", "127.0.0.1:80").ok());
  stop.request_stop();
}

// Every creation, close and check runs on a thread of its own; over a long
// run they must be joined as they end, not kept until the list goes.
TEST(TunnelListWorkers, EndedThreadsAreJoined) {
  std::atomic<int> tries{0};
  TunnelCreator failing = [&](const std::string&, const std::string&, const std::string&)
      -> base::Result<std::unique_ptr<::unicorv::pkg::ssh::Tunnel>> {
    tries++;
    return base::Unavailable("no key");
  };
  std::stop_source stop;
  base::clock::FakeClock clock;
  SSHTunnelList list("core", "/nonexistent", "http://127.0.0.1:1/healthz", std::make_shared<KnownHosts>(),
                     stop.get_token(), failing, clock);
  // Each failed creation frees the address for a later Update to try again.
  for (int j = 0; j < 20000 && tries.load() < 50; ++j) {
    list.Update({"10.0.0.1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(tries.load(), 50);
  EXPECT_LE(list.HeldWorkers(), 3u);
  stop.request_stop();
}

// A tunnel for the list's health checks: it notes when it is dialled and
// answers any request with a 500, sent in two pieces, or refuses the
// connection.
class CheckedTunnel final : public Tunnel {
 public:
  struct Record {
    base::Mutex mu;
    std::vector<std::pair<std::string, base::clock::Duration>> dials GUARDED_BY(mu);
    std::map<std::string, int> made GUARDED_BY(mu), closed GUARDED_BY(mu);
  };
  CheckedTunnel(std::string host, bool refuse, base::clock::FakeClock& clock, base::clock::Time pass, Record& r)
      : host_(std::move(host)), refuse_(refuse), clock_(clock), pass_(pass), r_(r) {}
  ~CheckedTunnel() override {
    for (int fd : peers_) ::close(fd);
  }
  base::Status Open() override { return base::OkStatus(); }
  base::Result<int> Dial(const std::string&, const std::string&) override {
    {
      base::MutexLock l(r_.mu);
      r_.dials.emplace_back(host_, clock_.Now() - pass_);
    }
    if (refuse_) return base::Unavailable("connection refused");
    int sv[2];
    // Packets keep the answer's two writes apart: the status line's start
    // comes in two reads.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return base::Internal("socketpair");
    for (std::string_view piece : {"HT", "TP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}) {
      (void)::write(sv[1], piece.data(), piece.size());
    }
    peers_.push_back(sv[1]);
    return sv[0];
  }
  base::Status Close() override {
    base::MutexLock l(r_.mu);
    r_.closed[host_]++;
    return base::OkStatus();
  }

 private:
  std::string host_;
  bool refuse_;
  base::clock::FakeClock& clock_;
  base::clock::Time pass_;
  Record& r_;
  std::vector<int> peers_;
};

// Each pass spreads the checks over the minute, a tunnel every 60 s / n; a
// 500 answer is healthy, a refused connection closes the tunnel and makes
// it once more.
TEST(TunnelListHealthChecks, SpreadOverThePeriodAndAFailedOneIsMadeAgain) {
  base::clock::FakeClock clock;
  const base::clock::Time pass = clock.Now() + SSHTunnelList::kHealthCheckPeriod;
  CheckedTunnel::Record r;
  TunnelCreator creator = [&](const std::string&, const std::string&, const std::string& host)
      -> base::Result<std::unique_ptr<Tunnel>> {
    {
      base::MutexLock l(r.mu);
      r.made[host]++;
    }
    return std::unique_ptr<Tunnel>(new CheckedTunnel(host, host == "10.0.0.4", clock, pass, r));
  };
  std::stop_source stop;
  SSHTunnelList list("core", "/unused", "http://127.0.0.1:10255/healthz", std::make_shared<KnownHosts>(),
                     stop.get_token(), creator, clock);
  auto until = [](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };
  auto dials = [&] {
    base::MutexLock l(r.mu);
    return r.dials.size();
  };
  clock.BlockUntilWaiters(1);  // the loop's first pass is over: the list was empty
  list.Update({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  ASSERT_TRUE(until([&] { return list.Addresses().size() == 4; }));
  clock.Step(SSHTunnelList::kHealthCheckPeriod);
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(until([&] { return dials() == n; })) << "check " << n << ", dials " << dials();
    if (n < 4) {
      clock.BlockUntilWaiters(5 - n);  // the later checks and the loop
      clock.Step(std::chrono::seconds(15));
    }
  }
  std::vector<base::clock::Duration> offsets;
  {
    base::MutexLock l(r.mu);
    for (const auto& [host, at] : r.dials) offsets.push_back(at);
  }
  EXPECT_EQ(offsets, (std::vector<base::clock::Duration>{std::chrono::seconds(0), std::chrono::seconds(15),
                                                         std::chrono::seconds(30), std::chrono::seconds(45)}));
  ASSERT_TRUE(until([&] {
    base::MutexLock l(r.mu);
    return r.made["10.0.0.4"] == 2;
  }));
  ASSERT_TRUE(until([&] { return list.Addresses().size() == 4; }));
  base::MutexLock l(r.mu);
  EXPECT_EQ(r.closed, (std::map<std::string, int>{{"10.0.0.4", 1}})) << "the healthy ones stay open";
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_EQ(r.made[host], 1) << host;
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::ssh

namespace unicorv::pkg::ssh {
namespace {

// A tunnel that opens at once and answers each dial with its own number.
class NumberedTunnel final : public Tunnel {
 public:
  explicit NumberedTunnel(int n) : n_(n) {}
  base::Status Open() override { return base::OkStatus(); }
  base::Result<int> Dial(const std::string&, const std::string&) override { return n_; }
  base::Status Close() override { return base::OkStatus(); }

 private:
  int n_;
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A host with a tunnel is dialled through it, any other through one of the
// open tunnels; a creation that failed is tried again by the next update.
TEST(TunnelListPicking, OwnTunnelFirstElseAnyAndFailedCreationsRetried) {
  const std::map<std::string, int> number{{"10.0.0.1", 1}, {"10.0.0.2", 2}};
  std::atomic<bool> key_readable{false};
  std::atomic<int> refused{0};
  TunnelCreator creator = [&](const std::string&, const std::string&,
                              const std::string& host) -> base::Result<std::unique_ptr<Tunnel>> {
    if (host == "10.0.0.2" && !key_readable) {
      refused++;
      return base::NotFound("error reading SSH key k: 'missing'");
    }
    return std::unique_ptr<Tunnel>(new NumberedTunnel(number.at(host)));
  };
  std::stop_source stop;
  base::clock::FakeClock clock;
  SSHTunnelList list("core", "k", "http://127.0.0.1:1/healthz", nullptr, stop.get_token(), creator, clock);

  list.Update({"10.0.0.1", "10.0.0.2"});
  ASSERT_TRUE(WaitFor([&] { return refused == 1 && list.Addresses() == std::vector<std::string>{"10.0.0.1"}; }));
  key_readable = true;
  // The failed address leaves the list's creations as the failure ends; an
  // update made after that tries it again.
  ASSERT_TRUE(WaitFor([&] {
    list.Update({"10.0.0.1", "10.0.0.2"});
    return list.Addresses().size() == 2;
  }));
  EXPECT_EQ(refused.load(), 1);

  struct Case {
    std::string address;
    std::set<int> through;
    bool warned;
  } cases[] = {
      {"10.0.0.2:10250", {2}, false},
      {"10.0.0.1:10250", {1}, false},
      {"10.0.0.3:10250", {1, 2}, true},
      {"10.0.0.3", {1, 2}, true},
  };
  for (const Case& c : cases) {
    base::testing::LogCapture log;
    auto got = list.Dial("tcp", c.address);
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.status().message();
    EXPECT_TRUE(c.through.contains(*got)) << c.address << " went through " << *got;
    const bool warned = std::ranges::any_of(log.Lines(), [](const std::string& l) {
      return l.find("SSH tunnel not found for address \"10.0.0.3\", picking random node") != std::string::npos;
    });
    EXPECT_EQ(warned, c.warned) << c.address;
  }
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::ssh
