/*
 * Checks the registration's helpers and the record it builds, without an API server or a real
 * cloud. Each test walks a table of cases and names the failing one in its message. The two cloud
 * classes are stubs that answer just the provider's name and whether it has routes. The record
 * test builds a fresh NodeRegistration per case with a null client and a machine source that
 * aborts when asked, so it also shows that building a record without a cloud needs neither.
 */
#include "pkg/corvlet/node_registration.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/corvlet/corvlet.h"

namespace unicorv::pkg::corvlet {
namespace {

// The provider is lowered and joined to the instance ID; the two names that stand for no cloud
// give no ID, whatever the instance says.
TEST(NodeRegistration, ProviderIDOfTheDetectedCloud) {
  struct Case {
    std::string provider, instance;
    // nullopt means no provider ID at all, which is not the same as an empty string.
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"GCE", "1234", "gce:////1234"},
           {"Azure", "vm-7", "azure:////vm-7"},
           {"Unknown", "None", std::nullopt},
           {"Baremetal", "None", std::nullopt},
       }) {
    statscollector::MachineInfo m;
    m.CloudProvider = c.provider;
    m.InstanceID = c.instance;
    EXPECT_EQ(ProviderIDFromMachineInfo(m), c.want) << c.provider;
  }
  // A machine record as the collector makes it detects no cloud.
  EXPECT_EQ(ProviderIDFromMachineInfo(statscollector::MachineInfo{}), std::nullopt);
}

// Checks both the returned flag and the stored node afterwards, since the caller writes the node
// back only when the flag is true.
TEST(NodeRegistration, AttachDetachAnnotationOfTheStoredNode) {
  struct Case {
    const char* what;
    // Optional, so that an absent annotation and an empty one are separate cases; the function
    // treats them as equal, but leaves an empty entry in place.
    std::optional<std::string> fresh, stored;
    bool changed;
    std::optional<std::string> after;
  };
  for (const auto& c : std::vector<Case>{
           {"same value", "true", "true", false, "true"},
           {"both absent", std::nullopt, std::nullopt, false, std::nullopt},
           {"turned on", "true", std::nullopt, true, "true"},
           {"turned off", std::nullopt, "true", true, std::nullopt},
           // An empty stored value equals an absent fresh one: nothing to write.
           {"empty against absent", std::nullopt, "", false, ""},
       }) {
    api::v1::Node fresh, stored;
    // Set only when the case gives a value: an assignment for nullopt would turn "absent" into
    // "empty".
    if (c.fresh) fresh.ObjectMeta.Annotations[kControllerManagedAttachAnnotation] = *c.fresh;
    if (c.stored) stored.ObjectMeta.Annotations[kControllerManagedAttachAnnotation] = *c.stored;
    // An unrelated annotation that has to survive both the setting and the erasing.
    stored.ObjectMeta.Annotations["other"] = "kept";
    EXPECT_EQ(ReconcileAttachDetachAnnotation(fresh, stored), c.changed) << c.what;
    auto& a = stored.ObjectMeta.Annotations;
    auto it = a.find(kControllerManagedAttachAnnotation);
    // Looked up with find, because operator[] would create the entry and hide whether it was
    // erased.
    EXPECT_EQ(it == a.end() ? std::nullopt : std::optional(it->second), c.after) << c.what;
    EXPECT_EQ(a["other"], "kept") << c.what;
  }
}


// The function under test only checks that a routes object is there, so these calls do nothing and
// report success.
class RoutesOnly final : public cloudprovider::Routes {
 public:
  base::Status CreateRoute(const std::string&, const std::string&, const cloudprovider::Route&) override {
    return base::OkStatus();
  }
  base::Status DeleteRoute(const std::string&, const cloudprovider::Route&) override { return base::OkStatus(); }
  base::Result<std::vector<cloudprovider::Route>> ListRoutes(const std::string&) override {
    return std::vector<cloudprovider::Route>{};
  }
};

// A provider reduced to its name and an optional routes table; the parts the tests do not need are
// null. With null instances it would not do for InitialNode, which fails on such a cloud.
class NamedCloud final : public cloudprovider::Interface {
 public:
  NamedCloud(std::string name, bool routes) : name_(std::move(name)), routes_(routes) {}
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return name_; }
  // Null is how a provider says it has no routes. Otherwise the pointer is to a member, valid as
  // long as this object.
  cloudprovider::Routes* GetRoutes() override { return routes_ ? &table_ : nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& ns, const std::vector<std::string>& search) override {
    return {ns, search};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }

 private:
  std::string name_;
  bool routes_;
  RoutesOnly table_;
};

// Only a gce provider that routes the pod network leaves a new node
// unreachable until its route is made.
TEST(NodeRegistration, ProviderRequiresNetworkingConfiguration) {
  EXPECT_FALSE(ProviderRequiresNetworkingConfiguration(nullptr));
  struct Case {
    std::string name;
    bool routes, want;
  };
  // One case passes; the others each break a condition. "GCE" with routes shows that the name is
  // matched by case, "gce" without routes that the name alone is not enough.
  for (const auto& c : std::vector<Case>{
           {"gce", true, true},
           {"gce", false, false},
           {"GCE", true, false},
           {"aws", true, false},
           {"", true, false},
       }) {
    NamedCloud cloud(c.name, c.routes);
    EXPECT_EQ(ProviderRequiresNetworkingConfiguration(&cloud), c.want) << c.name << " routes=" << c.routes;
  }
}

