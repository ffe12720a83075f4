#include "pkg/cloudprovider/providers/aws/aws.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/apierror.h"
#include "pkg/cloudprovider/providers/aws/fake/fake.h"
#include "pkg/cloudprovider/providers/aws/loadbalancer.h"
#include "pkg/cloudprovider/providers/aws/metrics.h"
#include "pkg/cloudprovider/providers/aws/subnets.h"
#include "pkg/cloudprovider/testing/controllers.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::cloudprovider::aws {
namespace {

using namespace std::chrono_literals;
using cloudprovider::testing::ControllerBed;
using cloudprovider::testing::LoadBalancerService;
using cloudprovider::testing::ReadyNode;

TEST(AwsNames, VolumeAndInstanceIDs) {
  struct Case {
    std::string in, out;  // out "" : refused
  };
  for (const auto& c : {Case{"vol-0a1b", "vol-0a1b"}, Case{"aws:///vol-0a1b", "vol-0a1b"},
                        Case{"aws://eu-west-1b/vol-0a1b", "vol-0a1b"}, Case{"aws://vol-0a1b", ""},
                        Case{"aws://zone/vol-1/extra", ""}, Case{"aws://zone/disk-1", ""}, Case{"gce://zone/vol-1", ""},
                        Case{"vol-1%zz", ""}, Case{"aws://zone/vol-%61b", "vol-ab"}, Case{"vol-a+b", "vol-a+b"}}) {
    auto r = MapToAWSVolumeID(c.in);
    EXPECT_EQ(r.ok() ? *r : "", c.out) << c.in;
  }
  EXPECT_NE(MapToAWSVolumeID("vol-1%zz").status().message().find("Invalid disk name"), std::string::npos);
  for (const auto& c : {Case{"aws:///us-east-1a/i-0abc", "i-0abc"}, Case{"i-0abc", "i-0abc"},
                        Case{"aws:///a/b/i-0abc", ""}, Case{"vol-0abc", ""}, Case{"i-1%zz", ""},
                        Case{"aws:///zone/i-a+b", "i-a+b"}}) {
    auto r = MapToAWSInstanceID(c.in);
    EXPECT_EQ(r.ok() ? *r : "", c.out) << c.in;
  }
  EXPECT_TRUE(MapToAWSInstanceID("i-1%zz").status().message().starts_with("Invalid instance name (i-1%zz): "));
  EXPECT_EQ(MapToAWSInstanceID("aws:///a/b/i-0abc").status().message(),
            "Invalid format for AWS instance (aws:///a/b/i-0abc)");
  EXPECT_EQ(*AzToRegion("us-east-1a"), "us-east-1");
  EXPECT_EQ(AzToRegion("").status().message(), "invalid (empty) AZ");
}

TEST(AwsTagging, ClusterTagsAndFilters) {
  Tagging t;
  ASSERT_TRUE(t.Init("", "c1").ok());
  EXPECT_EQ(t.BuildTags("owned", {}), (Tags{{"corvane.internal/cluster/c1", "owned"}}));
  EXPECT_FALSE(t.HasClusterTag({{"CorvaneCluster", "c2"}, {"corvane.internal/cluster/c1", "owned"}}));
  EXPECT_TRUE(t.HasClusterTag({{"corvane.internal/cluster/c1", ""}, {"CorvaneCluster", "c2"}}));
  std::vector<std::pair<std::string, std::vector<std::string>>> f;
  t.AddFilters(&f);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].second, (std::vector<std::string>{"CorvaneCluster", "corvane.internal/cluster/c1"}));
  Tagging legacy;
  ASSERT_TRUE(legacy.Init("c1", "").ok());
  EXPECT_EQ(legacy.BuildTags("owned", {}).at("CorvaneCluster"), "c1");
  Tagging bad;
  EXPECT_EQ(bad.InitFromTags({{"CorvaneCluster", "a"}, {"corvane.internal/cluster/b", "owned"}}).message(),
            "ClusterID tags did not match: \"b\" vs \"a\"");
  // The own instance's tags: the current key's rest is the ID (its value
  // is not read); two of one kind are refused.
  struct Case {
    std::vector<std::pair<std::string, std::string>> tags;
    std::string legacy, id, error;
  } cases[] = {
      {{{"Name", "n"}, {"corvane.internal/cluster/c7", ""}}, "", "c7", ""},
      {{{"CorvaneCluster", "c8"}}, "c8", "", ""},
      {{{"corvane.internal/cluster/a", "owned"}, {"corvane.internal/cluster/b", "owned"}}, "", "",
       "Found multiple cluster tags with prefix corvane.internal/cluster/ (\"a\" and \"b\")"},
      {{{"CorvaneCluster", "a"}, {"CorvaneCluster", "b"}}, "", "", "Found multiple CorvaneCluster tags (\"a\" and \"b\")"},
  };
  for (const auto& k : cases) {
    auto ids = FindClusterIDs(k.tags);
    if (!k.error.empty()) {
      EXPECT_EQ(ids.status().message(), k.error);
      continue;
    }
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    EXPECT_EQ(*ids, std::make_pair(k.legacy, k.id));
  }
  Tagging none;
  ASSERT_TRUE(none.InitFromTags({}).ok());
  EXPECT_TRUE(none.HasClusterTag({}));
  EXPECT_TRUE(none.BuildTags("owned", {}).empty());
}

TEST(AwsConfig, GlobalSectionAndUnknownKeys) {
  auto c = ReadConfig("[Global]\nZone = eu-west-1b\nCorvaneClusterID = c9\nDisableSecurityGroupIngress = true\n"
                      "NoSuchKey = x\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Zone, "eu-west-1b");
  EXPECT_EQ(c->CorvaneClusterID, "c9");
  EXPECT_TRUE(c->DisableSecurityGroupIngress);
  EXPECT_FALSE(ReadConfig("[Global]\nDisableStrictZoneCheck = perhaps\n").ok());
}

// A section the record lacks is warned about and skipped, also one with
// nothing under it, and a subsection of the one section is such a section:
// its variables never reach the known section. The known one matches in any case.
TEST(AwsConfig, UnknownSectionsAndSubsectionsAreWarnedAndSkipped) {
  struct Case {
    const char* text;
    const char* want;     // the Zone read
    const char* warning;  // the one warning, or none
  } cases[] = {
      {"[Global]\nZone = eu-west-1b\n[Globl]\n", "eu-west-1b", "AWS provider config: unknown section \"globl\" ignored (line 3)"},
      {"[Global \"x\"]\nZone = eu-west-1b\n", "", "AWS provider config: unknown section \"global\" \"x\" ignored (line 1)"},
      {"[Other]\nZone = other\n[global]\nZone = eu-west-1b\n", "eu-west-1b",
       "AWS provider config: unknown section \"other\" ignored (line 1)"},
      {"[GLOBAL]\nZone = eu-west-1b\n", "eu-west-1b", nullptr},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    auto r = ReadConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    EXPECT_EQ(r->Zone, c.want) << c.text;
    auto lines = log.Lines();
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("AWS provider config: unknown section"); });
    EXPECT_EQ(lines, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << c.text;
  }
}

TEST(AwsVolumes, Io1IopsAreTheProductWithinEBSBounds) {
  struct Case {
    int64_t gib, per_gib, want;
  } cases[] = {
      {4, 10, 100},            // raised to the least
      {1000, 50, 20000},       // cut to the most
      {10, 0, 100},
      {50, 30, 1500},
      {1000, 3000000, 20000},  // a product past the range of int
  };
  for (const auto& c : cases) EXPECT_EQ(Io1Iops(c.gib, c.per_gib), c.want) << c.gib << " GiB at " << c.per_gib;
}

// Several attachments are warned of with the volume's record, one without a
// state with its own record; the last with a state decides.
TEST(AwsVolumes, AttachmentStateLinesShowTheRecords) {
  auto vol = ParseXml(
      "<volume><volumeId>vol-1</volumeId><status>in-use</status><attachmentSet>"
      "<item><instanceId>i-1</instanceId><device>/dev/xvdf</device></item>"
      "<item><instanceId>i-2</instanceId><device>/dev/xvdg</device><status>attached</status></item>"
      "</attachmentSet></volume>");
  ASSERT_TRUE(vol.ok()) << vol.status().message();
  base::testing::LogCapture log;
  std::string state;
  const XmlElement* last = VolumeAttachmentState(*vol, &state);
  EXPECT_EQ(state, "attached");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Text("instanceId"), "i-2");
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("Found multiple attachments for volume \"vol-1\": {VolumeId: vol-1, State: in-use, "
                                     "Attachments: [{Device: /dev/xvdf, InstanceId: i-1} {Device: /dev/xvdg, InstanceId: "
                                     "i-2, State: attached}]}",
                                     "Ignoring nil attachment state for volume \"vol-1\": {Device: /dev/xvdf, InstanceId: "
                                     "i-1}"));
}

TEST(AwsDevices, AllocatorHandsOutLeastRecentlyUsedNames) {
  DeviceAllocator a;
  std::map<std::string, std::string> in_use{{"a1", "vol-root"}, {"ba", "vol-x"}};
  auto first = a.GetNext(in_use);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "bb");
  a.Deprioritize("bb");
  a.Deprioritize("zz");  // not one of ours: nothing changes
  EXPECT_EQ(*a.GetNext(in_use), "bc");
  for (char x : {'b', 'c'}) {
    for (char y = 'a'; y <= 'z'; ++y) in_use[std::string{x, y}] = "v";
  }
  EXPECT_EQ(a.GetNext(in_use).status().message(), "no devices are available");
}

