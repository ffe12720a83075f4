// A build that cannot go on ends Run with the failing step named, before
// anything listens or waits for the store.
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "cmd/corv-apiserver/app/server.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

TEST(APIServerRun, BuildFailuresNameTheirStep) {
  base::testing::TempDir dir("run");
  base::testing::ScopedEnv versions("CORV_API_VERSIONS", nullptr);
  struct Case {
    const char* name;
    std::function<void(options::ServerRunOptions&)> set;
    std::string prefix;
  } cases[] = {
      {"proxy client pair unreadable",
       [&](auto& o) {
         o.ProxyClientCertFile = dir / "missing.crt";
         o.ProxyClientKeyFile = dir / "missing.key";
       },
       "failed to create admission plugin initializer: "},
      {"cloud configuration unreadable", [&](auto& o) { o.CloudProvider.CloudConfigFile = dir / "missing.conf"; },
       "failed to create admission plugin initializer: Error reading from cloud configuration file " +
           (dir / "missing.conf") + ": "},
      {"unknown admission plugin", [](auto& o) { o.Admission.PluginNames = {"NoSuchPlugin"}; },
       "failed to initialize admission: "},
      // The token authenticator reads service accounts straight from the
      // store: a store it cannot be given is a fault of authentication.
      {"no store for the service account tokens",
       [](auto& o) { o.Hoard.DefaultStorageMediaType = "text/no-such-serializer"; },
       "invalid authentication config: unable to get serviceaccounts storage: "},
      {"store URL without a scheme", [](auto& o) { o.Hoard.StorageConfig.ServerList = {"127.0.0.1:2379"}; },
       "error waiting for hoard connection: unable to parse hoard url"},
      // Refused before the wait for the store, which never answers here.
      {"tunnels without the agent port",
       [](auto& o) {
         o.SSHUser = "admin";
         o.CorvletConfig.Port = 0;
       },
       "must enable corvlet port if proxy ssh-tunneling is specified"},
      {"tunnels without the agent's read-only port",
       [](auto& o) {
         o.SSHUser = "admin";
         o.CorvletConfig.ReadOnlyPort = 0;
       },
       "must enable corvlet readonly port if proxy ssh-tunneling is specified"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InstallAllGroups();
    auto o = options::NewServerRunOptions();
    o.GenericServerRunOptions.AdvertiseAddress = "127.0.0.1";
    o.SecureServing.BindAddress = "127.0.0.1";
    o.SecureServing.BindPort = 6443;  // never bound: the build fails first
    o.SecureServing.ServerCert.CertDirectory = dir.path();
    o.InsecureServing.BindPort = 0;
    o.Hoard.EnableWatchCache = false;
    o.Hoard.StorageConfig.ServerList = {"https://127.0.0.1:1"};
    o.ServiceClusterIPRange = "10.0.0.0/24";
    tc.set(o);
    std::stop_source stop;
    base::Status st = app::Run(std::move(o), stop.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.message().starts_with(tc.prefix)) << st.message();
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
