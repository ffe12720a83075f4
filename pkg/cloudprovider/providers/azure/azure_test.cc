#include "pkg/cloudprovider/providers/azure/azure.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/azure/fake/bed.h"
#include "pkg/cloudprovider/testing/controllers.h"

namespace unicorv::pkg::cloudprovider::azure {
namespace {

using namespace std::chrono_literals;
using cloudprovider::testing::ControllerBed;
using cloudprovider::testing::LoadBalancerService;
using cloudprovider::testing::ReadyNode;

TEST(AzureNames, Tables) {
  EXPECT_EQ(MakeCRC32("abc"), "3122864812");
  EXPECT_EQ(MakeCRC32(""), "0");
  EXPECT_EQ(*NextAvailablePriority({500, 502}), 501);
  EXPECT_EQ(*NextAvailablePriority({}), 500);
  std::vector<int> all;
  for (int p = 500; p <= 4095; ++p) all.push_back(p);
  EXPECT_EQ(NextAvailablePriority(all).status().message(), "SecurityGroup priorities are exhausted");
  EXPECT_EQ(*SplitProviderID("azure://node-1"), "node-1");
  for (const char* bad : {"azure://", "aws:///i-1", "node-1"}) {
    EXPECT_EQ(SplitProviderID(bad).status().message(), "error splitting providerID") << bad;
  }
  EXPECT_EQ(*LastSegment("/subscriptions/s/x/networkInterfaces/nic1"), "nic1");
  EXPECT_EQ(LastSegment("a/").status().message(), "resource name was missing from identifier");
  auto svc = LoadBalancerService("web", "1111-2222", {80});
  EXPECT_EQ(SecurityRuleName(svc, svc.Spec.Ports[0], "10.0.0.0/8"), "a11112222-TCP-80-10.0.0.0_8");
  EXPECT_EQ(LoadBalancerRuleName(svc, svc.Spec.Ports[0]), "a11112222-TCP-80");
  svc.ObjectMeta.Annotations[kInternalAnnotation] = "True";
  EXPECT_FALSE(IsInternal(svc));
  svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
  EXPECT_TRUE(IsInternal(svc));
}

TEST(AzureConfig, YamlAndJsonAndEnvironments) {
  auto yaml = ParseConfig("cloud: AzureChinaCloud\ntenantId: t\nresourceGroup: rg\nunknownKey: 1\ncloudProviderBackoff: true\n");
  ASSERT_TRUE(yaml.ok()) << yaml.status().message();
  EXPECT_EQ(yaml->first.ResourceGroup, "rg");
  EXPECT_TRUE(yaml->first.CloudProviderBackoff);
  EXPECT_EQ(yaml->second.Name, "AzureChinaCloud");
  auto json = ParseConfig(R"({"cloud": "azureusgovernmentcloud", "subscriptionId": "s"})");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->second.Name, "AzureUSGovernmentCloud");
  EXPECT_EQ(ParseConfig("{}")->second.Name, "AzurePublicCloud");
  EXPECT_EQ(ParseConfig("cloud: Elsewhere\n").status().message(), "unknown Azure cloud environment \"Elsewhere\"");
  EXPECT_FALSE(ParseConfig("cloudProviderBackoffRetries: many\n").ok());
  EXPECT_FALSE(ParseConfig("[unclosed").ok());
  // A document that sets no key is the zero configuration; one that is no
  // mapping is a parse error.
  for (const char* empty : {"", "# nothing set\n", "null\n", "~"}) {
    auto c = ParseConfig(empty);
    ASSERT_TRUE(c.ok()) << base::strings::Quote(empty) << ": " << c.status().message();
    EXPECT_EQ(c->second.Name, "AzurePublicCloud");
    EXPECT_EQ(c->first.AADClientID, "");
    EXPECT_FALSE(c->first.CloudProviderBackoff);
  }
  // A key given no value keeps its field's zero value, as one left out.
  struct NullCase {
    const char* doc;
    const char* secret;
  };
  for (const NullCase& tc : std::vector<NullCase>{
           {"cloud:\naadClientSecret:\ncloudProviderBackoff:\ncloudProviderRateLimitQPS: ~\naadClientId: id\n", ""},
           {R"({"cloud": null, "aadClientSecret": null, "cloudProviderBackoff": null, "aadClientId": "id"})", ""},
           {"aadClientSecret: ''\naadClientId: id\n", ""},
           {"aadClientSecret: s\naadClientId: id\ncloud: null\n", "s"},
       }) {
    auto c = ParseConfig(tc.doc);
    ASSERT_TRUE(c.ok()) << base::strings::Quote(tc.doc) << ": " << c.status().message();
    EXPECT_EQ(c->second.Name, "AzurePublicCloud") << tc.doc;
    EXPECT_EQ(c->first.AADClientID, "id") << tc.doc;
    EXPECT_EQ(c->first.AADClientSecret, tc.secret) << tc.doc;
    EXPECT_FALSE(c->first.CloudProviderBackoff) << tc.doc;
    EXPECT_EQ(c->first.CloudProviderRateLimitQPS, 0) << tc.doc;
  }
  for (const char* other : {"- cloud\n", "AzurePublicCloud\n", "[]"}) {
    EXPECT_EQ(ParseConfig(other).status().message(),
              "error parsing the Azure cloud configuration: the document is not a mapping")
        << base::strings::Quote(other);
  }
}

// Through the registry: an empty file is read, and the provider then fails
// for want of credentials; no file at all is refused.
TEST(AzureConfig, TheRegisteredFactory) {
  Register();
  std::istringstream empty("");
  EXPECT_EQ(GetCloudProvider(kProviderName, &empty).status().message(),
            "No credentials provided for AAD application ");
  EXPECT_EQ(GetCloudProvider(kProviderName, nullptr).status().message(),
            "the Azure cloud provider needs a configuration file");
}

using Bed = fake::Bed;

TEST(AzureCloud, NodesAddressesIDsAndZone) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->NodeAddresses("node-1"), (std::vector<api::NodeAddress>{{"InternalIP", "10.240.0.5"}, {"Hostname", "node-1"}}));
  EXPECT_EQ(*c->NodeAddressesByProviderID("azure://node-2"), (std::vector<api::NodeAddress>{{"InternalIP", "10.240.0.6"}, {"Hostname", "node-2"}}));
  EXPECT_EQ(*c->InstanceID("node-1"), "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/node-1");
  EXPECT_EQ(*c->InstanceType("node-1"), "Standard_D2");
  EXPECT_TRUE(base::Is(c->InstanceID("ghost").status(), kInstanceNotFound));
  EXPECT_EQ(*GetInstanceProviderID(*c, "node-1"),
            "azure:///subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/node-1");
  auto zone = c->GetZone();
  ASSERT_TRUE(zone.ok()) << zone.status().message();
  EXPECT_EQ(zone->FailureDomain, "1");
  EXPECT_EQ(zone->Region, "westus");
  // The fault domain is asked once and kept.
  ASSERT_TRUE(c->GetZone().ok());
  EXPECT_EQ(b.fake->server().Count("GET", "/metadata/v1/InstanceInfo"), 1u);
  EXPECT_EQ(*c->InstanceTypeByProviderID("azure://node-1"), "Standard_D2");
  EXPECT_EQ(c->InstanceTypeByProviderID("node-1").status().message(), "error splitting providerID");
  EXPECT_EQ(*c->ExternalID("node-1"), *c->InstanceID("node-1"));
  EXPECT_TRUE(base::Is(c->InstanceType("ghost").status(), kInstanceNotFound));
  // A machine record whose id is no text gives no instance ID.
  for (const char* id : {R"("id":7,)", R"("id":"",)", ""}) {
    SCOPED_TRACE(id);
    b.fake->server().Inject({"GET", "virtualMachines/odd", 200, std::string("{") + id + R"("properties":{}})", 1});
    EXPECT_EQ(c->InstanceID("odd").status().message(), "InstanceID(odd): the virtual machine's id is not text");
  }
  EXPECT_EQ(c->AddSSHKeyToAllInstances("user", "key").message(), "not supported");
  EXPECT_EQ(*c->CurrentNodeName("Some-Host.example"), "Some-Host.example");
  // Wrong credentials: no provider.
  b.cfg.AADClientSecret = "wrong";
  Settings s;
  s.clock = &b.clock;
  EXPECT_FALSE(Cloud::New(b.cfg, ParseConfig("{}")->second, s).ok());
  b.cfg.AADClientSecret = "";
  auto none = Cloud::New(b.cfg, ParseConfig("{}")->second, s);
  EXPECT_EQ(none.status().message(), "No credentials provided for AAD application client-1");
  // The OAuth configuration is made first, from an absolute endpoint.
  for (const char* ad : {"login.example/", "https://", "http://[::1"}) {
    b.cfg.ActiveDirectoryEndpoint = ad;
    auto bad = Cloud::New(b.cfg, ParseConfig("{}")->second, s);
    EXPECT_TRUE(bad.status().message().starts_with("creating the OAuth config: ")) << ad << ": " << bad.status().message();
  }
}

// The managed identity wins over a secret and a certificate: its token is
// asked of the instance metadata service, for the service-management
// resource, and the Active Directory endpoint is not asked at all.
TEST(AzureCloud, TheManagedIdentityWinsOverTheOtherCredentials) {
  Bed b;
  b.cfg.UseManagedIdentityExtension = true;
  b.cfg.AADClientCertPath = "/nonexistent/client.p12";
  b.cfg.AADClientCertPassword = "pw";
  b.fake->server().Inject({"GET", "/metadata/identity/oauth2/token", 200,
                           R"({"access_token":"fake-arm-token","expires_in":"3600","token_type":"Bearer"})", 1});
  auto c = b.Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->InstanceType("node-1"), "Standard_D2");
  std::vector<std::string> asked;
  for (const auto& r : b.fake->server().Requests()) {
    if (r.find("oauth2/token") != std::string::npos) asked.push_back(r);
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], ::testing::StartsWith("GET /metadata/identity/oauth2/token?"));
  EXPECT_THAT(asked[0], ::testing::HasSubstr(base::strings::QueryEscape("https://management.core.windows.net/")));
}

// With rate limit and back-off on, the keys left at zero read as their
// defaults on the provider's configuration; a negative one stays.
TEST(AzureCloud, RateLimitAndBackoffDefaultsAreThoseInEffect) {
  Bed b;
  b.cfg.CloudProviderRateLimit = true;
  b.cfg.CloudProviderBackoff = true;
  b.cfg.CloudProviderBackoffRetries = -1;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const Config& got = c->config();
  EXPECT_EQ(got.CloudProviderRateLimitQPS, 1.0f);
  EXPECT_EQ(got.CloudProviderRateLimitBucket, 5);
  EXPECT_EQ(got.CloudProviderBackoffRetries, -1);
  EXPECT_EQ(got.CloudProviderBackoffExponent, 1.5);
  EXPECT_EQ(got.CloudProviderBackoffDuration, 5);
  EXPECT_EQ(got.CloudProviderBackoffJitter, 1.0);
  // Off, nothing is filled in.
  Bed off;
  auto plain = off.Make();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->config().CloudProviderRateLimitBucket, 0);
  EXPECT_EQ(plain->config().CloudProviderBackoffDuration, 0);
  // A rate or bucket that no token bucket can have is refused, not left to
  // stall or crash the first request.
  for (auto [qps, bucket] : {std::pair{-1.0f, 0}, std::pair{0.0f, -1}}) {
    Bed bad;
    bad.cfg.CloudProviderRateLimit = true;
    bad.cfg.CloudProviderRateLimitQPS = qps;
    bad.cfg.CloudProviderRateLimitBucket = bucket;
    Settings s;
    s.clock = &bad.clock;
    EXPECT_FALSE(Cloud::New(bad.cfg, ParseConfig("{}")->second, s).ok()) << qps << " " << bucket;
  }
}

