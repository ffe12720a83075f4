#include "pkg/cloudprovider/providers/gce/gce.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/testing/log_capture.h"

#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/gce/api.h"
#include "pkg/cloudprovider/providers/gce/fake/fake.h"
#include "pkg/cloudprovider/providers/gce/metrics.h"
#include "pkg/cloudprovider/testing/controllers.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

using namespace std::chrono_literals;
using cloudprovider::testing::ControllerBed;
using cloudprovider::testing::LoadBalancerService;
using cloudprovider::testing::ReadyNode;

TEST(GceNames, Tables) {
  struct Zone {
    std::string zone, region;
    bool ok;
  };
  for (const auto& c : {Zone{"us-central1-b", "us-central1", true}, Zone{"a-b-c", "a-b", true}, Zone{"nodash", "", false}}) {
    auto r = GetGCERegion(c.zone);
    EXPECT_EQ(r.ok(), c.ok) << c.zone;
    if (r.ok()) EXPECT_EQ(*r, c.region);
  }
  for (const char* bad : {"gce://p//n", "gce://p/z/n/x", "aws://p/z/n", "gce://p/z"}) {
    auto r = SplitProviderID(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), "error splitting providerID");
  }
  EXPECT_EQ(*SplitProviderID("gce://proj/zone-a/node-1"), (std::vector<std::string>{"proj", "zone-a", "node-1"}));
  EXPECT_EQ(CanonicalizeInstanceName("node-1.c.proj.internal"), "node-1");
  EXPECT_EQ(LastComponent("https://x/compute/v1/projects/p/zones/us-central1-b"), "us-central1-b");
  EXPECT_EQ(LastComponent("a/"), "");
  // A link's last segment is escaped; the name is what it decodes to.
  EXPECT_EQ(LastComponent("https://x/compute/v1/projects/p/zones/z/disks/a%2Fb%3F"), "a/b?");
  EXPECT_EQ(GetNameFromLink("https://x/compute/v1/projects/p/global/backendServices/%2E%2E"), "..");
  EXPECT_EQ(HostTag("node-pool-1-abcd", {"node", "node-pool-1", "web"}), "node-pool-1");
  EXPECT_EQ(HostTag("web-1", {"node"}), std::nullopt);
  EXPECT_EQ(TranslateAffinityType("ClientIP"), "CLIENT_IP");
  EXPECT_EQ(TranslateAffinityType("Sticky"), "NONE");
  // Cluster ID abc: instance group, nodes check and its firewall.
  EXPECT_EQ(MakeInstanceGroupName("abc"), "cvz-ig--abc");
  EXPECT_EQ(MakeNodesHealthCheckName("abc"), "cvz-abc-node");
  EXPECT_EQ(MakeHealthCheckFirewallName("abc", "cvz-abc-node", true), "cvz-abc-node-http-hc");
  EXPECT_EQ(MakeHealthCheckFirewallName("abc", "a1", false), "cvz-a1-http-hc");
  EXPECT_EQ(MakeFirewallName("a1"), "cvz-fw-a1");
  EXPECT_EQ(MakeFirewallDescription("default/web", ""),
            R"({"corvane.internal/service-name":"default/web", "corvane.internal/service-ip":""})");
}

TEST(GceNames, PortRanges) {
  auto port = [](const char* proto, int32_t p) { return api::ServicePort{"", proto, p, {}, 0}; };
  EXPECT_EQ(*LoadBalancerPortRange({port("TCP", 80), port("TCP", 443)}), "80-443");
  EXPECT_EQ(*LoadBalancerPortRange({port("UDP", 53), port("TCP", 80)}), "53-80");
  EXPECT_EQ(*LoadBalancerPortRange({port("TCP", 80)}), "80-80");
  EXPECT_EQ(LoadBalancerPortRange({}).status().message(), "no ports specified for GCE load balancer");
  EXPECT_EQ(LoadBalancerPortRange({port("SCTP", 80)}).status().message(),
            "Invalid protocol SCTP, only TCP and UDP are supported");
}

TEST(GceConfig, ParsesTheGlobalSectionAndRedactsTheTokenBody) {
  auto c = ReadConfig(
      "[global]\nproject-id = p\nnode-tags = a\nnode-tags = b\nmultizone = true\ntoken-url = https://t/x\n"
      "token-body = secret-body\nno-such-key = 1\n[nosection]\nx = y\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->project_id, "p");
  EXPECT_EQ(c->node_tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c->multizone);
  EXPECT_EQ(Redacted(*c).find("secret-body"), std::string::npos);
  // Every other field is in the logged record, the endpoints too.
  auto ends = ReadConfig("[global]\napi-endpoint = https://a/\ncontainer-api-endpoint = https://c/\n"
                         "metadata-url = http://m\nca-file = /ca.pem\n");
  ASSERT_TRUE(ends.ok()) << ends.status().message();
  EXPECT_EQ(Redacted(*ends),
            "{TokenURL: TokenBody:<0 bytes, not shown> ProjectID: NetworkName: SubnetworkName: NodeTags:[] "
            "NodeInstancePrefix: Multizone:false ApiEndpoint:https://a/ ContainerApiEndpoint:https://c/ "
            "MetadataURL:http://m CAFile:/ca.pem}");
  EXPECT_FALSE(ReadConfig("[global]\nmultizone = maybe\n").ok());
  EXPECT_FALSE(ReadConfig("[global\n").ok());
}

// A section the record lacks is warned about and skipped, also one with
// nothing under it, and a subsection of the one section is such a section:
// its variables never reach the known section. The known one matches in any case.
TEST(GceConfig, UnknownSectionsAndSubsectionsAreWarnedAndSkipped) {
  struct Case {
    const char* text;
    const char* want;     // the project-id read
    const char* warning;  // the one warning, or none
  } cases[] = {
      {"[Global]\nproject-id = p1\n[Globl]\n", "p1", "GCE provider config: unknown section \"globl\" ignored (line 3)"},
      {"[Global \"x\"]\nproject-id = p1\n", "", "GCE provider config: unknown section \"global\" \"x\" ignored (line 1)"},
      {"[Other]\nproject-id = other\n[global]\nproject-id = p1\n", "p1",
       "GCE provider config: unknown section \"other\" ignored (line 1)"},
      {"[GLOBAL]\nproject-id = p1\n", "p1", nullptr},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    auto r = ReadConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    EXPECT_EQ(r->project_id, c.want) << c.text;
    auto lines = log.Lines();
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("GCE provider config: unknown section"); });
    EXPECT_EQ(lines, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << c.text;
  }
}

TEST(GceConfig, ScrubsTheInternalSearchDomain) {
  EXPECT_TRUE(IsScrubbedSearch("1234.google.internal."));
  EXPECT_FALSE(IsScrubbedSearch("c.proj.internal."));
  EXPECT_FALSE(IsScrubbedSearch("google.internal."));
}

// The alternate token source's counters are served, at zero, from the
// provider's registration on: before any provider is made or token asked.
TEST(GceRegistration, TokenCountersAreServedFromStartUp) {
  Register();
  std::map<std::string, std::string> help;
  for (const auto& f : base::metrics::DefaultRegistry().Gather()) help[f.name] = f.help;
  EXPECT_EQ(help["get_token_count"], "Counter of total Token() requests to the alternate token source");
  EXPECT_EQ(help["get_token_fail_count"], "Counter of failed Token() requests to the alternate token source");
}

class MemoryIDStore final : public ClusterIDStore {
 public:
  base::Result<std::optional<std::map<std::string, std::string>>> Get() override { return data; }
  base::Status Create(const std::map<std::string, std::string>& d) override {
    data = d;
    return base::OkStatus();
  }
  std::optional<std::map<std::string, std::string>> data;
};

struct Cloud {
  Cloud() {
    pki = std::move(*fakecloud::Pki::New());
    fake = std::move(*fake::FakeGce::Start(*pki));
    for (int i = 0; i < 3; ++i) {
      fake->AddInstance(i == 2 ? "us-central1-c" : "us-central1-b", "node-" + std::to_string(i),
                        "10.240.0." + std::to_string(10 + i), "198.51.100." + std::to_string(10 + i), {"node"});
    }
    config.api_endpoint = fake->Url();
    config.metadata_url = fake->Url();
    config.container_api_endpoint = fake->Url();
    config.ca_file = pki->ca_file;
    config.multizone = true;
  }
  std::unique_ptr<GCECloud> Make() {
    Settings s;
    s.clock = &clock;
    auto g = GCECloud::New(&config, s);
    EXPECT_TRUE(g.ok()) << g.status().message();
    if (!g.ok()) return nullptr;
    auto store = std::make_unique<MemoryIDStore>();
    ids = store.get();
    (*g)->SetClusterIDStore(std::move(store));
    return std::move(*g);
  }
  base::clock::FakeClock clock;
  fakecloud::ClockPump pump{clock, 1s};
  std::unique_ptr<fakecloud::Pki> pki;
  std::unique_ptr<fake::FakeGce> fake;
  Config config;
  MemoryIDStore* ids = nullptr;
};

// The configured network: a value with "/" is the URL as written (another
// project's makes the cluster a cross-project one); a bare name lies in the
// configured project, else in the instance's.
TEST(GceCloud, NetworkNameBecomesAURLInTheClustersProject) {
  struct Case {
    std::string project, network, want_suffix;
    bool xpn;
  } cases[] = {
      {"", "", "/projects/proj-1/global/networks/default", false},
      {"", "net-a", "/projects/proj-1/global/networks/net-a", false},
      {"proj-2", "net-b", "/projects/proj-2/global/networks/net-b", false},
      {"", "projects/host-proj/global/networks/shared", "projects/host-proj/global/networks/shared", true},
  };
  for (const auto& k : cases) {
    Cloud c;
    c.config.project_id = k.project;
    c.config.network_name = k.network;
    c.config.multizone = false;  // the fake serves one project's zones
    auto g = c.Make();
    ASSERT_TRUE(g) << k.network;
    EXPECT_THAT(g->NetworkURL(), ::testing::EndsWith(k.want_suffix)) << k.project << " " << k.network;
    EXPECT_EQ(g->OnXPN(), k.xpn) << k.project << " " << k.network;
  }
  // A subnetwork by bare name lies in the project's region; a URL is kept.
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"sub-a", "/projects/proj-1/regions/us-central1/subnetworks/sub-a"},
           {"projects/host-proj/regions/us-central1/subnetworks/s", "projects/host-proj/regions/us-central1/subnetworks/s"}}) {
    Cloud c;
    c.config.subnetwork_name = given;
    c.config.multizone = false;
    auto g = c.Make();
    ASSERT_TRUE(g) << given;
    EXPECT_THAT(g->SubnetworkURL(), ::testing::EndsWith(want)) << given;
    if (want.empty()) EXPECT_EQ(g->SubnetworkURL(), "");
  }
}

// Garbled numbers in the cloud's answers are errors or zeros, never an end
// of the process.
TEST(GceCloud, GarbledNumbersInAnswersDoNotEndTheProcess) {
  for (const char* expiry : {"2030-01-01T00:00:00+ab:cd", "2030-01-01T00:00:00+1x:00"}) {
    Cloud c;
    c.config.token_url = c.fake->Url() + "/token";
    c.fake->server().Inject({"POST", "/token", 200,
                             std::string(R"({"accessToken":"a","expireTime":")") + expiry + R"("})", 100});
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok()) << expiry;  // every try refused, then the wait's time-out
    EXPECT_EQ(g.status().message(), "timed out waiting for the condition") << expiry;
  }
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.fake->server().Inject({"GET", "/instances/node-1", 200,
                           R"({"name":"node-1","id":"not-a-number","zone":"zones/us-central1-b",)"
                           R"("machineType":"zones/us-central1-b/machineTypes/n1-standard-2"})", 1});
  auto type = g->InstanceType("node-1");
  ASSERT_TRUE(type.ok()) << type.status().message();
  EXPECT_EQ(*type, "n1-standard-2");
}

TEST(GceCloud, ConstructsFromMetadataAndAnswersForTheNodeAsked) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ProjectID(), "proj-1");
  EXPECT_EQ(g->Region(), "us-central1");
  EXPECT_EQ(g->ManagedZones(), (std::vector<std::string>{"us-central1-b", "us-central1-c"}));
  auto zone = g->GetZone();
  EXPECT_EQ(zone->FailureDomain, "us-central1-b");
  EXPECT_EQ(zone->Region, "us-central1");
  // Another node's addresses are its own, not the local instance's.
  auto addrs = g->NodeAddresses("node-2");
  ASSERT_TRUE(addrs.ok()) << addrs.status().message();
  EXPECT_EQ(*addrs, (std::vector<api::NodeAddress>{{"InternalIP", "10.240.0.12"}, {"ExternalIP", "198.51.100.12"}}));
  auto local = g->NodeAddresses("node-0.c.proj-1.internal");
  EXPECT_EQ((*local)[0].Address, "10.240.0.2");
  EXPECT_EQ(*g->InstanceID("node-2"), "proj-1/us-central1-c/node-2");
  EXPECT_EQ(*g->InstanceType("node-1"), "n1-standard-1");
  EXPECT_EQ(*GetInstanceProviderID(*g, "node-1"), "gce://proj-1/us-central1-b/node-1");
  EXPECT_EQ(*g->NodeAddressesByProviderID("gce://proj-1/us-central1-c/node-2"), *addrs);
  EXPECT_TRUE(base::Is(g->ExternalID("ghost").status(), kInstanceNotFound));
  EXPECT_EQ(*g->AliasRanges("node-1"), (std::vector<std::string>{"10.64.6.0/24"}));
  EXPECT_EQ(*g->GetAllZones(), (std::set<std::string>{"us-central1-b", "us-central1-c"}));
  // A zone's listing of another shape fails the call, not the zone.
  c.fake->server().Inject({"GET", "zones/us-central1-c/instances", 200, R"({"items":{"name":"node-2"}})", 1});
  auto zones = g->GetAllZones();
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.status().message(), "listing the instances of zone us-central1-c: items is not a list");
  EXPECT_EQ(*g->ListClusters(), (std::vector<std::string>{"fake-cluster", "fake-cluster"}));
  // The instance listings paged (two a page) and found every name.
  auto all = g->GetInstancesByNames({"node-2", "node-0", "node-1"});
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ((*all)[0].Zone, "us-central1-c");
}

// Lookups by provider ID: a missing instance or one without interfaces is
// its own error naming the ID; a local instance's odd machine type from the
// metadata service falls back to the API's record.
TEST(GceCloud, ProviderIDLookupsAndTheLocalMachineTypeFallBack) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto ghost = g->NodeAddressesByProviderID("gce://proj-1/us-central1-b/ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_TRUE(IsHttpCode(ghost.status(), 404)) << ghost.status().message();
  EXPECT_THAT(std::string(ghost.status().message()),
              ::testing::StartsWith(R"(error while querying for providerID "gce://proj-1/us-central1-b/ghost": )"));
  c.fake->Put("zones/us-central1-b/instances", "bare", R"({"name":"bare","zone":"zones/us-central1-b"})");
  EXPECT_EQ(g->NodeAddressesByProviderID("gce://proj-1/us-central1-b/bare").status().message(),
            R"(could not find network interfaces for providerID "gce://proj-1/us-central1-b/bare")");
  EXPECT_EQ(g->NodeAddressesByProviderID("gce://proj-1/us-central1-b").status().message(), "error splitting providerID");

  EXPECT_EQ(*g->InstanceType("node-0"), "n1-standard-2");  // the local one, from the metadata service
  base::testing::LogCapture log;
  c.fake->server().Inject({"GET", "instance/machine-type", 200, "machineTypes/n1-odd", 1, "text/plain"});
  EXPECT_EQ(*g->InstanceType("node-0"), "n1-standard-1");
  EXPECT_TRUE(log.Has("unexpected response for machine type: machineTypes/n1-odd"))
      << ::testing::PrintToString(log.Lines());
  // Without the local host name the node is no local one: the API answers.
  c.fake->server().Inject({"GET", "instance/hostname", 503, "down", 1, "text/plain"});
  EXPECT_EQ(*g->InstanceID("node-0"), "proj-1/us-central1-b/node-0");
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
    return l.find("Failed to fetch instanceID via Metadata: ") != std::string::npos;
  })) << ::testing::PrintToString(log.Lines());
}

