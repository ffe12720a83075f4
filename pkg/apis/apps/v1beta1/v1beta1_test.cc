/*
 * Exercises the apps v1beta1 defaults, conversions, field labels and registration through one
 * populated scheme. Full builds that scheme once and the tests share it. The table-driven
 * defaulting tests run JSON through Defaulted and compare the result with the Canonical form of
 * the expected JSON. The round-trip tests go from an internal struct to the versioned one and
 * back, so a lost or altered field shows up as inequality.
 */
#include <string>

#include "gtest/gtest.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/apis/apps/register.h"
#include "pkg/apis/apps/v1beta1/conversion.h"
#include "pkg/apis/apps/v1beta1/register.h"
#include "pkg/apis/extensions/register.h"
#include "pkg/apis/extensions/testing/testing.h"

namespace unicorv::pkg::apis::apps::v1beta1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Canonical;
using extensions::testing::Convert;
using extensions::testing::Defaulted;

// Holds the core, extensions and apps types together, because apps objects embed core pod
// templates and deployments convert to the extensions internal records. Built on first use and not
// freed; the tests here add nothing more to it.
runtime::Scheme& Full() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(api::AddToScheme(scheme).ok());
    EXPECT_TRUE(corev1::AddToScheme(scheme).ok());
    EXPECT_TRUE(extensions::AddToScheme(scheme).ok());
    EXPECT_TRUE(apps::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// Pod defaulting fills in the template's spec, while the expected JSON leaves it out. Clearing the
// spec keeps these cases to the apps rules, so they do not change with the core v1 defaults.
template <typename T>
void DropPodSpec(T* obj) {
  obj->Spec.Template.Spec = {};
}

// in is the JSON to default, want the JSON expected afterwards, and name identifies the case when
// it fails.
struct Case {
  const char* name;
  const char* in;
  const char* want;
};

// The partition becomes 0 only under RollingUpdate with a rollingUpdate record present; the same
// empty record under OnDelete is left as it was. The last case also shows that replicas 0 is kept
// and that the template's labels reach both the set's labels and its selector.
TEST(Defaults, StatefulSet) {
  const Case cases[] = {
      {"empty", R"({})",
       R"({"spec":{"replicas":1,"template":{},"serviceName":"","podManagementPolicy":"OrderedReady",
           "updateStrategy":{"type":"OnDelete"},"revisionHistoryLimit":10}})"},
      {"rolling update without partition gets 0",
       R"({"spec":{"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{}}}})",
       R"({"spec":{"replicas":1,"template":{},"serviceName":"","podManagementPolicy":"OrderedReady",
           "updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"partition":0}},"revisionHistoryLimit":10}})"},
      {"on delete keeps partition absent", R"({"spec":{"updateStrategy":{"type":"OnDelete","rollingUpdate":{}}}})",
       R"({"spec":{"replicas":1,"template":{},"serviceName":"","podManagementPolicy":"OrderedReady",
           "updateStrategy":{"type":"OnDelete","rollingUpdate":{}},"revisionHistoryLimit":10}})"},
      {"template labels", R"({"spec":{"replicas":0,"template":{"metadata":{"labels":{"app":"x"}}}}})",
       R"({"metadata":{"labels":{"app":"x"}},"spec":{"replicas":0,"selector":{"matchLabels":{"app":"x"}},
           "template":{"metadata":{"labels":{"app":"x"}}},"serviceName":"","podManagementPolicy":"OrderedReady",
           "updateStrategy":{"type":"OnDelete"},"revisionHistoryLimit":10}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defaulted<StatefulSet>(Full(), c.in, DropPodSpec<StatefulSet>), Canonical<StatefulSet>(c.want))
        << c.name;
  }
}