// The provider with its rate limit on, one token a second and a bucket of
// one, the bucket's one token taken: each token after waits a second of the
// fake clock. Null when it cannot be made.
std::unique_ptr<Cloud> OneTokenASecond(Bed& b) {
  b.cfg.CloudProviderRateLimit = true;
  b.cfg.CloudProviderRateLimitQPS = 1;
  b.cfg.CloudProviderRateLimitBucket = 1;
  auto c = b.Make();
  if (c && !c->InstanceType("node-1").ok()) return nullptr;
  return c;
}

// With the rate limit on, an instance ID costs two tokens where a machine's
// type costs one: one token a second, a bucket of one, so each token taken
// after the first waits a second of the fake clock.
TEST(AzureCloud, InstanceIDTakesATokenBeforeItsRead) {
  Bed b;
  auto c = OneTokenASecond(b);
  ASSERT_TRUE(c);
  auto waited = [&](auto call) {
    auto start = b.clock.Now();
    EXPECT_TRUE(call().ok());
    return b.clock.Now() - start;
  };
  auto type = waited([&] { return c->InstanceType("node-1"); });
  auto id = waited([&] { return c->InstanceID("node-1"); });
  EXPECT_GT(type, base::clock::Duration(0));
  EXPECT_EQ(id, 2 * type);
}

// With the rate limit on, every request of a route's creation takes a
// token but the read back of a route table just made. One token a second
// and a bucket of one: each token after the first waits a second of the
// fake clock.
TEST(AzureCloud, TheReadBackOfANewRouteTableTakesNoToken) {
  Bed b;
  auto c = OneTokenASecond(b);
  ASSERT_TRUE(c);
  struct Case {
    const char* node;
    const char* cidr;
    int untaxed;  // requests sent without a token
  };
  // The first route makes the table; the second finds it.
  for (const Case& k : {Case{"node-1", "10.244.1.0/24", 1}, Case{"node-2", "10.244.2.0/24", 0}}) {
    const size_t before = b.fake->server().Count("", "");
    const auto start = b.clock.Now();
    ASSERT_TRUE(c->CreateRoute("c1", "", {"", k.node, k.cidr, false}).ok()) << k.node;
    const auto sent = static_cast<int>(b.fake->server().Count("", "") - before);
    EXPECT_EQ(b.clock.Now() - start, base::clock::Duration(std::chrono::seconds(sent - k.untaxed))) << k.node;
  }
  EXPECT_EQ(b.fake->server().Count("PUT", "/routeTables/routes?"), 1u);
}

// Each step of finding a machine's address that fails is logged by name
// before its error goes back.
TEST(AzureCloud, AddressLookupLogsTheStepThatFailed) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string nics = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/networkInterfaces/";
  auto vm = [&](const std::string& name, const std::string& nic_list) {
    b.fake->Put("Microsoft.Compute/virtualMachines/" + name,
                R"({"location":"westus","properties":{"hardwareProfile":{"vmSize":"Standard_D2"},)"
                R"("networkProfile":{"networkInterfaces":[)" + nic_list + R"(]},"storageProfile":{"dataDisks":[]}}})");
  };
  vm("two-nics", R"({"id":")" + nics + R"(a"},{"id":")" + nics + R"(b"})");
  vm("slash", R"({"id":")" + nics + R"("})");
  vm("no-nic", R"({"id":")" + nics + R"(no-nic-nic"})");
  vm("two-ips", R"({"id":")" + nics + R"(two-ips-nic"})");
  b.fake->Put("Microsoft.Network/networkInterfaces/two-ips-nic",
              R"({"location":"westus","properties":{"ipConfigurations":[)"
              R"({"name":"a","properties":{"privateIPAddress":"10.240.0.90"}},)"
              R"({"name":"b","properties":{"privateIPAddress":"10.240.0.91"}}]}})");
  vm("odd-ip", R"({"id":")" + nics + R"(odd-ip-nic"})");
  b.fake->Put("Microsoft.Network/networkInterfaces/odd-ip-nic",
              R"({"location":"westus","properties":{"ipConfigurations":[)"
              R"({"name":"a","properties":{"privateIPAddress":["10.240.0.90"]}}]}})");
  struct Case {
    std::string node, line;
  } cases[] = {
      {"two-nics", "error: az.getIPForMachine(two-nics), getPrimaryInterfaceID(two-nics), err=failed to find a primary nic"},
      {"slash", "error: az.getIPForMachine(slash), getLastSegment(" + nics + "), err=resource name was missing"},
      {"no-nic", "error: az.getIPForMachine(no-nic), az.InterfacesClient.Get(rg, no-nic-nic, ), err="},
      {"two-ips", "error: az.getIPForMachine(two-ips), getPrimaryIPConfig(two-ips-nic), err=failed to determine"},
      {"odd-ip", "error: az.getIPForMachine(odd-ip), getPrimaryIPConfig(odd-ip-nic), err=the primary ipconfig's "
                 "privateIPAddress is not text. nicname=odd-ip-nic"},
  };
  for (const auto& k : cases) {
    base::testing::LogCapture log;
    EXPECT_FALSE(c->NodeAddresses(k.node).ok()) << k.node;
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(k.line))) << k.node;
  }
}

// A token answer whose lifetime is no number is used with the default
// lifetime, not taken as an end of the process.
TEST(AzureCloud, ATokenLifetimeThatIsNoNumberKeepsTheDefault) {
  for (const char* lifetime : {"soon", "99999999999999999999999", "-5", ""}) {
    Bed b;
    b.fake->server().Inject({"POST", "/oauth2/token", 200,
                             fmt::format(R"({{"access_token":"t-1","expires_in":"{}"}})", lifetime), 1});
    auto c = b.Make();
    ASSERT_TRUE(c) << lifetime;
    EXPECT_TRUE(c->GetZone().ok()) << lifetime;
  }
}

// With the managed identity asked for, the machine's metadata service signs
// the provider in, for the service-management resource, and the client
// secret is never sent; the Active Directory endpoint must still be a URL.
TEST(AzureCloud, TheManagedIdentityWinsOverTheSecret) {
  Bed b;
  b.cfg.UseManagedIdentityExtension = true;
  b.cfg.AADClientSecret = "not-the-secret";
  auto c = b.Make();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->InstanceType("node-1"), "Standard_D2");
  EXPECT_EQ(b.fake->IdentityResources(), std::vector<std::string>{"https://management.core.windows.net/"});
  b.cfg.ActiveDirectoryEndpoint = "login";
  Settings s;
  s.clock = &b.clock;
  EXPECT_EQ(Cloud::New(b.cfg, ParseConfig("{}")->second, s).status().message(),
            "creating the OAuth config: the Active Directory endpoint \"login\" is not an absolute URL");
  EXPECT_EQ(b.fake->IdentityResources().size(), 1u);
}

// The metadata document is read as its record: a member of another type is
// an error, not an empty fault domain kept for the process's life.
TEST(AzureCloud, AFaultDomainOfAnotherTypeIsNoAnswer) {
  struct Case {
    const char* body;
    const char* fd;  // null: an error
  } cases[] = {
      {R"({"ID":"i","UD":"0","FD":"2"})", "2"},
      {R"({"FD":null})", ""},
      {"{}", ""},
      {R"({"FD":"3","extra":{"a":1}})", "3"},
      {R"({"FD":1})", nullptr},
      {R"({"ID":5,"FD":"2"})", nullptr},
      {R"({"UD":true,"FD":"2"})", nullptr},
      {R"(["FD"])", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    auto fd = ReadFaultDomain(c.body);
    if (c.fd) {
      ASSERT_TRUE(fd.ok()) << c.body << ": " << fd.status().message();
      EXPECT_EQ(*fd, c.fd) << c.body;
    } else {
      EXPECT_FALSE(fd.ok()) << c.body << " read as " << *fd;
    }
  }
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  b.fake->server().Inject({"GET", "/metadata/v1/InstanceInfo", 200, R"({"FD":1})", 1});
  auto bad = c->GetZone();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "instance metadata: InstanceInfo member \"FD\" is not a string");
  EXPECT_EQ(c->GetZone()->FailureDomain, "1");  // nothing kept; asked again
}

TEST(AzureCloud, MetadataMustAnswer200) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  b.fake->server().Inject({"GET", "/metadata/v1/InstanceInfo", 500, "{}", 1});
  EXPECT_FALSE(c->GetZone().ok());
  EXPECT_EQ(c->GetZone()->FailureDomain, "1");  // not cached on failure; asked again
}

TEST(AzureCloud, OnlySuccessIsSuccessAndRetriesEndWithTheLastError) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(2);
  base::testing::LogCapture log;
  Bed b;
  b.cfg.CloudProviderBackoff = true;
  b.cfg.CloudProviderBackoffRetries = 3;
  auto c = b.Make();
  ASSERT_TRUE(c);
  // 429 then 503 then success: retried with the back-off, then done.
  b.fake->server().Inject({"PUT", "/routeTables/routes", 429, R"({"error":{"code":"TooManyRequests","message":"slow"}})", 1});
  b.fake->server().Inject({"PUT", "/routeTables/routes", 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 1});
  EXPECT_TRUE(c->CreateRoute("c1", "", {"", "node-1", "10.244.1.0/24", false}).ok());
  // The machine read of InstanceID is tried again as well; a missing one is not.
  b.fake->server().Inject({"GET", "/virtualMachines/node-1", 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 2});
  EXPECT_TRUE(c->InstanceID("node-1").ok());
  EXPECT_TRUE(base::Is(c->InstanceID("ghost").status(), kInstanceNotFound));
  EXPECT_EQ(b.fake->server().Count("GET", "/virtualMachines/ghost"), 1u);
  // A refusal that is not retried comes back as it is, after one try.
  b.fake->server().Inject({"PUT", "/routes/node-2", 403, R"({"error":{"code":"AuthorizationFailed","message":"no"}})", 1});
  auto st = c->CreateRoute("c1", "", {"", "node-2", "10.244.2.0/24", false});
  EXPECT_TRUE(IsHttpCode(st, 403)) << st.message();
  // Every try failing: the last error, not a bare time-out.
  b.fake->server().Inject({"PUT", "/routes/node-2", 500, R"({"error":{"code":"InternalError","message":"last"}})", 3});
  st = c->CreateRoute("c1", "", {"", "node-2", "10.244.2.0/24", false});
  EXPECT_NE(st.message().find("last"), std::string::npos) << st.message();
  // A route delete is tried again the same way.
  b.fake->server().Inject({"DELETE", "/routes/node-1", 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 1});
  EXPECT_TRUE(c->DeleteRoute("c1", {"", "node-1", "10.244.1.0/24", false}).ok());
  base::SetVerbosity(verbosity);
  // Each retried write says so, and so does one that gave up.
  for (const char* line : {
           R"(create backing off: creating routetable. routeTableName="routes")",
           R"(create backing off: creating route: instance="node-2" cidr="10.244.2.0/24")",
           R"(create abort backoff: creating route: instance="node-2" cidr="10.244.2.0/24")",
           R"(delete backing off: deleting route. clusterName="c1" instance="node-1" cidr="10.244.1.0/24")",
       }) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
  EXPECT_FALSE(log.Has(R"(create abort backoff: creating routetable. routeTableName="routes")"));
  EXPECT_TRUE(log.Has("Azure cloudprovider using retry backoff: retries=3, exponent=1.500000, duration=5, jitter=1.000000"));
  // The machine read's tries say so in lines of their own, naming no status.
  const auto lines = log.Lines();
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("backoff: failure, will retry,err="), 2);
  EXPECT_TRUE(log.Has("backoff: success"));
  EXPECT_GE(count("backoff: failure, will retry, HTTP response="), 1);
}

