// Zone labels for cloud disks, from a provider that knows its disks; a
// cluster without such a provider leaves volumes alone.
#include "plugin/pkg/admission/persistentvolume/label/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/cloudprovider/volume_labels.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::persistentvolume::label {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Operation;
using Labels = std::map<std::string, std::string>;

// A provider with no facets; `Labeled` adds the disks it knows by id.
class Bare : public cloudprovider::Interface {
 public:
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(::unicorv::pkg::controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return "fake"; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(const std::vector<std::string>& n,
                                                                         const std::vector<std::string>& s) override {
    return {n, s};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }
};

// Inherits from both interfaces because the plugin holds a provider as cloudprovider::Interface
// and finds the labeler by dynamic_cast.
class Labeled final : public Bare, public cloudprovider::VolumeLabeler {
 public:
  explicit Labeled(std::map<std::string, Labels> disks) : disks_(std::move(disks)) {}
  base::Result<Labels> GetLabelsForVolume(const api::PersistentVolume& pv) override {
    const auto& s = pv.Spec.PersistentVolumeSource;
    // One of the two sources has to be set, since the second is read without a check. Admit
    // returns before asking for labels when a volume has neither.
    const std::string id = s.AWSElasticBlockStore ? s.AWSElasticBlockStore->VolumeID : s.GCEPersistentDisk->PDName;
    auto it = disks_.find(id);
    // The text of this error ends up in the refusal that the "vol-9" case expects.
    if (it == disks_.end()) return cloudprovider::DiskNotFound();
    return it->second;
  }

