#include "pkg/unicorv/corvconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "client/tools/clientcmd/merged_client_builder.h"

namespace unicorv::pkg::unicorv {
namespace {

// What the controllers read back is the current port and the launcher's own
// pair: a file left by an earlier start on another port is replaced.
TEST(CorvconfigTest, ControllersReadTheCurrentServerAndTheAdminPair) {
  auto dir = std::filesystem::temp_directory_path() / ("unicorv-corvconfig-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  CertPaths certs = CertPathsFor(dir.string());
  std::ostringstream progress;
  ASSERT_TRUE(GenerateCerts({certs}, progress).ok());
  const std::string path = CorvconfigPath(dir.string());
  ASSERT_TRUE(WriteCorvconfig(path, 1111, certs).ok());
  ASSERT_TRUE(WriteCorvconfig(path, 2222, certs).ok());

  auto c = client::tools::clientcmd::BuildConfigFromFlags("", path);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Host, "https://localhost:2222");
  EXPECT_EQ(c->CAFile, certs.CAPublicKeyCertPath());
  EXPECT_EQ(c->CertFile, certs.PublicKeyCertPath());
  EXPECT_EQ(c->KeyFile, certs.PrivateKeyCertPath());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