// The route record carries the node's address as text: an address the
// cloud reported with a quote in it adds no field to the route.
TEST(AzureCloud, ARouteRecordHoldsTheNodesAddressAsText) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string odd = R"(10.240.0.5","nextHopType":"Internet)";
  rapidjson::Document nic(rapidjson::kObjectType);
  nic.Parse(R"({"location":"westus","properties":{"ipConfigurations":[{"name":"a","properties":{}}]}})");
  auto& a = nic.GetAllocator();
  nic["properties"]["ipConfigurations"][0]["properties"].AddMember("privateIPAddress", rapidjson::Value(odd.c_str(), a), a);
  b.fake->Put("Microsoft.Network/networkInterfaces/node-1-nic", JsonText(nic));
  ASSERT_TRUE(c->CreateRoute("c1", "", {"", "node-1", "10.244.1.0/24", false}).ok());
  auto route = ParseJson(b.fake->Get("Microsoft.Network/routeTables/routes/routes/node-1"));
  ASSERT_TRUE(route.IsObject());
  EXPECT_EQ(JsonStr(route["properties"], "nextHopType"), "VirtualAppliance");
  EXPECT_EQ(JsonStr(route["properties"], "nextHopIpAddress"), odd);
}

// A route table listing of another shape fails whole: a route read with
// the empty name would stand for a route of no node.
TEST(AzureCloud, ARouteListingOfAnotherShapeFails) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  struct Case {
    std::string table, error;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"properties":{"routes":{"name":"node-1"}}})", "azure: route table's routes is not a list"},
           {R"({"properties":{"routes":[{"name":7}]}})", "azure: route table lists a route whose name is not text"},
           {R"({"properties":{"routes":[7]}})", "azure: route table lists a route whose name is not text"},
           {R"({"properties":{"routes":[{"name":"node-1","properties":{"addressPrefix":7}}]}})",
            "azure: route table lists route node-1 whose addressPrefix is not text"},
       }) {
    SCOPED_TRACE(k.table);
    b.fake->server().Inject({"GET", "/routeTables/routes", 200, k.table, 1});
    EXPECT_EQ(c->ListRoutes("c1").status().message(), k.error);
  }
  b.fake->server().Inject({"GET", "/routeTables/routes", 200,
                           R"({"properties":{"routes":[{"name":"node-1","properties":{"addressPrefix":"10.244.1.0/24"}},)"
                           R"({"name":"node-2"}]}})",
                           1});
  auto listed = c->ListRoutes("c1");
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].DestinationCIDR, "10.244.1.0/24");
  EXPECT_EQ((*listed)[1].TargetNode, "node-2");
}

// A jitter of 0 or less lengthens no wait: two failed tries wait 5 s and
// 7.5 s, never less.
TEST(AzureCloud, ANegativeJitterWaitsTheScheduleAsItIs) {
  Bed b;
  b.cfg.CloudProviderBackoff = true;
  b.cfg.CloudProviderBackoffRetries = 3;
  b.cfg.CloudProviderBackoffJitter = -1;
  auto c = b.Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CreateRoute("c1", "", {"", "node-1", "10.244.1.0/24", false}).ok());
  b.fake->server().Inject({"PUT", "/routes/node-2", 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 2});
  const auto start = b.clock.Now();
  ASSERT_TRUE(c->CreateRoute("c1", "", {"", "node-2", "10.244.2.0/24", false}).ok());
  EXPECT_GE(b.clock.Now() - start, std::chrono::milliseconds(12500));
  EXPECT_EQ(b.fake->server().Count("PUT", "/routes/node-2"), 3u);
}

// A route table that cannot be read fails the create before any route is
// written, said at verbosity 2; the read back of a table just made fails it
// with that read's error alone.
TEST(AzureCloud, ARouteTableThatCannotBeReadFailsTheCreate) {
  const int verbosity = base::Verbosity();
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string line =
      R"(create error: couldn't get routetable. clusterName="c1" instance="node-1" cidr="10.244.1.0/24")";
  const Route route{"", "node-1", "10.244.1.0/24", false};
  const fakecloud::Fault down{"GET", "/routeTables/routes", 500,
                              R"({"error":{"code":"InternalError","message":"down"}})"};
  {
    base::SetVerbosity(1);
    base::testing::LogCapture log;
    b.fake->server().Inject(down);
    EXPECT_TRUE(IsHttpCode(c->CreateRoute("c1", "", route), 500));
    EXPECT_FALSE(log.Has(line));
  }
  base::SetVerbosity(2);
  base::testing::LogCapture log;
  b.fake->server().Inject(down);
  EXPECT_TRUE(IsHttpCode(c->CreateRoute("c1", "", route), 500));
  EXPECT_TRUE(log.Has(line));
  b.fake->server().Inject({"GET", "/routeTables/routes", 404, R"({"error":{"code":"NotFound","message":"none"}})", 2});
  b.fake->server().Inject(down);
  EXPECT_TRUE(IsHttpCode(c->CreateRoute("c1", "", route), 500));
  base::SetVerbosity(verbosity);
  EXPECT_EQ(b.fake->server().Count("PUT", "/routes/node-1"), 0u);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

// A write answered 202 with only a Location is done when that URL stops
// answering 202; the operation's own failure is the write's.
TEST(AzureCloud, AnOperationAnsweredWithALocationIsFollowedToItsEnd) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto later = [&](const std::string& route, const std::string& op) {
    const std::string url = b.fake->Url() + op;
    b.fake->server().Inject({"PUT", "/routes/" + route, 202, "", 1, "application/json", {{"Location", url}}});
    b.fake->server().Inject({"GET", op, 202, "", 2, "application/json", {{"Location", url}}});
  };
  later("node-1", "/operations/one");
  b.fake->server().Inject({"GET", "/operations/one", 200, "{}", 1});
  EXPECT_TRUE(c->CreateRoute("c1", "", {"", "node-1", "10.244.1.0/24", false}).ok());
  EXPECT_EQ(b.fake->server().Count("GET", "/operations/one"), 3u);

  later("node-2", "/operations/two");
  b.fake->server().Inject({"GET", "/operations/two", 400, R"({"error":{"code":"InvalidRoute","message":"bad hop"}})", 1});
  auto st = c->CreateRoute("c1", "", {"", "node-2", "10.244.2.0/24", false});
  EXPECT_TRUE(IsHttpCode(st, 400)) << st.message();
  EXPECT_EQ(b.fake->server().Count("GET", "/operations/two"), 3u);

  // An operation that never ends fails once its time is up.
  for (int i = 3; i < 5; ++i) b.fake->AddMachine("node-" + std::to_string(i), "10.240.0." + std::to_string(4 + i));
  b.fake->server().Inject({"PUT", "/routes/node-3", 202, "", 1, "application/json", {{"Location", b.fake->Url() + "/operations/three"}}});
  b.fake->server().Inject({"GET", "/operations/three", 202, "", 1000});
  st = c->CreateRoute("c1", "", {"", "node-3", "10.244.3.0/24", false});
  EXPECT_TRUE(IsHttpCode(st, 504)) << st.message();
  EXPECT_EQ(b.fake->server().Count("GET", "/operations/three"), 180u);

  // The token goes to no other host than the endpoint's: an operation
  // elsewhere is not followed.
  for (const char* header : {"Location", "Azure-AsyncOperation"}) {
    std::string elsewhere = b.fake->Url();
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    b.fake->server().Inject({"PUT", "/routes/node-4", 202, "", 1, "application/json", {{header, elsewhere + "/operations/four"}}});
    st = c->CreateRoute("c1", "", {"", "node-4", "10.244.4.0/24", false});
    EXPECT_TRUE(IsHttpCode(st, 502)) << header << ": " << st.message();
    EXPECT_EQ(b.fake->server().Count("GET", "/operations/four"), 0u) << header;
  }
}

// A write answered with an Azure-AsyncOperation is done when that URL
// says "Succeeded"; "Failed" or "Canceled" is the write's failure.
TEST(AzureCloud, AnAsyncOperationIsPolledToItsStatus) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  struct Case {
    std::string node;
    std::vector<std::string> states;
    bool ok;
  } cases[] = {
      {"node-0", {"InProgress", "InProgress", "Succeeded"}, true},
      {"node-1", {"InProgress", "Failed"}, false},
      {"node-2", {"Canceled"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.node);
    const std::string op = "/operations/async-" + k.node;
    b.fake->server().Inject(
        {"PUT", "/routes/" + k.node, 201, "{}", 1, "application/json", {{"Azure-AsyncOperation", b.fake->Url() + op}}});
    for (const auto& state : k.states) {
      b.fake->server().Inject({"GET", op, 200, R"({"status":")" + state + R"("})", 1});
    }
    auto st = c->CreateRoute("c1", "", {"", k.node, "10.244.7.0/24", false});
    EXPECT_EQ(st.ok(), k.ok) << st.message();
    if (!k.ok) EXPECT_NE(st.message().find(k.states.back()), std::string::npos) << st.message();
    EXPECT_EQ(b.fake->server().Count("GET", op), k.states.size());
  }
}

TEST(AzureCloud, RouteControllerWritesNodeRoutes) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ListRoutes("c1")->empty());
  for (int i = 3; i < 8; ++i) b.fake->AddMachine("node-" + std::to_string(i), "10.240.0." + std::to_string(4 + i));
  ControllerBed bed(c.get(), &b.clock, "c1");
  // The routes of all nodes are created at once while the table does not
  // exist yet: it is made once, and no route is lost to a second creation.
  std::map<std::string, std::string> want;
  for (int i = 1; i < 8; ++i) {
    std::string name = "node-" + std::to_string(i), cidr = "10.244." + std::to_string(i) + ".0/24";
    bed.PutNode(ReadyNode(name, cidr));
    want[name] = cidr;
  }
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  auto routes = c->ListRoutes("c1");
  ASSERT_TRUE(routes.ok());
  std::map<std::string, std::string> by_node;
  for (const auto& r : *routes) by_node[r.TargetNode] = r.DestinationCIDR;
  EXPECT_EQ(by_node, want);
  EXPECT_EQ(b.fake->server().Count("PUT", "/routeTables/routes?"), 1u);
  auto rec = b.fake->Get("Microsoft.Network/routeTables/routes/routes/node-2");
  EXPECT_NE(rec.find(R"("nextHopIpAddress":"10.240.0.6")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("nextHopType":"VirtualAppliance")"), std::string::npos);
  EXPECT_TRUE(base::Is(c->CreateRoute("c1", "", {"", "ghost", "10.244.9.0/24", false}), kInstanceNotFound));
}

