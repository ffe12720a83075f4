// The built-in option records: storage version lists, the anonymous switch
// under an allow-all mode, what reaches authentication, and the plain-HTTP
// listener's settings.
#include "pkg/corvapiserver/options/options.h"

#include <gtest/gtest.h>

#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::corvapiserver::options {
namespace {

// The first field is StorageVersions, the second DefaultStorageVersions. Their keys do not overlap
// here, so the result is all three entries. "apps" is the key because it stands left of the equals
// sign, although its version belongs to the extensions group.
TEST(StorageSerializationOptions, MergesBothLists) {
  StorageSerializationOptions o{"apps=extensions/v1beta1", "extensions/v1beta1,batch/v1"};
  auto m = o.StorageGroupsToEncodingVersion();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->at("extensions").String(), "extensions/v1beta1");
  EXPECT_EQ(m->at("apps").String(), "extensions/v1beta1");
  EXPECT_EQ(m->at("batch").String(), "batch/v1");
  // Two slashes make no group and version, and one bad entry fails the whole call.
  o.StorageVersions = "a/b/c";
  EXPECT_FALSE(o.StorageGroupsToEncodingVersion().ok());
}

// "RBAC,AlwaysAllow" shows that AlwaysAllow need not come first, and the cases without it that the
// flag is otherwise left alone.
TEST(ApplyAuthorization, AnonymousOffUnderAllowAll) {
  struct Case {
    std::string mode;
    bool allowed_after;
  } cases[] = {{"AlwaysAllow", false}, {"RBAC,AlwaysAllow", false}, {"RBAC", true}, {"Node,RBAC", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BuiltInAuthenticationOptions authn;
    // WithAll comes first since it recreates the record; an Allow set before it would be lost.
    authn.WithAll();
    authn.Anonymous->Allow = true;
    BuiltInAuthorizationOptions authz;
    authz.Mode = c.mode;
    ApplyAuthorization(authn, authz);
    EXPECT_EQ(authn.Anonymous->Allow, c.allowed_after);
  }
}

// Each method builder makes its own record, with its defaults, and no other.
TEST(BuiltInAuthenticationOptions, EachBuilderMakesOnlyItsRecord) {
  using O = BuiltInAuthenticationOptions;
  // Lists the records that exist, in the same order as the builders table below: the two are
  // compared as vectors, where order counts. A method added to the struct needs an entry in both.
  auto present = [](const O& o) {
    std::vector<std::string> out;
    if (o.Anonymous) out.push_back("Anonymous");
    if (o.AnyToken) out.push_back("AnyToken");
    if (o.BootstrapToken) out.push_back("BootstrapToken");
    if (o.ClientCert) out.push_back("ClientCert");
    if (o.Keystone) out.push_back("Keystone");
    if (o.OIDC) out.push_back("OIDC");
    if (o.PasswordFile) out.push_back("PasswordFile");
    if (o.RequestHeader) out.push_back("RequestHeader");
    if (o.ServiceAccounts) out.push_back("ServiceAccounts");
    if (o.TokenFile) out.push_back("TokenFile");
    if (o.WebHook) out.push_back("WebHook");
    return out;
  };
  // Member pointers let one loop run each builder on a fresh object. The names must be spelled as
  // in present.
  const std::vector<std::pair<std::string, O& (O::*)()>> builders = {
      {"Anonymous", &O::WithAnonymous},         {"AnyToken", &O::WithAnyToken},
      {"BootstrapToken", &O::WithBootstrapToken}, {"ClientCert", &O::WithClientCert},
      {"Keystone", &O::WithKeystone},           {"OIDC", &O::WithOIDC},
      {"PasswordFile", &O::WithPasswordFile},   {"RequestHeader", &O::WithRequestHeader},
      {"ServiceAccounts", &O::WithServiceAccounts}, {"TokenFile", &O::WithTokenFile},
      {"WebHook", &O::WithWebHook},
  };
  std::vector<std::string> all;
  for (const auto& [name, with] : builders) {
    SCOPED_TRACE(name);
    O o;
    // The same address back means that chained calls work on this object and not on a copy.
    EXPECT_EQ(&(o.*with)(), &o);
    EXPECT_EQ(present(o), std::vector<std::string>{name});
    all.push_back(name);
  }
  O o;
  o.WithAll();
  // The names gathered in the loop are the expected result for WithAll, so a builder missing from
  // its chain shows up here.
  EXPECT_EQ(present(o), all);
  EXPECT_FALSE(o.Anonymous->Allow);
  EXPECT_FALSE(o.AnyToken->Allow);
  EXPECT_TRUE(o.ServiceAccounts->Lookup);
  EXPECT_EQ(o.WebHook->CacheTTLSeconds, 120);

  // Basic-auth challenges exactly when a password file is named.
  gs::Config c;
  ASSERT_TRUE(o.ApplyTo(c).ok());
  EXPECT_FALSE(c.SupportsBasicAuth);
  // ApplyTo looks at whether the name is empty and does not open the file, so the path need not
  // exist.
  o.PasswordFile->BasicAuthFile = "/etc/passwords.csv";
  ASSERT_TRUE(o.ApplyTo(c).ok());
  EXPECT_TRUE(c.SupportsBasicAuth);
}

// Header names alone give no request-header config; naming the CA makes one. The path is copied
// and not opened by this conversion, so /ca.crt need not exist.
TEST(BuiltInAuthenticationOptions, RequestHeaderOnlyWithItsCA) {
  BuiltInAuthenticationOptions o;
  o.WithAll();
  o.RequestHeader->GroupHeaders = {"X-Remote-Group"};
  EXPECT_EQ(o.ToAuthenticationConfig().RequestHeaderConfig, nullptr);
  o.RequestHeader->ClientCAFile = "/ca.crt";
  auto c = o.ToAuthenticationConfig();
  ASSERT_NE(c.RequestHeaderConfig, nullptr);
  EXPECT_EQ(c.RequestHeaderConfig->GroupHeaders, std::vector<std::string>{"X-Remote-Group"});
  EXPECT_FALSE(c.Anonymous);
}

// Checks that ApplyTo returns the config's message unwrapped; a prefix added on the way would
// repeat the words.
TEST(BuiltInAuthenticationOptions, AnUnreadableClientCAIsNamedOnce) {
  BuiltInAuthenticationOptions o;
  o.WithAll();
  o.ClientCert->ClientCA = "/no/such/ca.crt";
  gs::Config c;
  c.SecureServing = std::make_shared<gs::SecureServingInfo>();
  auto st = o.ApplyTo(c);
  ASSERT_FALSE(st.ok());
  const std::string text(st.message());
  // rfind at position 0 tests for a prefix. The search from 1 below skips that match and would
  // find a repeat.
  EXPECT_EQ(text.rfind("unable to load client CA file: ", 0), 0u) << text;
  EXPECT_EQ(text.find("unable to load client CA file", 1), std::string::npos) << text;
}

// Port 0 has to come first, while the config is fresh: the client still being null afterwards
// shows that ApplyTo left the config alone. The second step then fills in the same config.
TEST(InsecureServingOptions, OffAtPortZeroLoopbackOtherwise) {
  gs::Config c;
  InsecureServingOptions o;
  o.BindPort = 0;
  auto none = o.ApplyTo(c);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(c.LoopbackClientConfig, nullptr);

  o.BindPort = 8080;
  auto info = o.ApplyTo(c);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->BindAddress, "127.0.0.1:8080");
  ASSERT_NE(c.LoopbackClientConfig, nullptr);
  EXPECT_EQ(c.LoopbackClientConfig->Host, "http://127.0.0.1:8080");
}

