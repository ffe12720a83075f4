// The option record's checks, in their order, and the field paths the
// launcher's extra-config entries reach.
#include "cmd/corv-apiserver/app/options/options.h"

#include <gtest/gtest.h>

#include "machinery/reflect/setter.h"

namespace unicorv::cmd::corv_apiserver::app::options {
namespace {

// These tests pin the option record's defaults, the faults Validate reports and the text paths
// that reach its fields. Messages reduces the statuses from Validate to their texts and keeps
// their order, so a test can compare both wording and sequence. Valid supplies a record with no
// faults, and the table of checks spoils a fresh one for each case, which ties the reported faults
// to that case's change. The path test instead writes all its values into one record through
// SetByPath, then reads the typed fields back.
std::vector<std::string> Messages(const ServerRunOptions& o) {
  std::vector<std::string> out;
  for (const auto& s : o.Validate()) out.push_back(s.message());
  return out;
}

// The defaults lack just two required settings, the store servers and the service range. With both
// filled in, Validate returns an empty list, so a new mandatory option must be added here too or
// the table cases gain an extra fault.
ServerRunOptions Valid() {
  auto o = NewServerRunOptions();
  o.Hoard.StorageConfig.ServerList = {"http://127.0.0.1:2379"};
  o.ServiceClusterIPRange = "10.0.0.0/24";
  return o;
}

TEST(ServerRunOptions, DefaultsAreSafe) {
  auto o = NewServerRunOptions();
  EXPECT_EQ(o.Authorization.Mode, "Node,RBAC");
  // Must stop the test when unset, because the next line dereferences it.
  ASSERT_TRUE(o.Authentication.Anonymous);
  EXPECT_FALSE(o.Authentication.Anonymous->Allow);
  EXPECT_EQ(o.InsecureServing.BindAddress, "127.0.0.1");
  EXPECT_EQ(o.SecureServing.BindAddress, "0.0.0.0");
  EXPECT_EQ(o.SecureServing.BindPort, 6443);
  EXPECT_EQ(o.SecureServing.ServerCert.CertDirectory, "/var/run/corvane");
  EXPECT_EQ(o.SecureServing.ServerCert.PairName, "apiserver");
  EXPECT_EQ(o.Admission.PluginNames, std::vector<std::string>{"AlwaysAdmit"});
  EXPECT_EQ(o.Hoard.DefaultStorageMediaType, "application/vnd.corvane.protobuf");
  EXPECT_TRUE(o.RepairMalformedUpdates);
  // Whole-list equality fixes the exact texts, their order and the absence of a third fault.
  EXPECT_EQ(Messages(o), (std::vector<std::string>{"--hoard-servers must be specified",
                                                   "no --service-cluster-ip-range specified"}));
  EXPECT_TRUE(Messages(Valid()).empty());
}

// The range limit is 20 host bits for both families: 32 - 12 and 128 - 108 pass, while /11 and
// /107 leave 21 and fail. For node ports, 65536 breaks the bounds and the default range, so two
// faults come back; -1 reports the bounds alone, and 0 in the untouched record reports neither.
TEST(ServerRunOptions, EachCheck) {
  const std::string too_large = "specified --service-cluster-ip-range is too large";
  const std::string bounds = "must be between 0 and 65535, inclusive. If 0, the Corvane master service will be of type ClusterIP";
  const std::string range = "corvane service port range 30000-32767 doesn't contain";
  struct Case {
    std::string name;
    std::function<void(ServerRunOptions&)> change;
    // An empty list means the changed record must still validate.
    std::vector<std::string> expect;  // substrings, in order
  } cases[] = {
      {"/12 passes", [](auto& o) { o.ServiceClusterIPRange = "10.0.0.0/12"; }, {}},
      {"/11 too large", [](auto& o) { o.ServiceClusterIPRange = "10.0.0.0/11"; }, {too_large}},
      {"v6 /108 passes", [](auto& o) { o.ServiceClusterIPRange = "fd00::/108"; }, {}},
      {"v6 /107 too large", [](auto& o) { o.ServiceClusterIPRange = "fd00::/107"; }, {too_large}},
      {"node port 32767", [](auto& o) { o.CorvaneServiceNodePort = 32767; }, {}},
      {"node port 32768", [](auto& o) { o.CorvaneServiceNodePort = 32768; }, {range}},
      {"node port 65536", [](auto& o) { o.CorvaneServiceNodePort = 65536; }, {bounds, range}},
      {"node port -1", [](auto& o) { o.CorvaneServiceNodePort = -1; }, {bounds}},
      {"ports 0 switch listeners off", [](auto& o) { o.SecureServing.BindPort = 0; o.InsecureServing.BindPort = 0; }, {}},
      {"insecure off the host", [](auto& o) { o.InsecureServing.BindAddress = "0.0.0.0"; }, {"must be a loopback address"}},
      {"insecure port range", [](auto& o) { o.InsecureServing.BindPort = 70000; }, {"70000 must be between 0 and 65535"}},
      {"oidc half set", [](auto& o) { o.Authentication.OIDC->IssuerURL = "https://id"; },
       {"oidc-issuer-url and oidc-client-id should be specified together"}},
      {"any token refused", [](auto& o) { o.Authentication.AnyToken->Allow = true; },
       {"any-token authentication is not offered"}},
      {"master count", [](auto& o) { o.MasterCount = 0; },
       {"--apiserver-count should be a positive number, but value '0' provided"}},
      {"several, in order", [](auto& o) { o.Hoard.StorageConfig.ServerList.clear(); o.MasterCount = 0; },
       {"--hoard-servers must be specified", "--apiserver-count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Valid();
    c.change(o);
    auto got = Messages(o);
    // Equal sizes catch unexpected extra faults and keep the indexing below within both vectors. A
    // mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(got.size(), c.expect.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.expect[i]), std::string::npos) << got[i];
  }
}

// Values arrive as text and are converted to the field's type: a comma-separated value becomes a
// list that replaces the default, so "AlwaysAdmit" is gone afterwards.
TEST(ServerRunOptions, FieldPaths) {
  auto o = NewServerRunOptions();
  struct Case {
    std::string path, value;
  } cases[] = {
      {"Authorization.Mode", "RBAC"},
      {"Admission.PluginNames", "NamespaceLifecycle,ServiceAccount"},
      {"InsecureServing.BindPort", "8080"},
      {"Authentication.Anonymous.Allow", "true"},
      {"Hoard.StorageConfig.ServerList", "http://a:1,http://b:2"},
      {"SecureServing.ServerCert.CertKey.CertFile", "/c.crt"},
      {"GenericServerRunOptions.MaxRequestsInFlight", "7"},
      {"RepairMalformedUpdates", "false"},
  };
  for (const auto& c : cases) {
    // A path that fails is reported without stopping the remaining ones.
    EXPECT_TRUE(machinery::reflect::SetByPath(&o, c.path, c.value).ok()) << c.path;
  }
  EXPECT_EQ(o.Authorization.Mode, "RBAC");
  EXPECT_EQ(o.Admission.PluginNames, (std::vector<std::string>{"NamespaceLifecycle", "ServiceAccount"}));
  EXPECT_EQ(o.InsecureServing.BindPort, 8080);
  // This path passes through a member that has to be dereferenced, and the default was false, so
  // true shows the write arrived.
  EXPECT_TRUE(o.Authentication.Anonymous->Allow);
  EXPECT_EQ(o.Hoard.StorageConfig.ServerList, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(o.SecureServing.ServerCert.CertKey.CertFile, "/c.crt");
  EXPECT_EQ(o.GenericServerRunOptions.MaxRequestsInFlight, 7);
  EXPECT_FALSE(o.RepairMalformedUpdates);
  // An unknown last segment yields an error status, so a misspelt setting is not silently dropped.
  EXPECT_FALSE(machinery::reflect::SetByPath(&o, "Authorization.NoSuchField", "x").ok());
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app::options