// Construction ends at the first failing step with its own message.
TEST(GceCloud, ConstructionFailsWithTheStepsMessage) {
  {
    Cloud c;
    c.config.network_name = "global/networks/n";  // a URL without its project
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.status().message(), "could not find project field in url: global/networks/n");
  }
  {
    Cloud c;  // multizone: the region's zones are listed
    c.fake->server().Inject({"GET", "projects/proj-1/zones", 500, R"({"error":{"code":500,"message":"down"}})", 1});
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok());
    EXPECT_THAT(std::string(g.status().message()), ::testing::StartsWith("unexpected response listing zones: "));
  }
  // A zone listing of another shape fails construction rather than leave
  // the provider managing no zone.
  for (const char* body : {R"({"items":{"name":"us-central1-b"}})", R"({"items":["us-central1-b"]})",
                           R"({"items":[{"name":7,"region":"regions/us-central1"}]})",
                           R"({"items":[{"name":"us-central1-b","region":["us-central1"]}]})"}) {
    Cloud c;
    c.fake->server().Inject({"GET", "projects/proj-1/zones", 200, body, 1});
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok()) << body;
    EXPECT_THAT(std::string(g.status().message()), ::testing::StartsWith("unexpected response listing zones: "))
        << body;
  }
  {
    Cloud c;
    c.fake->server().Inject({"GET", "instance/network-interfaces/0/network", 200, "networks/default", 1, "text/plain"});
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.status().message(), "unexpected response: networks/default");
  }
}

uint64_t Samples(const std::string& request, const std::string& region, const std::string& zone);

// The hosted clusters zone by zone, in the managed zones' order: a zone
// with none adds nothing but still counts a successful request under its
// label, and a zone whose listing fails fails the whole listing, the names
// of the zones before it dropped.
TEST(GceCloud, ListClustersGoesZoneByZoneAndFailsWhole) {
  const std::string b = "zones/us-central1-b/clusters", c = "zones/us-central1-c/clusters";
  const std::string two = R"({"clusters":[{"name":"c-2"},{"name":"c-1"}]})";
  struct Case {
    std::string name;
    std::vector<fakecloud::Fault> faults;
    std::vector<std::string> want;  // empty with `code` or `error` set: the listing fails
    int code = 0;
    std::string error = "";
  } cases[] = {
      {"both zones", {{"GET", c, 200, two}}, {"fake-cluster", "c-2", "c-1"}},
      {"first zone empty", {{"GET", b, 200, "{}"}, {"GET", c, 200, two}}, {"c-2", "c-1"}},
      {"second zone fails", {{"GET", c, 503, R"({"error":{"code":503,"message":"backend down"}})"}}, {}, 503},
      {"clusters not a list", {{"GET", c, 200, R"({"clusters":{"name":"c-1"}})"}}, {}, 0,
       "listing the clusters of zone us-central1-c: clusters is not a list"},
      {"a cluster not an object", {{"GET", c, 200, R"({"clusters":["c-1"]})"}}, {}, 0,
       "listing the clusters of zone us-central1-c: a cluster is not an object"},
      {"a name not text", {{"GET", c, 200, R"({"clusters":[{"name":1}]})"}}, {}, 0,
       "listing the clusters of zone us-central1-c: cluster: name is not text"},
  };
  for (const auto& tc : cases) {
    Cloud cloud;
    auto g = cloud.Make();
    ASSERT_TRUE(g) << tc.name;
    for (const auto& f : tc.faults) cloud.fake->server().Inject(f);
    const uint64_t first_zone = Samples("clusters_list_zone", kNotApplicable, "us-central1-b");
    auto got = g->ListClusters();
    EXPECT_EQ(cloud.fake->server().Count("GET", "/clusters"), 2u) << tc.name;
    EXPECT_EQ(Samples("clusters_list_zone", kNotApplicable, "us-central1-b") - first_zone, 1u) << tc.name;
    if (tc.code != 0) {
      ASSERT_FALSE(got.ok()) << tc.name << ": " << ::testing::PrintToString(*got);
      auto api = AsApiError(got.status());
      ASSERT_TRUE(api) << tc.name << ": " << got.status().message();
      EXPECT_EQ(api->http_code, tc.code) << tc.name;
      continue;
    }
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok()) << tc.name << ": " << ::testing::PrintToString(*got);
      EXPECT_EQ(got.status().message(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.status().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

// The local zone's metadata is "projects/<number>/zones/<zone>", four
// pieces exactly: any other shape is refused, and an empty zone has no region.
TEST(GceCloud, LocalZoneMetadataOfAnotherShapeIsRefused) {
  struct Case {
    const char* zone;
    std::string error;
  } cases[] = {
      {"projects/12345/zones/us-central1-b/", "unexpected response: projects/12345/zones/us-central1-b/"},
      {"projects/12345/zones/", "unexpected zone: "},
      {"zones/us-central1-b", "unexpected response: zones/us-central1-b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.zone);
    Cloud c;
    c.fake->server().Inject({"GET", "instance/zone", 200, k.zone, 1, "text/plain"});
    auto g = GCECloud::New(&c.config, Settings{.clock = &c.clock});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.status().message(), k.error);
  }
}

TEST(GceCloud, FailuresOfTheApiComeBackWithTheirCode) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  for (int code : {403, 429, 500, 503}) {
    c.fake->server().Inject({"GET", "/instances/node-1", code, R"({"error":{"code":1,"message":"injected"}})", 1});
    auto r = g->InstanceType("node-1");
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_TRUE(IsHttpCode(r.status(), code)) << r.status().message();
  }
  // A 404 in the first zone moves the search on; a 403 there ends it.
  c.fake->server().Inject({"GET", "zones/us-central1-b/instances/node-2", 403, "{}", 1});
  EXPECT_TRUE(IsHttpCode(g->InstanceID("node-2").status(), 403));
  EXPECT_TRUE(g->InstanceID("node-2").ok());
}

TEST(GceCloud, AlternateTokenSourceIsAskedOverHttpsOnly) {
  Cloud c;
  c.config.token_url = c.fake->Url() + "/token";
  c.config.token_body = "{}";
  auto g = c.Make();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->InstanceType("node-1").ok());
  EXPECT_EQ(c.fake->server().Count("POST", "/token"), 1u);  // reused until it expires
  c.config.token_url = "http://127.0.0.1:1/token";
  Settings s;
  s.clock = &c.clock;
  auto plain = GCECloud::New(&c.config, s);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.status().message().find("https"), std::string::npos);
  EXPECT_EQ(c.fake->server().Count("POST", "/token"), 1u);  // nothing more was sent
}

// With a token URL the API is called with the alternate source's token, got
// by posting the token body with the instance's; each request of the source
// is counted, and a refused one as a failure too.
TEST(GceCloud, AlternateTokensAreTheApisAndCounted) {
  Cloud c;
  c.config.token_url = c.fake->Url() + "/token";
  c.config.token_body = R"({"scope":"compute"})";
  const double asked = Metrics().token_requests->Value(), failed = Metrics().token_failures->Value();
  c.fake->server().Inject({"POST", "/token", 403, R"({"error":{"code":403,"message":"not yet"}})", 1});
  auto g = c.Make();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->InstanceType("node-1").ok());
  EXPECT_EQ(c.fake->TokenBodies(), std::vector<std::string>{R"({"scope":"compute"})"});
  const auto bearers = c.fake->ApiBearers();
  ASSERT_FALSE(bearers.empty());
  EXPECT_TRUE(std::ranges::all_of(bearers, [](const std::string& b) { return b == "Bearer alt-token"; }))
      << ::testing::PrintToString(bearers);
  // The refused request and the one that gave the token.
  EXPECT_EQ(Metrics().token_requests->Value() - asked, 2);
  EXPECT_EQ(Metrics().token_failures->Value() - failed, 1);
}

// The token source's answer is decoded strictly: a member of another type,
// an answer that is no object or a token without expiry is refused (and the
// start-up wait runs out), never taken as an empty or everlasting token.
TEST(GceCloud, AlternateTokenAnswersOfAnotherShapeAreRefused) {
  for (const char* body : {R"({"accessToken":7,"expireTime":"2099-01-01T00:00:00Z"})",
                           R"({"accessToken":"a","expireTime":1})", R"(["a"])", R"({"accessToken":"a"})"}) {
    Cloud c;
    c.config.token_url = c.fake->Url() + "/token";
    c.fake->server().Inject({"POST", "/token", 200, body, 100});
    Settings s;
    s.clock = &c.clock;
    auto g = GCECloud::New(&c.config, s);
    ASSERT_FALSE(g.ok()) << body;
    EXPECT_EQ(g.status().message(), "timed out waiting for the condition") << body;
  }
}

// An empty token body is sent as an empty POST, not left out of the exchange.
TEST(GceCloud, AlternateTokenSourceTakesAnEmptyBody) {
  Cloud c;
  c.config.token_url = c.fake->Url() + "/token";
  auto g = c.Make();
  ASSERT_TRUE(g);
  EXPECT_EQ(c.fake->TokenBodies(), std::vector<std::string>{""});
}

// The alternate token source is asked at most three times at once and then
// once every 20 s: a source that keeps refusing during the 30 s start-up
// wait (a try every 5 s) is asked at 0, 5, 10, 20 and 40 s.
TEST(GceCloud, AlternateTokenRequestsAreThrottled) {
  Cloud c;
  c.config.token_url = c.fake->Url() + "/token";
  c.fake->server().Inject({"POST", "/token", 403, R"({"error":{"code":403,"message":"no"}})", 100});
  Settings s;
  s.clock = &c.clock;
  const auto start = c.clock.Now();
  auto g = GCECloud::New(&c.config, s);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.status().message(), "timed out waiting for the condition");
  EXPECT_EQ(c.fake->server().Count("POST", "/token"), 5u);
  EXPECT_GE(c.clock.Now() - start, std::chrono::seconds(40));
}

// An operation that runs past a minute is logged when it is done, with the
// time it took as a duration.
TEST(GceCloud, ALongOperationIsLoggedWithItsTimeAsADuration) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.fake->server().Inject({"GET", "/operations/", 200, R"({"name":"op-slow","status":"RUNNING"})", 21});
  base::testing::ScopedVerbosity v2(2);
  base::testing::LogCapture log;
  ASSERT_TRUE(g->CreateRoute("corvane", "slow", {"", "node-1", "10.244.1.0/24", false}).ok());
  const std::regex line(R"(waitForOperation: long operation \(1m[0-9.]+s\): \{.*"status":"DONE".*)");
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) { return std::regex_match(l, line); }))
      << ::testing::PrintToString(log.Lines());
}

// A poll whose read fails is logged with the answer and its operation
// error, both absent, and the poll goes on.
TEST(GceCloud, AFailedPollIsLoggedAndPolledAgain) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.fake->server().Inject({"GET", "/operations/", 500, R"({"error":{"code":500,"message":"busy"}})", 1});
  base::testing::LogCapture log;
  ASSERT_TRUE(g->CreateRoute("corvane", "polled", {"", "node-1", "10.244.1.0/24", false}).ok());
  const std::regex line(R"(GCE poll operation \S+ failed: pollOp: \[<nil>\] err: \[.*busy.*\] getErrorFromOp: \[<nil>\])");
  EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) { return std::regex_match(l, line); }))
      << ::testing::PrintToString(log.Lines());
}

// A polled operation whose error list or status has another type than the
// API's fails the change: never read as an operation done without errors.
TEST(GceCloud, AnOperationOfAnotherShapeFailsTheChange) {
  for (const char* op : {R"({"name":"op-g","status":"DONE","error":"quota exceeded"})",
                         R"({"name":"op-g","status":"DONE","error":{"errors":{"message":"quota exceeded"}}})",
                         R"({"name":"op-g","status":"DONE","error":{"errors":["quota exceeded"]}})",
                         R"({"name":"op-g","status":"DONE","error":{"errors":[{"message":["quota exceeded"]}]}})",
                         R"({"name":"op-g","status":"DONE","httpErrorStatusCode":"403"})",
                         R"({"name":"op-g","status":7})"}) {
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    c.fake->server().Inject({"GET", "/operations/", 200, op, 1});
    auto st = g->CreateRoute("corvane", "garbled", {"", "node-1", "10.244.1.0/24", false});
    EXPECT_FALSE(st.ok()) << op;
    EXPECT_THAT(std::string(st.message()), ::testing::StartsWith("operation")) << op;
  }
}

TEST(GceCloud, RouteControllerWritesNodeRoutes) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ControllerBed bed(g.get(), &c.clock);
  bed.PutNode(ReadyNode("node-1", "10.244.1.0/24"));
  bed.PutNode(ReadyNode("node-2", "10.244.2.0/24"));
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  auto routes = g->ListRoutes("corvane");
  ASSERT_TRUE(routes.ok()) << routes.status().message();
  ASSERT_EQ(routes->size(), 2u);
  std::map<std::string, std::string> by_node;
  for (const auto& r : *routes) by_node[r.TargetNode] = r.DestinationCIDR;
  EXPECT_EQ(by_node, (std::map<std::string, std::string>{{"node-1", "10.244.1.0/24"}, {"node-2", "10.244.2.0/24"}}));
  auto rec = c.fake->Resource("global/routes/corvane-uid-node-2");
  EXPECT_NE(rec.find(R"("nextHopInstance":"zones/us-central1-c/instances/node-2")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("description":"cvz-node-route")"), std::string::npos);
  // A route of another description on the network is not the cluster's.
  c.fake->Put("global/routes", "corvane-foreign",
              R"({"name":"corvane-foreign","network":")" + g->NetworkURL() +
                  R"(","description":"other","destRange":"10.244.9.0/24","nextHopInstance":"x/instances/node-9"})");
  EXPECT_EQ(g->ListRoutes("corvane")->size(), 2u);
  // A node whose range moved gets its old route deleted and a new one.
  bed.PutNode(ReadyNode("node-2", "10.244.7.0/24"));
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  by_node.clear();
  routes = g->ListRoutes("corvane");
  ASSERT_TRUE(routes.ok());
  for (const auto& r : *routes) by_node[r.TargetNode] = r.DestinationCIDR;
  EXPECT_EQ(by_node["node-2"], "10.244.7.0/24");
  EXPECT_TRUE(IsHttpCode(g->DeleteRoute("corvane", {"corvane-gone", "", "", false}), 404));
  // A route name is one segment of the delete: "x/../victim" names no other route.
  c.fake->Put("global/routes", "victim", R"({"name":"victim"})");
  EXPECT_TRUE(IsHttpCode(g->DeleteRoute("corvane", {"x/../victim", "", "", false}), 404));
  EXPECT_NE(c.fake->Resource("global/routes/victim"), "");
}

TEST(GceCloud, ServiceControllerCreatesUpdatesAndDeletesALoadBalancer) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ControllerBed bed(g.get(), &c.clock);
  bed.PutNode(ReadyNode("node-0", ""));
  bed.PutNode(ReadyNode("node-1", ""));
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80, 443});
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  std::string ip = written->Status.LoadBalancer.Ingress[0].IP;
  EXPECT_FALSE(ip.empty());
  const std::string lb = "a11112222333344445555666677778888";
  const std::string lb32 = lb.substr(0, 32);
  auto rule = c.fake->Resource("regions/us-central1/forwardingRules/" + lb32);
  EXPECT_NE(rule.find(R"("portRange":"80-443")"), std::string::npos) << rule;
  EXPECT_NE(rule.find(R"("IPAddress":")" + ip + "\""), std::string::npos);
  auto pool = c.fake->Resource("regions/us-central1/targetPools/" + lb32);
  EXPECT_NE(pool.find("/zones/us-central1-b/instances/node-1"), std::string::npos) << pool;
  EXPECT_NE(pool.find("httpHealthChecks/cvz-"), std::string::npos) << "nodes health check attached: " << pool;
  EXPECT_NE(c.fake->Resource("global/firewalls/cvz-fw-" + lb32), "");
  // The reservation made for the pass was released once the rule held the IP.
  EXPECT_EQ(c.fake->Resource("regions/us-central1/addresses/" + lb32), "");
  auto found = g->GetLoadBalancer("corvane", svc);
  ASSERT_TRUE(found.ok() && found->exists);
  EXPECT_EQ(found->status.Ingress[0].IP, ip);

  // A new node joins the pool through UpdateLoadBalancer.
  ASSERT_TRUE(g->UpdateLoadBalancer("corvane", svc, {ReadyNode("node-0", ""), ReadyNode("node-1", ""),
                                                     ReadyNode("node-2", "")}).ok());
  pool = c.fake->Resource("regions/us-central1/targetPools/" + lb32);
  EXPECT_NE(pool.find("/zones/us-central1-c/instances/node-2"), std::string::npos) << pool;
  // A changed port range replaces the rule and keeps the IP.
  svc.Spec.Ports.push_back({"x", "TCP", 8080, {}, 31080});
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_NE(c.fake->Resource("regions/us-central1/forwardingRules/" + lb32).find(R"("portRange":"80-8080")"),
            std::string::npos);
  EXPECT_EQ(g->GetLoadBalancer("corvane", svc)->status.Ingress[0].IP, ip);

  // Deleted: every resource goes.
  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_FALSE(g->GetLoadBalancer("corvane", svc)->exists);
  EXPECT_EQ(c.fake->Resource("regions/us-central1/targetPools/" + lb32), "");
  EXPECT_EQ(c.fake->Resource("global/firewalls/cvz-fw-" + lb32), "");
  EXPECT_TRUE(c.fake->Names("global/httpHealthChecks").empty());
  // Deleting again finds nothing and succeeds.
  EXPECT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
}