struct Cloud_ {
  Cloud_() {
    pki = std::move(*fakecloud::Pki::New());
    fake = std::move(*fake::FakeAws::Start(*pki));
    const std::string tag = "corvane.internal/cluster/c1";
    fake->AddInstance({"i-1", "node-1.ec2.internal", "10.0.1.1", "54.0.0.1", "us-east-1a", "subnet-a", "running",
                       {{tag, "owned"}}, {}, {"sg-nodes"}});
    fake->AddInstance({"i-2", "node-2.ec2.internal", "10.0.1.2", "", "us-east-1b", "subnet-b", "running",
                       {{tag, "owned"}}, {}, {"sg-nodes"}});
    fake->AddInstance({"i-3", "node-3.ec2.internal", "10.0.1.3", "", "us-east-1b", "subnet-b", "stopped",
                       {{tag, "owned"}}, {}, {"sg-nodes"}});
    cfg.EC2Endpoint = cfg.ELBEndpoint = cfg.MetadataURL = fake->Url();
    cfg.CAFile = pki->ca_file;
  }
  std::unique_ptr<Cloud> Make() {
    Settings s;
    s.clock = &clock;
    s.credentials = credentialprovider::aws::Credentials{fake::kAccessKey, fake::kSecretKey, ""};
    auto c = Cloud::New(&cfg, s);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  base::clock::FakeClock clock;
  fakecloud::ClockPump pump{clock, 1s};
  std::unique_ptr<fakecloud::Pki> pki;
  std::unique_ptr<fake::FakeAws> fake;
  CloudConfig cfg;
};

// Reservations made in the process count as taken until the attachment
// ends: two attaches on one node never share a name, though EC2 lists
// neither volume yet, and a reservation is released only for its volume.
TEST(AwsDevices, InProcessReservationsKeepAttachesApart) {
  Cloud_ c;
  auto cloud = c.Make();
  ASSERT_NE(cloud, nullptr);
  Ec2Instance in;
  in.PrivateDnsName = "node-1.ec2.internal";
  in.BlockDevices = {{"/dev/sda1", "vol-root"}, {"/dev/xvdba", "vol-x"}, {"/dev/sdzzz", "vol-odd"}};
  base::testing::LogCapture logs;
  auto a = cloud->GetMountDeviceForTest(in, "vol-a", true);
  auto b = cloud->GetMountDeviceForTest(in, "vol-b", true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->second || b->second);
  EXPECT_NE(a->first, b->first);
  for (const auto& dev : {a->first, b->first}) {
    EXPECT_TRUE(dev.size() == 2 && (dev[0] == 'b' || dev[0] == 'c') && dev != "ba") << dev;
  }
  EXPECT_TRUE(logs.Has("Unexpected EBS DeviceName: \"/dev/sdzzz\""));

  auto again = cloud->GetMountDeviceForTest(in, "vol-a", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::make_pair(a->first, true));
  EXPECT_TRUE(logs.Has("Got assignment call for already-assigned volume: " + a->first + "@vol-a"));
  EXPECT_EQ(*cloud->GetMountDeviceForTest(in, "vol-x", false), std::make_pair(std::string("ba"), true));
  EXPECT_EQ(*cloud->GetMountDeviceForTest(in, "vol-c", false), std::make_pair(std::string(), false));

  EXPECT_FALSE(cloud->EndAttachingForTest(in, "vol-b", a->first));  // another volume's reservation stays
  EXPECT_EQ(*cloud->GetMountDeviceForTest(in, "vol-a", false), std::make_pair(a->first, true));
  EXPECT_TRUE(cloud->EndAttachingForTest(in, "vol-a", a->first));
  EXPECT_EQ(*cloud->GetMountDeviceForTest(in, "vol-a", false), std::make_pair(std::string(), false));
  EXPECT_FALSE(cloud->EndAttachingForTest(in, "vol-a", a->first));  // nothing left to release
}

api::Node AwsNode(const std::string& name, const std::string& id, const std::string& cidr = "") {
  api::Node n = ReadyNode(name, cidr);
  n.Spec.ProviderID = "aws:///us-east-1a/" + id;
  return n;
}

TEST(AwsCloud, ConstructsFromMetadataAndAnswersForTheNodeAsked) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Region(), "us-east-1");
  EXPECT_EQ(a->tagging().ClusterID(), "c1");
  EXPECT_EQ(a->GetZone()->FailureDomain, "us-east-1a");
  EXPECT_EQ(*a->CurrentNodeName("whatever"), "ip-10-0-0-1.ec2.internal");
  auto addrs = a->NodeAddresses("node-2.ec2.internal");
  ASSERT_TRUE(addrs.ok()) << addrs.status().message();
  EXPECT_EQ(*addrs, (std::vector<api::NodeAddress>{{"InternalIP", "10.0.1.2"}, {"InternalDNS", "node-2.ec2.internal"}}));
  auto local = a->NodeAddresses("");
  EXPECT_EQ((*local)[0], (api::NodeAddress{"InternalIP", "10.0.0.1"}));
  EXPECT_EQ(*a->InstanceID("node-1.ec2.internal"), "/us-east-1a/i-1");
  EXPECT_EQ(*GetInstanceProviderID(*a, "node-1.ec2.internal"), "aws:///us-east-1a/i-1");
  EXPECT_EQ(*a->NodeAddressesByProviderID("aws:///us-east-1a/i-1"),
            (std::vector<api::NodeAddress>{{"InternalIP", "10.0.1.1"}, {"ExternalIP", "54.0.0.1"},
                                           {"InternalDNS", "node-1.ec2.internal"}}));
  // A stopped instance is no running node.
  EXPECT_TRUE(base::Is(a->ExternalID("node-3.ec2.internal").status(), kInstanceNotFound));
  EXPECT_EQ(a->InstanceType("ghost").status().message(),
            "getInstanceByNodeName failed for \"ghost\" with instance not found");
}

// The zone comes from the configuration or else the metadata service; a
// zone too short to name a region, or cluster IDs that disagree, refuse the
// provider; turning the strict zone check off only says so.
TEST(AwsCloud, ConstructionTakesTheZoneAndRefusesWhatCannotBeOne) {
  struct Case {
    std::string zone, legacy, id;
    bool strict_off;
    std::string error, region;
  } cases[] = {
      {"", "", "c1", false, "", "us-east-1"},  // the metadata service's us-east-1a
      {"x", "", "c1", false, "invalid AWS zone in config file: x", ""},
      {"us-east-1a", "a", "b", false, "ClusterID tags did not match: \"b\" vs \"a\"", ""},
      {"us-east-1b", "", "c1", true, "", "us-east-1"},
  };
  for (const auto& k : cases) {
    Cloud_ c;
    c.cfg.Zone = k.zone;
    c.cfg.CorvaneClusterTag = k.legacy;
    c.cfg.CorvaneClusterID = k.id;
    c.cfg.DisableStrictZoneCheck = k.strict_off;
    Settings s;
    s.clock = &c.clock;
    s.credentials = credentialprovider::aws::Credentials{fake::kAccessKey, fake::kSecretKey, ""};
    base::testing::LogCapture log;
    auto a = Cloud::New(&c.cfg, s);
    if (!k.error.empty()) {
      EXPECT_EQ(a.status().message(), k.error) << k.zone;
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ((*a)->Region(), k.region);
    EXPECT_TRUE(IsRegionValid(k.region));
    EXPECT_EQ(log.Has("Strict AWS zone checking is disabled.  Proceeding with zone: " + k.zone), k.strict_off);
    EXPECT_EQ(log.Has("Zone not specified in configuration file; querying AWS metadata service"), k.zone.empty());
  }
}

TEST(AwsCloud, UnsignedOrFailingCallsAreErrors) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  for (int code : {429, 500, 503}) {
    c.fake->server().Inject({"POST", "/", code, "<Response><Errors><Error><Code>Throttling</Code><Message>slow down"
                                                "</Message></Error></Errors></Response>", 1, "text/xml"});
    auto r = a->InstanceType("node-1.ec2.internal");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("Throttling"), std::string::npos) << r.status().message();
  }
  Settings s;
  s.clock = &c.clock;
  s.credentials = credentialprovider::aws::Credentials{"AKIDOTHER", "x", ""};
  EXPECT_FALSE(Cloud::New(&c.cfg, s).ok());
}

TEST(AwsCloud, WithoutAClusterIDNothingIsChanged) {
  Cloud_ c;
  c.fake = std::move(*fake::FakeAws::Start(*c.pki, ""));
  c.fake->AddInstance({"i-1", "node-1.ec2.internal", "10.0.1.1", "", "us-east-1a", "subnet-a", "running", {}, {}, {}});
  c.cfg.EC2Endpoint = c.cfg.ELBEndpoint = c.cfg.MetadataURL = c.fake->Url();
  auto a = c.Make();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tagging().ClusterID(), "");
  EXPECT_FALSE(a->CreateRoute("c1", "", {"", "node-1.ec2.internal", "10.244.1.0/24", false}).ok());
  VolumeOptions o;
  o.CapacityGB = 1;
  EXPECT_FALSE(a->CreateDisk(o).ok());
  auto svc = LoadBalancerService("web", "u-1", {80});
  EXPECT_FALSE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_TRUE(c.fake->Routes().empty());
  EXPECT_FALSE(c.fake->HasLoadBalancer(GetLoadBalancerName(svc)));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + GetLoadBalancerName(svc)), "");
  // Reading still works.
  EXPECT_TRUE(a->ListRoutes("c1").ok());
}

// Seen from a provider that cannot tell this cluster's resources from
// others', a load balancer that exists is neither changed nor deleted, and
// neither are the groups that admit it to the nodes.
TEST(AwsCloud, WithoutAClusterIDALoadBalancerIsLeftAsItIs) {
  Cloud_ c;
  auto owner = c.Make();
  ASSERT_TRUE(owner);
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0002", {80});
  ASSERT_TRUE(owner->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  const std::string lb = GetLoadBalancerName(svc);
  const std::string group = c.fake->GroupID("cvz-elb-" + lb);
  ASSERT_FALSE(group.empty());
  ASSERT_TRUE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));

  // The same account, from an instance without a cluster tag.
  c.fake->AddInstance({"i-bare", "ip-10-0-0-9.ec2.internal", "10.0.0.9", "", "us-east-1a", "subnet-a", "running",
                       {}, {}, {"sg-nodes"}});
  c.fake->SetSelf("i-bare");
  auto other = c.Make();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->tagging().ClusterID(), "");
  const std::vector<api::Node> nodes = {AwsNode("node-1.ec2.internal", "i-1"), AwsNode("node-2.ec2.internal", "i-2")};
  struct Case {
    const char* op;
    std::function<base::Status()> call;
    const char* want;
  };
  const Case cases[] = {
      {"EnsureLoadBalancer", [&] { return other->EnsureLoadBalancer("c1", svc, nodes).status(); },
       "no cluster ID: load balancers are not made"},
      {"UpdateLoadBalancer", [&] { return other->UpdateLoadBalancer("c1", svc, nodes); },
       "no cluster ID: load balancers are not changed"},
      {"EnsureLoadBalancerDeleted", [&] { return other->EnsureLoadBalancerDeleted("c1", svc); },
       "no cluster ID: load balancers are not deleted"},
  };
  for (const auto& tc : cases) {
    base::testing::LogCapture log;
    EXPECT_EQ(tc.call().message(), tc.want) << tc.op;
    EXPECT_TRUE(log.Has(fmt::format("AWS cloud provider has no cluster ID: {} is refused, nothing is changed", tc.op)))
        << tc.op;
  }
  EXPECT_TRUE(c.fake->HasLoadBalancer(lb));
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-1"}));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), group);
  EXPECT_TRUE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));
}

// A service the provider cannot serve is refused with its reason before
// anything is asked of AWS; an update needs the load balancer made first.
TEST(AwsCloud, ServicesItCannotServeAreRefusedBeforeAnyCall) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  const std::vector<api::Node> nodes = {AwsNode("node-1.ec2.internal", "i-1")};
  auto calls = [&] {
    int n = 0;
    for (const char* action : {"DescribeInstances", "DescribeSubnets", "DescribeSecurityGroups", "CreateSecurityGroup",
                               "DescribeLoadBalancers", "CreateLoadBalancer"}) {
      n += c.fake->Calls(action);
    }
    return n;
  };
  struct Case {
    const char* what;
    std::function<void(api::Service&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"client affinity", [](api::Service& s) { s.Spec.SessionAffinity = "ClientIP"; },
       "unsupported load balancer affinity: ClientIP"},
      {"no affinity", [](api::Service& s) { s.Spec.SessionAffinity = ""; }, "unsupported load balancer affinity: "},
      {"no ports", [](api::Service& s) { s.Spec.Ports.clear(); }, "requested load balancer with no ports"},
      {"a UDP port beside a TCP one", [](api::Service& s) { s.Spec.Ports.push_back({"dns", "UDP", 53, {}, 30053}); },
       "Only TCP LoadBalancer is supported for AWS ELB"},
      {"tcp in lower case", [](api::Service& s) { s.Spec.Ports[0].Protocol = "tcp"; },
       "Only TCP LoadBalancer is supported for AWS ELB"},
      {"an address asked for", [](api::Service& s) { s.Spec.LoadBalancerIP = "10.0.0.5"; },
       "LoadBalancerIP cannot be specified for AWS ELB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0003", {80});
    k.change(svc);
    const int before = calls();
    auto st = a->EnsureLoadBalancer("c1", svc, nodes);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.status().message(), k.want);
    EXPECT_EQ(calls(), before);
    EXPECT_FALSE(c.fake->HasLoadBalancer(GetLoadBalancerName(svc)));
  }
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0003", {80});
  EXPECT_EQ(a->UpdateLoadBalancer("c1", svc, nodes).message(), "Load balancer not found");
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + GetLoadBalancerName(svc)), "");
}