TEST(AzureCloud, ServiceControllerCreatesUpdatesAndDeletesALoadBalancer) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(10);
  base::testing::LogCapture log;
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  ControllerBed bed(c.get(), &b.clock, "c1");
  bed.PutNode(ReadyNode("node-0", ""));
  bed.PutNode(ReadyNode("node-1", ""));
  auto svc = LoadBalancerService("web", "aaaa-1111", {80, 443});
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  std::string ip = written->Status.LoadBalancer.Ingress[0].IP;
  EXPECT_TRUE(ip.starts_with("52.0.0.")) << ip;
  const std::string lb = "Microsoft.Network/loadBalancers/c1";
  EXPECT_EQ(b.fake->Names(lb, "properties.loadBalancingRules"),
            (std::vector<std::string>{"aaaaa1111-TCP-80", "aaaaa1111-TCP-443"}));
  EXPECT_EQ(b.fake->Names(lb, "properties.probes"), (std::vector<std::string>{"aaaaa1111-TCP-80", "aaaaa1111-TCP-443"}));
  EXPECT_EQ(b.fake->Names("Microsoft.Network/networkSecurityGroups/nsg", "properties.securityRules"),
            (std::vector<std::string>{"aaaaa1111-TCP-80-Internet", "aaaaa1111-TCP-443-Internet"}));
  EXPECT_NE(b.fake->Get("Microsoft.Network/networkInterfaces/node-1-nic").find("backendAddressPools/c1"), std::string::npos);
  EXPECT_NE(b.fake->Get("Microsoft.Network/publicIPAddresses/c1-aaaaa1111"), "");
  EXPECT_EQ(c->GetLoadBalancer("c1", svc)->status.Ingress[0].IP, ip);

  // A port goes; a node joins.
  svc.Spec.Ports.pop_back();
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_EQ(b.fake->Names(lb, "properties.loadBalancingRules"), (std::vector<std::string>{"aaaaa1111-TCP-80"}));
  EXPECT_EQ(b.fake->Names("Microsoft.Network/networkSecurityGroups/nsg", "properties.securityRules"),
            (std::vector<std::string>{"aaaaa1111-TCP-80-Internet"}));
  ASSERT_TRUE(c->UpdateLoadBalancer("c1", svc, {ReadyNode("node-2", "")}).ok());
  EXPECT_NE(b.fake->Get("Microsoft.Network/networkInterfaces/node-2-nic").find("backendAddressPools/c1"), std::string::npos);

  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_EQ(b.fake->Get(lb), "");  // its last frontend gone: the load balancer goes
  EXPECT_EQ(b.fake->Get("Microsoft.Network/publicIPAddresses/c1-aaaaa1111"), "");
  EXPECT_TRUE(b.fake->Names("Microsoft.Network/networkSecurityGroups/nsg", "properties.securityRules").empty());
  EXPECT_FALSE(c->GetLoadBalancer("c1", svc)->exists);
  base::SetVerbosity(verbosity);
  // Each rule's way through the reconciliations.
  for (const char* line : {
           "reconcile(default/web)(true): sg rule(aaaaa1111-TCP-443-Internet) - adding",
           "reconcile(default/web)(true): sg rule(aaaaa1111-TCP-80-Internet) - keeping",
           "reconcile(default/web)(true): sg rule(aaaaa1111-TCP-443-Internet) - dropping",
           "reconcile(default/web)(true): sg rule(aaaaa1111-TCP-80-Internet) - already exists",
           "reconcile(default/web)(false): sg rule(aaaaa1111-TCP-80-Internet) - considering evicting",
           "reconcile(default/web)(false): sg rule(aaaaa1111-TCP-80-Internet) - dropping",
           "reconcile(default/web)(true): lb rule(aaaaa1111-TCP-80) adding",
           "reconcile(default/web)(true): lb probe(aaaaa1111-TCP-80) - adding",
       }) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
}