// The plain listener's own client: plain HTTP to the bound host and port
// (brackets round an IPv6 host), 50 requests a second with bursts of 100,
// and no credentials whatever token is offered.
TEST(InsecureServingInfo, LoopbackClientIsPlainHTTPWithoutCredentials) {
  struct Case {
    std::string bind, host, error;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"[::1]:8081", "http://[::1]:8081", ""},
      {"localhost:1", "http://localhost:1", ""},
      {"no-port", "", "invalid server bind address: \"no-port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    InsecureServingInfo info{.BindAddress = c.bind};
    auto got = info.NewLoopbackClientConfig("a-token");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ((*got)->Host, c.host);
    EXPECT_EQ((*got)->QPS, 50);
    EXPECT_EQ((*got)->Burst, 100);
    EXPECT_TRUE((*got)->BearerToken.empty());
  }
}

// The plain listener's address stands in for an advertise address that is
// missing or unspecified; a given one, or one that is no address at all, is
// not replaced.
TEST(InsecureServingOptions, DefaultsOnlyAMissingAdvertiseAddress) {
  InsecureServingOptions insecure;
  // A concrete address that comes back as it is. Validate would refuse it as not loopback, but
  // DefaultAdvertiseAddress does not call Validate.
  insecure.BindAddress = "10.0.0.9";
  gs::options::ServerRunOptions unset;
  ASSERT_TRUE(DefaultAdvertiseAddress(unset, nullptr).ok());
  EXPECT_EQ(unset.AdvertiseAddress, "");
  for (const char* missing : {"", "0.0.0.0", "::"}) {
    gs::options::ServerRunOptions run;
    run.AdvertiseAddress = missing;
    ASSERT_TRUE(DefaultAdvertiseAddress(run, &insecure).ok()) << missing;
    EXPECT_EQ(run.AdvertiseAddress, "10.0.0.9") << missing;
  }
  gs::options::ServerRunOptions given;
  given.AdvertiseAddress = "10.0.0.4";
  ASSERT_TRUE(DefaultAdvertiseAddress(given, &insecure).ok());
  EXPECT_EQ(given.AdvertiseAddress, "10.0.0.4");
  gs::options::ServerRunOptions typo;
  // 300 does not fit in one byte of an IPv4 address, so the text does not parse; the field must
  // stay as given.
  typo.AdvertiseAddress = "10.0.0.300";
  EXPECT_EQ(DefaultAdvertiseAddress(typo, &insecure).message(), "advertise address: invalid IP address: 10.0.0.300");
  EXPECT_EQ(typo.AdvertiseAddress, "10.0.0.300");
}