// A port without a node port gets no listener; the log line shows which
// port it was, also when the port has no name.
TEST(AwsCloud, APortWithoutANodePortIsNamedByItsFields) {
  Cloud_ c;
  c.fake = std::move(*fake::FakeAws::Start(*c.pki, ""));
  c.cfg.EC2Endpoint = c.cfg.ELBEndpoint = c.cfg.MetadataURL = c.fake->Url();
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "u-1", {80, 443});
  svc.Spec.Ports[0].Name = "";
  svc.Spec.Ports[0].NodePort = 0;
  base::testing::LogCapture log;
  (void)a->EnsureLoadBalancer("c1", svc, {});
  std::vector<std::string> ignored;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("Ignoring port without NodePort defined: ")) ignored.push_back(l);
  }
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_THAT(ignored[0], ::testing::HasSubstr("Protocol:TCP Port:80 "));
  EXPECT_THAT(ignored[0], ::testing::HasSubstr("NodePort:0"));
}

TEST(AwsCloud, RouteControllerWritesNodeRoutes) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddRoute("10.244.2.0/24", "i-gone", "blackhole");
  ControllerBed bed(a.get(), &c.clock, "c1");
  bed.PutNode(ReadyNode("node-1.ec2.internal", "10.244.1.0/24"));
  bed.PutNode(ReadyNode("node-2.ec2.internal", "10.244.2.0/24"));
  // The dead route is replaced by the creation and dropped by the deletion
  // pass, which run at once; a second pass settles whichever came last.
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  ASSERT_EQ(bed.ReconcileRoutes(), "");
  // Created at once: in either order.
  auto in_fake = c.fake->Routes();
  std::sort(in_fake.begin(), in_fake.end());
  EXPECT_EQ(in_fake, (std::vector<std::string>{"10.244.1.0/24 -> i-1[active]", "10.244.2.0/24 -> i-2[active]"}));
  auto routes = a->ListRoutes("c1");
  ASSERT_TRUE(routes.ok());
  ASSERT_EQ(routes->size(), 2u);
  std::sort(routes->begin(), routes->end(), [](const Route& x, const Route& y) { return x.Name < y.Name; });
  EXPECT_EQ((*routes)[0].Name, "c1-10.244.1.0/24");
  EXPECT_EQ((*routes)[0].TargetNode, "node-1.ec2.internal");
  EXPECT_TRUE(base::Is(a->CreateRoute("c1", "", {"", "ghost", "10.244.9.0/24", false}), kInstanceNotFound));
  ASSERT_TRUE(a->DeleteRoute("c1", (*routes)[0]).ok());
  EXPECT_FALSE(a->DeleteRoute("c1", (*routes)[0]).ok());
}

// The route table is the configured one, tagged or not, else the one the
// cluster's tag marks; a configured table that does not exist is named as
// missing for the cluster.
TEST(AwsCloud, RoutesLiveInTheConfiguredOrTheTaggedTable) {
  const std::string tag = "corvane.internal/cluster/c1";
  struct Case {
    std::string table;
    std::vector<std::string> routes;  // names; "error: ..." for a failure
  } cases[] = {
      {"", {"c1-10.244.1.0/24"}},
      {"rtb-private", {}},  // untagged: used all the same
      {"rtb-none", {"error: unable to find route table for AWS cluster: c1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    Cloud_ c;
    c.fake->SetSubnets({{"subnet-a", "us-east-1a", {{tag, "owned"}}, true},
                        {"subnet-p", "us-east-1a", {{tag, "owned"}}, false}});
    c.fake->AddRoute("10.244.1.0/24", "i-1", "active");
    c.cfg.RouteTableID = tc.table;
    auto a = c.Make();
    ASSERT_TRUE(a);
    auto listed = a->ListRoutes("c1");
    std::vector<std::string> got;
    if (!listed.ok()) got.push_back("error: " + std::string(listed.status().message()));
    for (const auto& r : listed.ok() ? *listed : std::vector<Route>{}) got.push_back(r.Name);
    EXPECT_EQ(got, tc.routes);
  }
}

TEST(AwsCloud, ServiceControllerCreatesUpdatesAndDeletesALoadBalancer) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  ControllerBed bed(a.get(), &c.clock, "c1");
  bed.PutNode(AwsNode("node-1.ec2.internal", "i-1"));
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0000", {80, 443});
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  const std::string lb = "a0000aaaabbbbccccddddeeeeffff000";  // 32 characters
  auto written = bed.Written("web");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->Status.LoadBalancer.Ingress.size(), 1u);
  EXPECT_EQ(written->Status.LoadBalancer.Ingress[0].Hostname, lb + "-1234.us-east-1.elb.amazonaws.com");
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-1"}));
  EXPECT_EQ(c.fake->LoadBalancerPorts(lb), (std::vector<std::string>{"80->30080", "443->30443"}));
  std::string group = c.fake->GroupID("cvz-elb-" + lb);
  ASSERT_FALSE(group.empty());
  EXPECT_TRUE(c.fake->GroupAllows(group, "tcp|80|80|cidr:0.0.0.0/0"));
  EXPECT_TRUE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));
  // Rules of every kind that the service does not ask for go again.
  for (const char* stray : {"tcp|22|22|cidr6:::/0", "tcp|22|22|prefix:pl-1", "tcp|22|22|cidr:10.0.0.0/8"}) {
    c.fake->AddGroupRule(group, stray);
  }
  ASSERT_EQ(bed.Sync("default/web"), "");
  for (const char* stray : {"tcp|22|22|cidr6:::/0", "tcp|22|22|prefix:pl-1", "tcp|22|22|cidr:10.0.0.0/8"}) {
    EXPECT_FALSE(c.fake->GroupAllows(group, stray)) << stray;
  }
  EXPECT_TRUE(c.fake->GroupAllows(group, "tcp|80|80|cidr:0.0.0.0/0"));

  // A node joins; a port goes.
  ASSERT_TRUE(a->UpdateLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1"), AwsNode("node-2.ec2.internal", "i-2")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-1", "i-2"}));
  svc.Spec.Ports.pop_back();
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_EQ(c.fake->LoadBalancerPorts(lb), (std::vector<std::string>{"80->30080"}));
  EXPECT_FALSE(c.fake->GroupAllows(group, "tcp|443|443|cidr:0.0.0.0/0"));

  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_FALSE(c.fake->HasLoadBalancer(lb));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), "");
  EXPECT_FALSE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));
  EXPECT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());
}

TEST(AwsCloud, ServiceAnnotationsGiveSSLListenersProxyProtocolAndAttributes) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  ControllerBed bed(a.get(), &c.clock, "c1");
  bed.PutNode(AwsNode("node-1.ec2.internal", "i-1"));
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0001", {80, 443});
  svc.ObjectMeta.Annotations = {{kSSLCertAnnotation, "arn:cert/1"},
                                {kSSLPortsAnnotation, "443"},
                                {kProxyProtocolAnnotation, "*"},
                                {kAccessLogEnabledAnnotation, "true"},
                                {kAccessLogEmitIntervalAnnotation, "5"},
                                {kAccessLogBucketAnnotation, "logs"},
                                {kDrainingEnabledAnnotation, "true"},
                                {kDrainingTimeoutAnnotation, "30"},
                                {kIdleTimeoutAnnotation, "120"},
                                {kCrossZoneAnnotation, "true"}};
  bed.PutService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  const std::string lb = GetLoadBalancerName(svc);
  EXPECT_EQ(c.fake->LoadBalancerListeners(lb),
            (std::vector<std::string>{"tcp:80->tcp:30080", "ssl:443->tcp:30443[arn:cert/1]"}));
  EXPECT_EQ(c.fake->LoadBalancerPolicies(lb),
            (std::map<std::string, std::string>{{kProxyProtocolPolicy, "ProxyProtocolPolicyType:ProxyProtocol=true"}}));
  EXPECT_EQ(c.fake->BackendPolicies(lb), (std::vector<std::string>{"30080=cvz-proxyprotocol-enabled",
                                                                   "30443=cvz-proxyprotocol-enabled"}));
  EXPECT_EQ(c.fake->LoadBalancerAttributes(lb), (std::map<std::string, std::string>{
                                                    {"AccessLog.EmitInterval", "5"},
                                                    {"AccessLog.Enabled", "true"},
                                                    {"AccessLog.S3BucketName", "logs"},
                                                    {"ConnectionDraining.Enabled", "true"},
                                                    {"ConnectionDraining.Timeout", "30"},
                                                    {"ConnectionSettings.IdleTimeout", "120"},
                                                    {"CrossZoneLoadBalancing.Enabled", "true"}}));

  // A pass over an up-to-date load balancer changes nothing (the policy is
  // asked for again and found there).
  auto again = a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(c.fake->BackendPolicies(lb).size(), 2u);
  EXPECT_EQ(c.fake->LoadBalancerListeners(lb).size(), 2u);

  // A new certificate replaces the SSL listener; proxy protocol off clears
  // the ports; attributes back to their defaults.
  svc.ObjectMeta.Annotations = {{kSSLCertAnnotation, "arn:cert/2"}, {kSSLPortsAnnotation, "443"}};
  bed.PutService(svc);
  {
    const int verbosity = base::Verbosity();
    base::SetVerbosity(2);
    base::testing::LogCapture log;
    ASSERT_EQ(bed.Sync("default/web"), "");
    base::SetVerbosity(verbosity);
    for (const char* line : {"Adjusting AWS loadbalancer proxy protocol on node port 30080. Setting to false",
                             "Removing AWS loadbalancer backend policies on node port 30080",
                             "Deleting removed load balancer listeners", "Creating added load balancer listeners",
                             "Updating load-balancer attributes for \"" }) {
      const auto lines = log.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }))
          << line;
    }
  }
  EXPECT_EQ(c.fake->LoadBalancerListeners(lb),
            (std::vector<std::string>{"tcp:80->tcp:30080", "ssl:443->tcp:30443[arn:cert/2]"}));
  EXPECT_TRUE(c.fake->BackendPolicies(lb).empty());
  auto attrs = c.fake->LoadBalancerAttributes(lb);
  EXPECT_EQ(attrs["ConnectionSettings.IdleTimeout"], "60");
  EXPECT_EQ(attrs["CrossZoneLoadBalancing.Enabled"], "false");
  EXPECT_EQ(attrs["AccessLog.Enabled"], "false");

  // A bad annotation fails the pass before anything changes.
  svc.ObjectMeta.Annotations[kIdleTimeoutAnnotation] = "abc";
  auto bad = a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), std::string("error parsing service annotation: ") + kIdleTimeoutAnnotation + "=abc");

  bed.RemoveService(svc);
  ASSERT_EQ(bed.Sync("default/web"), "");
  EXPECT_FALSE(c.fake->HasLoadBalancer(lb));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), "");
}

