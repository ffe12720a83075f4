// The five workload installers on the process-wide scheme, as start-up runs
// them: decoding defaults the versioned object and converts it to internal.
#include "pkg/apis/extensions/install/install.h"

#include "gtest/gtest.h"
#include "machinery/api/meta/restmapper.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/batch/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::apis::extensions::install {
namespace {

// The unqualified call is the extensions installer, found in the enclosing namespace. Repeating
// InstallDefault for this group is harmless because it runs its body only once per process.
void InstallAll() {
  api::install::InstallDefault();
  InstallDefault();
  apps::install::InstallDefault();
  autoscaling::install::InstallDefault();
  batch::install::InstallDefault();
  policy::install::InstallDefault();
}

// Decodes with the shared codecs and returns a pointer into the decoded object. A decoding error
// is reported as a test failure and gives null, so callers assert on the pointer before they read
// through it.
template <typename T>
const T* Decode(const std::string& text) {
  // Keeps every decoded object for the rest of the process; without it the returned pointer could
  // outlive the object it points into. Each T has its own list.
  static std::vector<machinery::runtime::ObjectPtr> keep;
  auto obj = api::Codecs().UniversalDecoder()->Decode(text, nullptr, nullptr);
  EXPECT_TRUE(obj.ok()) << obj.status().message();
  if (!obj.ok()) return nullptr;
  keep.push_back(obj->object);
  return obj->object->As<T>();
}

TEST(Install, WorkloadGroupsDecodeDefaultAndConvert) {
  InstallAll();
  for (const char* group : {"extensions", "apps", "autoscaling", "batch", "policy"}) {
    EXPECT_TRUE(api::Registry().IsRegistered(group)) << group;
  }
  auto mapper = api::Registry().RESTMapper();
  // The root scope comes from the RootScopedKinds set that Install passes on.
  auto psp = mapper->RESTMappingFor({"extensions", "PodSecurityPolicy"});
  ASSERT_TRUE(psp.ok());
  EXPECT_EQ(psp.value.Scope, machinery::api::meta::RootScope());

  // The JSON gives no replica count, strategy or pull policy, so the values checked below come
  // from defaulting. The internal record itself starts with Replicas at 0, so the 1 shows that
  // defaulting ran before conversion.
  const auto* ext = Decode<extensions::Deployment>(
      R"({"kind":"Deployment","apiVersion":"extensions/v1beta1","spec":{"template":{"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->Spec.Replicas, 1);
  EXPECT_EQ(ext->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromInt(1));
  EXPECT_EQ(ext->Spec.Template.Spec.Containers.at(0).ImagePullPolicy, "Always");

  // The apps group decodes into the same internal Deployment type but has other defaults: a surge
  // of "25%" instead of 1, and a progress deadline of 600.
  const auto* app = Decode<extensions::Deployment>(R"({"kind":"Deployment","apiVersion":"apps/v1beta1"})");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromString("25%"));
  EXPECT_EQ(app->Spec.ProgressDeadlineSeconds, 600);

  const auto* job = Decode<batch::Job>(R"({"kind":"Job","apiVersion":"batch/v1"})");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Spec.Parallelism, 1);

  // The versioned object has a single CPU percentage, while the internal one has a list of
  // metrics. Conversion must turn the 50 into exactly one resource metric, and defaulting supplies
  // the minimum of 1.
  const auto* hpa = Decode<autoscaling::HorizontalPodAutoscaler>(
      R"({"kind":"HorizontalPodAutoscaler","apiVersion":"autoscaling/v1","spec":{"maxReplicas":3,"targetCPUUtilizationPercentage":50}})");
  ASSERT_NE(hpa, nullptr);
  EXPECT_EQ(hpa->Spec.MinReplicas, 1);
  ASSERT_EQ(hpa->Spec.Metrics.size(), 1u);
  EXPECT_EQ(hpa->Spec.Metrics[0].Resource->TargetAverageUtilization, 50);

  // Nothing fills a disruption budget's limits.
  const auto* pdb = Decode<policy::PodDisruptionBudget>(R"({"kind":"PodDisruptionBudget","apiVersion":"policy/v1beta1"})");
  ASSERT_NE(pdb, nullptr);
  EXPECT_FALSE(pdb->Spec.MinAvailable);
  EXPECT_FALSE(pdb->Spec.MaxUnavailable);
}

// A group that cannot register stops start-up instead of serving without it.
TEST(InstallDeathTest, RegistrationErrorEndsTheProcess) {
  // The block uses fresh local objects, so the process-wide ones play no part. The same group is
  // installed twice on them, and the empty pattern accepts whatever text the dying process prints.
  EXPECT_DEATH(
      {
        machinery::machinery::announced::APIGroupFactoryRegistry registry;
        auto manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
        machinery::runtime::Scheme scheme;
        Install(&registry, manager.get(), &scheme);
        Install(&registry, manager.get(), &scheme);
      },
      "");
}

}  // namespace
}  // namespace unicorv::pkg::apis::extensions::install
