// The defaults the server completes in its option record before anything
// is built: a serving pair of its own when none is given (made once, then
// reused), the service-account key taken from it, and the deserialization
// cache sized from the memory budget; and the poll that waits for the store.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "cmd/corv-apiserver/app/server.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

options::ServerRunOptions Record(const base::testing::TempDir& dir) {
  InstallAllGroups();
  auto o = options::NewServerRunOptions();
  o.GenericServerRunOptions.AdvertiseAddress = "127.0.0.1";
  o.SecureServing.BindAddress = "127.0.0.1";
  o.SecureServing.BindPort = 6443;
  o.SecureServing.ServerCert.CertDirectory = dir.path();
  o.InsecureServing.BindPort = 0;
  o.Hoard.EnableWatchCache = false;
  return o;
}

TEST(DefaultOptions, SelfSignedServingPairMadeOnceForTheClusterNames) {
  base::testing::TempDir dir("defaults");
  auto o = Record(dir);
  ASSERT_TRUE(DefaultOptions(o).ok());
  const auto& pair = o.SecureServing.ServerCert.CertKey;
  EXPECT_EQ(pair.CertFile, dir / "apiserver.crt");
  EXPECT_EQ(pair.KeyFile, dir / "apiserver.key");
  auto pem = base::ReadFile(pair.CertFile);
  ASSERT_TRUE(pem.ok()) << pem.status().ToString();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  for (const char* name : {"corvane.default.svc", "corvane.default", "corvane"}) {
    EXPECT_EQ(X509_check_host(cert, name, 0, 0, nullptr), 1) << name;
  }
  // The server's service address (the range's first) and the advertised one.
  for (const char* ip : {"10.0.0.1", "127.0.0.1"}) EXPECT_EQ(X509_check_ip_asc(cert, ip, 0), 1) << ip;
  X509_free(cert);
  // The serving key checks service-account tokens when none are named.
  ASSERT_TRUE(o.Authentication.ServiceAccounts);
  EXPECT_EQ(o.Authentication.ServiceAccounts->KeyFiles, std::vector<std::string>{pair.KeyFile});

  // A second start reuses the pair.
  auto again = Record(dir);
  ASSERT_TRUE(DefaultOptions(again).ok());
  EXPECT_EQ(base::ReadFile(again.SecureServing.ServerCert.CertKey.CertFile).value_or(""), *pem);
}

TEST(DefaultOptions, GivenPairOrNoSecurePortMakesNothing) {
  base::testing::TempDir dir("defaults");
  auto off = Record(dir);
  off.SecureServing.BindPort = 0;
  ASSERT_TRUE(DefaultOptions(off).ok());
  EXPECT_TRUE(off.SecureServing.ServerCert.CertKey.CertFile.empty());
  auto half = Record(dir);
  half.SecureServing.ServerCert.CertKey.CertFile = dir / "mine.crt";  // its key missing: not made up
  ASSERT_TRUE(DefaultOptions(half).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "apiserver.crt"));
}

// A serving key that cannot check tokens is not taken, and said so; with no
// serving key at all there is nothing to say.
TEST(DefaultOptions, AServingKeyThatCannotCheckTokensIsWarnedAbout) {
  base::testing::TempDir dir("defaults");
  const std::string warning = "No TLS key provided, service account token authentication disabled";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "bad.key", "not a key\n", 0600).ok());
  {
    base::testing::LogCapture logs;
    auto o = Record(dir);
    o.SecureServing.ServerCert.CertKey = {dir / "bad.crt", dir / "bad.key"};
    ASSERT_TRUE(DefaultOptions(o).ok());
    ASSERT_TRUE(o.Authentication.ServiceAccounts);
    EXPECT_TRUE(o.Authentication.ServiceAccounts->KeyFiles.empty());
    EXPECT_TRUE(logs.Has(warning));
  }
  base::testing::LogCapture logs;
  auto o = Record(dir);
  o.SecureServing.BindPort = 0;  // no pair made either
  ASSERT_TRUE(DefaultOptions(o).ok());
  EXPECT_TRUE(o.Authentication.ServiceAccounts->KeyFiles.empty());
  EXPECT_FALSE(logs.Has(warning));
}

TEST(DefaultOptions, DeserializationCacheFromTheMemoryBudget) {
  base::testing::TempDir dir("defaults");
  for (auto [mb, size] : {std::pair<int, int>{0, 1000}, {6000, 2500}, {60, 1000}}) {
    auto o = Record(dir);
    o.GenericServerRunOptions.TargetRAMMB = mb;
    ASSERT_TRUE(DefaultOptions(o).ok());
    EXPECT_EQ(o.Hoard.StorageConfig.DeserializationCacheSize, size) << mb;
  }
}

// A loopback port that listens (or, closed, refuses); its URL.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

TEST(CheckHoardServers, DoneWhenAnyMemberAnswersRefusedIsNotAnError) {
  Listener up, down;
  down.Close();
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    bool done;
  } cases[] = {
      {"answering", {up.url()}, true},
      {"refusing", {down.url()}, false},
      {"second answers", {down.url(), up.url() + "/path"}, true},
      {"query without a path", {up.url() + "?member=1"}, true},
      {"fragment", {up.url() + "#store"}, true},
      {"credentials before the host", {"https://user:secret@" + up.url().substr(sizeof "https://" - 1)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckHoardServers(c.servers);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, c.done);
  }
  // An unparsable URL fails at once, before the members after it are tried.
  for (const std::string bad : {"127.0.0.1:2379", "https://127.0.0.1"}) {
    auto got = CheckHoardServers({bad, up.url()});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.status().message().find("unable to parse hoard url"), std::string::npos) << got.status().message();
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