// The shared nodes health check goes only to pools whose every node runs a
// proxy that answers it (1.7.2 or later; a suffix is ignored); a node with
// an older or unreadable version leaves a cluster-wide service's pool
// without any health check.
TEST(GceCloud, NodesHealthCheckOnlyWhenEveryProxyIsRecentEnough) {
  struct Case {
    std::string version;
    bool checked;
  } cases[] = {{"v1.7.2-beta.0", true}, {"v1.9.0", true}, {"v1.7.1", false}, {"", false}, {"next", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    auto odd = ReadyNode("node-1", "");
    odd.Status.NodeInfo.CorvProxyVersion = tc.version;
    auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
    auto st = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", ""), odd});
    ASSERT_TRUE(st.ok()) << st.status().message();
    auto pool = c.fake->Resource("regions/us-central1/targetPools/a1111222233334444555566667777888");
    ASSERT_NE(pool, "");
    EXPECT_EQ(pool.find("httpHealthChecks/cvz-") != std::string::npos, tc.checked) << pool;
    EXPECT_EQ(c.fake->Names("global/httpHealthChecks").empty(), !tc.checked);
  }
}

// The gate on its own: the loose parse ignores a suffix after the numbers;
// a version that does not parse is one error line and no support.
TEST(GceNames, NodesHealthCheckVersionGate) {
  struct Case {
    std::string version;
    bool ok, logged;
  } cases[] = {{"v1.7.2", true, false}, {"1.7.2-beta.0", true, false}, {"v1.10.0", true, false},
               {"v1.7.1", false, false}, {"", false, true}, {"next", false, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    base::testing::LogCapture log;
    EXPECT_EQ(IsAtLeastMinNodesHealthCheckVersion(tc.version), tc.ok);
    size_t lines = 0;
    for (const auto& l : log.Lines()) lines += l.find("vstring (" + tc.version + ") is not a valid version string") != std::string::npos;
    EXPECT_EQ(lines, tc.logged ? 1u : 0u);
  }
  auto node = [](const std::string& v) {
    auto n = ReadyNode("n", "");
    n.Status.NodeInfo.CorvProxyVersion = v;
    return n;
  };
  EXPECT_TRUE(SupportsNodesHealthCheck({}));
  EXPECT_TRUE(SupportsNodesHealthCheck({node("v1.8.0"), node("v1.7.2")}));
  EXPECT_FALSE(SupportsNodesHealthCheck({node("v1.8.0"), node("v1.7.1")}));
}

// Nodes by zone label, in input order; no label or an empty one is no zone.
TEST(GceNames, NodesSplitByZone) {
  auto zoned = [](const std::string& name, std::optional<std::string> zone) {
    api::Node n;
    n.ObjectMeta.Name = name;
    if (zone) n.ObjectMeta.Labels[kZoneLabel] = *zone;
    return n;
  };
  auto split = SplitNodesByZone({zoned("a", "z1"), zoned("b", "z2"), zoned("c", ""), zoned("d", std::nullopt),
                                 zoned("e", "z1")});
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& [zone, nodes] : split) {
    for (const auto& n : nodes) names[zone].push_back(n.ObjectMeta.Name);
  }
  EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{{"z1", {"a", "e"}}, {"z2", {"b"}}}));
}

// A new identity is 16 lower-case hex digits, drawn afresh each time.
TEST(GceNames, NewClusterIdentity) {
  auto a = MakeUID(), b = MakeUID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{16}$"))) << *a;
  EXPECT_NE(*a, *b);
}

// A pool read back without its member list has no members: the update
// reports the shortfall rather than reading a list that is not there.
TEST(GceCloud, APoolReadBackWithoutMembersFailsTheUpdate) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  const std::string pool = "/targetPools/a1111222233334444555566667777888";
  c.fake->server().Inject({"GET", pool, 200, R"({"name":"a1111222233334444555566667777888"})", 2});
  base::testing::LogCapture log;
  auto st = g->UpdateLoadBalancer("corvane", svc, {ReadyNode("node-0", ""), ReadyNode("node-1", "")});
  EXPECT_EQ(st.message(),
            "Unexpected number of instances (0) in target pool a1111222233334444555566667777888 after update "
            "(expected 2)");
  bool logged = false;
  for (const auto& l : log.Lines()) {
    logged = logged || l.find("Instances in updated pool: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A pool or firewall read back with members of another kind than the API's
// fails the pass: no instance added or removed, no firewall left as it was
// on a partial reading of its ranges.
TEST(GceCloud, APoolOrFirewallOfAnotherShapeIsNotActedOn) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  const std::string lb = "a1111222233334444555566667777888";
  const std::string pool = c.fake->Resource("regions/us-central1/targetPools/" + lb);
  const std::string members = R"("instances":[)";
  ASSERT_NE(pool.find(members), std::string::npos) << pool;
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {std::string(pool).replace(pool.find(members), members.size(), members + "7,"),
            "target pool " + lb + ": instances holds an entry that is not text"},
           {R"({"name":")" + lb + R"(","instances":"zones/us-central1-b/instances/node-0"})",
            "target pool " + lb + ": instances is not a list"},
       }) {
    SCOPED_TRACE(k.body);
    c.fake->server().Inject({"GET", "/targetPools/" + lb, 200, k.body, 1});
    const size_t posts = c.fake->server().Count("POST", "/targetPools/");
    auto st = g->UpdateLoadBalancer("corvane", svc, {ReadyNode("node-0", ""), ReadyNode("node-1", "")});
    EXPECT_THAT(st.message(), ::testing::HasSubstr(k.error));
    EXPECT_EQ(c.fake->server().Count("POST", "/targetPools/"), posts);
  }

  const std::string fw = c.fake->Resource("global/firewalls/cvz-fw-" + lb);
  const std::string ranges = R"("sourceRanges":[)";
  ASSERT_NE(fw.find(ranges), std::string::npos) << fw;
  for (const Case& k : std::vector<Case>{
           {std::string(fw).replace(fw.find(ranges), ranges.size(), ranges + "7,"),
            "firewall: sourceRanges holds an entry that is not text"},
       }) {
    SCOPED_TRACE(k.body);
    c.fake->server().Inject({"GET", "/firewalls/cvz-fw-" + lb, 200, k.body, 1});
    auto st = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.status().message(), ::testing::HasSubstr(k.error));
  }
  EXPECT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
}

// One load balancer carries one protocol, its first port's: a UDP port
// before a TCP one makes a UDP rule and a "udp" firewall for both numbers.
TEST(GceCloud, ExternalLoadBalancerTakesTheFirstPortsProtocol) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("dns", "11112222-3333-4444-5555-666677778888", {53, 80});
  svc.Spec.Ports[0].Protocol = "UDP";
  auto st = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  const std::string lb = "a1111222233334444555566667777888";
  auto rule = Parse(c.fake->Resource("regions/us-central1/forwardingRules/" + lb));
  EXPECT_EQ(Str(rule, "IPProtocol"), "UDP");
  EXPECT_EQ(Str(rule, "portRange"), "53-80");
  auto fw = Parse(c.fake->Resource("global/firewalls/cvz-fw-" + lb));
  ASSERT_TRUE(fw.HasMember("allowed") && fw["allowed"].IsArray() && fw["allowed"].Size() == 1) << ToText(fw);
  EXPECT_EQ(Str(fw["allowed"][0], "IPProtocol"), "udp");
  EXPECT_EQ(ToText(fw["allowed"][0]["ports"]), R"(["53","80"])");
}

// A health-check firewall made for a load balancer is logged before and
// after it is created; one that exists already is not made again.
TEST(GceCloud, HealthCheckFirewallCreationIsLoggedOnceMade) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ControllerBed bed(g.get(), &c.clock);
  bed.PutNode(ReadyNode("node-0", ""));
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  bed.PutService(svc);
  auto made = [](base::testing::LogCapture& log, std::string_view what) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      auto at = l.find(what);
      if (at != std::string::npos && l.find("-http-hc for health checks.", at) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  {
    base::testing::LogCapture log;
    ASSERT_EQ(bed.Sync("default/web"), "");
    EXPECT_EQ(made(log, "Creating firewall cvz-").size(), 1u);
    EXPECT_EQ(made(log, "Created firewall cvz-").size(), 1u);
  }
  base::testing::LogCapture again;
  ASSERT_TRUE(g->UpdateLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_TRUE(made(again, "Created firewall cvz-").empty());

  // A drifted one is corrected when the pool is made again (a changed
  // affinity remakes it), and that is logged at verbosity 4.
  std::string name;
  for (const auto& n : c.fake->Names("global/firewalls")) {
    if (n.ends_with("-http-hc")) name = n;
  }
  ASSERT_FALSE(name.empty());
  c.fake->Put("global/firewalls", name,
              R"({"name":")" + name + R"(","allowed":[{"IPProtocol":"udp","ports":["1"]}],"sourceRanges":["0.0.0.0/0"]})");
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture fixed;
  svc.Spec.SessionAffinity = "ClientIP";
  auto ensured = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(ensured.ok()) << ensured.status().message();
  EXPECT_TRUE(fixed.Has("Firewall " + name + " exists but parameters have drifted - updating..."));
  EXPECT_TRUE(fixed.Has("Corrected firewall " + name + " parameters successful"));
  EXPECT_NE(c.fake->Resource("global/firewalls/" + name).find(R"("IPProtocol":"tcp")"), std::string::npos);
}

// The external load balancer's firewall and health-check steps log what
// they did.
TEST(GceCloud, ExternalLoadBalancerLogsItsFirewallAndHealthCheckSteps) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ControllerBed bed(g.get(), &c.clock);
  bed.PutNode(ReadyNode("node-0", ""));
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  bed.PutService(svc);
  const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
  auto with = [](base::testing::LogCapture& log, std::string_view head, std::string_view tail = "") {
    for (const auto& l : log.Lines()) {
      if (l.starts_with(head) && l.ends_with(tail)) return true;
    }
    return false;
  };
  {
    base::testing::LogCapture log;
    ASSERT_EQ(bed.Sync("default/web"), "");
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): creating firewall"));
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): created firewall"));
    EXPECT_TRUE(with(log, "Created HTTP health check cvz-", "-node healthCheckNodePort: 10256"));
  }
  std::string hc;
  for (const auto& n : c.fake->Names("global/httpHealthChecks")) hc = n;
  ASSERT_FALSE(hc.empty());
  // A drifted health check is corrected when the pool is made again.
  c.fake->Put("global/httpHealthChecks", hc, R"({"name":")" + hc + R"(","port":1,"requestPath":"/x"})");
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  {
    base::testing::LogCapture log;
    svc.Spec.SessionAffinity = "ClientIP";
    auto ensured = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(ensured.ok()) << ensured.status().message();
    // The pass opens with what it was asked: name, region, IP, ports, nodes, service.
    EXPECT_TRUE(with(log, "EnsureLoadBalancer(" + lb + ", us-central1, , [TCP/80], [node-0], default/web, map["));
    EXPECT_TRUE(log.Has("Checking http health check params " + hc));
    EXPECT_TRUE(log.Has("Health check " + hc + " exists but parameters have drifted - updating..."));
    EXPECT_TRUE(log.Has("Corrected health check " + hc + " parameters successful"));
  }
  // A stored check that differs only in its host is left as it is.
  {
    auto stored = c.fake->Resource("global/httpHealthChecks/" + hc);
    ASSERT_NE(stored.rfind('}'), std::string::npos);
    stored.insert(stored.rfind('}'), R"(,"host":"elsewhere.example")");
    c.fake->Put("global/httpHealthChecks", hc, stored);
    base::testing::LogCapture log;
    svc.Spec.SessionAffinity = "None";
    auto ensured = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(ensured.ok()) << ensured.status().message();
    EXPECT_TRUE(log.Has("Checking http health check params " + hc));
    EXPECT_FALSE(log.Has("Health check " + hc + " exists but parameters have drifted - updating..."));
    EXPECT_NE(c.fake->Resource("global/httpHealthChecks/" + hc).find("elsewhere.example"), std::string::npos);
  }
  // Deleted twice: the second pass finds the check and its firewall gone.
  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
    EXPECT_TRUE(log.Has("Health check " + hc + " is already deleted."));
    EXPECT_TRUE(log.Has("Firewall " + hc + "-http-hc is already deleted."));
  }
  base::SetVerbosity(verbosity);
}

// Only the affinity decides whether a stored pool is made again, and a pool
// stored without one is never replaced on its account.
TEST(GceCloud, AStoredPoolIsReplacedOnlyForAnotherAffinity) {
  struct Case {
    std::string stored, wanted;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"", "None", false},
      {"", "ClientIP", false},
      {"CLIENT_IP", "ClientIP", false},
      {"NONE", "None", false},
      {"NONE", "ClientIP", true},
      {"CLIENT_IP", "None", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("stored \"" + tc.stored + "\", wanted " + tc.wanted);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
    const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
    const std::string pools = "regions/us-central1/targetPools";
    ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
    std::string pool = c.fake->Resource(pools + "/" + lb);
    const std::string made = R"("sessionAffinity":"NONE")";
    ASSERT_NE(pool.find(made), std::string::npos) << pool;
    // A marker that only survives as long as the stored pool does.
    pool.replace(pool.find(made), made.size(), R"("sessionAffinity":")" + tc.stored + R"(","kept":true)");
    c.fake->Put(pools, lb, pool);

    svc.Spec.SessionAffinity = tc.wanted;
    base::testing::LogCapture log;
    auto ensured = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    ASSERT_TRUE(ensured.ok()) << ensured.status().message();
    pool = c.fake->Resource(pools + "/" + lb);
    EXPECT_EQ(pool.find(R"("kept":true)") == std::string::npos, tc.replaced) << pool;
    EXPECT_EQ(log.Has("LoadBalancer target pool " + lb + " changed affinity from " + tc.stored + " to " + tc.wanted),
              tc.replaced);
    if (tc.replaced) {
      EXPECT_NE(pool.find(R"("sessionAffinity":")" + TranslateAffinityType(tc.wanted) + "\""), std::string::npos)
          << pool;
    }
  }
}

// On a network of another project the service firewall is not made, and the
// pass says so.
TEST(GceCloud, ExternalLoadBalancerOnACrossProjectNetworkMakesNoFirewall) {
  Cloud c;
  c.config.network_name = "projects/host-proj/global/networks/shared";
  c.config.multizone = false;  // the fake serves one project's zones
  auto g = c.Make();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->OnXPN());
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  const int verbosity = base::Verbosity();
  base::SetVerbosity(2);
  base::testing::LogCapture log;
  auto ensured = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(ensured.ok()) << ensured.status().message();
  EXPECT_TRUE(log.Has("firewallNeedsUpdate: Cluster is on XPN network - skipping firewall creation"));
  EXPECT_THAT(c.fake->Names("global/firewalls"), ::testing::IsEmpty());
}