// Extra groups follow the load balancer's own; the additional tags go on at
// creation; the nodes' instances come from one listing as long as it holds
// them all, and only a node it lacks makes the next pass list again.
TEST(AwsCloud, ExtraGroupsTagsAndOneInstanceListing) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-extra1", "shared-1", {});
  c.fake->AddGroup("sg-extra2", "shared-2", {});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0002", {80});
  svc.ObjectMeta.Annotations = {{kExtraSecurityGroupsAnnotation, " sg-extra1 , ,sg-extra2 "},
                                {kAdditionalTagsAnnotation, " a=1, b ,=c, d=2=3 "}};
  const std::string lb = GetLoadBalancerName(svc);
  const int listed = c.fake->Calls("DescribeInstances");
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  const std::string own = c.fake->GroupID("cvz-elb-" + lb);
  EXPECT_EQ(c.fake->LoadBalancerGroups(lb), (std::vector<std::string>{own, "sg-extra1", "sg-extra2"}));
  auto tags = c.fake->LoadBalancerTags(lb);
  EXPECT_EQ(tags["a"], "1");
  EXPECT_TRUE(tags.contains("b") && tags["b"].empty());
  EXPECT_EQ(tags["d"], "2");
  EXPECT_FALSE(tags.contains(""));
  EXPECT_EQ(tags["corvane.internal/service-name"], "default/web");
  EXPECT_EQ(tags["corvane.internal/cluster/c1"], "owned");
  EXPECT_EQ(c.fake->Calls("DescribeInstances"), listed + 1) << "one listing for the whole pass";

  // Passes over nodes the listing holds ask EC2 for no instance. The own
  // group is opened to the nodes; each extra group after it is warned about.
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(a->UpdateLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1"),
                                                  AwsNode("node-2.ec2.internal", "i-2")}).ok());
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), fmt::format("Multiple security groups for load balancer: \"{}\"", lb)),
              2);
  }
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-2.ec2.internal", "i-2")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-2"}));
  EXPECT_EQ(c.fake->Calls("DescribeInstances"), listed + 1);
  // A new instance is not in it: listed again, once.
  const std::string tag = "corvane.internal/cluster/c1";
  c.fake->AddInstance({"i-4", "node-4.ec2.internal", "10.0.1.4", "", "us-east-1a", "subnet-a", "running",
                       {{tag, "owned"}}, {}, {"sg-nodes"}});
  ASSERT_TRUE(a->UpdateLoadBalancer("c1", svc, {AwsNode("node-2.ec2.internal", "i-2"),
                                                AwsNode("node-4.ec2.internal", "i-4")}).ok());
  ASSERT_TRUE(a->UpdateLoadBalancer("c1", svc, {AwsNode("node-4.ec2.internal", "i-4")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-4"}));
  EXPECT_EQ(c.fake->Calls("DescribeInstances"), listed + 2);

  // One extra group less: the list is applied again; deletion leaves the
  // shared groups alone, and so the rules others made that admit them, even
  // in a group of the cluster.
  c.fake->AddGroup("sg-user", "user", {{tag, "owned"}});
  c.fake->AddGroupRule("sg-user", "-1|||group:sg-extra2");
  svc.ObjectMeta.Annotations[kExtraSecurityGroupsAnnotation] = "sg-extra2";
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-4.ec2.internal", "i-4")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerGroups(lb), (std::vector<std::string>{own, "sg-extra2"}));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), "");
  EXPECT_EQ(c.fake->GroupID("shared-2"), "sg-extra2");
  EXPECT_TRUE(c.fake->GroupAllows("sg-user", "-1|||group:sg-extra2"));
}

// A pass over a load balancer that already matches sends no change, only
// the proxy-protocol policy is asked for again: a certificate that differs
// only in letter case keeps its listener, and groups equal as a set are not
// applied again. A replaced subnet is detached and the new one attached. A
// lookup that fails for another reason than a missing load balancer makes
// none; a failed attribute read ends the pass with its error.
TEST(AwsCloud, AnUpToDateLoadBalancerIsLeftAsItIs) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-extra1", "shared-1", {});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0003", {80, 443});
  svc.ObjectMeta.Annotations = {{kSSLCertAnnotation, "arn:cert/One"},
                                {kSSLPortsAnnotation, "443"},
                                {kProxyProtocolAnnotation, "*"},
                                {kExtraSecurityGroupsAnnotation, "sg-extra1"},
                                // What a new load balancer reports: without it the
                                // read-back record has a field the wanted one lacks.
                                {kDrainingTimeoutAnnotation, "300"}};
  const std::string lb = GetLoadBalancerName(svc);
  const std::vector<api::Node> nodes{AwsNode("node-1.ec2.internal", "i-1")};
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  auto counts = [&] {
    std::map<std::string, int> out;
    for (const char* action :
         {"CreateLoadBalancer", "DetachLoadBalancerFromSubnets", "AttachLoadBalancerToSubnets",
          "ApplySecurityGroupsToLoadBalancer", "DeleteLoadBalancerListeners", "CreateLoadBalancerListeners",
          "SetLoadBalancerPoliciesForBackendServer", "ModifyLoadBalancerAttributes", "ConfigureHealthCheck",
          "RegisterInstancesWithLoadBalancer", "DeregisterInstancesFromLoadBalancer"}) {
      out[action] = c.fake->Calls(action);
    }
    return out;
  };
  svc.ObjectMeta.Annotations[kSSLCertAnnotation] = "ARN:CERT/one";
  auto groups = c.fake->LoadBalancerGroups(lb);
  ASSERT_EQ(groups.size(), 2u);
  std::reverse(groups.begin(), groups.end());
  c.fake->SetLoadBalancerGroups(lb, groups);
  auto before = counts();
  const int policies = c.fake->Calls("CreateLoadBalancerPolicy");
  int describes = c.fake->Calls("DescribeLoadBalancers");
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(c.fake->Calls("CreateLoadBalancerPolicy"), policies + 1);
  // Nothing changed, so the first description is the answer: no second
  // look-up.
  EXPECT_EQ(c.fake->Calls("DescribeLoadBalancers"), describes + 1);
  EXPECT_EQ(c.fake->LoadBalancerListeners(lb),
            (std::vector<std::string>{"tcp:80->tcp:30080", "ssl:443->tcp:30443[arn:cert/One]"}));

  const std::string tag = "corvane.internal/cluster/c1";
  ASSERT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a", "subnet-b"}));
  c.fake->SetSubnets({{"subnet-a", "us-east-1a", {{tag, "owned"}}, true},
                      {"subnet-c", "us-east-1c", {{tag, "owned"}}, true}});
  before = counts();
  describes = c.fake->Calls("DescribeLoadBalancers");
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a", "subnet-c"}));
  auto after = counts();
  EXPECT_EQ(after["DetachLoadBalancerFromSubnets"], before["DetachLoadBalancerFromSubnets"] + 1);
  EXPECT_EQ(after["AttachLoadBalancerToSubnets"], before["AttachLoadBalancerToSubnets"] + 1);
  // A changed load balancer is described again after the change.
  EXPECT_EQ(c.fake->Calls("DescribeLoadBalancers"), describes + 2);

  struct Case {
    std::string refused, uid;
  };
  for (const auto& k : std::vector<Case>{{"DescribeLoadBalancers", "1111aaaa-bbbb-cccc-dddd-eeeeffff0000"},
                                         {"DescribeLoadBalancerAttributes", "2222aaaa-bbbb-cccc-dddd-eeeeffff0000"}}) {
    const std::string& refused = k.refused;
    SCOPED_TRACE(refused);
    auto other = LoadBalancerService("other", k.uid, {80});
    const std::string name = GetLoadBalancerName(other);
    base::testing::LogCapture log;
    c.fake->Refuse(refused);
    auto r = a->EnsureLoadBalancer("c1", other, nodes);
    c.fake->Refuse(refused, false);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(std::string(r.status().message()), ::testing::HasSubstr("refused by the test"));
    const bool lookup = refused == "DescribeLoadBalancers";
    EXPECT_EQ(c.fake->HasLoadBalancer(name), !lookup);
    EXPECT_EQ(log.Has("Unable to retrieve load balancer attributes during attribute sync"), !lookup);
  }
}

// A service that wants node-local traffic is checked over HTTP on its
// health-check node port, any other over TCP on its first node port; a
// refused health check of the first names the service's node port.
TEST(AwsCloud, HealthCheckTargetsAndTheLocalServicesRefusal) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0007", {80, 443});
  const std::string lb = GetLoadBalancerName(svc);
  const std::vector<api::Node> nodes{AwsNode("node-1.ec2.internal", "i-1")};
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(c.fake->LoadBalancerHealthTarget(lb), "TCP:30080");
  svc.Spec.ExternalTrafficPolicy = api::kExternalTrafficPolicyLocal;
  svc.Spec.HealthCheckNodePort = 32000;
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(c.fake->LoadBalancerHealthTarget(lb), "HTTP:32000/healthz");

  c.fake->Refuse("ConfigureHealthCheck");
  svc.Spec.HealthCheckNodePort = 32001;
  auto local = a->EnsureLoadBalancer("c1", svc, nodes);
  ASSERT_FALSE(local.ok());
  EXPECT_THAT(std::string(local.status().message()),
              ::testing::StartsWith(fmt::format("Failed to ensure health check for localized service {} on node port "
                                              "32001: error configuring load-balancer health-check for \"{}\": ",
                                              lb, lb)));
  svc.Spec.ExternalTrafficPolicy.clear();
  svc.Spec.HealthCheckNodePort = 0;
  auto global = a->EnsureLoadBalancer("c1", svc, nodes);
  ASSERT_FALSE(global.ok());
  EXPECT_THAT(std::string(global.status().message()),
              ::testing::StartsWith("error configuring load-balancer health-check for"));
  c.fake->Refuse("ConfigureHealthCheck", false);
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(c.fake->LoadBalancerHealthTarget(lb), "TCP:30080");
}