// The service's inbound rules follow its allowed client ranges: one rule per
// port and range, "Internet" when the ranges allow everyone, none for an
// internal service; new rules take the lowest free priorities in order and
// the rules of others are left alone.
TEST(AzureCloud, SecurityRulesFollowTheServicesSourceRanges) {
  Bed b;
  b.fake->Put("Microsoft.Network/networkSecurityGroups/nsg",
              R"({"location":"westus","properties":{"securityRules":[)"
              R"({"name":"ssh","properties":{"priority":500}},)"
              R"({"name":"rdp","properties":{"priority":502}},)"
              R"({"name":"mgmt","properties":{"priority":503}}]}})");
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  // name -> "source port priority" of every rule in the group.
  auto rules = [&] {
    std::map<std::string, std::string> out;
    auto doc = ParseJson(b.fake->Get("Microsoft.Network/networkSecurityGroups/nsg"));
    for (const auto& r : doc["properties"]["securityRules"].GetArray()) {
      const auto& p = r["properties"];
      std::string line = p.HasMember("sourceAddressPrefix") ? JsonStr(p, "sourceAddressPrefix") : "-";
      line += " " + (p.HasMember("destinationPortRange") ? JsonStr(p, "destinationPortRange") : "-");
      line += " " + std::to_string(p["priority"].GetInt());
      if (p.HasMember("access")) line += " " + JsonStr(p, "access") + " " + JsonStr(p, "direction");
      out[JsonStr(r, "name")] = line;
    }
    return out;
  };
  using Rules = std::map<std::string, std::string>;
  const Rules others{{"ssh", "- - 500"}, {"rdp", "- - 502"}, {"mgmt", "- - 503"}};
  auto with = [&](Rules r) {
    r.insert(others.begin(), others.end());
    return r;
  };
  auto svc = LoadBalancerService("web", "aaaa-1111", {80, 443});
  struct Step {
    const char* what;
    std::vector<std::string> ranges;
    bool internal;
    Rules want;
  } steps[] = {
      {"no ranges: open to the internet, in the free priorities",
       {},
       false,
       with({{"aaaaa1111-TCP-80-Internet", "Internet 80 501 Allow Inbound"},
             {"aaaaa1111-TCP-443-Internet", "Internet 443 504 Allow Inbound"}})},
      {"two ranges: a rule per port and range, the internet's gone",
       {"10.0.0.0/8", "192.168.0.0/16"},
       false,
       with({{"aaaaa1111-TCP-80-10.0.0.0_8", "10.0.0.0/8 80 501 Allow Inbound"},
             {"aaaaa1111-TCP-80-192.168.0.0_16", "192.168.0.0/16 80 504 Allow Inbound"},
             {"aaaaa1111-TCP-443-10.0.0.0_8", "10.0.0.0/8 443 505 Allow Inbound"},
             {"aaaaa1111-TCP-443-192.168.0.0_16", "192.168.0.0/16 443 506 Allow Inbound"}})},
      {"a range allowing all counts as no ranges",
       {"10.0.0.0/8", "0.0.0.0/0"},
       false,
       with({{"aaaaa1111-TCP-80-Internet", "Internet 80 501 Allow Inbound"},
             {"aaaaa1111-TCP-443-Internet", "Internet 443 504 Allow Inbound"}})},
      {"internal without ranges: no rules of its own", {}, true, others},
      {"internal with a range: that range only",
       {"10.1.0.0/16"},
       true,
       with({{"aaaaa1111-TCP-80-10.1.0.0_16", "10.1.0.0/16 80 501 Allow Inbound"},
             {"aaaaa1111-TCP-443-10.1.0.0_16", "10.1.0.0/16 443 504 Allow Inbound"}})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    svc.Spec.LoadBalancerSourceRanges = s.ranges;
    if (s.internal) svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
    auto st = c->EnsureLoadBalancer("c1", svc, nodes);
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(rules(), s.want);
  }
  // A range that does not parse stops the deletion before it writes.
  svc.Spec.LoadBalancerSourceRanges = {"10.1.0.0/99"};
  EXPECT_FALSE(c->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(rules().size(), 5u);
  svc.Spec.LoadBalancerSourceRanges.clear();
  ASSERT_TRUE(c->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(rules(), others);
}

// A security rule is found again by its name alone, ignoring case: one the
// cloud or an operator changed since (its priority, port or protocol) is
// left as it is, and no second rule of that name is added.
TEST(AzureCloud, ASecurityRuleOfTheExpectedNameIsKeptWhateverItsSettings) {
  Bed b;
  const std::string changed =
      R"({"name":"AAAAA1111-tcp-80-internet","properties":{"priority":900,"protocol":"Udp",)"
      R"("destinationPortRange":"8080","sourceAddressPrefix":"Internet","access":"Allow","direction":"Inbound"}})";
  b.fake->Put("Microsoft.Network/networkSecurityGroups/nsg",
              R"({"location":"westus","properties":{"securityRules":[)" + changed + "]}}");
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  auto doc = ParseJson(b.fake->Get("Microsoft.Network/networkSecurityGroups/nsg"));
  const auto& rules = doc["properties"]["securityRules"];
  ASSERT_EQ(rules.Size(), 1u);
  EXPECT_EQ(JsonText(rules[0]), JsonText(ParseJson(changed)));
}

// A record goes back whole: an answer that does not parse, or whose list or
// object the change works on comes of another type, is not taken as empty
// and written over what the cloud holds; the change fails before any write.
// A list given as null is no list, and is made.
TEST(AzureCloud, AMisshapenRecordIsNeverWrittenBack) {
  struct Case {
    const char* what;
    std::string stored;  // the group as the cloud holds it; "" keeps the fake's
    std::string answer;  // a GET answer given instead of the stored one
    bool ok;
  } cases[] = {
      {"an answer cut short", "", R"({"location":"westus","properties":{"securityRules":[)", false},
      {"rules that are no list", R"({"location":"westus","properties":{"securityRules":{"r":1}}})", "", false},
      {"properties that are no object", R"({"location":"westus","properties":"x"})", "", false},
      {"rules given as null", R"({"location":"westus","properties":{"securityRules":null}})", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Bed b;
    const std::string group = "Microsoft.Network/networkSecurityGroups/nsg";
    if (!k.stored.empty()) b.fake->Put(group, k.stored);
    auto c = b.Make();
    ASSERT_TRUE(c);
    const std::string before = b.fake->Get(group);
    if (!k.answer.empty()) b.fake->server().Inject({"GET", "networkSecurityGroups/nsg", 200, k.answer, 1});
    const size_t writes = b.fake->Writes();
    auto st = c->EnsureLoadBalancer("c1", LoadBalancerService("web", "aaaa-1111", {80}), {});
    EXPECT_EQ(st.ok(), k.ok) << st.status().message();
    if (k.ok) {
      EXPECT_THAT(b.fake->Names(group, "properties.securityRules"), ::testing::ElementsAre("aaaaa1111-TCP-80-Internet"));
      continue;
    }
    EXPECT_THAT(std::string(st.status().message()), ::testing::HasSubstr("is not written"));
    EXPECT_EQ(b.fake->Writes(), writes);
    EXPECT_EQ(b.fake->Get(group), before);
  }
}

// A service's ranges are read with its security group: a range that does not
// parse fails the ensure and the deletion only where the group exists;
// without the group the ensure fails on the group itself and the deletion,
// having no rules to remove, goes through.
TEST(AzureCloud, ABadRangeCountsOnlyWhereTheSecurityGroupIs) {
  struct Case {
    const char* what;
    std::string group;
    bool ensure_missing_group, delete_ok;
  } cases[] = {
      {"the group exists", "nsg", false, false},
      {"no group", "absent", true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Bed b;
    b.cfg.SecurityGroupName = k.group;
    auto c = b.Make();
    ASSERT_TRUE(c);
    auto svc = LoadBalancerService("web", "aaaa-1111", {80});
    svc.Spec.LoadBalancerSourceRanges = {"10.1.0.0/99"};
    auto ensured = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    EXPECT_FALSE(ensured.ok());
    EXPECT_EQ(IsHttpCode(ensured.status(), 404), k.ensure_missing_group) << ensured.status().message();
    auto deleted = c->EnsureLoadBalancerDeleted("c1", svc);
    EXPECT_EQ(deleted.ok(), k.delete_ok) << deleted.message();
  }
}

// A node joins the pool through its machine's primary interface, once: a
// pool already listed (in other letter case) is not written again, and a
// machine outside the primary availability set stays out without an error.
TEST(AzureCloud, BackendPoolMembershipByPrimaryInterfaceAndAvailabilitySet) {
  const int verbosity = base::Verbosity();
  base::SetVerbosity(3);
  base::testing::LogCapture log;
  Bed b;
  const std::string prefix = fmt::format("/subscriptions/{}/resourceGroups/{}/providers/", fake::kSubscription,
                                         fake::kGroup);
  const std::string pool = prefix + "Microsoft.Network/loadBalancers/c1/backendAddressPools/c1";
  auto machine = [&](const std::string& name, const std::string& set, const std::string& nics) {
    b.fake->Put("Microsoft.Compute/virtualMachines/" + name,
                fmt::format(R"({{"location":"westus","properties":{{"availabilitySet":{{"id":"{}"}},)"
                            R"("networkProfile":{{"networkInterfaces":[{}]}},"storageProfile":{{"dataDisks":[]}}}}}})",
                            prefix + "Microsoft.Compute/availabilitySets/" + set, nics));
  };
  auto nic_ref = [&](const std::string& nic, bool primary) {
    return fmt::format(R"({{"id":"{}","properties":{{"primary":{}}}}})",
                       prefix + "Microsoft.Network/networkInterfaces/" + nic, primary);
  };
  // node-0: two interfaces, the second one primary.
  b.fake->Put("Microsoft.Network/networkInterfaces/node-0-second",
              R"({"location":"westus","properties":{"ipConfigurations":[{"name":"ipconfig1","properties":)"
              R"({"privateIPAddress":"10.240.0.14","primary":true}}]}})");
  machine("node-0", "AS1", nic_ref("node-0-nic", false) + "," + nic_ref("node-0-second", true));
  machine("node-1", "other", nic_ref("node-1-nic", true));
  machine("node-2", "as1", nic_ref("node-2-nic", true));
  std::string upper = pool;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  b.fake->Put("Microsoft.Network/networkInterfaces/node-2-nic",
              fmt::format(R"({{"location":"westus","properties":{{"ipConfigurations":[{{"name":"ipconfig1",)"
                          R"("properties":{{"privateIPAddress":"10.240.0.6","primary":true,)"
                          R"("loadBalancerBackendAddressPools":[{{"id":"{}"}}]}}}}]}}}})",
                          upper));
  b.cfg.PrimaryAvailabilitySetName = "as1";
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "p1", {80});
  auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", ""), ReadyNode("node-1", ""), ReadyNode("node-2", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  base::SetVerbosity(verbosity);
  EXPECT_NE(b.fake->Get("Microsoft.Network/networkInterfaces/node-0-second").find("backendAddressPools/c1"),
            std::string::npos);
  EXPECT_EQ(b.fake->Get("Microsoft.Network/networkInterfaces/node-0-nic").find("backendAddressPools"), std::string::npos);
  EXPECT_EQ(b.fake->Get("Microsoft.Network/networkInterfaces/node-1-nic").find("backendAddressPools"), std::string::npos);
  EXPECT_TRUE(log.Has("nicupdate(default/web): skipping nic (node-1-nic) since it is not in the "
                      "primaryAvailabilitSet(as1)"));
  EXPECT_EQ(b.fake->server().Count("PUT", "networkInterfaces/node-2-nic"), 0u);
  EXPECT_EQ(b.fake->server().Count("PUT", "networkInterfaces/node-0-second"), 1u);
}

// Interface and IP configuration entries of another kind are no primary
// one: the address lookup and the pool membership fail with their own
// texts, and no interface is written.
TEST(AzureCloud, InterfaceEntriesOfAnotherKindAreNoPrimaryOne) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  b.fake->Put("Microsoft.Compute/virtualMachines/odd-nics",
              R"({"location":"westus","properties":{"networkProfile":{"networkInterfaces":[7,"x",{"properties":3}]},)"
              R"("storageProfile":{"dataDisks":[]}}})");
  EXPECT_EQ(c->NodeAddresses("odd-nics").status().message(),
            "failed to find a primary nic for the vm. vmname=\"odd-nics\"");
  struct Case {
    std::string configs, error;
  };
  for (const Case& k : std::vector<Case>{
           {"[7]", "is not a record"},
           {R"([{"name":"a","properties":7}])", "is not a record"},
           {R"([7,{"name":"a","properties":{"primary":true,"privateIPAddress":"10.240.0.9"}}])", ""},
       }) {
    SCOPED_TRACE(k.configs);
    b.fake->Put("Microsoft.Network/networkInterfaces/node-0-nic",
                R"({"location":"westus","properties":{"ipConfigurations":)" + k.configs + "}}");
    const size_t writes = b.fake->server().Count("PUT", "networkInterfaces/node-0-nic");
    auto st = c->EnsureLoadBalancer("c1", LoadBalancerService("web", "p1", {80}), {ReadyNode("node-0", "")});
    if (k.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.status().message();
      EXPECT_EQ(b.fake->server().Count("PUT", "networkInterfaces/node-0-nic"), writes + 1);
      continue;
    }
    EXPECT_THAT(std::string(st.status().message()), ::testing::HasSubstr(k.error));
    EXPECT_EQ(b.fake->server().Count("PUT", "networkInterfaces/node-0-nic"), writes);
  }
}

// A node whose interface cannot join the pool fails the ensure without
// holding back the others; one failure reads as its own text, several as a
// bracketed list.
TEST(AzureCloud, ANodeThatCannotJoinThePoolFailsTheEnsureAlone) {
  const std::string no_nic =
      R"({"location":"westus","properties":{"networkProfile":{"networkInterfaces":[]},"storageProfile":{"dataDisks":[]}}})";
  const std::string one = "ensure(default/web): lb(c1) - failed to ensure host in pool: "
                          "\"failed to find a primary nic for the vm. vmname=\\\"node-1\\\"\"";
  const std::string two = "ensure(default/web): lb(c1) - failed to ensure host in pool: "
                          "\"failed to find a primary nic for the vm. vmname=\\\"node-2\\\"\"";
  struct Case {
    const char* name;
    std::vector<std::string> broken;
    std::vector<std::string> texts;  // the error, in any order of the failures
  };
  const Case cases[] = {
      {"one node", {"node-1"}, {one}},
      {"two nodes", {"node-1", "node-2"}, {"[" + one + ", " + two + "]", "[" + two + ", " + one + "]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bed b;
    for (const auto& n : tc.broken) b.fake->Put("Microsoft.Compute/virtualMachines/" + n, no_nic);
    auto c = b.Make();
    ASSERT_TRUE(c);
    auto st = c->EnsureLoadBalancer("c1", LoadBalancerService("web", "p1", {80}),
                                    {ReadyNode("node-0", ""), ReadyNode("node-1", ""), ReadyNode("node-2", "")});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(tc.texts, ::testing::Contains(std::string(st.status().message())));
    EXPECT_NE(b.fake->Get("Microsoft.Network/networkInterfaces/node-0-nic").find("backendAddressPools/c1"),
              std::string::npos);
  }
}

TEST(AzureCloud, TwoServicesReconciledAtOnceLoseNoRule) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  std::vector<api::Node> nodes{ReadyNode("node-0", ""), ReadyNode("node-1", "")};
  for (int round = 0; round < 3; ++round) {
    std::vector<api::Service> svcs;
    for (int i = 0; i < 4; ++i) {
      svcs.push_back(LoadBalancerService(fmt::format("s{}-{}", round, i), fmt::format("{}{}-uid", round, i), {80 + i}));
    }
    std::vector<std::thread> threads;
    std::vector<base::Status> results(svcs.size());
    for (size_t i = 0; i < svcs.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = c->EnsureLoadBalancer("c1", svcs[i], nodes).status(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.message();
  }
  // Every service of every round kept its rule, probe, frontend and security rule.
  EXPECT_EQ(b.fake->Names("Microsoft.Network/loadBalancers/c1", "properties.loadBalancingRules").size(), 12u);
  EXPECT_EQ(b.fake->Names("Microsoft.Network/loadBalancers/c1", "properties.frontendIPConfigurations").size(), 12u);
  EXPECT_EQ(b.fake->Names("Microsoft.Network/networkSecurityGroups/nsg", "properties.securityRules").size(), 12u);
}

// The service's parts of load balancer c1, one line each: "probe <name>:
// <protocol> <port> <path> <interval> <count>" and "rule <name>: <protocol>
// <frontend port> <backend port> <distribution> floating=<flag> probe=<the
// probe's name or ->", in the record's order.
std::vector<std::string> BalancerParts(const fake::FakeAzure& f) {
  std::vector<std::string> out;
  auto doc = ParseJson(f.Get("Microsoft.Network/loadBalancers/c1"));
  if (!doc.IsObject() || !doc.HasMember("properties")) return out;
  const auto& props = doc["properties"];
  auto num = [](const rapidjson::Value& p, const char* k) {
    return p.HasMember(k) && p[k].IsInt() ? std::to_string(p[k].GetInt()) : std::string("-");
  };
  auto text = [](const rapidjson::Value& p, const char* k) {
    return p.HasMember(k) && p[k].IsString() ? JsonStr(p, k) : std::string("-");
  };
  if (props.HasMember("probes")) {
    for (const auto& e : props["probes"].GetArray()) {
      const auto& p = e["properties"];
      out.push_back(fmt::format("probe {}: {} {} {} {} {}", JsonStr(e, "name"), text(p, "protocol"), num(p, "port"),
                                text(p, "requestPath"), num(p, "intervalInSeconds"), num(p, "numberOfProbes")));
    }
  }
  if (props.HasMember("loadBalancingRules")) {
    for (const auto& e : props["loadBalancingRules"].GetArray()) {
      const auto& p = e["properties"];
      std::string probe = "-";
      if (p.HasMember("probe")) probe = *LastSegment(JsonStr(p["probe"], "id"));
      out.push_back(fmt::format("rule {}: {} {} {} {} floating={} probe={}", JsonStr(e, "name"), text(p, "protocol"),
                                num(p, "frontendPort"), num(p, "backendPort"), text(p, "loadDistribution"),
                                p.HasMember("enableFloatingIP") && p["enableFloatingIP"].GetBool(), probe));
    }
  }
  return out;
}

// Each port's probe and rule: a UDP port is balanced without a probe; a
// service whose traffic stays on the nodes that run it is probed over HTTP
// at its health-check port, which a UDP port cannot have (refused before
// the record is written); client affinity keeps a client on one node.
TEST(AzureCloud, ProbesAndRulesFollowTheProtocolsHealthCheckAndAffinity) {
  struct Case {
    const char* what;
    std::function<void(api::Service&)> set;
    std::vector<std::string> want;
    std::string error;
  };
  auto udp53 = [](api::Service& s) {
    s.Spec.Ports.push_back({"dns", "UDP", 53, {}, 30053});
  };
  auto local = [](api::Service& s) {
    s.Spec.ExternalTrafficPolicy = "Local";
    s.Spec.HealthCheckNodePort = 32000;
  };
  const Case cases[] = {
      {"a TCP and a UDP port", udp53,
       {"probe au1-TCP-80: Tcp 30080 - 5 2", "rule au1-TCP-80: Tcp 80 80 Default floating=true probe=au1-TCP-80",
        "rule au1-UDP-53: Udp 53 53 Default floating=true probe=-"}},
      {"traffic kept on its nodes",
       [&](api::Service& s) {
         local(s);
         s.Spec.Ports.push_back({"tls", "TCP", 443, {}, 30443});
       },
       {"probe au1-TCP-80: Http 32000 /healthz 5 2", "probe au1-TCP-443: Http 32000 /healthz 5 2",
        "rule au1-TCP-80: Tcp 80 80 Default floating=true probe=au1-TCP-80",
        "rule au1-TCP-443: Tcp 443 443 Default floating=true probe=au1-TCP-443"}},
      {"traffic kept on its nodes, with a UDP port",
       [&](api::Service& s) {
         local(s);
         udp53(s);
       },
       {},
       "services requiring health checks are incompatible with UDP ports"},
      {"a port of another protocol", [](api::Service& s) { s.Spec.Ports.push_back({"sctp", "SCTP", 9, {}, 30009}); },
       {},
       "Only TCP and UDP are supported for Azure LoadBalancers"},
      {"client affinity", [](api::Service& s) { s.Spec.SessionAffinity = "ClientIP"; },
       {"probe au1-TCP-80: Tcp 30080 - 5 2", "rule au1-TCP-80: Tcp 80 80 SourceIP floating=true probe=au1-TCP-80"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Bed b;
    auto c = b.Make();
    ASSERT_TRUE(c);
    auto svc = LoadBalancerService("web", "u1", {80});
    tc.set(svc);
    auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    if (!tc.error.empty()) {
      EXPECT_EQ(st.status().message(), tc.error);
      EXPECT_EQ(b.fake->Get("Microsoft.Network/loadBalancers/c1"), "");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(BalancerParts(*b.fake), tc.want);
    // The same service again changes nothing.
    const size_t writes = b.fake->server().Count("PUT", "loadBalancers/c1");
    ASSERT_TRUE(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).ok());
    EXPECT_EQ(b.fake->server().Count("PUT", "loadBalancers/c1"), writes);
  }
}

// A service changed under the same ports reaches the load balancer: its
// probes and rules are remade as it now wants them, not kept by their
// names, so the cloud never probes a node port that is gone.
TEST(AzureCloud, AChangedServiceRemakesItsProbesAndRules) {
  struct Step {
    const char* what;
    std::function<void(api::Service&)> set;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"as made", [](api::Service&) {},
       {"probe au1-TCP-80: Tcp 30080 - 5 2", "rule au1-TCP-80: Tcp 80 80 Default floating=true probe=au1-TCP-80"}},
      {"another node port", [](api::Service& s) { s.Spec.Ports[0].NodePort = 31080; },
       {"probe au1-TCP-80: Tcp 31080 - 5 2", "rule au1-TCP-80: Tcp 80 80 Default floating=true probe=au1-TCP-80"}},
      {"client affinity", [](api::Service& s) { s.Spec.SessionAffinity = "ClientIP"; },
       {"probe au1-TCP-80: Tcp 31080 - 5 2", "rule au1-TCP-80: Tcp 80 80 SourceIP floating=true probe=au1-TCP-80"}},
      {"traffic kept on its nodes",
       [](api::Service& s) {
         s.Spec.ExternalTrafficPolicy = "Local";
         s.Spec.HealthCheckNodePort = 32000;
       },
       {"probe au1-TCP-80: Http 32000 /healthz 5 2",
        "rule au1-TCP-80: Tcp 80 80 SourceIP floating=true probe=au1-TCP-80"}},
      {"traffic spread again",
       [](api::Service& s) {
         s.Spec.ExternalTrafficPolicy = "Cluster";
         s.Spec.HealthCheckNodePort = 0;
       },
       {"probe au1-TCP-80: Tcp 31080 - 5 2", "rule au1-TCP-80: Tcp 80 80 SourceIP floating=true probe=au1-TCP-80"}},
  };
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "u1", {80});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.set(svc);
    auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(BalancerParts(*b.fake), step.want);
  }
}

// An internal service that asks for another address gets it on its
// frontend: the frontend is remade, not kept by its name with the old one.
TEST(AzureCloud, AnInternalServicesNewAddressReachesItsFrontend) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "u1", {80});
  svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
  // The allocation of the service's one frontend, and a static address.
  auto frontend = [&] {
    auto doc = ParseJson(b.fake->Get("Microsoft.Network/loadBalancers/c1-internal"));
    const auto& fes = doc["properties"]["frontendIPConfigurations"];
    EXPECT_EQ(fes.Size(), 1u);
    const auto& p = fes[0]["properties"];
    const std::string method = JsonStr(p, "privateIPAllocationMethod");
    return method == "Static" ? method + " " + JsonStr(p, "privateIPAddress") : method;
  };
  const struct {
    const char* address;
    std::string want;
  } steps[] = {{"", "Dynamic"}, {"10.240.0.50", "Static 10.240.0.50"}, {"10.240.0.51", "Static 10.240.0.51"}, {"", "Dynamic"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.address);
    svc.Spec.LoadBalancerIP = step.address;
    auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(frontend(), step.want);
  }
}

// The subnet of an internal load balancer is read in the network's own
// resource group when one is set, else in the cluster's; every other
// resource stays in the cluster's group.
TEST(AzureCloud, TheSubnetAloneIsReadInTheNetworksGroup) {
  const std::string subnet = "/resourceGroups/netrg/providers/Microsoft.Network/virtualNetworks/vnet/subnets/subnet";
  for (const std::string group : {"", "netrg"}) {
    SCOPED_TRACE(group);
    Bed b;
    b.cfg.VnetResourceGroup = group;
    auto c = b.Make();
    ASSERT_TRUE(c);
    if (!group.empty()) {
      b.fake->server().Inject({"GET", subnet, 200,
                               fmt::format(R"({{"id":"/subscriptions/{}{}","name":"subnet","properties":{{}}}})",
                                           fake::kSubscription, subnet),
                               1});
    }
    auto svc = LoadBalancerService("web", "u1", {80});
    svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
    auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(st.ok()) << st.status().message();
    auto doc = ParseJson(b.fake->Get("Microsoft.Network/loadBalancers/c1-internal"));
    const auto& fe = doc["properties"]["frontendIPConfigurations"][0]["properties"];
    const std::string id = JsonStr(fe["subnet"], "id");
    EXPECT_NE(id.find("/resourceGroups/" + (group.empty() ? std::string(fake::kGroup) : group) + "/"),
              std::string::npos)
        << id;
    EXPECT_EQ(b.fake->server().Count("", "/resourceGroups/netrg/"), group.empty() ? 0u : 1u);
  }
}

// Taking one service off a load balancer it shares leaves the cluster's
// pool and everything of the other service.
TEST(AzureCloud, ASharedLoadBalancerKeepsTheOtherServicesParts) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto web = LoadBalancerService("web", "u1", {80});
  auto api = LoadBalancerService("api", "u2", {443});
  for (const auto* s : {&web, &api}) ASSERT_TRUE(c->EnsureLoadBalancer("c1", *s, {ReadyNode("node-0", "")}).ok());
  ASSERT_TRUE(c->EnsureLoadBalancerDeleted("c1", web).ok());
  const std::string lb = "Microsoft.Network/loadBalancers/c1";
  EXPECT_EQ(b.fake->Names(lb, "properties.frontendIPConfigurations"), std::vector<std::string>{"au2"});
  EXPECT_EQ(b.fake->Names(lb, "properties.backendAddressPools"), std::vector<std::string>{"c1"});
  EXPECT_EQ(BalancerParts(*b.fake),
            (std::vector<std::string>{"probe au2-TCP-443: Tcp 30443 - 5 2",
                                      "rule au2-TCP-443: Tcp 443 443 Default floating=true probe=au2-TCP-443"}));
}

// An ensure that cannot find the internal subnet, or that has no address to
// give back once everything is written, fails saying so.
TEST(AzureCloud, AnEnsureWithoutSubnetOrAddressFails) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  // A public IP address already made, still without its address.
  b.fake->Put("Microsoft.Network/publicIPAddresses/c1-aaaaa1111", R"({"location":"westus","properties":{}})");
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  EXPECT_EQ(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).status().message(),
            "ensure(default/web): lb(c1) - failed to get back load balancer");

  b.cfg.SubnetName = "nosuch";
  auto other = b.Make();
  ASSERT_TRUE(other);
  auto internal = LoadBalancerService("api", "bbbb-2222", {80});
  internal.ObjectMeta.Annotations[kInternalAnnotation] = "true";
  EXPECT_EQ(other->EnsureLoadBalancer("c1", internal, {ReadyNode("node-0", "")}).status().message(),
            "ensure(default/api): lb(c1-internal) - failed to get subnet: vnet/nosuch");
  EXPECT_EQ(b.fake->Get("Microsoft.Network/loadBalancers/c1-internal"), "");
}