// A forwarding rule, address listing or reservation whose address has
// another type than text fails the pass: read as empty, the pass would
// reserve a new IP and replace the rule, and the service would lose its
// address.
TEST(GceCloud, ExternalPassRefusesAddressesOfAnotherType) {
  const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
  struct Case {
    std::string what, requested, path, body, want;
  } cases[] = {
      {"the rule's address", "", "regions/us-central1/forwardingRules/" + lb,
       R"({"name":")" + lb + R"(","IPAddress":["198.51.100.7"],"portRange":"80-80","IPProtocol":"TCP"})",
       "error getting load balancer's forwarding rule: forwarding rule: IPAddress is not text"},
      {"the rule's port range", "", "regions/us-central1/forwardingRules/" + lb,
       R"({"name":")" + lb + R"(","IPAddress":"198.51.100.7","portRange":80,"IPProtocol":"TCP"})",
       "error getting load balancer's forwarding rule: forwarding rule: portRange is not text"},
      {"a listed address", "192.0.2.50", "regions/us-central1/addresses", R"({"items":[{"address":3221226034}]})",
       "failed to test if this GCE project owns the static IP 192.0.2.50: failed to list gce IP addresses: address: "
       "address is not text"},
      {"the listing's items", "192.0.2.50", "regions/us-central1/addresses", R"({"items":{"address":"192.0.2.50"}})",
       "failed to test if this GCE project owns the static IP 192.0.2.50: failed to list gce IP addresses: items is "
       "not a list"},
      {"the reservation read back", "", "regions/us-central1/addresses/" + lb, R"({"name":")" + lb + R"(","address":7})",
       "failed to ensure static IP : error getting static IP address: address: address is not text"},
  };
  for (const auto& tc : cases) {
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g) << tc.what;
    auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
    svc.Spec.LoadBalancerIP = tc.requested;
    c.fake->server().Inject({"GET", tc.path, 200, tc.body, 5});
    auto got = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    ASSERT_FALSE(got.ok()) << tc.what;
    EXPECT_EQ(got.status().message(), tc.want) << tc.what;
    EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "") << tc.what;
  }
}

// A requested IP is taken only when the project owns it as a static address
// (then it is never reserved or released by the pass) or when the load
// balancer's rule holds it already (then it is reserved for the pass and
// released once the rule holds it again); any other is refused and changes
// nothing.
TEST(GceCloud, ARequestedIPIsTakenOnlyWhenOwnedOrAlreadyTheLoadBalancers) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
  const std::string rule = "regions/us-central1/forwardingRules/" + lb;
  const std::string reserved = "regions/us-central1/addresses/" + lb;
  auto rule_ip = [&] {
    auto text = c.fake->Resource(rule);
    auto at = text.find(R"("IPAddress":")");
    if (at == std::string::npos) return std::string();
    at += 13;
    return text.substr(at, text.find('"', at) - at);
  };
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  auto first = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const std::string ephemeral = first->Ingress[0].IP;
  ASSERT_EQ(rule_ip(), ephemeral);
  ASSERT_EQ(c.fake->Resource(reserved), "");

  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);
  {
    // The rule's own IP, not a static address of the project.
    base::testing::LogCapture log;
    svc.Spec.LoadBalancerIP = ephemeral;
    auto kept = g->EnsureLoadBalancer("corvane", svc, nodes);
    ASSERT_TRUE(kept.ok()) << kept.status().message();
    EXPECT_EQ(kept->Ingress[0].IP, ephemeral);
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): using user-provided non-static IP " + ephemeral));
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): released static IP " + ephemeral));
    EXPECT_EQ(c.fake->Resource(reserved), "");
    EXPECT_EQ(rule_ip(), ephemeral);
  }
  {
    // Neither the project's nor the rule's.
    base::testing::LogCapture log;
    svc.Spec.LoadBalancerIP = "192.0.2.50";
    auto refused = g->EnsureLoadBalancer("corvane", svc, nodes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(),
              "requested ip 192.0.2.50 is neither static nor assigned to LB " + lb + "(default/web)");
    EXPECT_TRUE(log.Has("orphaning static IP  during update of load balancer (" + lb +
                        "(default/web), us-central1): "));
    EXPECT_EQ(c.fake->Resource(reserved), "");
    EXPECT_EQ(rule_ip(), ephemeral);
  }
  {
    // The project's addresses cannot be listed: nothing was reserved, and
    // the orphaning line names no error (the listing's is the pass's own).
    c.fake->server().Inject(
        {"GET", "regions/us-central1/addresses", 500, R"({"error":{"code":500,"message":"down"}})", 1});
    base::testing::LogCapture log;
    auto failed = g->EnsureLoadBalancer("corvane", svc, nodes);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.status().message().starts_with(
        "failed to test if this GCE project owns the static IP 192.0.2.50: failed to list gce IP addresses: "))
        << failed.status().message();
    EXPECT_TRUE(log.Has("orphaning static IP  during update of load balancer (" + lb +
                        "(default/web), us-central1): "))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(c.fake->Resource(reserved), "");
    EXPECT_EQ(rule_ip(), ephemeral);
  }
  {
    // The project's static address: the rule moves to it, and the address
    // stays the project's alone.
    c.fake->Put("regions/us-central1/addresses", "frontend", R"({"name":"frontend","address":"192.0.2.50"})");
    base::testing::LogCapture log;
    auto owned = g->EnsureLoadBalancer("corvane", svc, nodes);
    ASSERT_TRUE(owned.ok()) << owned.status().message();
    EXPECT_EQ(owned->Ingress[0].IP, "192.0.2.50");
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): using user-provided static IP 192.0.2.50"));
    EXPECT_EQ(rule_ip(), "192.0.2.50");
    EXPECT_EQ(c.fake->Resource(reserved), "");
    EXPECT_NE(c.fake->Resource("regions/us-central1/addresses/frontend"), "");
    // Nor is a release of it tried, or its orphaning told.
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.find("static IP 192.0.2.50 during update"), std::string::npos) << l;
      EXPECT_EQ(l.find("released static IP"), std::string::npos) << l;
      EXPECT_EQ(l.find("is not reserved."), std::string::npos) << l;
    }
  }
  base::SetVerbosity(verbosity);
}

// A pool for more than 200 nodes is made with the first 200, and the rest
// join it in one further request before the rule is made.
TEST(GceCloud, ATargetPoolPast200NodesIsMadeThenFilled) {
  Cloud c;
  fake::Options o;
  o.page_size = 500;  // one page holds every instance
  auto big = fake::FakeGce::Start(*c.pki, o);
  ASSERT_TRUE(big.ok()) << big.status().message();
  c.fake = std::move(*big);
  c.config.api_endpoint = c.config.metadata_url = c.config.container_api_endpoint = c.fake->Url();
  std::vector<api::Node> nodes;
  for (int i = 0; i < 250; ++i) {
    const std::string name = "node-" + std::to_string(i);
    c.fake->AddInstance("us-central1-b", name, fmt::format("10.240.{}.{}", i / 200, i % 200 + 10), "", {"node"});
    nodes.push_back(ReadyNode(name, ""));
  }
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  base::testing::LogCapture log;
  auto ensured = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_TRUE(ensured.ok()) << ensured.status().message();
  EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb +
                      "(default/web)): created initial target pool (now updating with 50 hosts)"));
  EXPECT_TRUE(log.Has("EnsureLoadBalancer(" + lb + "(default/web)): updated target pool (with 50 hosts)"));
  const std::string pool = c.fake->Resource("regions/us-central1/targetPools/" + lb);
  for (const char* member :
       {"/instances/node-0\"", "/instances/node-199\"", "/instances/node-200\"", "/instances/node-249\""}) {
    EXPECT_NE(pool.find(member), std::string::npos) << member;
  }
  EXPECT_NE(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "");
}

api::Node ZonedNode(const std::string& name, const std::string& zone) {
  api::Node n = ReadyNode(name, "");
  n.ObjectMeta.Labels[kZoneLabel] = zone;
  return n;
}

uint64_t Samples(const std::string& request, const std::string& region, const std::string& zone);
double Errors(const std::string& request, const std::string& region, const std::string& zone);

TEST(GceCloud, ServiceControllerBuildsAndDeletesAnInternalLoadBalancer) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ControllerBed bed(g.get(), &c.clock);
  bed.PutNode(ZonedNode("node-0", "us-central1-b"));
  bed.PutNode(ZonedNode("node-1", "us-central1-b"));
  bed.PutNode(ZonedNode("node-2", ""));  // an empty zone label: in no group
  auto svc = LoadBalancerService("web", "aaaa2222-3333-4444-5555-666677778888", {80, 443});
  svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  const std::string lb = "aaaaa222233334444555566667777888";
  auto cid = g->ClusterID();
  ASSERT_TRUE(cid.ok());
  const std::string hc = "cvz-" + *cid + "-node", ig = "cvz-ig--" + *cid;
  auto rule = c.fake->Resource("regions/us-central1/forwardingRules/" + lb);
  EXPECT_NE(rule.find(R"("loadBalancingScheme":"INTERNAL")"), std::string::npos) << rule;
  EXPECT_NE(rule.find(R"("ports":["80","443"])"), std::string::npos) << rule;
  EXPECT_NE(rule.find("/regions/us-central1/backendServices/" + lb + "\""), std::string::npos) << rule;
  auto bs = c.fake->Resource("regions/us-central1/backendServices/" + lb);
  EXPECT_NE(bs.find("/global/healthChecks/" + hc), std::string::npos) << bs;
  EXPECT_NE(bs.find("/zones/us-central1-b/instanceGroups/" + ig), std::string::npos) << bs;
  EXPECT_EQ(bs.find("us-central1-c/instanceGroups"), std::string::npos) << "no nodes there yet: " << bs;
  EXPECT_EQ(c.fake->server().Count("GET", "zones//"), 0u) << "no group in a zone without a name";
  EXPECT_EQ(c.fake->server().Count("POST", "zones//"), 0u);
  auto group = c.fake->Resource("zones/us-central1-b/instanceGroups/" + ig);
  EXPECT_NE(group.find("/instances/node-0"), std::string::npos) << group;
  EXPECT_NE(group.find("/instances/node-1"), std::string::npos) << group;
  auto check = c.fake->Resource("global/healthChecks/" + hc);
  EXPECT_NE(check.find(R"("requestPath":"/healthz")"), std::string::npos) << check;
  EXPECT_NE(check.find(R"("port":10256)"), std::string::npos) << check;
  EXPECT_NE(c.fake->Resource("global/firewalls/" + lb), "");
  EXPECT_NE(c.fake->Resource("global/firewalls/" + hc + "-hc"), "");
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  EXPECT_FALSE(written->Status.LoadBalancer.Ingress[0].IP.empty());

  // A node in another zone: its group is made and joins the backend service;
  // a node that left is taken out of its group.
  ASSERT_TRUE(g->UpdateLoadBalancer("corvane", svc, {ZonedNode("node-0", "us-central1-b"),
                                                     ZonedNode("node-2", "us-central1-c")}).ok());
  bs = c.fake->Resource("regions/us-central1/backendServices/" + lb);
  EXPECT_NE(bs.find("/zones/us-central1-c/instanceGroups/" + ig), std::string::npos) << bs;
  EXPECT_EQ(c.fake->Resource("zones/us-central1-b/instanceGroups/" + ig).find("/instances/node-1"), std::string::npos);

  // A second internal service shares the groups and the health check; the
  // first one's deletion leaves them to it.
  auto other = LoadBalancerService("db", "bbbb2222-3333-4444-5555-666677778888", {5432});
  other.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "Internal";
  auto st = g->EnsureLoadBalancer("corvane", other, {ZonedNode("node-0", "us-central1-b")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/backendServices/" + lb), "");
  EXPECT_EQ(c.fake->Resource("global/firewalls/" + lb), "");
  EXPECT_NE(c.fake->Resource("global/healthChecks/" + hc), "") << "still used by the other service";
  EXPECT_NE(c.fake->Resource("zones/us-central1-b/instanceGroups/" + ig), "");

  // Switching the other service to the external scheme tears the internal
  // load balancer down first; the last one gone takes the shared resources.
  other.ObjectMeta.Annotations.erase(kLoadBalancerTypeAnnotation);
  st = g->EnsureLoadBalancer("corvane", other, {ReadyNode("node-0", "")});
  ASSERT_TRUE(st.ok()) << st.status().message();
  const std::string other_lb = "abbbb222233334444555566667777888";
  EXPECT_EQ(c.fake->Resource("regions/us-central1/backendServices/" + other_lb), "");
  EXPECT_NE(c.fake->Resource("regions/us-central1/targetPools/" + other_lb), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + other_lb).find("INTERNAL"), std::string::npos);
  EXPECT_TRUE(c.fake->Names("global/healthChecks").empty());
  EXPECT_TRUE(c.fake->Names("zones/us-central1-b/instanceGroups").empty());
  EXPECT_TRUE(c.fake->Names("zones/us-central1-c/instanceGroups").empty());
  EXPECT_EQ(c.fake->Resource("global/firewalls/" + hc + "-hc"), "");
  // Gone already: the backend service's delete is done, and no error counted.
  const double bs_errors = Errors("backendservice_delete", "us-central1", kNotApplicable);
  EXPECT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
  EXPECT_EQ(Errors("backendservice_delete", "us-central1", kNotApplicable), bs_errors);
}

// The scheme comes from the service alone: only a load balancer service
// annotated "Internal" or "internal" is internal, and a stored rule's scheme
// is compared without regard to case.
TEST(GceCloud, SchemeFollowsTheServiceTypeAndTheAnnotationsExactWords) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  const std::string pools = "regions/us-central1/targetPools/", rules = "regions/us-central1/forwardingRules/";

  // Capitals are no request for the internal scheme.
  auto caps = LoadBalancerService("caps", "cccc2222-3333-4444-5555-666677778888", {80});
  caps.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "INTERNAL";
  const std::string caps_lb = "acccc222233334444555566667777888";
  auto made = g->EnsureLoadBalancer("corvane", caps, nodes);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_NE(c.fake->Resource(pools + caps_lb), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/backendServices/" + caps_lb), "");

  // A rule that names its scheme in lower case is of the wanted scheme: the
  // pass tears nothing down.
  auto rule = c.fake->Resource(rules + caps_lb);
  ASSERT_NE(rule, "");
  const std::string field = R"("loadBalancingScheme":")";
  if (auto at = rule.find(field); at != std::string::npos) {
    rule.replace(at + field.size(), rule.find('"', at + field.size()) - at - field.size(), "external");
  } else {
    rule.insert(rule.rfind('}'), "," + field + "external\"");
  }
  c.fake->Put("regions/us-central1/forwardingRules", caps_lb, rule);
  const size_t pool_deletes = c.fake->server().Count("DELETE", "/targetPools/");
  made = g->EnsureLoadBalancer("corvane", caps, nodes);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(c.fake->server().Count("DELETE", "/targetPools/"), pool_deletes);
  EXPECT_NE(c.fake->Resource(pools + caps_lb), "");

  // No longer a load balancer service: the external road takes it down,
  // whatever the annotation still says.
  caps.Spec.Type = "ClusterIP";
  caps.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", caps).ok());
  EXPECT_EQ(c.fake->Resource(pools + caps_lb), "");
  EXPECT_EQ(c.fake->Resource(rules + caps_lb), "");
}

// The instance group is named after the cluster identity, a config map's
// text: its name goes into the create request as one JSON string.
TEST(GceCloud, InstanceGroupNamedByAnOddClusterIDIsMade) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.ids->data = std::map<std::string, std::string>{{"uid", R"(a"b\c)"}, {"provider-uid", R"(a"b\c)"}};
  auto svc = LoadBalancerService("web", "dddd2222-3333-4444-5555-666677778888", {80});
  svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  auto made = g->EnsureLoadBalancer("corvane", svc, {ZonedNode("node-0", "us-central1-b")});
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(c.fake->Names("zones/us-central1-b/instanceGroups"), std::vector<std::string>{R"(cvz-ig--a"b\c)"});
}

// An instance group's members are read page by page (two a page here),
// the page tokens escaped in the query: a group of three is seen whole, so
// passes over the same nodes add nobody twice and fail nothing.
TEST(GceCloud, InstanceGroupOfSeveralPagesIsReadWhole) {
  Cloud c;
  c.fake->AddInstance("us-central1-b", "node-3", "10.240.0.13", "198.51.100.13", {"node"});
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "cccc2222-3333-4444-5555-666677778888", {80});
  svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  const std::vector<api::Node> nodes{ZonedNode("node-0", "us-central1-b"), ZonedNode("node-1", "us-central1-b"),
                                     ZonedNode("node-3", "us-central1-b")};
  auto made = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_TRUE(made.ok()) << made.status().message();
  for (int pass = 0; pass < 2; ++pass) {
    auto st = g->UpdateLoadBalancer("corvane", svc, nodes);
    EXPECT_TRUE(st.ok()) << st.message();
  }
  made = g->EnsureLoadBalancer("corvane", svc, nodes);
  EXPECT_TRUE(made.ok()) << made.status().message();
  EXPECT_GE(c.fake->server().Count("POST", "/listInstances?pageToken="), 3u);
  EXPECT_EQ(c.fake->server().Count("POST", "/addInstances"), 1u) << "only the first pass adds";
  EXPECT_EQ(c.fake->server().Count("POST", "/removeInstances"), 0u);
}