// The health check is rewritten only when it differs from the wanted one:
// the target exactly (letter case too) and the four numbers as numbers.
TEST(AwsCloud, AHealthCheckIsSentOnlyWhenItDiffers) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0008", {80});
  const std::string lb = GetLoadBalancerName(svc);
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  struct Case {
    const char* health_check;  // the description's <HealthCheck> content; null: none
    bool sent;
  } cases[] = {
      {"<Target>TCP:30080</Target><HealthyThreshold>2</HealthyThreshold><UnhealthyThreshold>6</UnhealthyThreshold>"
       "<Timeout>5</Timeout><Interval>10</Interval>",
       false},
      {"<Target>TCP:30080</Target><HealthyThreshold>02</HealthyThreshold><UnhealthyThreshold>6</UnhealthyThreshold>"
       "<Timeout>5</Timeout><Interval>10</Interval>",
       false},
      {"<Target>tcp:30080</Target><HealthyThreshold>2</HealthyThreshold><UnhealthyThreshold>6</UnhealthyThreshold>"
       "<Timeout>5</Timeout><Interval>10</Interval>",
       true},
      {"<Target>TCP:30080</Target><HealthyThreshold>2</HealthyThreshold><UnhealthyThreshold>6</UnhealthyThreshold>"
       "<Timeout>5</Timeout><Interval>30</Interval>",
       true},
      {"<Target>TCP:30080</Target><HealthyThreshold>2</HealthyThreshold><UnhealthyThreshold>6</UnhealthyThreshold>"
       "<Timeout>5</Timeout>",
       true},
      {nullptr, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.health_check ? tc.health_check : "no health check");
    std::string xml = "<member><LoadBalancerName>" + lb + "</LoadBalancerName>";
    if (tc.health_check) xml += std::string("<HealthCheck>") + tc.health_check + "</HealthCheck>";
    auto desc = ParseXml(xml + "</member>");
    ASSERT_TRUE(desc.ok());
    const int before = c.fake->Calls("ConfigureHealthCheck");
    ASSERT_TRUE(a->EnsureLoadBalancerHealthCheckForTest(*desc, "TCP", 30080, "").ok());
    EXPECT_EQ(c.fake->Calls("ConfigureHealthCheck"), before + (tc.sent ? 1 : 0));
    EXPECT_EQ(c.fake->LoadBalancerHealthTarget(lb), "TCP:30080");
  }
  auto desc = ParseXml("<member><LoadBalancerName>" + lb + "</LoadBalancerName></member>");
  ASSERT_TRUE(desc.ok());
  ASSERT_TRUE(a->EnsureLoadBalancerHealthCheckForTest(*desc, "HTTP", 31234, "/healthz").ok());
  EXPECT_EQ(c.fake->LoadBalancerHealthTarget(lb), "HTTP:31234/healthz");
}

TEST(AwsCloud, LoadBalancersGoToPublicSubnetsUnlessInternal) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  const std::map<std::string, std::string> owned{{"corvane.internal/cluster/c1", "owned"}};
  auto with = [&](const char* role) {
    auto tags = owned;
    tags[role] = "";
    return tags;
  };
  c.fake->SetSubnets({{"subnet-a", "us-east-1a", owned, true},
                      {"subnet-a2", "us-east-1a", with(kRoleElbTag), true},
                      {"subnet-c", "us-east-1c", with(kRoleInternalElbTag), false},
                      {"subnet-x", "us-east-1b", {}, true}});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0004", {80});
  const std::string lb = GetLoadBalancerName(svc);
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a2"}));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());

  svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a", "subnet-c"}));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());

  // Only private subnets: nowhere for an internet-facing one. None tagged:
  // the provider's own subnet alone.
  svc.ObjectMeta.Annotations.clear();
  c.fake->SetSubnets({{"subnet-c", "us-east-1c", owned, false}});
  EXPECT_FALSE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_FALSE(c.fake->HasLoadBalancer(lb));
  c.fake->SetSubnets({{"subnet-a", "us-east-1a", {}, true}, {"subnet-x", "us-east-1b", {}, true}});
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a"}));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());

  // The provider's own subnet still has to be public for an internet-facing
  // load balancer; an internal one takes it as it is.
  c.fake->SetSubnets({{"subnet-a", "us-east-1a", {}, false}, {"subnet-x", "us-east-1b", {}, true}});
  EXPECT_FALSE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_FALSE(c.fake->HasLoadBalancer(lb));
  svc.ObjectMeta.Annotations[kInternalAnnotation] = "true";
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  EXPECT_EQ(c.fake->LoadBalancerSubnets(lb), (std::vector<std::string>{"subnet-a"}));
}

TEST(AwsCloud, EachInstanceOpensOneGroupAndDeletionClosesIt) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  const std::map<std::string, std::string> owned{{"corvane.internal/cluster/c1", "owned"}};
  c.fake->AddGroup("sg-own", "own", {});
  c.fake->AddGroup("sg-t2", "second", owned);
  c.fake->AddGroup("sg-u2", "other", {});
  c.fake->AddInstance({"i-5", "node-5.ec2.internal", "10.0.1.5", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-own"}});
  c.fake->AddInstance({"i-6", "node-6.ec2.internal", "10.0.1.6", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-nodes", "sg-t2"}});
  c.fake->AddInstance({"i-7", "node-7.ec2.internal", "10.0.1.7", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-own", "sg-u2"}});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0005", {80});
  const std::string lb = GetLoadBalancerName(svc);
  // An untagged group, the instance's only one, is opened; the deletion
  // closes it again, or the load balancer's group could not go.
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-5.ec2.internal", "i-5")}).ok());
  const std::string group = c.fake->GroupID("cvz-elb-" + lb);
  EXPECT_TRUE(c.fake->GroupAllows("sg-own", "-1|||group:" + group));
  EXPECT_FALSE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_FALSE(c.fake->GroupAllows("sg-own", "-1|||group:" + group));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), "");

  struct Case {
    const char* node;
    const char* id;
    std::string error;
  } cases[] = {
      {"node-6.ec2.internal", "i-6", "Multiple tagged security groups found for instance i-6"},
      {"node-7.ec2.internal", "i-7", "Multiple untagged security groups found for instance i-7"},
  };
  for (const auto& k : cases) {
    auto st = a->EnsureLoadBalancer("c1", svc, {AwsNode(k.node, k.id)});
    EXPECT_THAT(std::string(st.status().message()), ::testing::HasSubstr(k.error));
  }
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());

  // A name that keeps answering "taken" while no group of it shows in the
  // VPC: 30 creations a second apart, then the service's error.
  auto other = LoadBalancerService("api", "0000aaaa-bbbb-cccc-dddd-eeeeffff0006", {80});
  c.fake->AddGroup("sg-elsewhere", "cvz-elb-" + GetLoadBalancerName(other), {}, "vpc-2");
  const int made = c.fake->Calls("CreateSecurityGroup");
  auto dup = a->EnsureLoadBalancer("c1", other, {AwsNode("node-5.ec2.internal", "i-5")});
  EXPECT_TRUE(HasReason(dup.status(), "InvalidGroup.Duplicate")) << dup.status().message();
  EXPECT_EQ(c.fake->Calls("CreateSecurityGroup") - made, 30);
}

// A group of the load balancer's name already in the VPC is adopted: a
// cluster tag without a value is written again as "owned"; one that names
// another owner keeps the group from being touched at all.
// The configured shared group is never given a rule, even when it is an
// instance's own group: the pass says the opening was not needed. An
// instance group that is gone ends the pass with EC2's answer.
TEST(AwsCloud, TheSharedGroupIsNeverChangedAndAGoneGroupIsAnError) {
  Cloud_ c;
  const std::map<std::string, std::string> owned{{"corvane.internal/cluster/c1", "owned"}};
  c.cfg.ElbSecurityGroup = "sg-shared";
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-shared", "shared", owned);
  c.fake->AddInstance({"i-8", "node-8.ec2.internal", "10.0.1.8", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-shared"}});
  c.fake->AddInstance({"i-9", "node-9.ec2.internal", "10.0.1.9", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-gone"}});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0009", {80});
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-8.ec2.internal", "i-8")}).ok());
    EXPECT_TRUE(log.Has("Allowing ingress was not needed; concurrent change? groupId=sg-shared"));
  }
  EXPECT_FALSE(c.fake->GroupAllows("sg-shared", "-1|||group:sg-shared"));
  EXPECT_EQ(c.fake->Calls("AuthorizeSecurityGroupIngress"), 0);
  auto gone = a->EnsureLoadBalancer("c1", svc, {AwsNode("node-9.ec2.internal", "i-9")});
  EXPECT_TRUE(HasReason(gone.status(), "InvalidGroup.NotFound")) << gone.status().message();
}

// With node ingress left to the operator the load balancer's own group is
// still made and opened to its clients, but no node group is looked at or
// changed, and an update need not tell which group is the load balancer's.
TEST(AwsCloud, DisabledNodeIngressLeavesTheNodeGroupsAlone) {
  Cloud_ c;
  c.cfg.DisableSecurityGroupIngress = true;
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0010", {80});
  const std::string lb = GetLoadBalancerName(svc);
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  const std::string group = c.fake->GroupID("cvz-elb-" + lb);
  ASSERT_FALSE(group.empty());
  EXPECT_TRUE(c.fake->GroupAllows(group, "tcp|80|80|cidr:0.0.0.0/0"));
  EXPECT_FALSE(c.fake->GroupAllows("sg-nodes", "-1|||group:" + group));
  c.fake->SetLoadBalancerGroups(lb, {});
  auto st = a->UpdateLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1"), AwsNode("node-2.ec2.internal", "i-2")});
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.fake->LoadBalancerInstances(lb), (std::vector<std::string>{"i-1", "i-2"}));
  // The one authorization is the load balancer's own ingress.
  EXPECT_EQ(c.fake->Calls("AuthorizeSecurityGroupIngress"), 1);
  EXPECT_EQ(c.fake->Calls("RevokeSecurityGroupIngress"), 0);
}

TEST(AwsCloud, AGroupOfTheNameIsAdoptedOnlyWhenItsClusterTagAgrees) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  const std::string key = "corvane.internal/cluster/c1";
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0007", {80});
  const std::vector<api::Node> nodes{AwsNode("node-1.ec2.internal", "i-1")};
  c.fake->AddGroup("sg-pre", "cvz-elb-" + GetLoadBalancerName(svc), {{key, ""}});
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
    EXPECT_TRUE(log.Has("Resource \"sg-pre\" was missing expected cluster tag \"" + key +
                        "\".  Will add (with value \"owned\")"));
  }
  EXPECT_EQ(c.fake->Calls("CreateSecurityGroup"), 0);
  EXPECT_EQ(c.fake->LoadBalancerGroups(GetLoadBalancerName(svc)), (std::vector<std::string>{"sg-pre"}));
  const int tagged = c.fake->Calls("CreateTags");
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
  EXPECT_EQ(c.fake->Calls("CreateTags"), tagged);  // repaired once

  auto theirs = LoadBalancerService("api", "1111aaaa-bbbb-cccc-dddd-eeeeffff0008", {80});
  c.fake->AddGroup("sg-theirs", "cvz-elb-" + GetLoadBalancerName(theirs), {{key, "shared"}});
  auto st = a->EnsureLoadBalancer("c1", theirs, nodes);
  EXPECT_EQ(st.status().message(),
            "resource \"sg-theirs\" has tag belonging to another cluster: \"" + key + "\"=\"shared\" (expected \"owned\")");
  EXPECT_EQ(c.fake->Calls("CreateTags"), tagged);
  EXPECT_FALSE(c.fake->HasLoadBalancer(GetLoadBalancerName(theirs)));
}

// A control plane outside the cluster's instances names no instance of its
// own: nothing is looked up for it, and its zone is unknown.
TEST(AwsCloud, AProviderOutsideTheClusterStandsInForItsOwnInstance) {
  Cloud_ c;
  c.cfg.Zone = "us-east-1a";
  c.cfg.VPC = "vpc-9";
  c.cfg.SubnetID = "subnet-9";
  c.cfg.CorvaneClusterID = "c1";
  auto a = c.Make();
  ASSERT_TRUE(a);
  EXPECT_EQ(c.fake->Calls("DescribeInstances"), 0);
  EXPECT_EQ(*a->CurrentNodeName(""), "master-dummy");
  EXPECT_EQ(a->GetZone()->FailureDomain, "");
  EXPECT_EQ(a->GetZone()->Region, "us-east-1");
  EXPECT_EQ(a->tagging().ClusterID(), "c1");
  // Without a cluster ID the instance is looked up as on a node.
  c.cfg.CorvaneClusterID.clear();
  auto b = c.Make();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->CurrentNodeName(""), "ip-10-0-0-1.ec2.internal");
}