// The cases cover an empty deployment, explicit zeros for maxSurge and revisionHistoryLimit, and
// Recreate, which must not gain a rollingUpdate record.
TEST(Defaults, Deployment) {
  const Case cases[] = {
      {"empty", R"({})",
       R"({"spec":{"replicas":1,"template":{},"strategy":{"type":"RollingUpdate",
           "rollingUpdate":{"maxUnavailable":"25%","maxSurge":"25%"}},"revisionHistoryLimit":2,
           "progressDeadlineSeconds":600}})"},
      {"set values stay", R"({"spec":{"strategy":{"rollingUpdate":{"maxSurge":0}},"revisionHistoryLimit":0}})",
       R"({"spec":{"replicas":1,"template":{},"strategy":{"type":"RollingUpdate",
           "rollingUpdate":{"maxUnavailable":"25%","maxSurge":0}},"revisionHistoryLimit":0,
           "progressDeadlineSeconds":600}})"},
      {"recreate keeps no record", R"({"spec":{"strategy":{"type":"Recreate"}}})",
       R"({"spec":{"replicas":1,"template":{},"strategy":{"type":"Recreate"},"revisionHistoryLimit":2,
           "progressDeadlineSeconds":600}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Defaulted<Deployment>(Full(), c.in, DropPodSpec<Deployment>), Canonical<Deployment>(c.want)) << c.name;
  }
}

// The claim is created without a phase, so Pending has to come from the walker's pass over
// VolumeClaimTemplates.
TEST(Defaults, VolumeClaimTemplatesArePending) {
  StatefulSet ss;
  ss.Spec.VolumeClaimTemplates.resize(1);
  runtime::Object obj = runtime::Object::From(std::move(ss));
  // Goes through the scheme rather than calling the walker, so a missing registration fails the
  // test as well.
  Full().Default(&obj);
  EXPECT_EQ(obj.As<StatefulSet>()->Spec.VolumeClaimTemplates.at(0).Status.Phase, "Pending");
}

TEST(Conversion, StatefulSetRoundTrip) {
  apps::StatefulSet in;
  in.ObjectMeta.Name = "db";
  in.Spec.Replicas = 3;
  in.Spec.ServiceName = "db";
  in.Spec.PodManagementPolicy = "Parallel";
  in.Spec.UpdateStrategy.Type = "RollingUpdate";
  // A value other than 0, so that a dropped partition could not pass for a converted one.
  in.Spec.UpdateStrategy.RollingUpdate = apps::RollingUpdateStatefulSetStrategy{2};
  in.Spec.VolumeClaimTemplates.resize(1);
  in.Spec.VolumeClaimTemplates[0].ObjectMeta.Name = "data";
  in.Spec.Template.Spec.Containers.resize(1);
  in.Spec.Template.Spec.Containers[0].Name = "c";
  in.Spec.Template.Spec.SecurityContext.emplace();  // the core v1 form always writes one back
  in.Status.ObservedGeneration = 7;
  auto ext = Convert<StatefulSet>(Full(), in);
  ASSERT_TRUE(ext.ok()) << ext.status().message();
  EXPECT_EQ(ext->Spec.Replicas, 3);
  EXPECT_EQ(ext->Spec.UpdateStrategy.RollingUpdate->Partition, 2);
  auto back = Convert<apps::StatefulSet>(Full(), *ext);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Whole-object equality also covers members not checked singly, such as the claim name and
  // ObservedGeneration.
  EXPECT_EQ(*back, in);
}

// An absent partition (under any strategy type) converts as 0 rather than
// failing; an absent rolling update stays absent.
TEST(Conversion, AbsentPartitionIsZero) {
  StatefulSet ss;
  ss.Spec.UpdateStrategy.Type = "OnDelete";
  ss.Spec.UpdateStrategy.RollingUpdate.emplace();
  auto in = Convert<apps::StatefulSet>(Full(), ss);
  ASSERT_TRUE(in.ok()) << in.status().message();
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(in->Spec.UpdateStrategy.RollingUpdate);
  EXPECT_EQ(in->Spec.UpdateStrategy.RollingUpdate->Partition, 0);
  // Without the record there is nowhere to hold a partition, so conversion must not create a
  // zero-filled one.
  ss.Spec.UpdateStrategy.RollingUpdate.reset();
  in = Convert<apps::StatefulSet>(Full(), ss);
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE(in->Spec.UpdateStrategy.RollingUpdate);
}