// A member listing of another shape fails the pass: a member whose instance
// is not text names no node, so nobody is removed or added on its reading.
TEST(GceCloud, InstanceGroupMembersOfAnotherShapeFailThePass) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "cccc2222-3333-4444-5555-666677778888", {80});
  svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  const std::vector<api::Node> nodes{ZonedNode("node-0", "us-central1-b")};
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  const std::string group = MakeInstanceGroupName(*g->ClusterID());
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"items":[{"instance":7}]})", "a member's instance is not text"},
           {R"({"items":[{}]})", "a member's instance is not text"},
           {R"({"items":["zones/us-central1-b/instances/node-0"]})", "a member's instance is not text"},
           {R"({"items":{"instance":"zones/us-central1-b/instances/node-0"}})", "items is not a list"},
       }) {
    SCOPED_TRACE(k.body);
    c.fake->server().Inject({"POST", "/listInstances", 200, k.body, 1});
    const size_t changes =
        c.fake->server().Count("POST", "/removeInstances") + c.fake->server().Count("POST", "/addInstances");
    auto st = g->UpdateLoadBalancer("corvane", svc, nodes);
    EXPECT_THAT(st.message(), ::testing::HasSubstr("instance group " + group + " in us-central1-b: " + k.error));
    EXPECT_EQ(c.fake->server().Count("POST", "/removeInstances") + c.fake->server().Count("POST", "/addInstances"),
              changes);
  }
  EXPECT_TRUE(g->UpdateLoadBalancer("corvane", svc, nodes).ok());
}

uint64_t Samples(const std::string& request, const std::string& region, const std::string& zone) {
  return Metrics().latency->WithLabelValues({request, region, zone})->Snapshot().count;
}
double Errors(const std::string& request, const std::string& region, const std::string& zone) {
  return Metrics().errors->WithLabelValues({request, region, zone})->Value();
}

// An operation's error list ends the wait as the API error of its first
// entry, with the operation's HTTP status, whether the operation comes back
// done at once or still running: callers decide on that code and message.
// Done at once, the call adds no sample; a poll that ends it counts an error.
TEST(GceCloud, AnOperationsFirstErrorEndsTheWaitWithItsCode) {
  const std::string errors =
      R"("httpErrorStatusCode":400,"error":{"errors":[{"code":"RESOURCE_IN_USE_BY_ANOTHER_RESOURCE",)"
      R"("message":"first is being used by x"},{"code":"OTHER","message":"second"}]})";
  struct Case {
    std::string name;
    fakecloud::Fault fault;
    uint64_t samples;
    double errors;
  } cases[] = {
      {"done at once", {"POST", "global/routes", 200, R"({"name":"op-a","status":"DONE",)" + errors + "}", 1}, 0, 0},
      {"still running", {"GET", "/operations/", 200, R"({"name":"op-b","status":"RUNNING",)" + errors + "}", 1}, 1, 1},
  };
  const std::string request = ContextFor("POST", "https://x/compute/v1/projects/p/global/routes").request();
  for (const auto& c : cases) {
    Cloud cloud;
    auto g = cloud.Make();
    ASSERT_TRUE(g);
    const uint64_t samples = Samples(request, kNotApplicable, kNotApplicable);
    const double errs = Errors(request, kNotApplicable, kNotApplicable);
    cloud.fake->server().Inject(c.fault);
    base::testing::LogCapture log;
    base::Status st = g->CreateRoute("corvane", "failing", {"", "node-1", "10.244.1.0/24", false});
    auto api = AsApiError(st);
    ASSERT_TRUE(api) << c.name << ": " << st.message();
    EXPECT_EQ(api->http_code, 400) << c.name;
    EXPECT_EQ(api->message, "first is being used by x") << c.name;
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
      return l.starts_with("GCE operation failed: ") && l.find("first is being used by x") != std::string::npos;
    })) << c.name << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Samples(request, kNotApplicable, kNotApplicable) - samples, c.samples) << c.name;
    EXPECT_EQ(Errors(request, kNotApplicable, kNotApplicable) - errs, c.errors) << c.name;
  }
}

TEST(GceCloud, InternalLoadBalancerMovesToASharedBackendService) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "cccc2222-3333-4444-5555-666677778888", {80});
  svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
  const std::vector<api::Node> nodes{ZonedNode("node-0", "us-central1-b")};
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  const std::string lb = "acccc222233334444555566667777888";
  ASSERT_NE(c.fake->Resource("regions/us-central1/backendServices/" + lb), "");
  svc.ObjectMeta.Annotations[kBackendShareAnnotation] = "true";
  auto st = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_TRUE(st.ok()) << st.status().message();
  const std::string shared = MakeBackendServiceName(lb, *g->ClusterID(), true, "INTERNAL", "TCP", "None");
  EXPECT_NE(c.fake->Resource("regions/us-central1/backendServices/" + shared), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/backendServices/" + lb), "") << "cleared after the new rule";
  EXPECT_NE(c.fake->Resource("regions/us-central1/forwardingRules/" + lb).find("backendServices/" + shared),
            std::string::npos);
  // Faults of the API end the pass with their code.
  c.fake->server().Inject({"GET", "healthChecks", 503, R"({"error":{"code":503,"message":"backend error"}})", 1});
  auto failed = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(IsHttpCode(failed.status(), 503)) << failed.status().message();
  // The last one gone: its groups go in the zones the region's listing names.
  const auto zones_listed = Samples("zones_list", "us-central1", kNotApplicable);
  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
  EXPECT_TRUE(c.fake->Names("regions/us-central1/backendServices").empty());
  EXPECT_TRUE(c.fake->Names("regions/us-central1/forwardingRules").empty());
  EXPECT_EQ(Samples("zones_list", "us-central1", kNotApplicable), zones_listed + 1);
  EXPECT_TRUE(c.fake->Names("zones/us-central1-b/instanceGroups").empty());
}

// The clean-up of earlier settings deletes what the previous backend
// service names; read back in another shape it names nothing, and nothing
// is deleted on that reading (a name that is not text would otherwise
// become a teardown of the empty name).
TEST(GceCloud, APreviousBackendServiceOfAnotherShapeIsNotTornDown) {
  const std::string lb = "acccc222233334444555566667777888";
  struct Case {
    std::string body;
    std::string why;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"name":7,"healthChecks":["global/healthChecks/)" + lb + R"("]})", "its name is not text"},
           {R"({"healthChecks":["global/healthChecks/)" + lb + R"("]})", "its name is not text"},
           {R"({"name":")" + lb + R"(","healthChecks":[7]})",
            "backend service: healthChecks holds an entry that is not text"},
           {R"({"name":")" + lb + R"(","healthChecks":"global/healthChecks/x"})",
            "backend service: healthChecks is not a list"},
       }) {
    SCOPED_TRACE(k.body);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    auto svc = LoadBalancerService("web", "cccc2222-3333-4444-5555-666677778888", {80});
    svc.ObjectMeta.Annotations[kLoadBalancerTypeAnnotation] = "internal";
    const std::vector<api::Node> nodes{ZonedNode("node-0", "us-central1-b")};
    ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
    svc.ObjectMeta.Annotations[kBackendShareAnnotation] = "true";
    c.fake->server().Inject({"GET", "/backendServices/" + lb, 200, k.body, 1});
    const size_t bs_deletes = c.fake->server().Count("DELETE", "backendServices/");
    const size_t hc_deletes = c.fake->server().Count("DELETE", "healthChecks/");
    base::testing::LogCapture log;
    auto st = g->EnsureLoadBalancer("corvane", svc, nodes);
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(c.fake->server().Count("DELETE", "backendServices/"), bs_deletes);
    EXPECT_EQ(c.fake->server().Count("DELETE", "healthChecks/"), hc_deletes);
    EXPECT_TRUE(log.Has("clearPreviousInternalResources(" + lb +
                        "): previous backend service not understood, nothing deleted: " + k.why))
        << ::testing::PrintToString(log.Lines());
    // The new settings stand: the rule points at the shared backend service.
    const std::string shared = MakeBackendServiceName(lb, *g->ClusterID(), true, "INTERNAL", "TCP", "None");
    EXPECT_NE(c.fake->Resource("regions/us-central1/forwardingRules/" + lb).find("backendServices/" + shared),
              std::string::npos);
  }
}

// The service firewall is compared by the networks its ranges name: other
// order or host bits leave it alone, an extra range makes it be rewritten.
TEST(GceCloud, ServiceFirewallIsRewrittenOnlyWhenItsNetworksDiffer) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "u-fw", {80});
  // The last range names the first network again: one source range.
  svc.Spec.LoadBalancerSourceRanges = {"10.0.0.0/8", "192.168.0.0/16", "10.1.2.3/8"};
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  const std::string name = "cvz-fw-" + GetLoadBalancerName(svc);
  EXPECT_NE(c.fake->Resource("global/firewalls/" + name).find(R"("sourceRanges":["10.0.0.0/8","192.168.0.0/16"])"),
            std::string::npos)
      << c.fake->Resource("global/firewalls/" + name);
  auto stored = [&](const std::string& ranges) {
    std::string fw = c.fake->Resource("global/firewalls/" + name);
    const size_t at = fw.find("\"sourceRanges\":[");
    ASSERT_NE(at, std::string::npos) << fw;
    fw.replace(at, fw.find(']', at) - at + 1, "\"sourceRanges\":[" + ranges + "]");
    c.fake->Put("global/firewalls", name, fw);
  };
  const size_t writes = c.fake->server().Count("PUT", "global/firewalls/");
  stored(R"("192.168.7.7/16","10.0.0.0/8")");
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes);
  stored(R"("10.0.0.0/8","192.168.0.0/16","172.16.0.0/12")");
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes + 1);
  base::testing::LogCapture log;
  stored(R"("not-a-range","10.0.0.0/8")");
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes + 2);
  // The stored ranges are told as their list, in their order.
  EXPECT_TRUE(log.Has("Error parsing firewall SourceRanges: [not-a-range 10.0.0.0/8]"))
      << ::testing::PrintToString(log.Lines());
}

// The service ports and the stored ones are compared as lists of one
// length: a port the service lists twice (once per protocol) is not the
// stored port once.
TEST(GceCloud, ServiceFirewallPortsAreComparedWithTheirCount) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("dns", "u-dns", {53, 53});
  svc.Spec.Ports[1].Protocol = "UDP";
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  const std::string name = "cvz-fw-" + GetLoadBalancerName(svc);
  std::string fw = c.fake->Resource("global/firewalls/" + name);
  ASSERT_NE(fw.find(R"("ports":["53","53"])"), std::string::npos) << fw;
  const size_t writes = c.fake->server().Count("PUT", "global/firewalls/");
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes);
  const std::string twice = R"("ports":["53","53"])";
  fw.replace(fw.find(twice), twice.size(), R"("ports":["53"])");
  c.fake->Put("global/firewalls", name, fw);
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes + 1);
  EXPECT_NE(c.fake->Resource("global/firewalls/" + name).find(R"("ports":["53","53"])"), std::string::npos);
}

// A service firewall whose allowed entry is of another kind than a record
// allows nothing the service needs: it is rewritten, not read as a record.
TEST(GceCloud, ServiceFirewallWithAnAllowedEntryOfAnotherKindIsRewritten) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "u-allowed", {80});
  const std::vector<api::Node> nodes{ReadyNode("node-0", "")};
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, nodes).ok());
  const std::string name = "cvz-fw-" + GetLoadBalancerName(svc);
  std::string fw = c.fake->Resource("global/firewalls/" + name);
  const size_t at = fw.find(R"("allowed":[)");
  ASSERT_NE(at, std::string::npos) << fw;
  fw.replace(at, fw.find(']', fw.find(']', at) + 1) - at + 1, R"("allowed":[7])");
  c.fake->Put("global/firewalls", name, fw);
  const size_t writes = c.fake->server().Count("PUT", "global/firewalls/");
  auto st = g->EnsureLoadBalancer("corvane", svc, nodes);
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(c.fake->server().Count("PUT", "global/firewalls/"), writes + 1);
  EXPECT_NE(c.fake->Resource("global/firewalls/" + name).find(R"("ports":["80"])"), std::string::npos)
      << c.fake->Resource("global/firewalls/" + name);
}

// A new target pool is read back once made; a pool that cannot be read
// back fails the pass, which the next one repeats.
TEST(GceCloud, ATargetPoolThatCannotBeReadBackFailsThePass) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "u-readback", {80});
  const std::string pool = "regions/us-central1/targetPools/" + GetLoadBalancerName(svc);
  // The pass's own check finds none; the read after the insert is refused.
  c.fake->server().Inject({"GET", pool, 404, R"({"error":{"code":404,"message":"not found"}})", 1});
  c.fake->server().Inject({"GET", pool, 503, R"({"error":{"code":503,"message":"backend busy"}})", 1});
  auto st = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.status().message().find("failed to create target pool " + GetLoadBalancerName(svc) + ": "),
            std::string::npos)
      << st.status().message();
  EXPECT_NE(c.fake->Resource(pool), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + GetLoadBalancerName(svc)), "");
  EXPECT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
}

// The cluster identity is a config map's text: the health-check firewall
// named after it stays one segment of its request, as every other name.
TEST(GceCloud, HealthCheckFirewallNamedByAnOddClusterIDStaysOneSegment) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.ids->data = std::map<std::string, std::string>{{"uid", "a?b#c"}, {"provider-uid", "a?b#c"}};
  auto svc = LoadBalancerService("web", "u-odd", {80});
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  const std::string fw = "cvz-a?b#c-node-http-hc";
  EXPECT_NE(c.fake->Resource("global/firewalls/" + fw), "");
  // A second pass reads it back under its own name and leaves it be.
  const size_t writes = c.fake->server().Count("POST", "global/firewalls");
  svc.Spec.SessionAffinity = "ClientIP";  // the pool is made again, its checks ensured
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  EXPECT_EQ(c.fake->server().Count("POST", "global/firewalls"), writes);
}

// The nodes health check is shared by every external load balancer of the
// cluster: deleting one load balancer leaves it, and its firewall, to the
// others; the last one takes them.
TEST(GceCloud, SharedNodesHealthCheckOutlivesAllButTheLastLoadBalancer) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::vector<api::Node> nodes{ReadyNode("node-0", ""), ReadyNode("node-1", "")};
  auto web = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  auto db = LoadBalancerService("db", "99992222-3333-4444-5555-666677778888", {5432});
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", web, nodes).ok());
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", db, nodes).ok());
  const std::string check = "cvz-" + *g->ClusterID() + "-node";
  ASSERT_EQ(c.fake->Names("global/httpHealthChecks"), std::vector<std::string>{check});
  ASSERT_NE(c.fake->Resource("global/firewalls/" + check + "-http-hc"), "");

  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", web).ok());
  EXPECT_EQ(c.fake->Names("global/httpHealthChecks"), std::vector<std::string>{check}) << "still used by db's pool";
  EXPECT_NE(c.fake->Resource("global/firewalls/" + check + "-http-hc"), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/targetPools/a11112222333344445555666677778888"), "");
  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", db).ok());
  EXPECT_TRUE(c.fake->Names("global/httpHealthChecks").empty());
  EXPECT_EQ(c.fake->Resource("global/firewalls/" + check + "-http-hc"), "");
}

