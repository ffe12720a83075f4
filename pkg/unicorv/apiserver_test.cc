#include "pkg/unicorv/apiserver.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::unicorv {
namespace {

// The launcher's settings for the API server: the generated certificates
// everywhere a peer has to prove itself, and the user's entries last.
TEST(APIServerOptionsTest, CertificatesAndExtraConfig) {
  UnicorvServer s;
  s.UnicorvDirectory = "/state";
  s.APIServerPort = 9443;
  auto o = APIServerOptions(s, {"https://127.0.0.1:2379"});
  CertPaths certs = s.Certs();
  EXPECT_EQ(o.SecureServing.BindPort, 9443);
  EXPECT_EQ(o.InsecureServing.BindPort, 0);
  ASSERT_TRUE(o.Authentication.ClientCert);
  EXPECT_EQ(o.Authentication.ClientCert->ClientCA, certs.CAPublicKeyCertPath());
  // Node agents are checked against the cluster's authority.
  EXPECT_EQ(o.CorvletConfig.CAFile, certs.CAPublicKeyCertPath());
  EXPECT_EQ(o.CorvletConfig.CertFile, certs.PublicKeyCertPath());
  EXPECT_EQ(o.CorvletConfig.KeyFile, certs.PrivateKeyCertPath());
  // The store is reached with the API server's own certificate of the
  // store's authority, never the cluster's.
  EXPECT_EQ(o.Hoard.StorageConfig.CertFile, certs.StoreAPIServerClient().cert);
  EXPECT_EQ(o.Hoard.StorageConfig.KeyFile, certs.StoreAPIServerClient().key);
  EXPECT_EQ(o.Hoard.StorageConfig.CAFile, certs.StoreCA().cert);

  ASSERT_TRUE(s.ExtraConfig.Set("apiserver.CorvletConfig.CAFile=/other/ca.crt").ok());
  EXPECT_EQ(APIServerOptions(s, {}).CorvletConfig.CAFile, "/other/ca.crt");
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
