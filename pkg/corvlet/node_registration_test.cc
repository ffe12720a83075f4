#include "pkg/corvlet/node_registration.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet {
namespace {

TEST(NodeRegistration, ProviderIDOfTheDetectedCloud) {
  struct Case {
    std::string provider, instance;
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

TEST(NodeRegistration, AttachDetachAnnotationOfTheStoredNode) {
  struct Case {
    const char* what;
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
    if (c.fresh) fresh.ObjectMeta.Annotations[kControllerManagedAttachAnnotation] = *c.fresh;
    if (c.stored) stored.ObjectMeta.Annotations[kControllerManagedAttachAnnotation] = *c.stored;
    stored.ObjectMeta.Annotations["other"] = "kept";
    EXPECT_EQ(ReconcileAttachDetachAnnotation(fresh, stored), c.changed) << c.what;
    auto& a = stored.ObjectMeta.Annotations;
    auto it = a.find(kControllerManagedAttachAnnotation);
    EXPECT_EQ(it == a.end() ? std::nullopt : std::optional(it->second), c.after) << c.what;
    EXPECT_EQ(a["other"], "kept") << c.what;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