// The firewall, the address and the rule-then-pool run apart: a refused rule
// keeps the pool and its checks (the pool is still in the rule's use), the
// other two still go, and every refusal comes back for the next call.
TEST(GceCloud, ExternalDeletionKeepsThePoolBehindARefusedRuleAndReturnsEveryError) {
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // paths whose DELETE is answered 500
    std::vector<std::string> errors;   // in the returned text, in this order
  };
  const std::string rule_err = R"({"error":{"code":500,"message":"rule busy"}})";
  const std::string addr_err = R"({"error":{"code":500,"message":"address busy"}})";
  const Case cases[] = {
      {"rule alone", {"/forwardingRules/"}, {"rule busy"}},
      {"address and rule", {"/addresses/", "/forwardingRules/"}, {"address busy", "rule busy"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
    ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
    const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
    const std::string checks = "global/httpHealthChecks";
    ASSERT_FALSE(c.fake->Names(checks).empty());
    for (const auto& path : tc.refused) {
      c.fake->server().Inject({"DELETE", path, 500, path == "/addresses/" ? addr_err : rule_err, 1});
    }
    auto st = g->EnsureLoadBalancerDeleted("corvane", svc);
    ASSERT_FALSE(st.ok());
    // One error as it is; several as one list of them all.
    const std::string text(st.message());
    EXPECT_EQ(text.starts_with("[") && text.ends_with("]"), tc.errors.size() > 1) << text;
    size_t at = 0;
    for (const auto& e : tc.errors) {
      at = text.find(e, at);
      EXPECT_NE(at, std::string::npos) << e << " in " << text;
    }
    EXPECT_EQ(c.fake->Resource("global/firewalls/" + MakeFirewallName(lb)), "") << "the firewall still goes";
    EXPECT_NE(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "");
    EXPECT_NE(c.fake->Resource("regions/us-central1/targetPools/" + lb), "") << "the pool stays behind its rule";
    EXPECT_FALSE(c.fake->Names(checks).empty()) << "and so do its checks";

    ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
    EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "");
    EXPECT_EQ(c.fake->Resource("regions/us-central1/targetPools/" + lb), "");
    EXPECT_TRUE(c.fake->Names(checks).empty());
  }
}

// A service of local traffic deletes its own check with the pool; one that
// is gone already leaves no check to touch, and the rest still goes.
TEST(GceCloud, ExternalDeletionOfALocalServiceWhoseCheckIsGone) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  svc.Spec.ExternalTrafficPolicy = "Local";
  svc.Spec.HealthCheckNodePort = 32000;
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  const std::string lb = std::string("a11112222333344445555666677778888").substr(0, 32);
  ASSERT_NE(c.fake->Resource("global/httpHealthChecks/" + lb), "");
  c.fake->server().Inject({"GET", "/httpHealthChecks/" + lb, 404, R"({"error":{"code":404,"message":"gone"}})", 1});
  ASSERT_TRUE(g->EnsureLoadBalancerDeleted("corvane", svc).ok());
  EXPECT_EQ(c.fake->server().Count("DELETE", "/httpHealthChecks/"), 0u);
  EXPECT_EQ(c.fake->Resource("regions/us-central1/targetPools/" + lb), "");
  EXPECT_EQ(c.fake->Resource("regions/us-central1/forwardingRules/" + lb), "");
  EXPECT_EQ(c.fake->Resource("global/firewalls/" + MakeFirewallName(lb)), "");
}

// Node tags are computed once per set of names (in any order), from the
// instances' own tags; configured tags are answered as they are.
// The instance walk filters by the node prefix only when every name has
// it, reads at most 25 pages of a zone, and names a missing instance.
TEST(GceCloud, InstanceWalkFilterPagesAndMissingNames) {
  Cloud c;
  c.config.node_instance_prefix = "node";
  c.fake->AddInstance("us-central1-b", "other-b", "10.240.0.40", "198.51.100.40", {"other"});
  auto g = c.Make();
  ASSERT_TRUE(g);
  {
    base::testing::LogCapture log;
    EXPECT_EQ(*g->GetNodeTags({"node-0", "other-b"}), (std::vector<std::string>{"node", "other"}));
    EXPECT_TRUE(log.Has("instance 'other-b' does not conform to prefix 'node', removing filter"));
    EXPECT_EQ(c.fake->server().Count("GET", "filter="), 0u);
  }
  EXPECT_EQ(*g->GetNodeTags({"node-0", "node-2"}), std::vector<std::string>{"node"});
  EXPECT_GT(c.fake->server().Count("GET", "filter="), 0u) << "every name conforms: filtered";
  // 52 instances in one zone: the 26th page is never read.
  for (int i = 0; i < 49; ++i) {
    c.fake->AddInstance("us-central1-b", fmt::format("node-x{:02}", i), "10.240.1." + std::to_string(i),
                        "198.51.101." + std::to_string(i), {"node"});
  }
  base::testing::LogCapture log;
  auto tags = g->GetNodeTags({"node-x48"});
  EXPECT_TRUE(base::Is(tags.status(), kInstanceNotFound)) << tags.status().message();
  EXPECT_TRUE(log.Has("getInstancesByNames exceeded maxPages=25 for Instances.List: truncating."));
  EXPECT_TRUE(log.Has("Failed to retrieve instance: \"node-x48\""));
}

TEST(GceCloud, NodeTagsAreCachedPerSetOfNames) {
  Cloud c;
  c.fake->AddInstance("us-central1-b", "pool-a-1", "10.240.0.31", "198.51.100.31", {"pool-a", "pool", "web"});
  auto g = c.Make();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g->GetNodeTags({}), std::vector<std::string>{}) << "nothing computed yet";
  const size_t listed = c.fake->server().Count("GET", "/instances");
  EXPECT_EQ(*g->GetNodeTags({"pool-a-1", "node-0"}), (std::vector<std::string>{"node", "pool-a"}));
  const size_t after_first = c.fake->server().Count("GET", "/instances");
  EXPECT_GT(after_first, listed);
  EXPECT_EQ(*g->GetNodeTags({"node-0", "pool-a-1"}), (std::vector<std::string>{"node", "pool-a"}));
  EXPECT_EQ(c.fake->server().Count("GET", "/instances"), after_first) << "the same set: no request";
  EXPECT_EQ(*g->GetNodeTags({"node-1"}), std::vector<std::string>{"node"});
  EXPECT_GT(c.fake->server().Count("GET", "/instances"), after_first) << "another set is computed anew";
  EXPECT_TRUE(base::Is(g->GetNodeTags({"ghost"}).status(), kInstanceNotFound));
  EXPECT_EQ(*g->GetNodeTags({"node-1"}), std::vector<std::string>{"node"}) << "a failure leaves the cache";

  c.config.node_tags = {"configured"};
  auto tagged = c.Make();
  ASSERT_TRUE(tagged);
  const size_t before = c.fake->server().Count("GET", "/instances");
  EXPECT_EQ(*tagged->GetNodeTags({"node-0"}), std::vector<std::string>{"configured"});
  EXPECT_EQ(c.fake->server().Count("GET", "/instances"), before);
}

TEST(GceCloud, LoadBalancerPassesFailWithoutNodesOrClusterID) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "u1", {80});
  EXPECT_EQ(g->EnsureLoadBalancer("corvane", svc, {}).status().message(), "Cannot EnsureLoadBalancer() with no hosts");
  g->SetClusterIDStore(nullptr);
  const size_t before = c.fake->server().Count("", "forwardingRules");
  EXPECT_EQ(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).status().message(),
            "GCECloud.ClusterID is not ready. Call Initialize() before using.");
  EXPECT_EQ(c.fake->server().Count("", "forwardingRules"), before);
}

TEST(GceCloud, ClusterIDIsCreatedOnceAndProviderIDWins) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto id = g->ClusterID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(c.ids->data->at("uid"), *id);
  EXPECT_EQ(*g->ClusterID(), *id);
  EXPECT_EQ(*g->FederationID(), std::nullopt) << "the same value under both keys";
  auto store = std::make_unique<MemoryIDStore>();
  store->data = std::map<std::string, std::string>{{"uid", "u"}, {"provider-uid", "p"}};
  g->SetClusterIDStore(std::move(store));
  EXPECT_EQ(*g->ClusterID(), "p");
  EXPECT_EQ(*g->FederationID(), std::optional<std::string>("u"));
  store = std::make_unique<MemoryIDStore>();
  store->data = std::map<std::string, std::string>{{"provider-uid", "p"}};
  g->SetClusterIDStore(std::move(store));
  EXPECT_EQ(g->ClusterID().status().message(), "Could not retrieve cluster id");
  EXPECT_EQ(g->FederationID().status().message(), "Could not retrieve cluster id");
}

// Calls are measured under their resource, operation, region and zone; a
// change samples while its operation is polled; the alternate token
// source's requests and failures are counted.
TEST(GceCloud, ApiCallsAndTokenRequestsAreMeasured) {
  // The labels of the load balancers', disks' and instances' own calls,
  // read from their URLs: the request words of each resource's operations.
  struct Label {
    std::string method, path, request, region, zone;
  } labels[] = {
      {"GET", "zones/z-1/disks/d1", "disk_get", kNotApplicable, "z-1"},
      {"POST", "zones/z-1/disks", "disk_create", kNotApplicable, "z-1"},
      {"POST", "zones/z-1/instances/n/attachDisk", "disk_attach", kNotApplicable, "z-1"},
      {"POST", "zones/z-1/instances/n/detachDisk?deviceName=d", "disk_detach", kNotApplicable, "z-1"},
      {"GET", "regions/r-1/targetPools?filter=a", "targetpool_list", "r-1", kNotApplicable},
      {"POST", "regions/r-1/targetPools/tp/addInstance", "targetpool_add_instances", "r-1", kNotApplicable},
      {"POST", "regions/r-1/targetPools/tp/removeInstance", "targetpool_remove_instances", "r-1", kNotApplicable},
      {"PUT", "global/firewalls/f", "firewall_update", kNotApplicable, kNotApplicable},
      {"DELETE", "global/firewalls/f", "firewall_delete", kNotApplicable, kNotApplicable},
      {"GET", "global/httpHealthChecks/h", "healthcheck_get_legacy", kNotApplicable, kNotApplicable},
      {"DELETE", "global/httpsHealthChecks/h", "healthcheck_delete_legacy", kNotApplicable, kNotApplicable},
      {"POST", "global/healthChecks", "healthcheck_create", kNotApplicable, kNotApplicable},
      {"GET", "global/addresses/a", "address_get", "", kNotApplicable},
      {"POST", "regions/r-1/backendServices/b/getHealth", "backendservice_get_health", "r-1", kNotApplicable},
      {"POST", "zones/z-1/instanceGroups/g/setNamedPorts", "instancegroup_set_namedports", kNotApplicable, "z-1"},
      {"GET", "global/routes", "routes_list_page", kNotApplicable, kNotApplicable},
      {"POST", "setCommonInstanceMetadata", "instances_add_ssh_key", kNotApplicable, ""},
  };
  for (const auto& l : labels) {
    auto ctx = ContextFor(l.method, "https://x/compute/v1/projects/p/" + l.path);
    EXPECT_EQ(ctx.request(), l.request) << l.method << " " << l.path;
    EXPECT_EQ(ctx.region(), l.region) << l.method << " " << l.path;
    EXPECT_EQ(ctx.zone(), l.zone) << l.method << " " << l.path;
  }
  EXPECT_EQ(ContextFor("GET", "https://x/v1/projects/p/zones/z-1/clusters").request(), "clusters_list_zone");

  Cloud c;
  c.config.token_url = c.fake->Url() + "/token";
  c.config.token_body = "{}";
  const double tokens = Metrics().token_requests->Value(), failed = Metrics().token_failures->Value();
  const uint64_t zone_listings = Samples("zones_list", "us-central1", kNotApplicable);
  auto g = c.Make();
  ASSERT_TRUE(g);
  EXPECT_EQ(Samples("zones_list", "us-central1", kNotApplicable), zone_listings + 1)
      << "the start-up zone listing carries the region";
  EXPECT_EQ(Metrics().token_requests->Value(), tokens + 1);
  EXPECT_EQ(Metrics().token_failures->Value(), failed);

  const uint64_t inserts = Samples("disk_create", kNotApplicable, "us-central1-b");
  const uint64_t gets = Samples("instances_get", kNotApplicable, "us-central1-b");
  ASSERT_TRUE(g->CreateDisk("m1", "", "us-central1-b", 10, {}).ok());
  EXPECT_GT(Samples("disk_create", kNotApplicable, "us-central1-b"), inserts);
  ASSERT_TRUE(g->InstanceType("node-1").ok());
  EXPECT_EQ(Samples("instances_get", kNotApplicable, "us-central1-b"), gets + 1);
  const double errors = Errors("instances_get", kNotApplicable, "us-central1-b");
  c.fake->server().Inject({"GET", "/instances/node-1", 500, R"({"error":{"code":500,"message":"injected"}})", 1});
  EXPECT_FALSE(g->InstanceType("node-1").ok());
  EXPECT_EQ(Errors("instances_get", kNotApplicable, "us-central1-b"), errors + 1);
  // Looking instances up by name walks the zones' listings uncounted.
  const uint64_t listings = Samples("instances_list", kNotApplicable, "us-central1-b");
  const size_t walked = c.fake->server().Count("GET", "zones/us-central1-b/instances");
  ASSERT_TRUE(g->GetInstancesByNames({"node-0"}).ok());
  EXPECT_GT(c.fake->server().Count("GET", "zones/us-central1-b/instances"), walked);
  EXPECT_EQ(Samples("instances_list", kNotApplicable, "us-central1-b"), listings);

  // A token source that refuses: counted as a request and a failure.
  c.fake->server().Inject({"POST", "/token", 403, R"({"error":{"code":403,"message":"no"}})", 100});
  Settings s;
  s.clock = &c.clock;
  EXPECT_FALSE(GCECloud::New(&c.config, s).ok());
  EXPECT_GT(Metrics().token_failures->Value(), failed);
  EXPECT_EQ(Metrics().token_requests->Value() - tokens - 1, Metrics().token_failures->Value() - failed);

  // A refused instance token fails the source's request as well: counted
  // both ways, and the source itself is not asked.
  Cloud refused;
  refused.config.token_url = refused.fake->Url() + "/token";
  const double tokens2 = Metrics().token_requests->Value(), failed2 = Metrics().token_failures->Value();
  refused.fake->server().Inject({"GET", "service-accounts/default/token", 500, "down", 100});
  Settings s2;
  s2.clock = &refused.clock;
  EXPECT_FALSE(GCECloud::New(&refused.config, s2).ok());
  EXPECT_GT(Metrics().token_requests->Value(), tokens2);
  EXPECT_EQ(Metrics().token_requests->Value() - tokens2, Metrics().token_failures->Value() - failed2);
  EXPECT_EQ(refused.fake->server().Count("POST", "/token"), 0u);
}

// The external pass reads its forwarding rule, firewalls and the project's
// addresses as plain requests: only the entry point's own read of the rule
// is a measured call, and a rule or firewall not made yet counts no error.
TEST(GceCloud, ExternalChecksOfRuleFirewallsAndAddressesAreNotMeasured) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
  auto counts = [] {
    return std::vector<double>{static_cast<double>(Samples("forwardingrule_get", "us-central1", kNotApplicable)),
                               static_cast<double>(Samples("firewall_get", kNotApplicable, kNotApplicable)),
                               static_cast<double>(Samples("address_list", "us-central1", kNotApplicable)),
                               Errors("forwardingrule_get", "us-central1", kNotApplicable),
                               Errors("firewall_get", kNotApplicable, kNotApplicable)};
  };
  auto before = counts();
  const uint64_t reserved = Samples("address_reserve", "us-central1", kNotApplicable);
  auto made = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
  ASSERT_TRUE(made.ok()) << made.status().message();
  ASSERT_EQ(made->Ingress.size(), 1u);
  // The entry point's read found no rule: one call, one error.
  EXPECT_EQ(counts(), (std::vector<double>{before[0] + 1, before[1], before[2], before[3] + 1, before[4]}));
  // The pass's reservation is counted as one.
  EXPECT_GT(Samples("address_reserve", "us-central1", kNotApplicable), reserved);
  // The address it holds, asked for: the project's listing finds it.
  svc.Spec.LoadBalancerIP = made->Ingress[0].IP;
  before = counts();
  ASSERT_TRUE(g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")}).ok());
  EXPECT_EQ(counts(), (std::vector<double>{before[0] + 1, before[1], before[2], before[3], before[4]}));
}