// Opening and closing an instance group leaves a trail of what was found,
// compared and sent, for each pass.
TEST(AwsCloud, InstanceGroupChangesLogWhatWasComparedAndSent) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  const std::map<std::string, std::string> owned{{"corvane.internal/cluster/c1", "owned"}};
  c.fake->AddGroup("sg-own", "own", {});
  c.fake->AddInstance({"i-5", "node-5.ec2.internal", "10.0.1.5", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-own"}});
  auto svc = LoadBalancerService("web", "0000aaaa-bbbb-cccc-dddd-eeeeffff0005", {80});
  const std::vector<api::Node> nodes{AwsNode("node-5.ec2.internal", "i-5")};
  base::testing::ScopedVerbosity v4(4);
  std::string lb;  // the load balancer's group, known after the first pass
  struct Case {
    const char* pass;
    std::function<base::Status()> op;
    std::function<std::vector<std::string>()> lines;
  };
  const std::vector<Case> cases = {
      {"first ensure", [&] { return a->EnsureLoadBalancer("c1", svc, nodes).status(); },
       [&] {
         return std::vector<std::string>{
             "Adding rule for traffic from the load balancer (" + lb + ") to instances (sg-own)",
             "Existing security group ingress: sg-own []",
             "Adding security group ingress: sg-own [-1|||group:" + lb + "]",
         };
       }},
      {"update beside a group listed without an id",
       [&] {
         // Both listings hold it: the groups admitting the load balancer's
         // and the cluster's tagged ones; each names it in its own words.
         c.fake->AddGroup("", "legacy", owned);
         c.fake->AddGroupRule("", "-1|||group:" + lb);
         base::Status st = a->UpdateLoadBalancer("c1", svc, nodes);
         c.fake->AddGroup("", "legacy", owned);  // its rule gone, so the group can be deleted
         return st;
       },
       [&] {
         return std::vector<std::string>{"Ignoring group without ID: legacy", "Ignoring group without id: legacy"};
       }},
      {"deletion", [&] { return a->EnsureLoadBalancerDeleted("c1", svc); },
       [&] {
         return std::vector<std::string>{
             "Removing rule for traffic from the load balancer (" + lb + ") to instance (sg-own)",
             "Existing security group ingress: sg-own [-1|||group:" + lb + "]",
             "Comparing [-1|||group:" + lb + "] to [-1|||group:" + lb + "]",
             "Comparing " + lb + " to " + lb,
             "Removing security group ingress: sg-own [-1|||group:" + lb + "]",
         };
       }},
  };
  for (const auto& k : cases) {
    base::testing::LogCapture log;
    ASSERT_TRUE(k.op().ok()) << k.pass;
    if (lb.empty()) lb = c.fake->GroupID("cvz-elb-" + GetLoadBalancerName(svc));
    ASSERT_FALSE(lb.empty());
    for (const auto& line : k.lines()) EXPECT_TRUE(log.Has(line)) << k.pass << ": " << line;
  }
  EXPECT_FALSE(c.fake->GroupAllows("sg-own", "-1|||group:" + lb));

  // An instance group that cannot be read: the lookup's line (the error
  // quoted) and the opening step's, then the error.
  c.fake->AddInstance({"i-8", "node-8.ec2.internal", "10.0.1.8", "", "us-east-1a", "subnet-a", "running", owned, {},
                       {"sg-gone"}});
  base::testing::LogCapture log;
  EXPECT_FALSE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-8.ec2.internal", "i-8")}).ok());
  const std::string lookup = "Error retrieving security group: ";
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(lookup + "\"")));
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::AllOf(::testing::StartsWith(lookup),
                                                               ::testing::Not(::testing::StartsWith(lookup + "\"")))));
}

// Of two listings that overlap, the one asked for later stays; criteria
// decide whether a stored snapshot serves.
TEST(AwsInstanceCache, NewestListingStaysAndCriteriaDecideReuse) {
  base::clock::FakeClock clock;
  int listings = 0;
  InstanceCache* self = nullptr;
  std::vector<std::string> ids = {"i-1"};
  InstanceCache cache(
      [&]() -> base::Result<std::vector<Ec2Instance>> {
        std::vector<Ec2Instance> out;
        for (const auto& id : ids) out.push_back(Ec2Instance{.InstanceId = id});
        if (++listings == 1) {
          // A second listing starts later and ends first.
          clock.Step(1s);
          ids = {"i-1", "i-2"};
          EXPECT_TRUE(self->DescribeAllInstancesUncached().ok());
        }
        return out;
      },
      &clock);
  self = &cache;
  auto first = cache.DescribeAllInstancesUncached();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->instances.size(), 1u);
  ASSERT_TRUE(cache.GetSnapshot());
  EXPECT_EQ(cache.GetSnapshot()->instances.size(), 2u) << "the later listing stays";
  EXPECT_EQ(listings, 2);

  clock.Step(24h);
  EXPECT_TRUE(cache.DescribeAllInstancesCached({{}, {"i-2"}}).ok());
  EXPECT_EQ(listings, 2) << "no maximum age: any age will do";
  {
    // The age limit is told as a duration.
    base::testing::ScopedVerbosity v6(6);
    base::testing::LogCapture log;
    ASSERT_TRUE(cache.DescribeAllInstancesCached({90min, {}}).ok());
    EXPECT_TRUE(log.Has("instanceCache snapshot cannot be used as is older than MaxAge=1h30m0s"))
        << ::testing::PrintToString(log.Lines());
  }
  EXPECT_EQ(listings, 3) << "too old";
  auto found = cache.DescribeAllInstancesCached({{}, {"i-2", "i-7"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(listings, 4) << "lacks i-7";
  auto hits = (*found)->FindInstances({"i-2", "i-7"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.begin()->first, "i-2");
}

// EC2's measured calls are timed on success and counted on failure; the
// provider's regions get their container registry credential providers.
TEST(AwsCloud, RequestMetricsAndRegionCredentialProviders) {
  auto describe = [] { return Metrics().duration->WithLabelValues({"describe_instance"})->Snapshot().count; };
  auto failed = [] { return Metrics().errors->WithLabelValues({"describe_instance"})->Value(); };
  const uint64_t timed = describe();
  const double errors = failed();
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  EXPECT_GT(describe(), timed) << "the own instance was described";
  c.fake->server().Inject({"POST", "/", 503, "<Response><Errors><Error><Code>Unavailable</Code></Error></Errors></Response>",
                           1, "text/xml"});
  EXPECT_FALSE(a->InstanceID("node-2.ec2.internal").ok());
  EXPECT_EQ(failed(), errors + 1);
  EXPECT_EQ(MetricNameOf("CreateTags"), "create_tags");
  EXPECT_EQ(MetricNameOf("DescribeSubnets"), "");

  auto names = credentialprovider::ProviderRegistry::Global().Names();
  for (const char* want : {"aws-ecr-us-east-1", "aws-ecr-eu-west-1"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // The provider's own region and the well-known ones are known; another
  // only once something recognized it.
  EXPECT_TRUE(IsRegionValid("us-east-1"));
  EXPECT_TRUE(IsRegionValid("us-gov-west-1"));
  EXPECT_FALSE(IsRegionValid("xx-test-9"));
  RecognizeRegion("xx-test-9");
  EXPECT_TRUE(IsRegionValid("xx-test-9"));
}

// A listing that spans pages is one measured call: one latency sample for
// all pages, or one error when a later page fails (and nothing returned).
TEST(AwsCloud, PagedListingIsMeasuredOnceAcrossItsPages) {
  auto timed = [] { return Metrics().duration->WithLabelValues({"describe_instance"})->Snapshot().count; };
  auto failed = [] { return Metrics().errors->WithLabelValues({"describe_instance"})->Value(); };
  Cloud_ c;
  for (const char* id : {"i-d1", "i-d2", "i-d3"}) {
    c.fake->AddInstance({id, "dup.ec2.internal", "10.0.2.1", "", "us-east-1a", "subnet-a", "running",
                         {{"corvane.internal/cluster/c1", "owned"}}, {}, {"sg-nodes"}});
  }
  auto a = c.Make();
  ASSERT_TRUE(a);
  const uint64_t samples = timed();
  const double errors = failed();
  const size_t requests = c.fake->server().Requests().size();
  auto three = a->ExternalID("dup.ec2.internal");  // three matches, two a page
  EXPECT_EQ(three.status().message(), "multiple instances found for name: dup.ec2.internal");
  EXPECT_EQ(c.fake->server().Requests().size(), requests + 2) << "both pages read";
  EXPECT_EQ(timed(), samples + 1);
  EXPECT_EQ(failed(), errors);

  c.fake->FailLaterPages(1);
  auto broken = a->ExternalID("dup.ec2.internal");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.status().message().starts_with("error listing AWS instances: ")) << broken.status().message();
  EXPECT_EQ(timed(), samples + 1) << "no latency for a failed listing";
  EXPECT_EQ(failed(), errors + 1);
}

TEST(AwsCloud, RequestLimitAnswersDelayTheRegionsLaterRequests) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "u-1", {80});
  const std::string limit = "<ErrorResponse><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded."
                            "</Message></Error></ErrorResponse>";
  // Throttled ELB answers...
  for (int i = 0; i < 4; ++i) {
    c.fake->server().Inject({"POST", "/", 400, limit, 1, "text/xml"});
    auto r = a->GetLoadBalancer("c1", svc);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasReason(r.status(), "RequestLimitExceeded")) << r.status().message();
  }
  // ...make the next EC2 request of the region wait on the clock first.
  const auto before = c.clock.Now();
  ASSERT_TRUE(a->InstanceType("node-1.ec2.internal").ok());
  EXPECT_GE(c.clock.Now() - before, 6s);
  // Other error codes are not counted: a fresh provider that only sees
  // "Throttling" answers never waits.
  auto b = c.Make();
  ASSERT_TRUE(b);
  for (int i = 0; i < 4; ++i) {
    c.fake->server().Inject({"POST", "/", 400, "<ErrorResponse><Error><Code>Throttling</Code></Error></ErrorResponse>",
                             1, "text/xml"});
    EXPECT_FALSE(b->GetLoadBalancer("c1", svc).ok());
  }
  const auto mark = c.clock.Now();
  ASSERT_TRUE(b->InstanceType("node-1.ec2.internal").ok());
  EXPECT_LT(c.clock.Now() - mark, 1s);
}

TEST(AwsCloud, AutoscalingGroupsAreDescribedAndResized) {
  Cloud_ c;
  c.cfg.AutoscalingEndpoint = c.fake->Url();
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddAutoscalingGroup("nodes", {"i-1", "i-2"});
  auto g = a->DescribeInstanceGroup("nodes");
  ASSERT_TRUE(g.ok()) << g.status().message();
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->CurrentSize(), 2);
  auto none = a->DescribeInstanceGroup("ghost");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(a->ResizeInstanceGroup("nodes", 5).ok());
  EXPECT_EQ(c.fake->AutoscalingGroupSize("nodes"), (std::pair<int, int>{5, 5}));
  auto err = a->ResizeInstanceGroup("ghost", 1);
  EXPECT_TRUE(err.message().starts_with("error resizing AWS autoscaling group: ")) << err.message();
  c.fake->server().Inject({"POST", "/", 500, "<ErrorResponse><Error><Code>InternalFailure</Code></Error></ErrorResponse>",
                           1, "text/xml"});
  auto failed = a->DescribeInstanceGroup("nodes");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.status().message().starts_with("error listing AWS autoscaling group (nodes): "));
}

