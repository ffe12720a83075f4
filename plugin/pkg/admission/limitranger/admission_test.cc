#include "plugin/pkg/admission/limitranger/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/api/errors/errors.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::limitranger {
namespace {

namespace apierrors = machinery::api::errors;
using api::ResourceList;
using machinery::api::resource::MustParse;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

ResourceList RL(std::initializer_list<std::pair<const char*, const char*>> items) {
  ResourceList out;
  for (auto [k, v] : items) out[k] = MustParse(v);
  return out;
}

struct FakeLister : listers::LimitRangeLister {
  listers::Got<std::vector<api::LimitRange>> List(const std::string& ns) const override {
    if (err) return {{}, err};
    auto it = ranges.find(ns);
    if (it == ranges.end()) return {};
    return {it->second, {}};
  }
  std::map<std::string, std::vector<api::LimitRange>> ranges;
  Error err;
};

api::LimitRange Range(std::vector<api::LimitRangeItem> items) {
  api::LimitRange r;
  r.ObjectMeta.Name = "limits";
  r.Spec.Limits = std::move(items);
  return r;
}

api::LimitRangeItem Item(const char* type) {
  api::LimitRangeItem i;
  i.Type = type;
  return i;
}

api::Container C(const char* name, ResourceList requests = {}, ResourceList limits = {}) {
  api::Container c;
  c.Name = name;
  c.Resources.Requests = std::move(requests);
  c.Resources.Limits = std::move(limits);
  return c;
}

api::Pod PodOf(std::vector<api::Container> containers, std::vector<api::Container> init = {}) {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.Spec.Containers = std::move(containers);
  p.Spec.InitContainers = std::move(init);
  return p;
}

class LimitRangerTest : public ::testing::Test {
 protected:
  LimitRangerTest() : lister_(std::make_shared<FakeLister>()) { plugin_.SetLister(lister_); }

  // Admits a pod create; the possibly changed pod comes back.
  Error AdmitPod(api::Pod& pod, Operation op = Operation::kCreate) {
    auto obj = MakeObject(pod);
    AttributesRecord a({"", "v1", "Pod"}, "team", pod.ObjectMeta.Name, {"", "v1", "pods"}, "", op, obj, nullptr,
                       nullptr);
    Error err = plugin_.Admit(sadmission::request::Context(), a);
    pod = *obj->As<api::Pod>();
    return err;
  }