// A provider of one node whose addresses the test sets.
class OneNodeCloud final : public cloudprovider::Interface, public cloudprovider::Instances {
 public:
  // Static because the provider object is made inside DefaultExternalHost, out of the test's
  // reach: the test sets the addresses before the call. The list carries over between calls, so a
  // step that needs other addresses assigns a new one.
  static std::vector<api::NodeAddress>& Addresses() {
    static std::vector<api::NodeAddress> a;
    return a;
  }
  // Counts factory runs, so the test can tell that a provider was not even started.
  static int& Made() {
    static int n = 0;
    return n;
  }
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  // One object plays both roles, so the returned pointer is valid only as long as the provider
  // lives.
  cloudprovider::Instances* GetInstances() override { return this; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return "gce"; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(const std::vector<std::string>& n,
                                                                         const std::vector<std::string>& s) override {
    return {n, s};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }
  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override { return base::OkStatus(); }
  // Takes the host name as the node name, so the test does not depend on what the machine is
  // called.
  base::Result<cloudprovider::NodeName> CurrentNodeName(const std::string& host) override { return host; }
  base::Result<std::string> ExternalID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceType(const cloudprovider::NodeName&) override { return std::string("small"); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override { return std::string("small"); }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const cloudprovider::NodeName&) override {
    return Addresses();
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return Addresses();
  }
};

// Takes DefaultExternalHost through its outcomes in turn. The steps share the registered factory
// and the static state above, so their order matters for the count.
TEST(CloudProviderOptions, ExternalHostFromTheProvidersLastExternalAddress) {
  cloudprovider::RegisterCloudProvider("gce", [](std::istream*) -> base::Result<std::unique_ptr<cloudprovider::Interface>> {
    ++OneNodeCloud::Made();
    return std::unique_ptr<cloudprovider::Interface>(std::make_unique<OneNodeCloud>());
  });
  // Two external addresses among others: the last of that type wins, not the first one and not the
  // last entry of the list.
  OneNodeCloud::Addresses() = {{"InternalIP", "10.0.0.5"}, {"ExternalIP", "203.0.113.7"},
                               {"ExternalIP", "203.0.113.8"}, {"Hostname", "node-a"}};
  CloudProviderOptions gce{.CloudProvider = "gce"};
  gs::options::ServerRunOptions run;
  ASSERT_TRUE(gce.DefaultExternalHost(run).ok());
  EXPECT_EQ(run.ExternalHost, "203.0.113.8");
  EXPECT_EQ(OneNodeCloud::Made(), 1);
  // Set already, or another provider: no provider is asked.
  run.ExternalHost = "api.example";
  ASSERT_TRUE(gce.DefaultExternalHost(run).ok());
  EXPECT_EQ(run.ExternalHost, "api.example");
  gs::options::ServerRunOptions other;
  ASSERT_TRUE(CloudProviderOptions{.CloudProvider = "openstack"}.DefaultExternalHost(other).ok());
  EXPECT_EQ(other.ExternalHost, "");
  // Still 1 from the first call: the two calls above returned before InitCloudProvider.
  EXPECT_EQ(OneNodeCloud::Made(), 1);
  // A node without an external address leaves it empty.
  OneNodeCloud::Addresses() = {{"InternalIP", "10.0.0.5"}};
  gs::options::ServerRunOptions internal_only;
  ASSERT_TRUE(gce.DefaultExternalHost(internal_only).ok());
  EXPECT_EQ(internal_only.ExternalHost, "");
  // "aws" registered by nobody here: it cannot start.
  gs::options::ServerRunOptions aws;
  auto st = CloudProviderOptions{.CloudProvider = "aws"}.DefaultExternalHost(aws);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("\"aws\" cloud provider could not be initialized"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::options