TEST(AwsCloud, DeletingALoadBalancerLeavesGroupsTheProviderDidNotMake) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-user", "user-elb", {});
  c.cfg.ElbSecurityGroup = "";
  auto svc = LoadBalancerService("web", "u-1", {80});
  svc.Spec.Ports[0].NodePort = 30080;
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  // Someone adds a group of their own to the load balancer.
  const std::string lb = GetLoadBalancerName(svc);
  ASSERT_TRUE(c.fake->HasLoadBalancer(lb));
  std::string mine = c.fake->GroupID("cvz-elb-" + lb);
  c.fake->SetLoadBalancerGroups(lb, {mine, "sg-user"});
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", svc).ok());
  EXPECT_EQ(c.fake->GroupID("user-elb"), "sg-user");
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + lb), "");
}

// A pass opens with what it was asked; a failed single-answer listing says
// what was being listed, whichever operation it ended.
TEST(AwsCloud, PassesSayWhatTheyWereAskedAndListingsWhatTheyListed) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto svc = LoadBalancerService("web", "u-1", {80});
  svc.Spec.Ports[0].NodePort = 30080;
  const std::vector<api::Node> nodes{AwsNode("node-1.ec2.internal", "i-1")};
  {
    const int verbosity = base::Verbosity();
    base::SetVerbosity(2);
    base::testing::LogCapture log;
    ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, nodes).ok());
    base::SetVerbosity(verbosity);
    EXPECT_TRUE(log.Has("EnsureLoadBalancer(c1, default, web, us-east-1, , [TCP/80:30080], [node-1.ec2.internal], map[])"));
  }
  struct Case {
    const char* refused;
    std::function<base::Status()> op;
    const char* text;
  };
  for (const auto& k : std::vector<Case>{
           {"DescribeSecurityGroups", [&] { return a->UpdateLoadBalancer("c1", svc, nodes); },
            "error listing AWS security groups: "},
           {"DescribeSecurityGroups", [&] { return a->EnsureLoadBalancer("c1", svc, nodes).status(); },
            "error listing AWS security groups: "},
           {"DescribeSecurityGroups", [&] { return a->EnsureLoadBalancerDeleted("c1", svc); },
            "error listing AWS security groups: "},
           {"DescribeSubnets", [&] { return a->EnsureLoadBalancer("c1", svc, nodes).status(); },
            "error describing subnets: error listing AWS subnets: "},
           {"DescribeRouteTables", [&] { return a->ListRoutes("c1").status(); },
            "error listing AWS route tables: "},
       }) {
    c.fake->Refuse(k.refused);
    auto st = k.op();
    c.fake->Refuse(k.refused, false);
    EXPECT_NE(st.message().find(k.text), std::string::npos) << k.refused << ": " << st.message();
  }
  // A load balancer left without any group: nothing to open the nodes to.
  c.fake->SetLoadBalancerGroups(GetLoadBalancerName(svc), {});
  EXPECT_EQ(a->UpdateLoadBalancer("c1", svc, nodes).message(),
            "Could not determine security group for load balancer: " + GetLoadBalancerName(svc));
}

// The configured group serves every load balancer: deleting one leaves the
// nodes open to it for the others.
TEST(AwsCloud, DeletingOneOfTheLoadBalancersOfASharedGroupKeepsTheNodesOpen) {
  Cloud_ c;
  c.cfg.ElbSecurityGroup = "sg-shared";
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-shared", "shared-elb", {});
  auto web = LoadBalancerService("web", "u-1", {80}), api = LoadBalancerService("api", "u-2", {80});
  const std::vector<api::Node> nodes{AwsNode("node-1.ec2.internal", "i-1")};
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", web, nodes).ok());
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", api, nodes).ok());
  ASSERT_TRUE(c.fake->GroupAllows("sg-nodes", "-1|||group:sg-shared"));
  ASSERT_TRUE(a->EnsureLoadBalancerDeleted("c1", web).ok());
  EXPECT_FALSE(c.fake->HasLoadBalancer(GetLoadBalancerName(web)));
  EXPECT_TRUE(c.fake->GroupAllows("sg-nodes", "-1|||group:sg-shared"));
  EXPECT_EQ(c.fake->GroupID("shared-elb"), "sg-shared");
}

// A load balancer group that stays in use is retried every 10 s for ten
// minutes; the time-out names the service and the groups left.
TEST(AwsCloud, DeletionGivesUpOnAGroupThatStaysInUse) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->AddGroup("sg-user", "user-group", {});  // untagged: never revoked by the provider
  auto svc = LoadBalancerService("web", "u-1", {80});
  svc.Spec.Ports[0].NodePort = 30080;
  ASSERT_TRUE(a->EnsureLoadBalancer("c1", svc, {AwsNode("node-1.ec2.internal", "i-1")}).ok());
  const std::string mine = c.fake->GroupID("cvz-elb-" + GetLoadBalancerName(svc));
  ASSERT_FALSE(mine.empty());
  c.fake->AddGroupRule("sg-user", "tcp|80|80|group:" + mine);
  const auto start = c.clock.Now();
  auto st = a->EnsureLoadBalancerDeleted("c1", svc);
  EXPECT_EQ(st.message(), "timed out deleting ELB: web. Could not delete security groups " + mine);
  EXPECT_GE(c.clock.Now() - start, 600s);
  EXPECT_FALSE(c.fake->HasLoadBalancer(GetLoadBalancerName(svc)));
  EXPECT_EQ(c.fake->GroupID("cvz-elb-" + GetLoadBalancerName(svc)), mine);
}

TEST(AwsCloud, VolumeGoesThroughProvisionAttachDetachDelete) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  VolumeOptions o;
  o.CapacityGB = 10;
  o.PVCName = "claim-1";
  o.Tags = {{"team", "a"}};
  // The refused type is quoted with escapes: a bell by its name, a code
  // point that does not print by its number.
  for (const auto& [type, shown] : {std::pair{"GP2", R"("GP2")"}, {"gp\a\u200b", R"("gp\a\u200b")"}}) {
    o.VolumeType = type;
    EXPECT_EQ(a->CreateDisk(o).status().message(), std::string("invalid AWS VolumeType ") + shown);
  }
  o.VolumeType = "";
  auto name = a->CreateDisk(o);
  ASSERT_TRUE(name.ok()) << name.status().message();
  auto id = MapToAWSVolumeID(*name);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(name->starts_with("aws://us-east-1"));
  EXPECT_EQ(c.fake->VolumeTag(*id, "corvane.internal/cluster/c1"), "owned");
  EXPECT_EQ(c.fake->VolumeTag(*id, "team"), "a");
  auto labels = a->GetVolumeLabels(*name);
  ASSERT_TRUE(labels.ok());
  EXPECT_EQ(labels->at(kRegionLabel), "us-east-1");

  EXPECT_EQ(a->AttachDisk(*name, "node-1.ec2.internal", true).status().message(),
            "AWS volumes cannot be mounted read-only");
  std::optional<base::testing::ScopedVerbosity> v2(2);
  std::optional<base::testing::LogCapture> attach_log(std::in_place);
  auto path = a->AttachDisk(*name, "node-1.ec2.internal", false);
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_TRUE(path->starts_with("/dev/xvd")) << *path;
  // The request's answer is shown as the attachment record it is.
  EXPECT_TRUE(attach_log->Has(fmt::format("AttachVolume volume=\"{}\" instance=\"i-1\" request returned {{Device: {}, "
                                          "InstanceId: i-1, State: attaching, VolumeId: {}}}",
                                          *id, *path, *id)))
      << ::testing::PrintToString(attach_log->Lines());
  attach_log.reset();
  v2.reset();
  EXPECT_TRUE(*a->DiskIsAttached(*name, "node-1.ec2.internal"));
  auto many = a->DisksAreAttached({{"node-1.ec2.internal", {*name}}, {"ghost", {*name}}});
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->at("node-1.ec2.internal").at(*name));
  EXPECT_FALSE(many->at("ghost").at(*name));
  // No instance at all: all false, told at verbosity 2, not as a warning.
  for (int v : {1, 2}) {
    base::testing::ScopedVerbosity verbosity(v);
    base::testing::LogCapture log;
    auto none = a->DisksAreAttached({{"ghost", {*name}}});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->at("ghost").at(*name));
    EXPECT_EQ(log.Has("DisksAreAttached found no instances matching node names; will assume disks not attached"), v >= 2)
        << v;
  }
  EXPECT_EQ(*a->GetDiskPath(*name), *path);
  // Attached: deleting is the in-use error.
  auto del = a->DeleteDisk(*name);
  EXPECT_TRUE(volume::IsDeletedVolumeInUse(del.status())) << del.status().message();
  std::optional<base::testing::ScopedVerbosity> detach_v2(2);
  std::optional<base::testing::LogCapture> detach_log(std::in_place);
  auto detached = a->DetachDisk(*name, "node-1.ec2.internal");
  ASSERT_TRUE(detached.ok()) << detached.status().message();
  EXPECT_EQ(*detached, *path);
  // The record the wait saw last, before the attachment went.
  EXPECT_TRUE(detach_log->Has(fmt::format("waitForAttachmentStatus returned non-nil attachment with state=detached: "
                                          "{{Device: {}, InstanceId: i-1, State: detaching, VolumeId: {}}}",
                                          *path, *id)))
      << ::testing::PrintToString(detach_log->Lines());
  detach_log.reset();
  detach_v2.reset();
  EXPECT_FALSE(*a->DiskIsAttached(*name, "node-1.ec2.internal"));
  EXPECT_EQ(*a->DetachDisk(*name, "ghost"), "");
  // An empty node name is the provider's own instance, for every step.
  auto own = a->AttachDisk(*name, "", false);
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_TRUE(*a->DiskIsAttached(*name, ""));
  auto own_detached = a->DetachDisk(*name, "");
  ASSERT_TRUE(own_detached.ok()) << own_detached.status().message();
  EXPECT_EQ(*own_detached, *own);
  EXPECT_FALSE(*a->DiskIsAttached(*name, ""));
  EXPECT_EQ(a->GetDiskPath(*name).status().message(), "No attachment to volume " + *name);
  EXPECT_TRUE(*a->DeleteDisk(*name));
  EXPECT_FALSE(c.fake->HasVolume(*id));
  EXPECT_FALSE(*a->DeleteDisk(*name));  // gone: not deleted, no error
}

