/*
 * Exercises the provider registry, the path that opens a configuration file and passes it to a
 * registered factory, and the helpers that name load balancers and instances. FakeCloud hands out
 * its FakeInstances only when built with them, so a test can steer a lookup into success,
 * not-found or no-instances. Registrations outlast the test that makes them and a repeated name
 * ends the process, so the tests use different names.
 */
#include "pkg/cloudprovider/cloud.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::cloudprovider {
namespace {

class FakeInstances final : public Instances {
 public:
  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override { return {}; }
  base::Result<NodeName> CurrentNodeName(const std::string& h) override { return h; }
  // Fails for any name, which lets a test check that this status equals a freshly made
  // InstanceNotFound().
  base::Result<std::string> ExternalID(const NodeName&) override { return InstanceNotFound(); }
  // The name "gone" selects the not-found path; any other name gives a predictable ID, so "node-1"
  // becomes "id-node-1".
  base::Result<std::string> InstanceID(const NodeName& n) override {
    if (n == "gone") return InstanceNotFound();
    return "id-" + n;
  }
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string("small"); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override { return std::string("small"); }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName&) override {
    return std::vector<api::NodeAddress>{};
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return std::vector<api::NodeAddress>{};
  }
};

class FakeCloud final : public Interface {
 public:
  explicit FakeCloud(bool with_instances, std::string config = "")
      : config(std::move(config)), with_instances_(with_instances) {}
  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  // The pointer refers to a member, so it is valid only as long as this object. Null means the
  // provider offers no instances.
  Instances* GetInstances() override { return with_instances_ ? &instances_ : nullptr; }
  LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return "fake"; }
  Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& n, const std::vector<std::string>& s) override {
    return {n, s};
  }
  Zones* GetZones() override { return nullptr; }
  std::string config;

 private:
  bool with_instances_;
  FakeInstances instances_;
};

TEST(CloudProviderTest, RegistryAndInit) {
  RegisterCloudProvider("fake-a", [](std::istream* config) -> base::Result<std::unique_ptr<Interface>> {
    std::string text;
    // Tolerates a null stream. getline takes the first line without its newline, so "region=x\n"
    // is stored as "region=x".
    if (config) std::getline(*config, text);
    return std::unique_ptr<Interface>(new FakeCloud(true, text));
  });
  RegisterCloudProvider("fake-broken", [](std::istream*) -> base::Result<std::unique_ptr<Interface>> {
    return base::InvalidArgument("bad config");
  });

  // Both names give an ok result holding a null pointer, so a caller must check the pointer as
  // well as the status. The path does not exist on purpose: trying to open it would end the
  // process.
  for (const char* name : {"", "external"}) {
    auto none = InitCloudProvider(name, "/nonexistent/cloud.conf");
    ASSERT_TRUE(none.ok()) << name;
    EXPECT_EQ(*none, nullptr) << "the configuration path is not touched";
  }
  // The same unknown name is an error from InitCloudProvider but an ok null from GetCloudProvider.
  EXPECT_EQ(InitCloudProvider("nobody", "").status().message(), "unknown cloud provider \"nobody\"");
  auto unknown = GetCloudProvider("nobody", nullptr);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, nullptr);
  EXPECT_EQ(InitCloudProvider("fake-broken", "").status().message(),
            "could not init cloud provider \"fake-broken\": bad config");

  base::testing::TempDir dir("cloud-test");
  auto cloud = InitCloudProvider("fake-a", dir.Write("cloud.conf", "region=x\n"));
  ASSERT_TRUE(cloud.ok());
  // The cast holds because the factory for "fake-a" creates nothing but FakeCloud.
  EXPECT_EQ(static_cast<FakeCloud*>(cloud->get())->config, "region=x");
}

TEST(CloudProviderDeathTest, FatalRegistrationAndConfigErrors) {
  // Registers the name before the death statements run, so the call inside the first of them is
  // the second registration.
  RegisterCloudProvider("fake-twice", [](std::istream*) -> base::Result<std::unique_ptr<Interface>> {
    return std::unique_ptr<Interface>(new FakeCloud(false));
  });
  // InitLogging runs inside the statement, hence in the child process, whose stderr is matched
  // against the expected text.
  EXPECT_DEATH(
      {
        base::InitLogging();
        RegisterCloudProvider("fake-twice", nullptr);
      },
      "Cloud provider \"fake-twice\" was registered twice");
  EXPECT_DEATH(
      {
        base::InitLogging();
        (void)InitCloudProvider("fake-twice", "/nonexistent/cloud.conf");
      },
      "Couldn't open cloud provider configuration /nonexistent/cloud.conf");
  // A directory is refused by name, not thrown out of the read.
  EXPECT_DEATH(
      {
        base::InitLogging();
        (void)InitCloudProvider("fake-twice", "/");
      },
      "Couldn't open cloud provider configuration /: read /: Is a directory");
}

TEST(CloudProviderTest, LoadBalancerNameAndProviderID) {
  api::Service svc;
  // The name is "a" plus the UID without dashes, cut to 32 characters: 1 + 32 makes 33 here, so
  // the final "6" is dropped.
  svc.ObjectMeta.UID = "8c1c3d2e-4f5a-11e7-9598-0800200c9a66";
  EXPECT_EQ(GetLoadBalancerName(svc), "a8c1c3d2e4f5a11e795980800200c9a6");
  EXPECT_EQ(GetLoadBalancerName(svc).size(), 32u);
  // A short UID is not padded: "a" plus "abcd".
  svc.ObjectMeta.UID = "ab-cd";
  EXPECT_EQ(GetLoadBalancerName(svc), "aabcd");

  FakeCloud with(true), without(false);
  // Joins the provider name, "://" and the instance ID: "fake" and "id-node-1".
  EXPECT_EQ(*GetInstanceProviderID(with, "node-1"), "fake://id-node-1");
  EXPECT_EQ(GetInstanceProviderID(with, "gone").status().message(),
            "failed to get instance ID from cloud provider: instance not found");
  EXPECT_EQ(GetInstanceProviderID(without, "node-1").status().message(),
            "failed to get instances from cloud provider");
  EXPECT_EQ(with.GetInstances()->ExternalID("x").status(), InstanceNotFound());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider
