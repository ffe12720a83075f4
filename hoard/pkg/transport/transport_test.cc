/*
 * Checks the TLS settings, self-signed pairs, CA pools, listeners and accepted connections against
 * real files and local sockets. Each test works in its own directory, which SelfCert or the test
 * itself creates. The self-signed files are the input of the other TLS cases, used both as a key
 * pair and as a CA file. Several error messages are compared whole, so a change of wording in the
 * code under test shows up here.
 */
#include "hoard/pkg/transport/transport.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace unicorv::hoard::pkg::transport {
namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pkg-transport-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A pair left by an earlier run with the same process id would be reused by SelfCert. The
    // directory is only removed, not made, because making it is part of what SelfCert does.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TransportTest, SelfCertMakesOnceAndNamesTheHosts) {
  auto info = SelfCert(dir_.string(), {"10.0.0.5", "node1:2380", "127.0.0.1:2380"});
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_TRUE(info->selfCert);
  struct stat st;
  ASSERT_EQ(::stat(info->KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto cert = tlsutil::NewCert(info->CertFile, info->KeyFile);
  ASSERT_TRUE(cert.ok()) << cert.status().ToString();
  X509* x = cert->chain[0].get();
  // X509_get_ext_d2i returns a new object that must be freed, while x is only borrowed from cert.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  int ips = 0;
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_IPADD) ++ips;
    if (n->type == GEN_DNS) {
      // The length is passed because the data of an ASN.1 string need not end in a zero byte.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    }
  }
  GENERAL_NAMES_free(names);
  // An address with its port is still an address.
  EXPECT_EQ(ips, 2);
  EXPECT_EQ(dns, (std::vector<std::string>{"node1"}));

  // A second call reuses both files untouched.
  std::ifstream f(info->CertFile);
  std::string before((std::istreambuf_iterator<char>(f)), {});
  // A different host shows that reuse goes by the files alone: the certificate made for the first
  // list comes back.
  auto again = SelfCert(dir_.string(), {"other"});
  ASSERT_TRUE(again.ok());
  std::ifstream g(again->CertFile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), {}), before);

  // With one of them gone both are made anew.
  std::filesystem::remove(info->KeyFile);
  ASSERT_TRUE(SelfCert(dir_.string(), {"other"}).ok());
  std::ifstream h(info->CertFile);
  // A fresh key and serial make the bytes differ, and loading the pair below shows that the old
  // certificate was not left beside a new key.
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(h)), {}), before);
  EXPECT_TRUE(tlsutil::NewCert(info->CertFile, info->KeyFile).ok());
}

TEST_F(TransportTest, ServerAndClientSettings) {
  auto self = SelfCert(dir_.string(), {"localhost"});
  ASSERT_TRUE(self.ok());

  // selfCert stays false here although the files are the same, which the later
  // insecure_skip_verify checks rely on.
  TLSInfo pair{.CertFile = self->CertFile, .KeyFile = self->KeyFile, .ServerName = "n"};
  auto s = pair.ServerConfig();
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_FALSE(s->client_cert_auth);
  EXPECT_EQ(s->trusted_ca_file, "");

  TLSInfo with_ca = pair;
  with_ca.CAFile = self->CertFile;
  s = with_ca.ServerConfig();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->client_cert_auth);
  EXPECT_EQ(s->trusted_ca_file, self->CertFile);
  auto c = with_ca.ClientConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->server_name, "");  // the dialled host is verified instead
  // One file named twice is one CA; two different files are refused on both
  // sides.
  TLSInfo same_cas = with_ca;
  same_cas.TrustedCAFile = self->CertFile;
  EXPECT_TRUE(same_cas.ServerConfig().ok());
  TLSInfo two_cas = with_ca;
  // A key file will do as the second CA because the two paths are compared before either is loaded
  // as a CA.
  two_cas.TrustedCAFile = self->KeyFile;
  const std::string refused =
      "give client CAs in one file: ca " + self->CertFile + " and trusted-ca " + self->KeyFile + " differ";
  EXPECT_EQ(two_cas.ServerConfig().status().message(), refused);
  EXPECT_EQ(two_cas.ClientConfig().status().message(), refused);

  TLSInfo empty{.ServerName = "n"};
  c = empty.ClientConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->cert_file, "");
  EXPECT_EQ(c->server_name, "n");
  EXPECT_FALSE(c->insecure_skip_verify);
  // A set made by SelfCert has no authority to check a peer against; the
  // same files named by hand are verified as usual.
  EXPECT_TRUE(self->ClientConfig()->insecure_skip_verify);
  EXPECT_FALSE(pair.ClientConfig()->insecure_skip_verify);

  // With one file set Empty() is false, so the client side reaches the key-pair check as well; the
  // missing key shows as nothing after "key: ".
  TLSInfo half{.CertFile = self->CertFile};
  std::string want = "KeyFile and CertFile must both be present[key: , cert: " + self->CertFile + "]";
  EXPECT_EQ(half.ServerConfig().status().message(), want);
  EXPECT_EQ(half.ClientConfig().status().message(), want);

  TLSInfo wrong_key{.CertFile = self->CertFile, .KeyFile = self->CertFile};
  EXPECT_FALSE(wrong_key.ServerConfig().ok());
  EXPECT_EQ(pair.String(), "cert = " + self->CertFile + ", key = " + self->KeyFile +
                               ", ca = , trusted-ca = , client-cert-auth = false");
}