// What a creation asks EC2 for: a zone where a worker runs (never one only a
// master runs in) unless the class names one, encryption whenever a key is
// named, and IOPS for io1 only.
TEST(AwsCloud, CreateDiskAsksForTheZoneEncryptionAndIopsTheClassMeans) {
  Cloud_ c;
  c.fake->AddInstance({"i-m", "master.ec2.internal", "10.0.1.9", "", "us-east-1c", "subnet-a", "running",
                       {{"corvane.internal/cluster/c1", "owned"}, {"cvz.internal/role/master", ""}}, {}, {"sg-nodes"}});
  auto a = c.Make();
  ASSERT_TRUE(a);
  auto asked = [&](const VolumeOptions& o) -> std::map<std::string, std::string> {
    auto name = a->CreateDisk(o);
    EXPECT_TRUE(name.ok()) << name.status().message();
    if (!name.ok()) return {};
    auto id = MapToAWSVolumeID(*name);
    EXPECT_TRUE(id.ok());
    return id.ok() ? c.fake->VolumeRequest(*id) : std::map<std::string, std::string>{};
  };
  std::set<std::string> zones;
  for (int i = 0; i < 24; ++i) {
    VolumeOptions o;
    o.CapacityGB = 1;
    o.PVCName = fmt::format("claim-{}", i);
    zones.insert(asked(o)["AvailabilityZone"]);
  }
  EXPECT_EQ(zones, (std::set<std::string>{"us-east-1a", "us-east-1b"})) << "the master's zone is left out";
  auto candidates = a->GetCandidateZonesForDynamicVolume();
  ASSERT_TRUE(candidates.ok()) << candidates.status().message();
  EXPECT_EQ(*candidates, zones);
  // Without the listing no zone is known: nothing is created.
  c.fake->Refuse("DescribeInstances");
  VolumeOptions unlisted;
  unlisted.CapacityGB = 1;
  unlisted.ZonePresent = true;
  unlisted.AvailabilityZone = "us-east-1a";
  EXPECT_TRUE(a->CreateDisk(unlisted).status().message().starts_with("error querying for all zones: "))
      << a->CreateDisk(unlisted).status().message();
  c.fake->Refuse("DescribeInstances", false);

  struct Case {
    std::string name;
    VolumeOptions o;
    std::map<std::string, std::string> want;  // "" : the parameter is absent
  };
  auto opts = [](auto fill) {
    VolumeOptions o;
    o.CapacityGB = 10;
    o.PVCName = "claim";
    fill(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"plain", opts([](VolumeOptions&) {}), {{"VolumeType", "gp2"}, {"Encrypted", "false"}, {"KmsKeyId", ""}, {"Iops", ""}}},
      {"a key encrypts", opts([](VolumeOptions& o) { o.KmsKeyId = "key-1"; }),
       {{"Encrypted", "true"}, {"KmsKeyId", "key-1"}}},
      {"encrypted without a key", opts([](VolumeOptions& o) { o.Encrypted = true; }),
       {{"Encrypted", "true"}, {"KmsKeyId", ""}}},
      {"io1", opts([](VolumeOptions& o) {
         o.VolumeType = "io1";
         o.IOPSPerGB = 50;
       }),
       {{"VolumeType", "io1"}, {"Iops", "500"}, {"Size", "10"}}},
      {"st1", opts([](VolumeOptions& o) { o.VolumeType = "st1"; }), {{"VolumeType", "st1"}, {"Iops", ""}}},
      {"one zone, no worker there", opts([](VolumeOptions& o) {
         o.ZonePresent = true;
         o.AvailabilityZone = "us-east-1d";
       }),
       {{"AvailabilityZone", "us-east-1d"}}},
      {"a zone list", opts([](VolumeOptions& o) {
         o.ZonesPresent = true;
         o.AvailabilityZones = "us-east-1c";
       }),
       {{"AvailabilityZone", "us-east-1c"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = asked(k.o);
    for (const auto& [key, value] : k.want) {
      auto it = got.find(key);
      EXPECT_EQ(it == got.end() ? "" : it->second, value) << key;
    }
  }
}

// A volume that cannot be tagged is deleted again: no untagged volume is
// left behind for the cluster to lose track of.
TEST(AwsCloud, AVolumeThatCannotBeTaggedIsDeletedAgain) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  c.fake->Refuse("CreateTags");
  VolumeOptions o;
  o.CapacityGB = 1;
  o.PVCName = "claim";
  const int deletes = c.fake->Calls("DeleteVolume");
  const int tag_calls = c.fake->Calls("CreateTags");
  const auto before = c.clock.Now();
  auto name = a->CreateDisk(o);
  ASSERT_FALSE(name.ok());
  // Nine tries, 1 s doubling between them, and the last try's own error.
  EXPECT_EQ(c.fake->Calls("CreateTags") - tag_calls, 9);
  EXPECT_GE(c.clock.Now() - before, 255s);
  const std::string text(name.status().message());
  EXPECT_THAT(text, ::testing::EndsWith("refused by the test"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^error tagging volume (aws://[^/]+/vol-[0-9a-z]+): "))) << text;
  auto id = MapToAWSVolumeID(m[1].str());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(c.fake->Calls("DeleteVolume"), deletes + 1);
  EXPECT_FALSE(c.fake->HasVolume(*id));
}

// A node whose every device name is taken gets none, and the warning shows
// the names in use as a table.
// The attach wait bears ten failed volume lookups in a row and ends with
// the eleventh's error; the next attach of the volume finds it on its
// device and asks EC2 for no second attachment.
TEST(AwsCloud, AnAttachWaitThatFailsKeepsItsDevice) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  VolumeOptions o;
  o.CapacityGB = 1;
  auto name = a->CreateDisk(o);
  ASSERT_TRUE(name.ok()) << name.status().message();
  const int looked = c.fake->Calls("DescribeVolumes");
  c.fake->Refuse("DescribeVolumes");
  auto failed = a->AttachDisk(*name, "node-1.ec2.internal", false);
  EXPECT_THAT(std::string(failed.status().message()), ::testing::HasSubstr("error querying ec2 for volume"));
  EXPECT_EQ(c.fake->Calls("DescribeVolumes") - looked, 11);
  EXPECT_EQ(c.fake->Calls("AttachVolume"), 1);
  c.fake->Refuse("DescribeVolumes", false);
  auto again = a->AttachDisk(*name, "node-1.ec2.internal", false);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(c.fake->Calls("AttachVolume"), 1);
  EXPECT_EQ(*a->GetDiskPath(*name), *again);
}

TEST(AwsCloud, AFullNodeRefusesAnotherVolume) {
  Cloud_ c;
  std::map<std::string, std::string> devices{{"/dev/sda1", "vol-root"}};
  std::string taken = "a1:vol-root";
  for (char x : {'b', 'c'}) {
    for (char y = 'a'; y <= 'z'; ++y) {
      std::string name{x, y};
      devices["/dev/xvd" + name] = "vol-" + name;
      taken += " " + name + ":vol-" + name;
    }
  }
  c.fake->AddInstance({"i-9", "node-9.ec2.internal", "10.0.1.9", "", "us-east-1a", "subnet-a", "running",
                       {{"corvane.internal/cluster/c1", "owned"}}, devices, {"sg-nodes"}});
  auto a = c.Make();
  ASSERT_TRUE(a);
  base::testing::LogCapture log;
  EXPECT_EQ(a->AttachDisk("aws://us-east-1a/vol-new", "node-9.ec2.internal", false).status().message(),
            "Too many EBS volumes attached to node node-9.ec2.internal.");
  EXPECT_TRUE(log.Has("Could not assign a mount device.  mappings=map[" + taken + "], error: no devices are available"))
      << ::testing::PrintToString(log.Lines());
}

// A node's running instance answers the single check and is the one
// detached from; the bulk check also counts a stopped instance's listed
// volumes, and never a terminated one's.
TEST(AwsCloud, AttachmentChecksByInstanceState) {
  struct Case {
    const char* state;
    bool single, bulk;
  };
  for (const Case& t :
       std::vector<Case>{{"running", true, true}, {"stopped", false, true}, {"terminated", false, false}}) {
    SCOPED_TRACE(t.state);
    Cloud_ c;
    c.fake->AddInstance({"i-7", "node-7.ec2.internal", "10.0.1.7", "", "us-east-1a", "subnet-a", t.state,
                         {{"corvane.internal/cluster/c1", "owned"}}, {{"/dev/xvdf", "vol-7"}}, {"sg-nodes"}});
    auto a = c.Make();
    ASSERT_TRUE(a);
    const std::string vol = "aws://us-east-1a/vol-7";
    auto single = a->DiskIsAttached(vol, "node-7.ec2.internal");
    ASSERT_TRUE(single.ok()) << single.status().message();
    EXPECT_EQ(*single, t.single);
    auto bulk = a->DisksAreAttached({{"node-7.ec2.internal", {vol}}});
    ASSERT_TRUE(bulk.ok()) << bulk.status().message();
    EXPECT_EQ(bulk->at("node-7.ec2.internal").at(vol), t.bulk);
    if (!t.single) {
      // No running instance: nothing is detached, and that is no error.
      auto detached = a->DetachDisk(vol, "node-7.ec2.internal");
      ASSERT_TRUE(detached.ok()) << detached.status().message();
      EXPECT_EQ(*detached, "");
      EXPECT_EQ(c.fake->Calls("DetachVolume"), 0);
    }
  }
}

// Many nodes are asked about 150 names a request; nodes without an
// instance answer false for every volume.
TEST(AwsCloud, ManyNodesAreLookedUpInBatches) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  std::map<NodeName, std::vector<std::string>> asked{{"node-1.ec2.internal", {"vol-1"}}};
  for (int i = 0; i < 150; ++i) asked[fmt::format("gone-{}.ec2.internal", i)] = {"vol-2"};
  const int before = c.fake->Calls("DescribeInstances");
  auto attached = a->DisksAreAttached(asked);
  ASSERT_TRUE(attached.ok()) << attached.status().message();
  EXPECT_EQ(c.fake->Calls("DescribeInstances") - before, 2);
  EXPECT_EQ(attached->size(), 151u);
  EXPECT_FALSE(attached->at("gone-7.ec2.internal").at("vol-2"));
  EXPECT_FALSE(attached->at("node-1.ec2.internal").at("vol-1"));
}

// An attach that EC2 refuses because the volume is attached elsewhere names
// the instance that holds it, and leaves no device reserved: once the volume
// is free it attaches to the same node.
TEST(AwsCloud, AnAttachRefusedForAVolumeInUseNamesItsHolder) {
  Cloud_ c;
  auto a = c.Make();
  ASSERT_TRUE(a);
  VolumeOptions o;
  o.CapacityGB = 1;
  o.PVCName = "claim-1";
  auto name = a->CreateDisk(o);
  ASSERT_TRUE(name.ok()) << name.status().message();
  auto id = MapToAWSVolumeID(*name);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(a->AttachDisk(*name, "node-1.ec2.internal", false).ok());
  const std::string refused = a->AttachDisk(*name, "node-2.ec2.internal", false).status().message();
  EXPECT_THAT(refused,
              ::testing::StartsWith(fmt::format("Error attaching EBS volume \"{}\" to instance \"i-2\": ", *id)));
  EXPECT_THAT(refused, ::testing::EndsWith(". The volume is currently attached to instance \"i-1\""));
  ASSERT_TRUE(a->DetachDisk(*name, "node-1.ec2.internal").ok());
  const int attaches = c.fake->Calls("AttachVolume");
  auto moved = a->AttachDisk(*name, "node-2.ec2.internal", false);
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  EXPECT_EQ(c.fake->Calls("AttachVolume"), attaches + 1);
  EXPECT_TRUE(*a->DiskIsAttached(*name, "node-2.ec2.internal"));
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::aws