 private:
  std::map<std::string, Labels> disks_;
};

// Takes labels so that a case can post its own and show which survive.
api::PersistentVolume EBS(const std::string& id, Labels labels = {}) {
  api::PersistentVolume pv;
  pv.ObjectMeta.Name = "vol";
  pv.ObjectMeta.Labels = std::move(labels);
  // The source is an optional that starts out empty, and emplace makes it present before the ID is
  // written.
  pv.Spec.PersistentVolumeSource.AWSElasticBlockStore.emplace().VolumeID = id;
  return pv;
}
api::PersistentVolume PD(const std::string& name) {
  api::PersistentVolume pv;
  pv.ObjectMeta.Name = "vol";
  pv.Spec.PersistentVolumeSource.GCEPersistentDisk.emplace().PDName = name;
  return pv;
}
// Sets neither cloud source, so Admit returns before any provider is looked up.
api::PersistentVolume HostPath() {
  api::PersistentVolume pv;
  pv.ObjectMeta.Name = "vol";
  pv.Spec.PersistentVolumeSource.HostPath.emplace().Path = "/data";
  return pv;
}

// The labels the fake reports for "vol-1"; the second set belongs to "disk-1".
const Labels kZoneA{{api::kLabelZoneFailureDomain, "us-east-1a"}, {api::kLabelZoneRegion, "us-east-1"}};
const Labels kZoneB{{api::kLabelZoneFailureDomain, "europe-west1-b"}, {api::kLabelZoneRegion, "europe-west1"}};

TEST(PersistentVolumeLabel, LabelsCloudDisksFromTheirProvider) {
  Plugin plugin;
  std::vector<std::string> asked;
  // Notes each name it is asked for, which makes visible how often the plugin goes past its own
  // cache.
  plugin.SetProviderLookup([&](const std::string& name) -> base::Result<std::shared_ptr<cloudprovider::Interface>> {
    asked.push_back(name);
    if (name == "aws") return std::shared_ptr<cloudprovider::Interface>(std::make_shared<Labeled>(std::map<std::string, Labels>{{"vol-1", kZoneA}}));
    if (name == "gce") return std::shared_ptr<cloudprovider::Interface>(std::make_shared<Labeled>(std::map<std::string, Labels>{{"disk-1", kZoneB}}));
    // Other names get a null provider with an ok status, which means none is registered and is not
    // an error.
    return std::shared_ptr<cloudprovider::Interface>();
  });
  struct Case {
    const char* what;
    api::PersistentVolume pv;
    std::string resource;
    Labels want;
    std::string error;
  };
  // In `want`, an empty map stands for labels left as posted, not for no labels at all.
  const std::vector<Case> cases = {
      {"an EBS volume", EBS("vol-1"), "persistentvolumes", kZoneA, ""},
      {"the cloud's zone wins over a posted one",
       EBS("vol-1", {{api::kLabelZoneFailureDomain, "elsewhere"}, {"app", "db"}}), "persistentvolumes",
       {{api::kLabelZoneFailureDomain, "us-east-1a"}, {api::kLabelZoneRegion, "us-east-1"}, {"app", "db"}}, ""},
      {"a GCE disk", PD("disk-1"), "persistentvolumes", kZoneB, ""},
      {"an unknown disk is refused", EBS("vol-9"), "persistentvolumes", {},
       R"(persistentvolumes "vol" is forbidden: error querying AWS EBS volume vol-9: disk is not found)"},
      {"not a cloud disk", HostPath(), "persistentvolumes", {}, ""},
      {"another resource", EBS("vol-1"), "persistentvolumeclaims", {}, ""},
  };
  // One plugin serves all the cases, so a provider made for an early case is reused by later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request shares this object, so what Admit writes to the volume can be read back through
    // `obj`, while c.pv keeps the labels as posted.
    auto obj = MakeObject(c.pv);
    AttributesRecord a({"", "v1", "PersistentVolume"}, "", "vol", {"", "v1", c.resource}, "", Operation::kCreate, obj,
                       nullptr, nullptr);
    auto err = plugin.Admit({}, a);
    EXPECT_EQ(err.Text(), c.error);
    // A refused create is checked by its error alone; its labels are not compared.
    if (!c.error.empty()) {
      EXPECT_TRUE(apierrors::IsForbidden(err));
      continue;
    }
    const Labels want = c.want.empty() ? c.pv.ObjectMeta.Labels : c.want;
    EXPECT_EQ(obj->As<api::PersistentVolume>()->ObjectMeta.Labels, want);
  }
  // The first case asks for "aws", the second and the "vol-9" case reuse it, and "disk-1" asks for
  // "gce". The host path and the claims resource return before any lookup, so two entries remain.
  EXPECT_EQ(asked, (std::vector<std::string>{"aws", "gce"})) << "each provider is made once";
  EXPECT_TRUE(plugin.Handles(Operation::kCreate));
  // Labels are set at creation only; updates do not reach the plugin.
  EXPECT_FALSE(plugin.Handles(Operation::kUpdate));
}

// No provider registered, or one without volume labels: volumes pass as
// they are.
TEST(PersistentVolumeLabel, OffWithoutAProviderThatLabels) {
  // Goes through both ways of having no labeler: a null provider, and one that fails the cast to
  // VolumeLabeler.
  for (bool bare : {false, true}) {
    Plugin plugin;
    if (bare) {
      plugin.SetProviderLookup([](const std::string&) -> base::Result<std::shared_ptr<cloudprovider::Interface>> {
        return std::shared_ptr<cloudprovider::Interface>(std::make_shared<Bare>());
      });
    } else {
      // Takes the route of a real configuration through the provider registry instead of a lookup
      // made by the test.
      plugin.SetCloudConfig("[Global]\n");  // nobody registered "aws" in this process
    }
    auto obj = MakeObject(EBS("vol-1", {{"app", "db"}}));
    AttributesRecord a({"", "v1", "PersistentVolume"}, "", "vol", {"", "v1", "persistentvolumes"}, "",
                       Operation::kCreate, obj, nullptr, nullptr);
    EXPECT_FALSE(plugin.Admit({}, a)) << bare;
    // The posted label has to come through with nothing added or removed.
    EXPECT_EQ(obj->As<api::PersistentVolume>()->ObjectMeta.Labels, (Labels{{"app", "db"}}));
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::persistentvolume::label
