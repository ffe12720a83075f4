#include "pkg/unicorv/health_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/http/test_util.h"
#include "base/stop.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace http = base::http;

// The launcher's own certificates, a server that requires them, and a
// handler whose answer each case picks.
class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("unicorv-health-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    CertSettings settings;
    settings.paths = CertPathsFor(dir_.string());
    std::ostringstream out;
    ASSERT_TRUE(GenerateCerts(settings, out).ok());
    target_.certs = settings.paths;
    target_.host = "localhost";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<http::testing::TestServer> Serve(int status, std::string body) {
    return Serve([status, body](http::ServerRequest& r, http::ResponseWriter& w) {
      http::Response res{static_cast<http::bh::status>(r.path == "/healthz" ? status : 404), 11};
      res.body() = body;
      (void)w.Send(std::move(res));
    });
  }
  std::unique_ptr<http::testing::TestServer> Serve(http::Handler h) {
    http::ServerOptions o;
    o.tls = http::TlsFiles{.cert_file = target_.certs.PublicKeyCertPath(),
                           .key_file = target_.certs.PrivateKeyCertPath(),
                           .trusted_ca_file = target_.certs.CAPublicKeyCertPath(),
                           .client_cert_auth = true};
    auto s = std::make_unique<http::testing::TestServer>(std::move(h), o);
    EXPECT_TRUE(s->error.ok()) << s->error.message();
    target_.port = std::stoi(s->addr.substr(s->addr.rfind(':') + 1));
    return s;
  }

  std::filesystem::path dir_;
  HealthCheckTarget target_;
};

TEST_F(HealthCheckTest, ReadyOnlyForOkWithStatus200) {
  struct Case {
    int status;
    std::string body;
    bool ready;
  } cases[] = {{200, "ok", true}, {200, "ok\n", false}, {200, "[-]ping failed", false}, {500, "ok", false}};
  for (const Case& c : cases) {
    auto s = Serve(c.status, c.body);
    EXPECT_EQ(CheckHealth(target_), c.ready) << c.status << " " << c.body;
  }
}

TEST_F(HealthCheckTest, NoServerOrUntrustedServerIsNotReady) {
  {
    auto s = Serve(200, "ok");
    // A client that trusts another authority refuses this server.
    HealthCheckTarget other = target_;
    CertSettings settings;
    settings.paths = CertPathsFor((dir_ / "other").string());
    std::ostringstream out;
    ASSERT_TRUE(GenerateCerts(settings, out).ok());
    other.certs = settings.paths;
    EXPECT_FALSE(CheckHealth(other));
  }
  // The server is gone: the port refuses.
  EXPECT_FALSE(CheckHealth(target_));
}

// An API server that takes the request and never answers must not hold up
// the start of every later component: the check gives up.
TEST_F(HealthCheckTest, AServerThatNeverAnswersIsNotReady) {
  base::Notification release;
  auto s = Serve([&](http::ServerRequest&, http::ResponseWriter&) { release.Wait(); });
  target_.timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(CheckHealth(target_));
  release.Notify();
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