// Reads by provider ID and the project's read for the SSH keys are outside
// the call metrics; an instance read by provider ID for its type is counted
// and its failure logged; an insert refused because the disk exists counts
// no error.
TEST(GceCloud, PlainReadsAndAnExistingDiskCountNothing) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::string na = kNotApplicable, zone_c = "us-central1-c";
  const uint64_t gets = Samples("instances_get", na, zone_c);
  ASSERT_TRUE(g->NodeAddressesByProviderID("gce://proj-1/us-central1-c/node-2").ok());
  EXPECT_EQ(Samples("instances_get", na, zone_c), gets);
  EXPECT_EQ(*g->InstanceTypeByProviderID("gce://proj-1/us-central1-c/node-2"), "n1-standard-1");
  EXPECT_EQ(Samples("instances_get", na, zone_c), gets + 1);
  {
    base::testing::LogCapture log;
    c.fake->server().Inject({"GET", "/instances/node-2", 500, R"({"error":{"code":500,"message":"injected"}})", 1});
    EXPECT_TRUE(IsHttpCode(g->InstanceTypeByProviderID("gce://proj-1/us-central1-c/node-2").status(), 500));
    auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("getInstanceFromProjectInZoneByName: failed to get instance node-2; err: ") &&
             l.ends_with("injected");
    }));
  }

  const uint64_t unknown = Samples("unknown_get", na, na), writes = Samples("instances_add_ssh_key", na, "");
  ASSERT_TRUE(g->AddSSHKeyToAllInstances("alice", "ssh-rsa AAAA").ok());
  EXPECT_EQ(Samples("unknown_get", na, na), unknown);
  EXPECT_GT(Samples("instances_add_ssh_key", na, ""), writes);

  ASSERT_TRUE(g->CreateDisk("d9", "", "us-central1-b", 10, {}).ok());
  const double refused = Errors("disk_create", na, "us-central1-b");
  ASSERT_TRUE(g->CreateDisk("d9", "", "us-central1-b", 10, {}).ok());
  EXPECT_EQ(Errors("disk_create", na, "us-central1-b"), refused);
  c.fake->server().Inject({"POST", "zones/us-central1-b/disks", 403, R"({"error":{"code":403,"message":"no"}})", 1});
  EXPECT_FALSE(g->CreateDisk("d8", "", "us-central1-b", 10, {}).ok());
  EXPECT_EQ(Errors("disk_create", na, "us-central1-b"), refused + 1);
}

TEST(GceCloud, DiskGoesThroughProvisionAttachDetachDelete) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CreateDisk("d1", "", "europe-west1-b", 10, {}).message(), "corvane does not manage zone \"europe-west1-b\"");
  EXPECT_EQ(g->CreateDisk("d1", "pd-fast", "us-central1-b", 10, {}).message(), "invalid GCE disk type \"pd-fast\"");
  // Quoted with escapes: a bell by its name, a code point that does not
  // print by its number.
  EXPECT_EQ(g->CreateDisk("d1", "", "eu\a\u200b", 10, {}).message(), R"(corvane does not manage zone "eu\a\u200b")");
  EXPECT_EQ(g->CreateDisk("d1", "pd\a\u200b", "us-central1-b", 10, {}).message(), R"(invalid GCE disk type "pd\a\u200b")");
  ASSERT_TRUE(g->CreateDisk("d1", "", "us-central1-b", 10, {{"b", "2"}, {"a", "1"}}).ok());
  auto rec = c.fake->Resource("zones/us-central1-b/disks/d1");
  EXPECT_NE(rec.find(R"(diskTypes/pd-standard")"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"({\"a\":\"1\",\"b\":\"2\"})"), std::string::npos) << rec;
  // The same claim again reuses the disk; another size is refused.
  EXPECT_TRUE(g->CreateDisk("d1", "", "us-central1-b", 10, {{"a", "1"}, {"b", "2"}}).ok());
  EXPECT_FALSE(g->CreateDisk("d1", "", "us-central1-b", 20, {{"a", "1"}, {"b", "2"}}).ok());
  EXPECT_EQ(*g->GetAutoLabelsForPD("d1", ""),
            (std::map<std::string, std::string>{{kZoneLabel, "us-central1-b"}, {kRegionLabel, "us-central1"}}));
  api::PersistentVolume pv;
  pv.Spec.PersistentVolumeSource.GCEPersistentDisk = api::GCEPersistentDiskVolumeSource{"d1"};
  EXPECT_EQ(g->GetLabelsForVolume(pv)->at(kZoneLabel), "us-central1-b");

  // A disk in another zone than the instance cannot be attached to it.
  auto elsewhere = g->AttachDisk("d1", "node-2", false);
  EXPECT_EQ(elsewhere.message(), R"(GCE persistent disk not found: diskName="d1" zone="us-central1-c")");
  ASSERT_TRUE(g->AttachDisk("d1", "node-1", false).ok());
  EXPECT_TRUE(*g->DiskIsAttached("d1", "node-1"));
  EXPECT_EQ(*g->DisksAreAttached({"d1", "d2"}, "node-1"), (std::map<std::string, bool>{{"d1", true}, {"d2", false}}));
  // Attached: deleting is the in-use error and keeps the disk.
  auto del = g->DeleteDisk("d1");
  EXPECT_TRUE(volume::IsDeletedVolumeInUse(del)) << del.message();
  ASSERT_TRUE(g->DetachDisk("d1", "node-1").ok());
  EXPECT_FALSE(*g->DiskIsAttached("d1", "node-1"));
  EXPECT_TRUE(g->DetachDisk("d1", "ghost").ok());
  // The device name is one query value, whatever it holds.
  ASSERT_TRUE(g->CreateDisk("d+2&x=y", "", "us-central1-b", 10, {}).ok());
  ASSERT_TRUE(g->AttachDisk("d+2&x=y", "node-1", false).ok());
  ASSERT_TRUE(g->DetachDisk("d+2&x=y", "node-1").ok());
  EXPECT_FALSE(*g->DiskIsAttached("d+2&x=y", "node-1"));
  ASSERT_TRUE(g->DeleteDisk("d+2&x=y").ok());
  EXPECT_EQ(*g->DisksAreAttached({"d1"}, "ghost"), (std::map<std::string, bool>{{"d1", false}}));
  ASSERT_TRUE(g->DeleteDisk("d1").ok());
  EXPECT_EQ(c.fake->Resource("zones/us-central1-b/disks/d1"), "");
  // Gone counts as deleted; a zone without the disk is an answer, no error.
  const double get_errors = Errors("disk_get", kNotApplicable, "us-central1-b");
  const uint64_t gets = Samples("disk_get", kNotApplicable, "us-central1-b");
  EXPECT_TRUE(g->DeleteDisk("d1").ok());
  EXPECT_GT(Samples("disk_get", kNotApplicable, "us-central1-b"), gets);
  EXPECT_EQ(Errors("disk_get", kNotApplicable, "us-central1-b"), get_errors);
}

// An instance record with a member of another kind than the API's fails
// whole: never a disk taken as detached, a tag, an address or a pod range
// as missing.
TEST(GceCloud, InstanceRecordsOfAnotherShapeFailWhole) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->CreateDisk("d1", "", "us-central1-b", 10, {}).ok());
  ASSERT_TRUE(g->AttachDisk("d1", "node-1", false).ok());
  const std::string head = R"({"name":"node-1","zone":"zones/us-central1-b",)";
  struct Case {
    std::string record;
    const char* error;
  };
  for (const Case& k : std::vector<Case>{
           {head + R"("disks":[{"deviceName":"d1"},{"deviceName":7}]})", "instance disk: deviceName is not text"},
           {head + R"("disks":{"deviceName":"d1"}})", "instance: disks is not a list"},
           {head + R"("disks":["d1"]})", "instance: a disk is not an object"},
           {head + R"("disks":[{"deviceName":"d1"}],"tags":{"items":"web"}})", "instance: tags items is not a list"},
           {head + R"("disks":[{"deviceName":"d1"}],"tags":{"items":["web",1]}})", "instance: a tag is not text"},
           {head + R"("disks":[{"deviceName":"d1"}],"machineType":5})", "instance: machineType is not text"},
           {head + R"("disks":[{"deviceName":"d1"}],"id":true})", "instance: id is neither text nor a number"},
       }) {
    SCOPED_TRACE(k.record);
    c.fake->server().Inject({"GET", "/instances/node-1", 200, k.record, 1});
    auto attached = g->DiskIsAttached("d1", "node-1");
    ASSERT_FALSE(attached.ok()) << "taken for " << *attached;
    EXPECT_EQ(attached.status().message(), k.error);
  }
  EXPECT_TRUE(*g->DiskIsAttached("d1", "node-1"));

  const std::string other = R"({"name":"node-2","zone":"zones/us-central1-c","networkInterfaces":)";
  for (const Case& k : std::vector<Case>{
           {other + R"([{"networkIP":["10.240.0.12"],"accessConfigs":[{"natIP":"198.51.100.12"}]}]})",
            "instance network interface: networkIP is not text"},
           {other + R"([{"networkIP":"10.240.0.12","accessConfigs":[{"natIP":{}}]}]})",
            "instance access configuration: natIP is not text"},
           {other + R"([{"networkIP":"10.240.0.12","accessConfigs":{"natIP":"198.51.100.12"}}]})",
            "instance network interface: accessConfigs is not a list"},
           {other + R"(["10.240.0.12"]})", "instance: a network interface is not an object"},
       }) {
    SCOPED_TRACE(k.record);
    c.fake->server().Inject({"GET", "us-central1-c/instances/node-2", 200, k.record, 1});
    auto addrs = g->NodeAddresses("node-2");
    ASSERT_FALSE(addrs.ok()) << "taken for " << addrs->size() << " addresses";
    EXPECT_EQ(addrs.status().message(), k.error);
  }
  EXPECT_TRUE(g->NodeAddresses("node-2").ok());

  // The alias ranges come from the beta API's record.
  const std::string beta = "beta/projects/proj-1/zones/us-central1-b/instances/node-1";
  const std::string nic = head + R"("networkInterfaces":)";
  for (const Case& k : std::vector<Case>{
           {nic + R"([{"aliasIpRanges":[{"ipCidrRange":["10.64.6.0/24"]}]}]})",
            "instance alias range: ipCidrRange is not text"},
           {nic + R"([{"aliasIpRanges":{"ipCidrRange":"10.64.6.0/24"}}]})",
            "instance network interface: aliasIpRanges is not a list"},
           {nic + R"([{"aliasIpRanges":["10.64.6.0/24"]}]})", "instance: an alias range is not an object"},
           {nic + R"({"aliasIpRanges":[{"ipCidrRange":"10.64.6.0/24"}]}})", "instance: networkInterfaces is not a list"},
           {nic + R"([7]})", "instance: a network interface is not an object"},
       }) {
    SCOPED_TRACE(k.record);
    c.fake->server().Inject({"GET", beta, 200, k.record, 1});
    auto ranges = g->AliasRanges("node-1");
    ASSERT_FALSE(ranges.ok()) << "taken for " << ranges->size() << " ranges";
    EXPECT_EQ(ranges.status().message(), k.error);
  }
  EXPECT_EQ(*g->AliasRanges("node-1"), (std::vector<std::string>{"10.64.6.0/24"}));
}

// The disk calls of the manager send one request each and leave the
// metrics to their caller: a disk read back, a missing one as the API's
// 404, an insert answered with its operation, none of them counted.
TEST(GceCloud, DiskManagerCallsAreUncounted) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto& m = g->Manager();
  const std::string zone = "us-central1-b";
  const uint64_t gets = Samples("disk_get", kNotApplicable, zone);
  const uint64_t creates = Samples("disk_create", kNotApplicable, zone);
  auto missing = m.GetDisk("proj-1", zone, "d9");
  EXPECT_TRUE(IsHttpCode(missing.status(), 404)) << missing.status().message();
  rapidjson::Document disk(rapidjson::kObjectType);
  disk.AddMember("name", "d9", disk.GetAllocator());
  disk.AddMember("sizeGb", "10", disk.GetAllocator());
  auto op = m.CreateDisk("proj-1", zone, disk);
  ASSERT_TRUE(op.ok()) << op.status().message();
  EXPECT_TRUE(op->HasMember("name"));
  auto got = m.GetDisk("proj-1", zone, "d9");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(Str(*got, "name"), "d9");
  EXPECT_EQ(Samples("disk_get", kNotApplicable, zone), gets);
  EXPECT_EQ(Samples("disk_create", kNotApplicable, zone), creates);
  auto del = m.DeleteDisk("proj-1", zone, "d9");
  ASSERT_TRUE(del.ok()) << del.status().message();
  EXPECT_EQ(c.fake->Resource("zones/us-central1-b/disks/d9"), "");
}

// A disk's name is one path segment of every request that names it: "/",
// dot segments, "?", "#", "%" and "+" in it reach no other disk, collection
// or query, and the attached disk's source link names the same segment.
TEST(GceCloud, HostileDiskNamesStayOneSegmentOnTheDiskRoad) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::string zone = "/compute/v1/projects/proj-1/zones/us-central1-b";
  // A disk that a name resolving to it must not reach.
  c.fake->Put("zones/us-central1-b/disks", "victim",
              R"({"name":"victim","zone":"zones/us-central1-b","kind":"compute#disk","sizeGb":"10"})");
  for (const auto& k : fakecloud::HostileNames()) {
    SCOPED_TRACE(k.name);
    const size_t before = c.fake->server().Requests().size();
    ASSERT_TRUE(g->CreateDisk(k.name, "", "us-central1-b", 10, {}).ok());
    ASSERT_TRUE(g->AttachDisk(k.name, "node-1", false).ok());
    EXPECT_TRUE(*g->DiskIsAttached(k.name, "node-1"));
    const std::string instance = c.fake->Resource("zones/us-central1-b/instances/node-1");
    EXPECT_NE(instance.find(R"("source":")" + c.fake->Url() + zone + "/disks/" + k.segment + "\""), std::string::npos)
        << instance;
    ASSERT_TRUE(g->DetachDisk(k.name, "node-1").ok());
    EXPECT_FALSE(*g->DiskIsAttached(k.name, "node-1"));
    ASSERT_TRUE(g->DeleteDisk(k.name).ok());
    EXPECT_EQ(c.fake->Names("zones/us-central1-b/disks"), std::vector<std::string>{"victim"});

    // Every request of the road that names the disk names exactly its segment.
    const auto requests = c.fake->server().Requests();
    std::vector<std::string> disk_requests;
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].find("/disks/") != std::string::npos) disk_requests.push_back(requests[i]);
    }
    const std::string one = zone + "/disks/" + k.segment;
    EXPECT_EQ(std::count(disk_requests.begin(), disk_requests.end(), "GET " + one), 2)
        << fmt::format("{}", fmt::join(disk_requests, "\n"));
    EXPECT_EQ(std::count(disk_requests.begin(), disk_requests.end(), "DELETE " + one), 1);
    for (const auto& r : disk_requests) EXPECT_EQ(r.substr(r.find("/disks/") + 7), k.segment) << r;
  }
  EXPECT_NE(c.fake->Resource("zones/us-central1-b/disks/victim"), "");
}

// A disk name held in two managed zones is ambiguous: deleting or labelling
// it by name touches neither disk.
TEST(GceCloud, DiskNameInTwoZonesIsRefused) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  for (const char* zone : {"us-central1-b", "us-central1-c"}) {
    c.fake->Put(std::string("zones/") + zone + "/disks", "twin",
                std::string(R"({"name":"twin","zone":"zones/)") + zone + R"(","sizeGb":"10"})");
  }
  const std::string said = "GCE persistent disk name was found in multiple zones: \"twin\"";
  EXPECT_EQ(g->DeleteDisk("twin").message(), said);
  EXPECT_EQ(g->GetAutoLabelsForPD("twin", "").status().message(), said);
  EXPECT_NE(c.fake->Resource("zones/us-central1-b/disks/twin"), "");
  EXPECT_NE(c.fake->Resource("zones/us-central1-c/disks/twin"), "");
  EXPECT_EQ(c.fake->server().Count("DELETE", "/disks/twin"), 0u);
  // In one zone by name, the zone's disk alone is read.
  EXPECT_EQ(g->GetAutoLabelsForPD("twin", "us-central1-c")->at(kZoneLabel), "us-central1-c");
}

// Route listings read at most 25 pages (the fake serves two routes a page):
// past them the first 50 routes of the cluster are kept, never a 26th page
// is read, and the truncation is logged; exactly 25 pages, the last without
// a next-page token, are a complete listing and log nothing.
TEST(GceCloud, RouteListingStopsAfter25Pages) {
  for (const auto& [stored, truncated] : {std::pair{53, true}, std::pair{50, false}}) {
    SCOPED_TRACE(stored);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    for (int i = 0; i < stored; ++i) {
      const std::string name = fmt::format("corvane-r{:02}", i);
      c.fake->Put("global/routes", name,
                  R"({"name":")" + name + R"(","network":")" + g->NetworkURL() +
                      R"(","description":"cvz-node-route","destRange":"10.244.)" + std::to_string(i) +
                      R"(.0/24","nextHopInstance":"zones/us-central1-b/instances/node-1"})");
    }
    base::testing::LogCapture log;
    auto routes = g->ListRoutes("corvane");
    ASSERT_TRUE(routes.ok()) << routes.status().message();
    EXPECT_EQ(routes->size(), 50u);
    EXPECT_EQ(c.fake->server().Count("GET", "global/routes"), 25u);
    EXPECT_EQ(log.Has("ListRoutes exceeded maxPages=25 for Routes.List; truncating."), truncated);
  }
}