// A service that names its address uses the public IP address that holds
// it, as it is, and the address outlives the service; an address no public
// IP address holds is refused, and none is made for it.
TEST(AzureCloud, AServicesOwnAddressIsUsedAndNeverMadeNorDeleted) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string mine = "Microsoft.Network/publicIPAddresses/mine";
  b.fake->Put("Microsoft.Network/publicIPAddresses/a-pending", R"({"location":"westus","properties":{}})");
  b.fake->Put(mine, R"({"location":"eastus","properties":{"publicIPAllocationMethod":"Dynamic","ipAddress":"52.1.2.3"}})");
  const std::string before = b.fake->Get(mine);
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  svc.Spec.LoadBalancerIP = "52.1.2.3";
  auto status = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(status.ok()) << status.status().message();
  ASSERT_EQ(status->Ingress.size(), 1u);
  EXPECT_EQ(status->Ingress[0].IP, "52.1.2.3");
  EXPECT_NE(b.fake->Get("Microsoft.Network/loadBalancers/c1").find("publicIPAddresses/mine"), std::string::npos);
  EXPECT_EQ(b.fake->Get("Microsoft.Network/publicIPAddresses/c1-aaaaa1111"), "");
  EXPECT_EQ(b.fake->Get(mine), before);
  ASSERT_TRUE(c->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(b.fake->Get(mine), before);

  auto other = LoadBalancerService("api", "bbbb-2222", {80});
  other.Spec.LoadBalancerIP = "52.9.9.9";
  EXPECT_EQ(c->EnsureLoadBalancer("c1", other, {ReadyNode("node-0", "")}).status().message(),
            "user supplied IP Address 52.9.9.9 was not found");
  EXPECT_EQ(b.fake->Get("Microsoft.Network/publicIPAddresses/c1-bbbbb2222"), "");
}

