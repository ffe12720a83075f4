/*
 * Runs the cloud allocator against a loopback GCE fake and an in-memory API. The first test sends
 * one allocator through a new range, a missing range, a matching range, a differing range and a
 * release, and counts writes after the steps to show which ones touch the node. The second checks
 * that the factory refuses another provider and a null one. The steps of the first test share the
 * same fakes, so their order matters to the counts.
 */
#include "pkg/controller/node/cloud_allocator.h"

#include <gtest/gtest.h>

#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/gce/fake/fake.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/controller/node/fake_api.h"

namespace unicorv::pkg::controller::node {
namespace {

namespace gce = cloudprovider::gce;
using testing::FakeAPI;
using testing::FakeRecorder;

// An empty `cidr` stands for a node that has no range yet.
v1::Node MakeNode(const std::string& name, const std::string& cidr = "") {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.Spec.PodCIDR = cidr;
  return n;
}

// The GCE provider against its loopback fake, with instances whose alias
// ranges the test chooses.
struct Cloud {
  // The keys come first because the fake server is started with them, and the config comes last
  // because it needs the fake's URL and the CA file.
  Cloud() {
    pki = std::move(*cloudprovider::fakecloud::Pki::New());
    fake = std::move(*gce::fake::FakeGce::Start(*pki));
    fake->AddInstance("us-central1-b", "node-0", "10.240.0.2", "", {"node"});  // the provider's own host
    config.api_endpoint = fake->Url();
    config.metadata_url = fake->Url();
    config.container_api_endpoint = fake->Url();
    config.ca_file = pki->ca_file;
    config.multizone = true;
  }
  void Instance(const std::string& name, const std::vector<std::string>& ranges) {
    std::string list;
    // Joins one object per range, with a comma before each but the first; no ranges leave an empty
    // JSON array. The doubled braces are fmt's escape for a literal brace.
    for (const auto& r : ranges) list += (list.empty() ? "" : ",") + fmt::format(R"({{"ipCidrRange":"{}"}})", r);
    const std::string record =
        fmt::format(R"({{"name":"{}","id":"7","zone":"{}/zones/us-central1-b","networkInterfaces":)"
                    R"([{{"networkIP":"10.240.0.9","aliasIpRanges":[{}]}}]}})",
                    name, fake->Url(), list);
    // The instance, and the beta API's record that the alias ranges are read from.
    fake->Put("zones/us-central1-b/instances", name, record);
    fake->Put("beta/zones/us-central1-b/instances", name, record);
  }
  // A provider that cannot be made is recorded as a test failure and returned as null, so the
  // caller must assert on the pointer before using it.
  std::unique_ptr<gce::GCECloud> Make() {
    auto g = gce::GCECloud::New(&config);
    EXPECT_TRUE(g.ok()) << g.status().message();
    return g.ok() ? std::move(*g) : nullptr;
  }
  // Members are destroyed in reverse order, so the fake server goes away before the keys it was
  // started with.
  std::unique_ptr<cloudprovider::fakecloud::Pki> pki;
  std::unique_ptr<gce::fake::FakeGce> fake;
  gce::Config config;
};

TEST(CloudAllocator, WritesTheFirstAliasRangeAndMarksTheNetwork) {
  Cloud c;
  // Two ranges show that the first is chosen; the other instances cover no range, the range the
  // node already has, and one that differs from the node's.
  c.Instance("two", {"10.8.0.0/24", "10.9.0.0/24"});
  c.Instance("none", {});
  c.Instance("same", {"10.1.0.0/24"});
  c.Instance("other", {"10.2.0.0/24"});
  auto g = c.Make();
  ASSERT_TRUE(g);
  auto api = std::make_shared<FakeAPI>();
  // These are the stored nodes. The calls below pass nodes without a range, so the "same" and
  // "other" results can only come from what the API holds.
  for (auto [n, cidr] : std::vector<std::pair<std::string, std::string>>{
           {"two", ""}, {"none", ""}, {"same", "10.1.0.0/24"}, {"other", "10.7.0.0/24"}}) {
    api->PutNode(MakeNode(n, cidr));
  }
  auto rec = std::make_shared<FakeRecorder>();
  auto made = NewCloudAllocator(api, g.get(), rec);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto& a = **made;

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(a.AllocateOrOccupyCIDR(MakeNode("two")));
  EXPECT_EQ(api->WaitPodCIDR("two"), "10.8.0.0/24");
  ASSERT_EQ(api->Patches().size(), 1u);
  for (const char* want : {R"("type":"NetworkUnavailable")", R"("status":"False")", R"("reason":"RouteCreated")",
                           R"("message":"NodeController create implicit route")"}) {
    EXPECT_NE(api->Patches()[0].find(want), std::string::npos) << api->Patches()[0];
  }

  // No range, or no instance: an error, an event, and the node untouched.
  size_t updates = api->NodeUpdates().size();
  EXPECT_EQ(a.AllocateOrOccupyCIDR(MakeNode("none")).Text(), "failed to allocate cidr (none exist)");
  // "gone" has no instance in the fake, so the call fails at the cloud lookup, before the API is
  // asked for the node.
  EXPECT_NE(a.AllocateOrOccupyCIDR(MakeNode("gone")).Text().find("failed to allocate cidr: "), std::string::npos);
  EXPECT_EQ(rec->Reasons(), (std::vector<std::string>{"CIDRNotAvailable", "CIDRNotAvailable"}));

  // Already the cloud's range: neither a write nor a condition patch.
  EXPECT_FALSE(a.AllocateOrOccupyCIDR(MakeNode("same")));
  EXPECT_EQ(api->NodeUpdates().size(), updates);
  EXPECT_EQ(api->Patches().size(), 1u);

  // A different range gives way to the cloud's.
  EXPECT_FALSE(a.AllocateOrOccupyCIDR(MakeNode("other")));
  // The node had a range from the start, so the wait has nothing to wait for; UpdateNode has
  // stored the new one before the allocator returns.
  EXPECT_EQ(api->WaitPodCIDR("other"), "10.2.0.0/24");
  // The second patch is the condition for "other"; "none", "gone" and "same" added none.
  EXPECT_EQ(api->Patches().size(), 2u);

  // Release leaves the node and the cloud as they are.
  updates = api->NodeUpdates().size();
  EXPECT_FALSE(a.ReleaseCIDR(MakeNode("two", "10.8.0.0/24")));
  EXPECT_EQ(api->NodeUpdates().size(), updates);
  EXPECT_EQ(*g->AliasRanges("two"), (std::vector<std::string>{"10.8.0.0/24", "10.9.0.0/24"}));
}

// A provider that is not GCE (it has no alias ranges to give).
class OtherCloud final : public cloudprovider::Interface {
 public:
  // The overrides exist to make the class concrete. The refusal is decided by the type alone, and
  // only ProviderName is then called, for the message.
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  cloudprovider::Instances* GetInstances() override { return nullptr; }
  cloudprovider::Zones* GetZones() override { return nullptr; }
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::string ProviderName() override { return "other"; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& ns, const std::vector<std::string>& search) override {
    return {ns, search};
  }
};

TEST(CloudAllocator, RefusesEveryProviderButGCE) {
  auto api = std::make_shared<FakeAPI>();
  OtherCloud other;
  auto refused = NewCloudAllocator(api, &other, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "cloudCIDRAllocator does not support other provider");
  auto none = NewCloudAllocator(api, nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  // The two spaces are expected: a null provider puts an empty name between them.
  EXPECT_EQ(none.status().message(), "cloudCIDRAllocator does not support  provider");
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