  std::shared_ptr<FakeLister> lister_;
  LimitRanger plugin_;
};

TEST_F(LimitRangerTest, DefaultsAreApplied) {
  auto container = Item("Container");
  container.Default = RL({{"cpu", "500m"}, {"memory", "512Mi"}});
  container.DefaultRequest = RL({{"cpu", "100m"}});
  lister_->ranges["team"] = {Range({container})};

  struct Case {
    const char* what;
    api::Pod pod;
    std::vector<ResourceList> requests, limits;  // per container, init containers last
    std::string note;
  };
  std::vector<Case> cases = {
      {"nothing set", PodOf({C("app")}), {RL({{"cpu", "100m"}})}, {RL({{"cpu", "500m"}, {"memory", "512Mi"}})},
       "LimitRanger plugin set: cpu request for container app; cpu, memory limit for container app"},
      {"own values are kept", PodOf({C("app", RL({{"cpu", "50m"}}), RL({{"cpu", "1"}, {"memory", "1Gi"}}))}),
       {RL({{"cpu", "50m"}})}, {RL({{"cpu", "1"}, {"memory", "1Gi"}})}, ""},
      {"init containers too", PodOf({C("app", RL({{"cpu", "50m"}}), RL({{"cpu", "1"}, {"memory", "1Gi"}}))},
                                    {C("setup", {}, RL({{"memory", "64Mi"}}))}),
       {RL({{"cpu", "50m"}}), RL({{"cpu", "100m"}})},
       {RL({{"cpu", "1"}, {"memory", "1Gi"}}), RL({{"cpu", "500m"}, {"memory", "64Mi"}})},
       "LimitRanger plugin set: cpu request for container setup; cpu limit for container setup"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = AdmitPod(c.pod);
    ASSERT_FALSE(err) << err.Text();
    std::vector<api::Container> all = c.pod.Spec.Containers;
    all.insert(all.end(), c.pod.Spec.InitContainers.begin(), c.pod.Spec.InitContainers.end());
    ASSERT_EQ(all.size(), c.requests.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Resources.Requests, c.requests[i]) << all[i].Name;
      EXPECT_EQ(all[i].Resources.Limits, c.limits[i]) << all[i].Name;
    }
    auto note = c.pod.ObjectMeta.Annotations.find(kLimitRangerAnnotation);
    EXPECT_EQ(note == c.pod.ObjectMeta.Annotations.end() ? "" : note->second, c.note);
  }

  // No defaults on update: a pod's resources cannot change.
  api::Pod pod = PodOf({C("app")});
  EXPECT_FALSE(AdmitPod(pod, Operation::kUpdate));
  EXPECT_TRUE(pod.Spec.Containers[0].Resources.Limits.empty());
}

TEST_F(LimitRangerTest, BoundsAreChecked) {
  auto container = Item("Container");
  container.Min = RL({{"cpu", "100m"}});
  container.Max = RL({{"memory", "1Gi"}});
  container.MaxLimitRequestRatio = RL({{"cpu", "4"}});
  auto pod_item = Item("Pod");
  pod_item.Max = RL({{"cpu", "2"}});
  lister_->ranges["team"] = {Range({container, pod_item})};

  struct Case {
    const char* what;
    api::Pod pod;
    std::string error;
  };
  std::vector<Case> cases = {
      {"within bounds", PodOf({C("a", RL({{"cpu", "200m"}}), RL({{"cpu", "800m"}, {"memory", "1Gi"}}))}), ""},
      {"below the minimum", PodOf({C("a", RL({{"cpu", "50m"}}), RL({{"cpu", "100m"}, {"memory", "1Gi"}}))}),
       R"(pods "web" is forbidden: minimum cpu usage per Container is 100m, but request is 50m.)"},
      {"no limit under a maximum", PodOf({C("a", RL({{"cpu", "200m"}}), RL({{"cpu", "200m"}}))}),
       R"(pods "web" is forbidden: maximum memory usage per Container is 1Gi.  No limit is specified.)"},
      {"ratio too high", PodOf({C("a", RL({{"cpu", "200m"}}), RL({{"cpu", "1"}, {"memory", "1Gi"}}))}),
       R"(pods "web" is forbidden: cpu max limit to request ratio per Container is 4, but provided ratio is 5.000000.)"},
      {"the pod's sum over its maximum",
       PodOf({C("a", RL({{"cpu", "400m"}}), RL({{"cpu", "1500m"}, {"memory", "1Gi"}})),
              C("b", RL({{"cpu", "400m"}}), RL({{"cpu", "1500m"}, {"memory", "1Gi"}}))}),
       R"(pods "web" is forbidden: maximum cpu usage per Pod is 2, but limit is 3.)"},
      {"several at once", PodOf({C("a", RL({{"cpu", "10m"}}), RL({{"cpu", "10m"}}))}),
       R"(pods "web" is forbidden: [minimum cpu usage per Container is 100m, but request is 10m., minimum cpu usage per Container is 100m, but limit is 10m., maximum memory usage per Container is 1Gi.  No limit is specified.])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = AdmitPod(c.pod);
    EXPECT_EQ(err.Text(), c.error);
    if (err) {
      EXPECT_TRUE(apierrors::IsForbidden(err));
    }
  }
}

TEST_F(LimitRangerTest, ClaimsAndOtherWrites) {
  auto claim_item = Item("PersistentVolumeClaim");
  claim_item.Min = RL({{"storage", "1Gi"}});
  claim_item.Max = RL({{"storage", "10Gi"}});
  lister_->ranges["team"] = {Range({claim_item})};
  auto admit_claim = [&](const char* size) {
    api::PersistentVolumeClaim claim;
    claim.ObjectMeta.Name = "data";
    claim.Spec.Resources.Requests = RL({{"storage", size}});
    return plugin_.Admit(sadmission::request::Context(),
                         AttributesRecord({"", "v1", "PersistentVolumeClaim"}, "team", "data",
                                          {"", "v1", "persistentvolumeclaims"}, "", Operation::kCreate,
                                          MakeObject(claim), nullptr, nullptr));
  };
  EXPECT_FALSE(admit_claim("5Gi"));
  EXPECT_EQ(admit_claim("20Gi").Text(),
            R"(persistentvolumeclaims "data" is forbidden: maximum storage usage per PersistentVolumeClaim is 10Gi, but request is 20Gi.)");
  EXPECT_EQ(admit_claim("500Mi").Text(),
            R"(persistentvolumeclaims "data" is forbidden: minimum storage usage per PersistentVolumeClaim is 1Gi, but request is 500Mi.)");

  // A namespace without ranges, and a lister that fails.
  api::Pod pod = PodOf({C("app")});
  lister_->ranges.clear();
  EXPECT_FALSE(AdmitPod(pod));
  lister_->err = Error(base::Unavailable("cache gone"));
  EXPECT_TRUE(apierrors::IsInternalError(AdmitPod(pod)));

  LimitRanger bare;
  EXPECT_EQ(bare.Validate().Text(), "missing limitRange lister");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::limitranger