TEST(Conversion, DeploymentsUseTheExtensionsInternalForm) {
  Deployment d;
  d.Spec.Replicas = 2;
  d.Spec.Strategy.Type = "RollingUpdate";
  d.Spec.Strategy.RollingUpdate.emplace();  // neither value set
  auto in = Convert<extensions::Deployment>(Full(), d);
  ASSERT_TRUE(in.ok()) << in.status().message();
  EXPECT_EQ(in->Spec.Replicas, 2);
  // No defaulting ran on d, so these values come from the RollingUpdateDeployment conversion
  // itself.
  EXPECT_EQ(in->Spec.Strategy.RollingUpdate->MaxUnavailable, IntOrString::FromString("25%"));
  EXPECT_EQ(in->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromString("25%"));

  extensions::Scale scale;
  scale.Status.Selector.emplace();
  // A label map with the single entry a to b is written in the versioned status as the selector
  // string a=b.
  scale.Status.Selector->MatchLabels["a"] = "b";
  auto vs = Convert<Scale>(Full(), scale);
  ASSERT_TRUE(vs.ok()) << vs.status().message();
  EXPECT_EQ(vs->Status.TargetSelector, "a=b");
}

// The server answers apps deployments from the internal extensions form, so
// the way back must write every optional count and rolling-update value.
TEST(Conversion, InternalDeploymentRoundTripsThroughApps) {
  extensions::Deployment in;
  in.ObjectMeta.Name = "web";
  in.Spec.Replicas = 3;
  in.Spec.Template.Spec.SecurityContext.emplace();  // the core v1 form always writes one back
  in.Spec.Strategy.Type = "RollingUpdate";
  // One integer and one percentage, both different from the "25%" default, so a value lost and
  // then refilled on the way would be noticed.
  in.Spec.Strategy.RollingUpdate =
      extensions::RollingUpdateDeployment{IntOrString::FromInt(1), IntOrString::FromString("10%")};
  // Zero must come through as a set value, not as absent.
  in.Spec.RevisionHistoryLimit = 0;
  in.Spec.RollbackTo = extensions::RollbackConfig{4};
  auto v = Convert<Deployment>(Full(), in);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->Spec.Replicas, 3);
  ASSERT_TRUE(v->Spec.Strategy.RollingUpdate);
  EXPECT_EQ(v->Spec.Strategy.RollingUpdate->MaxUnavailable, IntOrString::FromInt(1));
  EXPECT_EQ(v->Spec.Strategy.RollingUpdate->MaxSurge, IntOrString::FromString("10%"));
  EXPECT_EQ(v->Spec.RevisionHistoryLimit, 0);
  // The deadline was left unset in the internal object and conversion does not fill it; the 600
  // seconds come from defaulting alone.
  EXPECT_FALSE(v->Spec.ProgressDeadlineSeconds);
  auto back = Convert<extensions::Deployment>(Full(), *v);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, in);
}

TEST(FieldLabels, StatefulSetAndDeployment) {
  auto ok = Full().ConvertFieldLabel("apps/v1beta1", "StatefulSet", "status.successful", "1");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "status.successful");
  // This kind's message gives the refused label without quotes, while the deployment message below
  // quotes it; both texts are compared exactly.
  auto bad = Full().ConvertFieldLabel("apps/v1beta1", "StatefulSet", "spec.replicas", "1");
  EXPECT_EQ(bad.status().message(), "field label not supported for StatefulSet: spec.replicas");
  // The label that StatefulSet accepted above is refused for Deployment, so the accepted labels
  // are kept per kind.
  bad = Full().ConvertFieldLabel("apps/v1beta1", "Deployment", "status.successful", "1");
  EXPECT_EQ(bad.status().message(), R"(field label "status.successful" not supported for Deployment)");
}

TEST(Registration, InternalDeploymentIsKnownInBothGroups) {
  auto kinds = Full().TypeKinds(machinery::reflect::TypeOf<extensions::Deployment>());
  ASSERT_TRUE(kinds.ok());
  // The one C++ type answers to Deployment in two groups, since the apps group registers the
  // extensions record as well.
  EXPECT_TRUE(Full().Recognizes({"apps", "__internal", "Deployment"}));
  EXPECT_TRUE(Full().Recognizes({"extensions", "__internal", "Deployment"}));
  // A sample that takes in workload records, the stateful set and a type shared with the internal
  // form.
  for (const char* kind : {"Deployment", "DeploymentRollback", "Scale", "StatefulSet", "ControllerRevisionList"}) {
    EXPECT_TRUE(Full().Recognizes({"apps", "v1beta1", kind})) << kind;
  }
}

}  // namespace
}  // namespace unicorv::pkg::apis::apps::v1beta1