// The record a node is first created with: schedulability, taints (absent
// when none), annotations and labels, configured labels over the defaults.
TEST(NodeRegistration, TheInitialRecord) {
  using Taint = pkg::api::Taint;
  // The defaults describe a plain node, so a case names only what differs. Designated initialisers
  // must follow the order of declaration, so a new field has to be placed with the tables below in
  // mind.
  struct Case {
    const char* what;
    bool schedulable = true, attach_detach = true, keep_volumes = false;
    std::string cloud_provider;
    std::vector<Taint> taints;
    std::map<std::string, std::string> labels;
    bool want_unschedulable = false;
    std::vector<std::string> want_taints;
    std::map<std::string, std::string> want_annotations, want_labels;
    // The log line expected; when empty, the log is not checked.
    std::string warning;
  };
  // Taken from the code itself, so the test passes on any processor.
  const std::string arch = NodeArch();
  // The three default labels with a case's own laid over them, which is the same precedence
  // InitialNode gives configured labels.
  auto defaults = [&](std::map<std::string, std::string> over) {
    std::map<std::string, std::string> l{{"beta.corvane.internal/os", "linux"},
                                         {"beta.corvane.internal/arch", arch},
                                         {"corvane.internal/hostname", "host-1"}};
    for (auto& [k, v] : over) l[k] = v;
    return l;
  };
  // Expected wherever the controller attaches volumes, which is the default of the table.
  const std::map<std::string, std::string> attach{{kControllerManagedAttachAnnotation, "true"}};
  // The taint case fixes the order as well as the content: configured taints first, the external
  // cloud's last. A taint with an empty value prints without "=", as in "slow:PreferNoSchedule".
  for (const auto& c : std::vector<Case>{
           {.what = "defaults", .want_annotations = attach, .want_labels = defaults({})},
           {.what = "not schedulable", .schedulable = false, .want_unschedulable = true,
            .want_annotations = attach, .want_labels = defaults({})},
           {.what = "configured taints, then the external cloud's",
            .cloud_provider = "external",
            .taints = {{"dedicated", "db", "NoSchedule", {}}, {"slow", "", "PreferNoSchedule", {}}},
            .want_taints = {"dedicated=db:NoSchedule", "slow:PreferNoSchedule",
                            "node.cloudprovider.corvane.internal/uninitialized=true:NoSchedule"},
            .want_annotations = attach, .want_labels = defaults({})},
           {.what = "the agent attaches and keeps volumes", .attach_detach = false, .keep_volumes = true,
            .want_annotations = {{kKeepTerminatedPodVolumesAnnotation, "true"}}, .want_labels = defaults({})},
           {.what = "a configured label over the host name's",
            .labels = {{"corvane.internal/hostname", "other"}, {"team", "a"}},
            .want_annotations = attach,
            .want_labels = defaults({{"corvane.internal/hostname", "other"}, {"team", "a"}}),
            .warning = "the node label corvane.internal/hostname=other will overwrite default setting host-1"},
       }) {
    SCOPED_TRACE(c.what);
    CorvletConfiguration config;
    config.RegisterSchedulable = c.schedulable;
    config.EnableControllerAttachDetach = c.attach_detach;
    config.KeepTerminatedPodVolumes = c.keep_volumes;
    config.CloudProvider = c.cloud_provider;
    config.RegisterWithTaints = c.taints;
    config.NodeLabels = c.labels;
    // Declared before the registration, as are the configuration and the machine records, because
    // it keeps references to them.
    NodeOptions node;
    node.NodeName = "node-1";
    node.Hostname = "host-1";
    node.ProviderID = "gce://p/z/i";
    // Aborts if the machine is read: with no cloud, only the "auto-detect" provider needs it, and
    // no case uses that.
    MachineRecords machine([]() -> statscollector::Interface& { std::abort(); });
    bool filled = false;
    // The filler only notes that it ran; the status itself is left out of this test.
    NodeRegistration reg(config, node, machine, nullptr, [&](v1::Node&, metav1::Time, bool) { filled = true; });
    // Must exist before the record is built, since the warning is logged during the build.
    base::testing::LogCapture log;
    auto n = reg.InitialNode(nullptr);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_TRUE(filled);
    EXPECT_EQ(n->ObjectMeta.Name, "node-1");
    EXPECT_EQ(n->Spec.Unschedulable, c.want_unschedulable);
    std::vector<std::string> taints;
    for (const auto& t : n->Spec.Taints) taints.push_back(t.ToString());
    EXPECT_EQ(taints, c.want_taints);
    // The whole maps are compared, here and for the labels, so an extra entry fails as well as a
    // missing one.
    EXPECT_EQ(n->ObjectMeta.Annotations, c.want_annotations);
    EXPECT_EQ(n->ObjectMeta.Labels, c.want_labels);
    // Without a cloud the external ID is the host name, not the node name; the two differ here so
    // that a mix-up would show.
    EXPECT_EQ(n->Spec.ExternalID, "host-1");
    EXPECT_EQ(n->Spec.ProviderID, "gce://p/z/i");
    if (!c.warning.empty()) EXPECT_TRUE(log.Has(c.warning)) << ::testing::PrintToString(log.Lines());
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