// The ownership test of a requested IP reads at most 25 pages of the
// region's addresses: an address first listed on the 26th is not owned.
TEST(GceCloud, AddressOwnershipStopsAfter25Pages) {
  for (const auto& [stored, owned] : {std::pair{51, false}, std::pair{50, true}}) {
    SCOPED_TRACE(stored);
    Cloud c;
    auto g = c.Make();
    ASSERT_TRUE(g);
    for (int i = 0; i < stored; ++i) {
      const std::string name = fmt::format("addr-{:02}", i);
      c.fake->Put("regions/us-central1/addresses", name,
                  R"({"name":")" + name + R"(","address":"192.0.2.)" + std::to_string(i + 1) + R"("})");
    }
    auto svc = LoadBalancerService("web", "11112222-3333-4444-5555-666677778888", {80});
    svc.Spec.LoadBalancerIP = "192.0.2." + std::to_string(stored);  // the last one listed
    base::testing::LogCapture log;
    auto st = g->EnsureLoadBalancer("corvane", svc, {ReadyNode("node-0", "")});
    EXPECT_EQ(st.ok(), owned) << st.status().message();
    if (!owned) {
      EXPECT_EQ(st.status().message(), "requested ip " + svc.Spec.LoadBalancerIP +
                                           " is neither static nor assigned to LB a1111222233334444555566667777888"
                                           "(default/web)");
    }
    EXPECT_EQ(log.Has("projectOwnsStaticIP exceeded maxPages=25 for Addresses.List; truncating."), !owned);
  }
}

// A cluster's routes are those named after the first 26 bytes of its name,
// on the provider's network, with the node-route description; the target
// node is the last segment of the next-hop instance link.
TEST(GceCloud, RouteListingKeepsOnlyTheClustersRoutes) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::string cluster = "abcdefghijklmnopqrstuvwxyz1234";  // 30 bytes
  const std::string prefix = cluster.substr(0, 26);
  struct Case {
    std::string name, network, description;
    bool listed;
  } cases[] = {
      {prefix + "-own", g->NetworkURL(), "cvz-node-route", true},
      {prefix + "-elsewhere", g->NetworkURL() + "-other", "cvz-node-route", false},
      {prefix + "-foreign", g->NetworkURL(), "other", false},
      {"zz-" + prefix + "-x", g->NetworkURL(), "cvz-node-route", false},
  };
  for (const auto& tc : cases) {
    c.fake->Put("global/routes", tc.name,
                R"({"name":")" + tc.name + R"(","network":")" + tc.network + R"(","description":")" + tc.description +
                    R"(","destRange":"10.244.1.0/24","nextHopInstance":"https://x/compute/v1/projects/p/zones/z/instances/node-1"})");
  }
  auto routes = g->ListRoutes(cluster);
  ASSERT_TRUE(routes.ok()) << routes.status().message();
  std::set<std::string> names;
  for (const auto& r : *routes) {
    names.insert(r.Name);
    EXPECT_EQ(r.TargetNode, "node-1");
  }
  for (const auto& tc : cases) EXPECT_EQ(names.count(tc.name), tc.listed ? 1u : 0u) << tc.name;
  // Routes it makes carry the same 26-byte prefix.
  ASSERT_TRUE(g->CreateRoute(cluster, "made", {"", "node-1", "10.244.2.0/24", false}).ok());
  EXPECT_NE(c.fake->Resource("global/routes/" + prefix + "-made"), "");
  // A page of another shape fails the listing: a route read with an empty
  // range or target node would look stale and be deleted.
  const std::string own = R"("name":")" + prefix + R"(-own","network":")" + g->NetworkURL() +
                          R"(","description":"cvz-node-route")";
  for (const std::string body : {std::string(R"({"items":{"name":"x"}})"), std::string(R"({"items":["x"]})"),
                                 R"({"items":[{)" + own + R"(,"destRange":24,"nextHopInstance":"zones/z/instances/node-1"}]})",
                                 R"({"items":[{)" + own + R"(,"destRange":"10.244.1.0/24","nextHopInstance":["node-1"]}]})"}) {
    c.fake->server().Inject({"GET", "global/routes", 200, body, 1});
    EXPECT_FALSE(g->ListRoutes(cluster).ok()) << body;
  }
}

TEST(GceCloud, SshKeyIsAddedOnce) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddSSHKeyToAllInstances("alice", " ssh-rsa AAAA \n").ok());
  ASSERT_TRUE(g->AddSSHKeyToAllInstances("alice", "ssh-rsa AAAA").ok());
  EXPECT_EQ(c.fake->server().Count("POST", "setCommonInstanceMetadata"), 1u);
  EXPECT_NE(c.fake->Resource("project/project").find("alice:ssh-rsa AAAA alice@alice"), std::string::npos);
}

// An "sshKeys" item written without a value gets one, after an empty old
// value; the other items go back as they were read.
TEST(GceCloud, SshKeyJoinsAnItemWithoutValue) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  c.fake->Put("project", "project",
              R"({"name":"proj-1","commonInstanceMetadata":{"fingerprint":"f1","items":[)"
              R"({"key":"other","value":"x"},{"key":"sshKeys"}]}})");
  ASSERT_TRUE(g->AddSSHKeyToAllInstances("alice", "ssh-rsa AAAA").ok());
  Json p = Parse(c.fake->Resource("project/project"));
  const auto& items = p["commonInstanceMetadata"]["items"];
  ASSERT_TRUE(items.IsArray() && items.Size() == 2) << c.fake->Resource("project/project");
  EXPECT_EQ(Str(items[0], "value"), "x");
  EXPECT_EQ(Str(items[1], "value"), "\nalice:ssh-rsa AAAA alice@alice");
  EXPECT_EQ(Str(p["commonInstanceMetadata"], "fingerprint"), "f1");
}

// The resource family: each kind's calls reach its own collection and are
// counted under the kind's request words; creating calls answer the
// record as read back; the deletes of the ingress kinds take a missing
// resource as done, uncounted, while the others return the 404 counted.
// A region's zone listing of another shape fails whole, never read as a
// region with fewer zones (whose instance groups would then stay behind).
TEST(GceCloud, AZoneListingOfAnotherShapeFailsWhole) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  for (const char* body : {R"({"items":{"name":"us-central1-b"}})", R"({"items":["us-central1-b"]})",
                           R"({"items":[{"name":["us-central1-b"],"region":"regions/us-central1"}]})"}) {
    c.fake->server().Inject({"GET", "projects/proj-1/zones", 200, body, 1});
    EXPECT_FALSE(g->ListZonesInRegion("us-central1").ok()) << body;
  }
  EXPECT_EQ(g->ListZonesInRegion("us-central1")->size(), 2u);
}

TEST(GceCloud, ResourceOperationsReachTheirCollectionsUnderTheirOwnLabels) {
  Cloud c;
  auto g = c.Make();
  ASSERT_TRUE(g);
  const std::string na = kNotApplicable, region = "us-central1", zone = "us-central1-b";
  auto rec = [](const std::string& json) { return Parse(json); };

  // Changes and reads, each with the label it must be counted under.
  struct Case {
    std::string what, request, region, zone;
    std::function<base::Status()> call;
  };
  Json bs = rec(R"({"name":"bs1","protocol":"TCP"})");
  Json bs2 = rec(R"({"name":"bs1","protocol":"UDP"})");
  Json cert = rec(R"({"name":"cert1","certificate":"c"})");
  Json hc = rec(R"({"name":"hc1","port":80})");
  Json pool = rec(R"({"name":"tp1"})");
  std::string created_map_link, created_cert_link;
  std::vector<Case> cases = {
      {"reserve a global address", "address_reserve", "", na,
       [&] { return g->ReserveGlobalAddress(rec(R"({"name":"ga1"})")); }},
      {"read it back", "address_get", "", na, [&] { return g->GetGlobalAddress("ga1").status(); }},
      {"reserve a regional address", "address_reserve", region, na,
       [&] { return g->ReserveRegionAddress(rec(R"({"name":"ra1"})"), region); }},
      {"create a global backend service", "backendservice_create", "", na,
       [&] { return g->CreateGlobalBackendService(bs); }},
      {"update it", "backendservice_update", "", na, [&] { return g->UpdateGlobalBackendService(bs2); }},
      {"its health", "backendservice_get_health", "", na,
       [&] { return g->GetGlobalBackendServiceHealth("bs1", "ig-link").status(); }},
      {"create a regional backend service", "backendservice_create", region, na,
       [&] { return g->CreateRegionBackendService(bs, region); }},
      {"list them", "backendservice_list", region, na, [&] { return g->ListRegionBackendServices(region).status(); }},
      {"create a certificate", "cert_create", na, na,
       [&] {
         auto got = g->CreateSslCertificate(cert);
         if (got.ok()) created_cert_link = Str(*got, "selfLink");
         return got.status();
       }},
      {"create a legacy HTTPS health check", "healthcheck_create_legacy", na, na,
       [&] { return g->CreateHttpsHealthCheck(hc); }},
      {"read it", "healthcheck_get_legacy", na, na, [&] { return g->GetHttpsHealthCheck("hc1").status(); }},
      {"create a health check", "healthcheck_create", na, na, [&] { return g->CreateHealthCheck(hc); }},
      {"create an instance group", "instancegroup_create", na, zone,
       [&] { return g->CreateInstanceGroup("ig1", zone).status(); }},
      {"name its ports", "instancegroup_set_namedports", na, zone,
       [&] { return g->SetNamedPortsOfInstanceGroup("ig1", zone, {{"http", 80}}); }},
      {"add an instance to it", "instancegroup_add_instances", na, zone,
       [&] { return g->AddInstancesToInstanceGroup("ig1", zone, {"https://x/zones/us-central1-b/instances/node-0"}); }},
      {"create a target pool", "targetpool_create", region, na,
       [&] { return g->CreateTargetPool(pool, region).status(); }},
      {"add an instance to it", "targetpool_add_instances", region, na,
       [&] { return g->AddInstancesToTargetPool("tp1", region, {"/zones/us-central1-b/instances/node-0"}); }},
      {"create a URL map", "urlmap_create", na, na,
       [&] {
         auto got = g->CreateUrlMap(*g->GetGlobalBackendService("bs1"), "um1");
         if (got.ok()) created_map_link = Str(*got, "selfLink");
         return got.status();
       }},
      {"create an HTTPS proxy", "targetproxy_create", na, na,
       [&] {
         return g->CreateTargetHttpsProxy(*g->GetUrlMap("um1"), *g->GetSslCertificate("cert1"), "px1").status();
       }},
      {"create an HTTP proxy", "targetproxy_create", na, na,
       [&] { return g->CreateTargetHttpProxy(*g->GetUrlMap("um1"), "px2").status(); }},
      {"point it at the map", "targetproxy_set_url_map", na, na,
       [&] { return g->SetUrlMapForTargetHttpProxy(*g->GetTargetHttpProxy("px2"), *g->GetUrlMap("um1")); }},
      {"the region's zones", "zones_list", region, na,
       [&] {
         auto zones = g->ListZonesInRegion(region);
         if (zones.ok() && zones->size() != 2) return base::DataLoss("the fake has two zones in the region");
         return zones.status();
       }},

      {"a global forwarding rule", "forwardingrule_create", "", na,
       [&] { return g->CreateGlobalForwardingRule("proxy-link", "203.0.113.99", "gfr1", "80-80").status(); }},
      {"move its target", "forwardingrule_set_proxy", "", na,
       [&] { return g->SetProxyForGlobalForwardingRule("gfr1", "other-link"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const uint64_t before = Samples(k.request, k.region, k.zone);
    auto st = k.call();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_GT(Samples(k.request, k.region, k.zone), before) << k.request;
  }

  // What the service holds now.
  EXPECT_EQ(Str(Parse(c.fake->Resource("global/backendServices/bs1")), "protocol"), "UDP") << "the update replaced it";
  auto rule = Parse(c.fake->Resource("global/forwardingRules/gfr1"));
  EXPECT_EQ(Str(rule, "IPProtocol"), "TCP");
  EXPECT_EQ(Str(rule, "portRange"), "80-80");
  EXPECT_EQ(Str(rule, "target"), "other-link");
  auto proxy = Parse(c.fake->Resource("global/targetHttpsProxies/px1"));
  EXPECT_EQ(Str(proxy, "urlMap"), created_map_link);
  ASSERT_TRUE(proxy.HasMember("sslCertificates"));
  EXPECT_EQ(ToText(proxy["sslCertificates"]), "[\"" + created_cert_link + "\"]");
  EXPECT_EQ(Str(Parse(c.fake->Resource("global/urlMaps/um1")), "defaultService"),
            Str(*g->GetGlobalBackendService("bs1"), "selfLink"));
  EXPECT_EQ(ToText(Parse(c.fake->Resource("zones/us-central1-b/instanceGroups/ig1"))["namedPorts"]),
            R"([{"name":"http","port":80}])");
  EXPECT_NE(Str(*g->CreateTargetPool(rec(R"({"name":"tp2"})"), region), "selfLink"), "")
      << "the pool as read back, with the fields the service fills";

  // An empty list: nothing sent to an instance group, still sent to a pool.
  const uint64_t group_adds = Samples("instancegroup_add_instances", na, zone);
  EXPECT_TRUE(g->AddInstancesToInstanceGroup("no-such-group", zone, {}).ok());
  EXPECT_EQ(Samples("instancegroup_add_instances", na, zone), group_adds);
  EXPECT_TRUE(IsHttpCode(g->AddInstancesToTargetPool("no-such-pool", region, {}), 404));

  // A refused certificate insert is one error; only a failed wait counts twice.
  const double cert_errors = Errors("cert_create", na, na);
  c.fake->server().Inject({"POST", "/sslCertificates", 400, R"({"error":{"code":400,"message":"bad"}})", 1});
  EXPECT_TRUE(IsHttpCode(g->CreateSslCertificate(rec(R"({"name":"cert2"})")).status(), 400));
  EXPECT_EQ(Errors("cert_create", na, na), cert_errors + 1);

  // Missing resources on delete.
  struct Missing {
    std::string request, region, zone;
    std::function<base::Status()> call;
    bool done;  // taken as deleted, nothing counted
  } missing[] = {
      {"urlmap_delete", na, na, [&] { return g->DeleteUrlMap("gone"); }, true},
      {"targetproxy_delete", na, na, [&] { return g->DeleteTargetHttpsProxy("gone"); }, true},
      {"cert_delete", na, na, [&] { return g->DeleteSslCertificate("gone"); }, true},
      {"backendservice_delete", region, na, [&] { return g->DeleteRegionBackendService("gone", region); }, true},
      {"firewall_delete", na, na, [&] { return g->DeleteFirewall("gone"); }, false},
      {"forwardingrule_delete", region, na, [&] { return g->DeleteRegionForwardingRule("gone", region); }, false},
      {"address_delete", "", na, [&] { return g->DeleteGlobalAddress("gone"); }, false},
      {"healthcheck_delete_legacy", na, na, [&] { return g->DeleteHttpHealthCheck("gone"); }, false},
      {"instancegroup_delete", na, zone, [&] { return g->DeleteInstanceGroup("gone", zone); }, false},
      {"targetpool_delete", region, na, [&] { return g->DeleteTargetPool("gone", region); }, false},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.request);
    const double errors = Errors(m.request, m.region, m.zone);
    const uint64_t samples = Samples(m.request, m.region, m.zone);
    auto st = m.call();
    if (m.done) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(Samples(m.request, m.region, m.zone), samples);
    } else {
      EXPECT_TRUE(IsHttpCode(st, 404)) << st.message();
      EXPECT_EQ(Errors(m.request, m.region, m.zone), errors + 1);
    }
  }
  const double get_errors = Errors("urlmap_get", na, na);
  EXPECT_TRUE(IsHttpCode(g->GetUrlMap("gone").status(), 404));
  EXPECT_EQ(Errors("urlmap_get", na, na), get_errors + 1);

  // Deletes of what exists.
  EXPECT_TRUE(g->DeleteTargetHttpsProxy("px1").ok());
  EXPECT_EQ(c.fake->Resource("global/targetHttpsProxies/px1"), "");
}


}  // namespace
}  // namespace unicorv::pkg::cloudprovider::gce
