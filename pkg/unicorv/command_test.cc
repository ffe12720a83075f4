#include "pkg/unicorv/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/credentialprovider/install/install.h"
#include "pkg/version/verflag/verflag.h"
#include "plugin/pkg/admission/defaulttolerationseconds/admission.h"
#include "plugin/pkg/admission/initialresources/admission.h"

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
  EXPECT_NE(usage.find("Path to the file container Azure container registry configuration information."),
            std::string::npos)
      << usage;
  EXPECT_EQ(usage.find("google-json-key"), std::string::npos) << usage;

  UnicorvServer bad;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse({"--no-such-flag"}, bad), 2);
  (void)::testing::internal::GetCapturedStderr();
}

// The admission plugins' options land in the settings their factories read.
TEST(ParseFlagsTest, AdmissionPluginOptions) {
  namespace dts = plugin::pkg::admission::defaulttolerationseconds;
  namespace ir = plugin::pkg::admission::initialresources;
  struct Restore {
    ~Restore() {
      dts::ProcessSettings() = {};
      ir::ProcessSettings() = {};
    }
  } restore;
  UnicorvServer s;
  ASSERT_EQ(Parse({"--default-not-ready-toleration-seconds=30", "--default-unreachable-toleration-seconds", "45",
                   "--ir-percentile=50", "--ir-namespace-only", "--ir-data-source=hawkular",
                   "--ir-hawkular=http://127.0.0.1:1"},
                  s),
            -1);
  EXPECT_EQ(dts::ProcessSettings().not_ready_seconds, 30);
  EXPECT_EQ(dts::ProcessSettings().unreachable_seconds, 45);
  EXPECT_EQ(ir::ProcessSettings().percentile, 50);
  EXPECT_TRUE(ir::ProcessSettings().namespace_only);
  EXPECT_EQ(ir::ProcessSettings().data_source, "hawkular");
  EXPECT_EQ(ir::ProcessSettings().hawkular, "http://127.0.0.1:1");
  EXPECT_FALSE(s.ShowVersion);
}

// A bare --version, true or raw all print the version and quit; false does
// not; any other value is a flag error.
TEST(ParseFlagsTest, VersionFlag) {
  namespace verflag = version::verflag;
  struct Restore {
    ~Restore() { (void)verflag::ProcessVersionFlag().Set("false"); }
  } restore;
  struct Case {
    std::vector<std::string> args;
    bool show;
  };
  for (const Case& c : {Case{{"--version"}, true}, Case{{"--version=raw"}, true}, Case{{"--version=True"}, true},
                        Case{{"--version=false"}, false}, Case{{}, false}}) {
    (void)verflag::ProcessVersionFlag().Set("false");
    UnicorvServer s;
    ASSERT_EQ(Parse(c.args, s), -1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.ShowVersion, c.show) << ::testing::PrintToString(c.args);
  }
  UnicorvServer bad;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse({"--version=maybe"}, bad), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("parsing \"maybe\": invalid syntax"), std::string::npos);
}

// The help names the default of every launcher flag that has one, the two
// whose defaults are not "off" or empty included.
TEST(ParseFlagsTest, HelpNamesTheDefaults) {
  UnicorvServer s;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(Parse({"--help"}, s), 0);
  const std::string help = ::testing::internal::GetCapturedStdout();
  // The entry of a flag: from its name to the next flag's.
  auto entry = [&](const std::string& flag) {
    size_t at = help.find("  " + flag + " ");
    if (at == std::string::npos) return std::string();
    size_t end = help.find("\n  -", at + 1);
    return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  struct Case {
    std::string flag, shows;
  } cases[] = {
      {"--generate-certs", "If unicorv should generate it's own certificates (default true)"},
      {"--runtime-config", "--runtime-config TEXT=api/all=true ..."},
      {"--dns-domain", "=cluster.local"},
      {"--apiserver-port", "=8443"},
      {"--service-cluster-ip-range", "=10.0.0.1/24"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(entry(c.flag).find(c.shows), std::string::npos) << c.flag << " in:\n" << entry(c.flag);
  }
  // Showing a default changes nothing that is parsed.
  EXPECT_EQ(s.RuntimeConfig.String(), "api/all=true");
  EXPECT_TRUE(s.ShouldGenerateCerts);
}

// A relative state directory is taken from the working directory: its
// paths (a provisioned volume's host path among them) mean the same to every
// program they reach. An absolute one is kept as given.
TEST(ParseFlagsTest, StateDirectoryIsAbsolute) {
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string given, want;
  } cases[] = {{"state", here + "/state"}, {"./a/../b/", here + "/b/"}, {"/srv/unicorv/", "/srv/unicorv/"}};
  for (const auto& c : cases) {
    UnicorvServer s;
    ASSERT_EQ(Parse({"--unicorv-directory", c.given}, s), -1) << c.given;
    EXPECT_EQ(s.UnicorvDirectory, c.want) << c.given;
  }
  UnicorvServer s;
  ASSERT_EQ(Parse({}, s), -1);
  EXPECT_EQ(s.UnicorvDirectory, "/var/lib/unicorv");
}

// Address flags keep the address, not the text it was written in: the node
// agent reports the node address and its serving pair is checked against
// it in the one text form a certificate's addresses are read back in.
TEST(ParseFlagsTest, AddressFlagsHoldTheAddressInItsTextForm) {
  struct Case {
    std::string given, want;
  } cases[] = {
      {"192.168.99.100", "192.168.99.100"},
      {"FE80:0:0::1", "fe80::1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:DB8::0:1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    UnicorvServer s;
    ASSERT_EQ(Parse({"--node-ip", c.given, "--dns-ip", c.given, "--apiserver-address", c.given,
                     "--apiserver-insecure-address", c.given},
                    s),
              -1)
        << c.given;
    ASSERT_TRUE(s.NodeIP.has_value()) << c.given;
    EXPECT_EQ(*s.NodeIP, c.want);
    EXPECT_EQ(s.DNSIP, c.want);
    EXPECT_EQ(s.APIServerAddress, c.want);
    EXPECT_EQ(s.APIServerInsecureAddress, c.want);
  }
  UnicorvServer s;
  ASSERT_EQ(Parse({}, s), -1);
  EXPECT_FALSE(s.NodeIP.has_value());
  EXPECT_EQ(s.DNSIP, "10.0.0.10");
  EXPECT_EQ(s.APIServerAddress, "0.0.0.0");
  EXPECT_EQ(Parse({"--node-ip", "10.0.0.300"}, s), 2);
}

// The service range is kept as its network: the address written is masked
// (the default itself is written 10.0.0.1/24), and text that is no network
// ends the launcher at its flags.
TEST(ParseFlagsTest, ServiceClusterIPRangeIsStoredMasked) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;
  } cases[] = {
      {{}, -1, "10.0.0.0/24"},
      {{"--service-cluster-ip-range", "10.96.5.1/16"}, -1, "10.96.0.0/16"},
      {{"--service-cluster-ip-range=fd00::1:7/112"}, -1, "fd00::1:0/112"},
      {{"--service-cluster-ip-range", "10.0.0.1"}, 2, ""},
      {{"--service-cluster-ip-range", "10.0.0.0/33"}, 2, ""},
  };
  for (const auto& c : cases) {
    UnicorvServer s;
    ::testing::internal::CaptureStderr();
    const int code = Parse(c.args, s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, c.code) << (c.args.empty() ? "(none)" : c.args.back()) << ": " << err;
    if (code == -1) EXPECT_EQ(s.ServiceClusterIPRange, c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