TEST_F(TransportTest, CertPoolTakesEveryBlock) {
  auto self = SelfCert(dir_.string(), {"a"});
  ASSERT_TRUE(self.ok());
  std::filesystem::path two = dir_ / "two.pem", none = dir_ / "none.pem", bad = dir_ / "bad.pem";
  std::ifstream in(self->CertFile);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(two) << pem << pem;
  std::ofstream(none) << "no blocks here\n";
  std::ofstream(bad) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Two copies in one file count as 2, and a file without blocks adds nothing and is no error.
  auto pool = tlsutil::NewCertPool({two.string(), none.string()});
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->certs.size(), 2u);
  EXPECT_FALSE(tlsutil::NewCertPool({bad.string()}).ok());
  EXPECT_FALSE(tlsutil::NewCertPool({(dir_ / "missing").string()}).ok());

  // The block's type plays no part: a certificate under another name is
  // taken, and a key among the certificates makes the file unusable.
  std::ifstream key_in(self->KeyFile);
  std::string key((std::istreambuf_iterator<char>(key_in)), {});
  std::string renamed = pem;
  // Both edges change, since the BEGIN and END lines of a PEM block must carry the same name.
  for (std::string edge : {"BEGIN", "END"}) {
    const std::string from = "-----" + edge + " CERTIFICATE-----";
    renamed.replace(renamed.find(from), from.size(), "-----" + edge + " X509 CERTIFICATE-----");
  }
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t certs;
  } cases[] = {
      {"other type name", pem + renamed, true, 2},
      {"key after the certificate", pem + key, false, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::path file = dir_ / "case.pem";
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = tlsutil::NewCertPool({file.string()});
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->certs.size(), c.certs) << c.name;
    }
  }
}

TEST_F(TransportTest, Listeners) {
  std::filesystem::create_directories(dir_);
  std::string sock = (dir_ / "s.sock").string();
  // An ordinary file is enough: NewUnixListener removes whatever is not a directory before it
  // binds.
  std::ofstream(sock) << "stale";
  auto fd = NewListener(sock, "unix", false);
  ASSERT_TRUE(fd.ok()) << fd.status().ToString();
  ASSERT_TRUE(CloseUnixListener(*fd, sock).ok());
  EXPECT_FALSE(std::filesystem::exists(sock));

  std::filesystem::create_directories(dir_ / "d");
  // The file inside shows that the refusal left the directory as it was.
  std::ofstream(dir_ / "d" / "keep") << "x";
  EXPECT_FALSE(NewUnixListener((dir_ / "d").string()).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "d" / "keep"));

  EXPECT_EQ(NewListener("127.0.0.1:0", "https", false).status().message(),
            "cannot listen on TLS for https://127.0.0.1:0: KeyFile and CertFile are not presented");
  auto tcp = NewListener("127.0.0.1:0", "http", false);
  ASSERT_TRUE(tcp.ok());
  ::close(*tcp);

  // Both time-outs zero give 1024 idle connections per host; a read time-out alone, in the call
  // below, gives 0.
  auto pipe = NewTimeoutTransport({}, std::chrono::seconds(1), {}, {});
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(pipe->max_idle_per_host, 1024u);
  EXPECT_EQ(NewTimeoutTransport({}, std::chrono::seconds(1), std::chrono::seconds(5), {})->max_idle_per_host, 0u);
}

// Returns once the kernel has queued the connection, before anyone accepts it, so one thread can
// dial and then accept. The checks are EXPECT because the ASSERT macros need a function that
// returns void.
int Dial(const sockaddr* sa, socklen_t len) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::connect(fd, sa, len), 0) << std::strerror(errno);
  return fd;
}

int IntOption(int fd, int level, int name) {
  // Starts from -1 so that a failed getsockopt does not pass for a real value.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// A client that vanished without closing is found by the keep-alive probes,
// and its place on the listener given back.
TEST_F(TransportTest, AcceptedClientConnectionsProbeForDeadPeers) {
  auto lfd = NewListener("127.0.0.1:0", "http", false);
  ASSERT_TRUE(lfd.ok()) << lfd.status().ToString();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Port 0 was asked for, so the port the kernel chose has to be read back before dialling.
  ASSERT_EQ(::getsockname(*lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int client = Dial(reinterpret_cast<sockaddr*>(&sa), len);
  // A default stop token never asks to stop, so the client must already be queued or this would
  // wait for good.
  auto fd = AcceptKeepAlive(*lfd, "127.0.0.1", {});
  ASSERT_TRUE(fd.ok()) << fd.status().ToString();
  EXPECT_EQ(IntOption(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAlivePeriod.count());
  EXPECT_EQ(IntOption(*fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAlivePeriod.count());
  ::close(*fd);
  ::close(client);

  std::stop_source stop;
  // Stopped before the call: the accept loop is not entered, and no client is needed.
  stop.request_stop();
  EXPECT_EQ(AcceptKeepAlive(*lfd, "127.0.0.1", stop.get_token()).status().message(),
            "accept on 127.0.0.1: listener closed");
  ::close(*lfd);

  // A unix socket takes no probes and is handed over all the same.
  std::filesystem::create_directories(dir_);
  std::string sock = (dir_ / "k.sock").string();
  auto ufd = NewUnixListener(sock);
  ASSERT_TRUE(ufd.ok()) << ufd.status().ToString();
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  // The path fits with its zero byte, since NewUnixListener has already refused any that would
  // not.
  std::memcpy(su.sun_path, sock.data(), sock.size());
  int uclient = Dial(reinterpret_cast<sockaddr*>(&su), sizeof su);
  auto ufd2 = AcceptKeepAlive(*ufd, sock, {});
  ASSERT_TRUE(ufd2.ok()) << ufd2.status().ToString();
  ::close(*ufd2);
  ::close(uclient);
  ASSERT_TRUE(CloseUnixListener(*ufd, sock).ok());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::transport
