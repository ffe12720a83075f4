#include "pkg/unicorv/controller_manager_component.h"

#include <gtest/gtest.h>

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

// Settings that name no pair leave the signer's own defaults alone.
TEST(ControllerManagerOptionsTest, EmptySigningPathsKeepTheBuiltInDefaults) {
  auto built_in = ::unicorv::cmd::corv_controller_manager::app::options::NewCMServer();
  auto o = ControllerManagerOptions({}, ExtraOptionSlice{});
  EXPECT_EQ(o.CorvControllerManagerConfiguration.ClusterSigningCertFile,
            built_in.CorvControllerManagerConfiguration.ClusterSigningCertFile);
  EXPECT_EQ(o.CorvControllerManagerConfiguration.ClusterSigningKeyFile,
            built_in.CorvControllerManagerConfiguration.ClusterSigningKeyFile);
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
