// The defaults the server completes in its option record before anything
// is built: a serving pair of its own when none is given (made once, then
// reused), the service-account key taken from it, and the deserialization
// cache sized from the memory budget.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "base/file.h"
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
  const auto& pair = o.SecureServing.ServerCert.Pair;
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
  EXPECT_EQ(base::ReadFile(again.SecureServing.ServerCert.Pair.CertFile).value_or(""), *pem);
}

TEST(DefaultOptions, GivenPairOrNoSecurePortMakesNothing) {
  base::testing::TempDir dir("defaults");
  auto off = Record(dir);
  off.SecureServing.BindPort = 0;
  ASSERT_TRUE(DefaultOptions(off).ok());
  EXPECT_TRUE(off.SecureServing.ServerCert.Pair.CertFile.empty());
  auto half = Record(dir);
  half.SecureServing.ServerCert.Pair.CertFile = dir / "mine.crt";  // its key missing: not made up
  ASSERT_TRUE(DefaultOptions(half).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "apiserver.crt"));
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

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
