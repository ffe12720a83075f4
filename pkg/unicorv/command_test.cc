#include "pkg/unicorv/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/credentialprovider/install/install.h"

namespace unicorv::pkg::unicorv {
namespace {

namespace install = credentialprovider::install;

int Parse(std::vector<std::string> args, UnicorvServer& s) {
  args.insert(args.begin(), "unicorv");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseFlags(static_cast<int>(argv.size()), argv.data(), s);
}

// The image credential providers' options are part of the launcher's command
// line and reach the providers' settings; the key file option is accepted
// but not listed in the help.
TEST(ParseFlagsTest, CredentialProviderOptions) {
  struct Restore {
    ~Restore() { install::SetProcessSettings({}); }
  } restore;
  UnicorvServer s;
  ASSERT_EQ(Parse({"--google-json-key=/keys/sa.json", "--azure-container-registry-config", "/etc/azure.json",
                   "--runtime-config=api/legacy=false"},
                  s),
            -1);
  EXPECT_EQ(install::ProcessSettings().gcp.json_key_path, "/keys/sa.json");
  EXPECT_EQ(install::ProcessSettings().azure.config_file, "/etc/azure.json");
  EXPECT_EQ(s.RuntimeConfig.String(), "api/all=true,api/legacy=false");

  UnicorvServer help;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Parse({"--help"}, help), 0);
  std::string usage = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(usage.find("--azure-container-registry-config"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("google-json-key"), std::string::npos) << usage;

  UnicorvServer bad;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse({"--no-such-flag"}, bad), 2);
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