// The public IP address made for a service is static, in the configured
// location and tagged with the service; a named address is looked for on
// the listing's first page only, the further pages never fetched.
TEST(AzureCloud, TheManagedPublicIPAddressAndTheListingsFirstPage) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  ASSERT_TRUE(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).ok());
  auto pip = ParseJson(b.fake->Get("Microsoft.Network/publicIPAddresses/c1-aaaaa1111"));
  ASSERT_TRUE(pip.IsObject());
  EXPECT_EQ(JsonStr(pip, "location"), "westus");
  EXPECT_EQ(JsonStr(pip["properties"], "publicIPAllocationMethod"), "Static");
  ASSERT_TRUE(pip.HasMember("tags"));
  EXPECT_EQ(pip["tags"].MemberCount(), 1u);
  EXPECT_EQ(JsonStr(pip["tags"], "service"), "default/web");

  const std::string later = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network/publicIPAddresses/page2";
  b.fake->server().Inject({"GET", "Microsoft.Network/publicIPAddresses?", 200,
                           R"({"value":[{"name":"noaddress","properties":{}},)"
                           R"({"name":"other","properties":{"ipAddress":"52.7.7.8"}}],"nextLink":")" +
                               b.fake->Url() + later + R"("})",
                           1});
  b.fake->server().Inject({"GET", "/page2", 200, R"({"value":[{"name":"late","properties":{"ipAddress":"52.7.7.7"}}]})", 1});
  auto other = LoadBalancerService("api", "bbbb-2222", {80});
  other.Spec.LoadBalancerIP = "52.7.7.7";
  EXPECT_EQ(c->EnsureLoadBalancer("c1", other, {ReadyNode("node-0", "")}).status().message(),
            "user supplied IP Address 52.7.7.7 was not found");
  EXPECT_EQ(b.fake->server().Count("GET", "/page2"), 0u);
}

// A listing of another shape is refused rather than searched: a match
// whose name is not text would name no address (the empty name reads the
// whole collection), and a "value" of another kind is no empty listing.
TEST(AzureCloud, APublicIPAddressListingOfAnotherShapeIsRefused) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  struct Case {
    std::string listing;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"value":{"name":"mine","properties":{"ipAddress":"52.7.7.7"}}})",
            "azure: the public IP address listing is not a list of addresses"},
           {R"([{"name":"mine","properties":{"ipAddress":"52.7.7.7"}}])",
            "azure: the public IP address listing is not a list of addresses"},
           {R"({"value":[{"name":7,"properties":{"ipAddress":"52.7.7.7"}}]})",
            "azure: the public IP address holding 52.7.7.7 has a name that is not text"},
           {R"({"value":[{"properties":{"ipAddress":"52.7.7.7"}}]})",
            "azure: the public IP address holding 52.7.7.7 has a name that is not text"},
       }) {
    SCOPED_TRACE(k.listing);
    b.fake->server().Inject({"GET", "Microsoft.Network/publicIPAddresses?", 200, k.listing, 1});
    auto svc = LoadBalancerService("api", "bbbb-2222", {80});
    svc.Spec.LoadBalancerIP = "52.7.7.7";
    auto writes = [&] {
      return b.fake->server().Count("PUT", "publicIPAddresses") + b.fake->server().Count("PUT", "loadBalancers");
    };
    const size_t before = writes();
    EXPECT_EQ(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).status().message(), k.error);
    EXPECT_EQ(writes(), before);
  }
  // Entries of other kinds that hold no such address are passed over.
  b.fake->Put("Microsoft.Network/publicIPAddresses/mine", R"({"properties":{"ipAddress":"52.7.7.7"}})");
  b.fake->server().Inject({"GET", "Microsoft.Network/publicIPAddresses?", 200,
                           R"({"value":[7,{"name":1,"properties":{"ipAddress":1}},)"
                           R"({"name":"mine","properties":{"ipAddress":"52.7.7.7"}}]})",
                           1});
  auto svc = LoadBalancerService("api", "bbbb-2222", {80});
  svc.Spec.LoadBalancerIP = "52.7.7.7";
  auto st = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_NE(b.fake->Get("Microsoft.Network/loadBalancers/c1").find("publicIPAddresses/mine"), std::string::npos);
}

// The managed public IP address's record carries its names as JSON text: a
// quote in the cluster name does not break the record.
TEST(AzureCloud, TheManagedPublicIPAddressRecordHoldsOddNamesAsText) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  auto st = c->EnsureLoadBalancer(R"(c"1)", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  auto pip = ParseJson(b.fake->Get(R"(Microsoft.Network/publicIPAddresses/c%221-aaaaa1111)"));
  ASSERT_TRUE(pip.IsObject());
  EXPECT_EQ(JsonStr(pip, "name"), R"(c"1-aaaaa1111)");
  EXPECT_EQ(JsonStr(pip["tags"], "service"), "default/web");
}

// Removing a service's public IP address: one already gone (404) counts as
// deleted, any other refusal is the clean-up's error.
TEST(AzureCloud, APublicIPAddressAlreadyGoneCountsAsDeleted) {
  const std::string pip = "Microsoft.Network/publicIPAddresses/c1-aaaaa1111";
  struct Case {
    int status;
    bool ok;
  };
  for (const auto& k : std::vector<Case>{{404, true}, {400, false}}) {
    SCOPED_TRACE(k.status);
    Bed b;
    auto c = b.Make();
    ASSERT_TRUE(c);
    auto svc = LoadBalancerService("web", "aaaa-1111", {80});
    ASSERT_TRUE(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).ok());
    b.fake->server().Inject({"DELETE", pip, k.status, R"({"error":{"code":"Refused","message":"no"}})", 1});
    EXPECT_EQ(c->EnsureLoadBalancerDeleted("c1", svc).ok(), k.ok);
    EXPECT_EQ(b.fake->server().Count("DELETE", pip), 1u);
  }
}

// A service whose kind changes leaves the load balancer of its old kind
// before it joins the other: the old one loses its frontend (and, being its
// last, goes), an external service's own public IP address goes with it.
// Only "true" makes a service internal; an internal address it names is its
// frontend's, and its status without a read-back.
TEST(AzureCloud, AServiceThatChangesKindLeavesItsOldLoadBalancer) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string external = "Microsoft.Network/loadBalancers/c1", internal = external + "-internal";
  const std::string pip = "Microsoft.Network/publicIPAddresses/c1-aaaaa1111";
  auto svc = LoadBalancerService("web", "aaaa-1111", {80});
  struct Step {
    const char* what;
    std::optional<std::string> annotation;
    std::string address;
    bool in_internal;
    std::string ip_prefix;
  } steps[] = {
      {"external", std::nullopt, "", false, "52.0.0."},
      {"internal with its own address", "true", "10.240.0.9", true, "10.240.0.9"},
      {"\"True\" is not internal", "True", "", false, "52.0.0."},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.annotation) svc.ObjectMeta.Annotations[kInternalAnnotation] = *s.annotation;
    svc.Spec.LoadBalancerIP = s.address;
    auto status = c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(status.ok()) << status.status().message();
    ASSERT_EQ(status->Ingress.size(), 1u);
    EXPECT_TRUE(status->Ingress[0].IP.starts_with(s.ip_prefix)) << status->Ingress[0].IP;
    const std::string& in = s.in_internal ? internal : external;
    const std::string& out = s.in_internal ? external : internal;
    EXPECT_EQ(b.fake->Names(in, "properties.frontendIPConfigurations"), (std::vector<std::string>{"aaaaa1111"}));
    EXPECT_EQ(b.fake->Get(out), "");
    EXPECT_EQ(b.fake->Get(pip) != "", !s.in_internal);
    if (s.in_internal) {
      EXPECT_THAT(b.fake->Get(internal), ::testing::HasSubstr(R"("privateIPAllocationMethod":"Static")"));
      EXPECT_THAT(b.fake->Get(internal), ::testing::HasSubstr(R"("privateIPAddress":"10.240.0.9")"));
    }
  }
}

TEST(AzureCloud, AWriteBetweenReadAndWriteIsReadAgain) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto svc = LoadBalancerService("web", "b1", {80});
  b.fake->server().Inject({"PUT", "networkSecurityGroups/nsg", 412,
                           R"({"error":{"code":"PreconditionFailed","message":"etag"}})", 1});
  ASSERT_TRUE(c->EnsureLoadBalancer("c1", svc, {ReadyNode("node-0", "")}).ok());
  EXPECT_EQ(b.fake->Names("Microsoft.Network/networkSecurityGroups/nsg", "properties.securityRules"),
            (std::vector<std::string>{"ab1-TCP-80-Internet"}));
  EXPECT_EQ(b.fake->server().Count("PUT", "networkSecurityGroups/nsg"), 2u);
}

TEST(AzureCloud, DiskGoesThroughProvisionAttachDetachDelete) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  auto id = c->CreateManagedDisk("disk-1", "Standard_LRS", 10, {{"corvane.internal/created-for/pvc/name", "claim"}});
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(*id, "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/disks/disk-1");
  EXPECT_NE(b.fake->Get("Microsoft.Compute/disks/disk-1").find(R"("corvane.internal-created-for-pvc-name":"claim")"),
            std::string::npos);
  EXPECT_EQ(*c->GetNextDiskLun("node-1"), 0);
  ASSERT_TRUE(c->AttachDisk(true, "disk-1", *id, "node-1", 0, "ReadWrite").ok());
  EXPECT_EQ(*c->GetDiskLun("disk-1", "", "node-1"), 0);
  EXPECT_EQ(*c->GetNextDiskLun("node-1"), 1);
  EXPECT_EQ(*c->DisksAreAttached({"disk-1", "disk-2"}, "node-1"), (std::map<std::string, bool>{{"disk-1", true}, {"disk-2", false}}));
  {
    base::testing::LogCapture log;
    EXPECT_EQ(*c->DisksAreAttached({"disk-1", "disk-2"}, "ghost"),
              (std::map<std::string, bool>{{"disk-1", false}, {"disk-2", false}}));
    EXPECT_TRUE(log.Has("azureDisk - Cannot find node \"ghost\", DisksAreAttached will assume disks [disk-1 disk-2] "
                        "are not attached to it."));
  }
  // The machine kept its other settings through the update.
  EXPECT_EQ(*c->InstanceType("node-1"), "Standard_D2");
  // A machine that cannot be read is no machine without the disk.
  b.fake->server().Inject({"GET", "/virtualMachines/node-1", 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 1});
  EXPECT_FALSE(c->DetachDiskByName("", *id, "node-1").ok());
  {
    const int verbosity = base::Verbosity();
    base::SetVerbosity(2);
    base::testing::LogCapture log;
    ASSERT_TRUE(c->DetachDiskByName("", *id, "node-1").ok());
    base::SetVerbosity(verbosity);
    EXPECT_TRUE(log.Has("azureDisk - update(rg): vm(node-1) - detach disk"));
  }
  EXPECT_FALSE(c->DisksAreAttached({"disk-1"}, "node-1")->at("disk-1"));
  EXPECT_FALSE(c->DetachDiskByName("disk-1", "", "node-1").ok());  // not attached
  EXPECT_TRUE(c->DetachDiskByName("disk-1", "", "ghost").ok());    // no machine: nothing to detach
  EXPECT_TRUE(base::Is(c->AttachDisk(true, "disk-1", *id, "ghost", 0, "None"), kInstanceNotFound));
  // The ID's trailing slashes are no part of the name; an ID without any
  // name is refused before anything is sent.
  for (const char* bad : {"", "/"}) {
    EXPECT_EQ(c->DeleteManagedDisk(bad).message(), "resource name was missing from identifier") << bad;
  }
  ASSERT_TRUE(c->DeleteManagedDisk(*id + "/").ok());
  EXPECT_EQ(b.fake->Get("Microsoft.Compute/disks/disk-1"), "");
}

// A managed disk's name is one segment of its resource path: "/", dot
// segments, "?", "#", "%" and "+" in it reach no other disk and no query,
// and its ID, read back, names the disk again.
TEST(AzureCloud, HostileDiskNamesStayOneSegmentOnTheDiskRoad) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string disks = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/disks/";
  b.fake->Put("Microsoft.Compute/disks/victim", R"({"properties":{"provisioningState":"Succeeded"}})");
  for (const auto& k : fakecloud::HostileNames()) {
    SCOPED_TRACE(k.name);
    const size_t before = b.fake->server().Requests().size();
    auto id = c->CreateManagedDisk(k.name, "Standard_LRS", 10, {});
    ASSERT_TRUE(id.ok()) << id.status().message();
    EXPECT_EQ(*id, disks + k.segment);
    EXPECT_NE(b.fake->Get("Microsoft.Compute/disks/" + k.segment), "");
    ASSERT_TRUE(c->AttachDisk(true, k.name, *id, "node-1", 0, "ReadWrite").ok());
    EXPECT_TRUE(c->DisksAreAttached({k.name}, "node-1")->at(k.name));
    ASSERT_TRUE(c->DetachDiskByName(k.name, *id, "node-1").ok());
    EXPECT_FALSE(c->DisksAreAttached({k.name}, "node-1")->at(k.name));
    ASSERT_TRUE(c->DeleteManagedDisk(*id).ok());
    EXPECT_EQ(b.fake->Get("Microsoft.Compute/disks/" + k.segment), "");
    EXPECT_NE(b.fake->Get("Microsoft.Compute/disks/victim"), "");

    // Every request that names the disk names exactly its segment.
    const auto requests = b.fake->server().Requests();
    size_t named = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const size_t at = r.find("/Microsoft.Compute/disks/");
      if (at == std::string::npos) continue;
      ++named;
      const size_t from = at + std::string("/Microsoft.Compute/disks/").size();
      EXPECT_EQ(r.substr(from, r.find('?') - from), k.segment) << r;
    }
    EXPECT_GE(named, 3u);  // the creation, its read back and the deletion
  }
}

// An attach whose machine was never read tells of no update and no failed
// attach: the read's error (or "instance not found") is the answer alone.
TEST(AzureCloud, AnAttachToAMachineNotReadSendsAndTellsOfNoUpdate) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  struct Case {
    std::string what, node;
    bool refused_read;
  };
  for (const auto& k : std::vector<Case>{{"read refused", "node-1", true}, {"no machine", "ghost", false}}) {
    SCOPED_TRACE(k.what);
    if (k.refused_read) {
      b.fake->server().Inject(
          {"GET", "/virtualMachines/" + k.node, 503, R"({"error":{"code":"ServerBusy","message":"busy"}})", 1});
    }
    const int verbosity = base::Verbosity();
    base::SetVerbosity(2);
    base::testing::LogCapture log;
    auto st = c->AttachDisk(false, "d1", "https://x/d1.vhd", k.node, 0, "None");
    base::SetVerbosity(verbosity);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(base::Is(st, kInstanceNotFound), !k.refused_read) << st.message();
    EXPECT_EQ(b.fake->server().Count("PUT", "/virtualMachines/"), 0u);
    for (const auto& line : log.Lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("- attach disk")));
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("azure attach failed")));
    }
  }
}

// A data disk goes on as an entry of its name, LUN and caching, referred to
// by its managed disk ID or its VHD URI; LUNs are found by name or either
// reference, the lowest free one is the next, and an attach that could not
// take the disk's lease takes the disk off again.
TEST(AzureCloud, DataDiskEntriesLunsAndALeaseFailure) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  const std::string managed = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/disks/m1";
  ASSERT_TRUE(c->AttachDisk(true, "m1", managed, "node-0", 0, "ReadWrite").ok());
  ASSERT_TRUE(c->AttachDisk(false, "b1", "https://x/b1.vhd", "node-0", 1, "None").ok());
  auto vm = ParseJson(b.fake->Get("Microsoft.Compute/virtualMachines/node-0"));
  ASSERT_TRUE(vm.IsObject());
  const auto& disks = vm["properties"]["storageProfile"]["dataDisks"];
  ASSERT_EQ(disks.Size(), 2u);
  EXPECT_EQ(JsonText(disks[0]),
            R"({"name":"m1","lun":0,"caching":"ReadWrite","createOption":"attach","managedDisk":{"id":")" + managed + R"("}})");
  EXPECT_EQ(JsonText(disks[1]),
            R"({"name":"b1","lun":1,"caching":"None","createOption":"attach","vhd":{"uri":"https://x/b1.vhd"}})");

  b.fake->Put("Microsoft.Compute/virtualMachines/node-2",
              R"({"location":"westus","properties":{"storageProfile":{"dataDisks":[)"
              R"({"name":"a","lun":0,"vhd":{"uri":"https://x/a.vhd"}},)"
              R"({"name":"b","lun":1,"managedDisk":{"id":"/disks/b"}},)"
              R"({"name":"c","lun":3,"vhd":{"uri":"https://x/c.vhd"}}]}}})");
  EXPECT_EQ(*c->GetNextDiskLun("node-2"), 2);
  EXPECT_EQ(*c->GetDiskLun("", "https://x/c.vhd", "node-2"), 3);
  EXPECT_EQ(*c->GetDiskLun("", "/disks/b", "node-2"), 1);
  EXPECT_EQ(c->GetDiskLun("zz", "", "node-2").status().message(), "Cannot find Lun for disk zz");
  // Entries of another kind hold no LUN and name no disk.
  b.fake->Put("Microsoft.Compute/virtualMachines/node-3",
              R"({"location":"westus","properties":{"storageProfile":{"dataDisks":[7,"a",)"
              R"({"name":"a","lun":0,"vhd":{"uri":"https://x/a.vhd"}}]}}})");
  EXPECT_EQ(*c->GetNextDiskLun("node-3"), 1);
  EXPECT_EQ(*c->GetDiskLun("a", "", "node-3"), 0);
  EXPECT_EQ(c->GetDiskLun("b", "https://x/b.vhd", "node-3").status().message(), "Cannot find Lun for disk b");
  std::string all;
  for (int i = 0; i < 64; ++i) all += fmt::format(R"({}{{"name":"d{}","lun":{}}})", i ? "," : "", i, i);
  b.fake->Put("Microsoft.Compute/virtualMachines/node-2",
              R"({"location":"westus","properties":{"storageProfile":{"dataDisks":[)" + all + "]}}}");
  EXPECT_EQ(c->GetNextDiskLun("node-2").status().message(), "All Luns are used");

  b.fake->server().Inject({"PUT", "/virtualMachines/node-0", 409,
                           R"({"error":{"code":"AcquireDiskLeaseFailed","message":"the lease is held"}})", 1});
  base::testing::LogCapture log;
  auto st = c->AttachDisk(true, "m1", managed, "node-0", 2, "None");
  EXPECT_THAT(st.message(), ::testing::HasSubstr("AcquireDiskLeaseFailed"));
  EXPECT_TRUE(log.Has("azureDisk - failed to acquire disk lease, try detach"));
  EXPECT_EQ(*c->DisksAreAttached({"m1", "b1"}, "node-0"), (std::map<std::string, bool>{{"m1", false}, {"b1", true}}));
}

// A name finds only an entry that carries a LUN; its URI finds it all the
// same. A disk not found is refused and nothing is written.
TEST(AzureCloud, ANameMatchesOnlyAnEntryWithALun) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  b.fake->Put("Microsoft.Compute/virtualMachines/node-2",
              R"({"location":"westus","properties":{"storageProfile":{"dataDisks":[)"
              R"({"name":"nolun","vhd":{"uri":"https://x/nolun.vhd"}},)"
              R"({"name":"d1","lun":4,"vhd":{"uri":"https://x/d1.vhd"}}]}}})");
  EXPECT_EQ(*c->GetDiskLun("d1", "", "node-2"), 4);
  EXPECT_EQ(c->GetDiskLun("nolun", "", "node-2").status().message(), "Cannot find Lun for disk nolun");
  const size_t puts = b.fake->server().Count("PUT", "/virtualMachines/node-2");
  EXPECT_EQ(c->DetachDiskByName("nolun", "", "node-2").message(),
            "detach azure disk failure, disk nolun not found, diskURI: ");
  EXPECT_EQ(b.fake->server().Count("PUT", "/virtualMachines/node-2"), puts);
  ASSERT_TRUE(c->DetachDiskByName("nolun", "https://x/nolun.vhd", "node-2").ok());
  auto vm = ParseJson(b.fake->Get("Microsoft.Compute/virtualMachines/node-2"));
  ASSERT_TRUE(vm.IsObject());
  const auto& disks = vm["properties"]["storageProfile"]["dataDisks"];
  ASSERT_EQ(disks.Size(), 1u);
  EXPECT_EQ(JsonStr(disks[0], "name"), "d1");
}

// Attachment is told by name alone: a disk under another name, or an
// entry without one, answers for no name asked, the empty one included.
TEST(AzureCloud, DisksAreAttachedByTheirNamesOnly) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->AttachDisk(false, "", "https://x/unnamed.vhd", "node-0", 0, "None").ok());
  ASSERT_TRUE(c->AttachDisk(false, "other", "https://x/d1.vhd", "node-0", 1, "None").ok());
  auto attached = c->DisksAreAttached({"", "d1", "other"}, "node-0");
  ASSERT_TRUE(attached.ok()) << attached.status().message();
  EXPECT_EQ(*attached, (std::map<std::string, bool>{{"", false}, {"d1", false}, {"other", true}}));
}

TEST(AzureCloud, TwoDisksAttachedAtOnceBothStay) {
  Bed b;
  auto c = b.Make();
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(c->AttachDisk(false, fmt::format("d{}", i), fmt::format("https://x/d{}.vhd", i), "node-0", i, "None").ok());
    });
  }
  for (auto& t : threads) t.join();
  auto attached = c->DisksAreAttached({"d0", "d1", "d2", "d3"}, "node-0");
  ASSERT_TRUE(attached.ok());
  for (const auto& [name, on] : *attached) EXPECT_TRUE(on) << name;
  std::set<int> luns;
  for (int i = 0; i < 4; ++i) luns.insert(*c->GetDiskLun(fmt::format("d{}", i), "", "node-0"));
  EXPECT_EQ(luns.size(), 4u);
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::azure
