/*
 * Checks the v1 conversions, defaults and registered kinds, mostly through one shared scheme that
 * also holds the internal and v2alpha1 versions. The helpers build metrics, and the conversion
 * tests send them to the other form and often back again, comparing what arrives with what was
 * sent. Whole objects show the annotations at work, while specs and statuses converted alone show
 * what is kept without them.
 */
#include <string>

#include "gtest/gtest.h"
#include "pkg/apis/autoscaling/register.h"
#include "pkg/apis/autoscaling/v1/register.h"
#include "pkg/apis/autoscaling/v2alpha1/register.h"
#include "pkg/apis/extensions/testing/testing.h"

namespace unicorv::pkg::apis::autoscaling::v1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Convert;
using Internal = autoscaling::HorizontalPodAutoscaler;

// Built once, on the first call, and then shared by the tests and never freed. A failed
// registration is reported in whichever test calls this first. Tests should not register anything
// more here, as later ones would see it.
runtime::Scheme& Full() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(autoscaling::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    EXPECT_TRUE(v2alpha1::AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// Uses the literal strings and not the constants of the converter, so a comparison with a
// converted metric also pins the values of those constants. Passing nullopt and a value gives a
// CPU metric that the v1 percentage field cannot hold.
MetricSpec CPU(std::optional<int32_t> percent, std::optional<api::Quantity> value = std::nullopt) {
  MetricSpec m;
  m.Type = "Resource";
  m.Resource.emplace();
  m.Resource->Name = "cpu";
  m.Resource->TargetAverageUtilization = percent;
  m.Resource->TargetAverageValue = std::move(value);
  return m;
}

MetricStatus CPUStatus(int32_t percent) {
  MetricStatus m;
  m.Type = "Resource";
  m.Resource.emplace();
  m.Resource->Name = "cpu";
  m.Resource->CurrentAverageUtilization = percent;
  return m;
}

// A metric that is not a resource, so in v1 it can travel only in the annotation.
MetricSpec Pods(const char* name) {
  MetricSpec m;
  m.Type = "Pods";
  m.Pods.emplace();
  m.Pods->MetricName = name;
  m.Pods->TargetAverageValue = machinery::api::resource::MustParse("10");
  return m;
}

TEST(Conversion, CPUTargetOnlyNeedsNoAnnotations) {
  HorizontalPodAutoscaler v;
  v.Spec.MaxReplicas = 5;
  v.Spec.TargetCPUUtilizationPercentage = 50;
  auto in = Convert<Internal>(Full(), v);
  ASSERT_TRUE(in.ok()) << in.status().message();
  ASSERT_EQ(in->Spec.Metrics.size(), 1u);
  EXPECT_EQ(in->Spec.Metrics[0], CPU(50));
  auto back = Convert<HorizontalPodAutoscaler>(Full(), *in);
  ASSERT_TRUE(back.ok());
  // Equality of the whole object also shows that no annotation was added and that MinReplicas is
  // still unset, as conversion applies no replica default.
  EXPECT_EQ(*back, v);
}

TEST(Conversion, NoTargetMeansEightyPercentCPU) {
  HorizontalPodAutoscaler v;
  auto in = Convert<Internal>(Full(), v);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->Spec.Metrics, std::vector<MetricSpec>{CPU(80)});
  // "null" parses as an empty list. The annotation is present and gets removed, yet the 80 percent
  // target must still be added.
  v.ObjectMeta.Annotations[kMetricsAnnotation] = "null";
  in = Convert<Internal>(Full(), v);
  ASSERT_TRUE(in.ok()) << in.status().message();
  EXPECT_EQ(in->Spec.Metrics, std::vector<MetricSpec>{CPU(80)});
  EXPECT_TRUE(in->ObjectMeta.Annotations.empty());
}

TEST(Conversion, OtherMetricsStatusAndConditionsTravelInAnnotations) {
  Internal in;
  in.ObjectMeta.Annotations["keep"] = "me";
  // The CPU target stands last because the way back appends it after the annotation's metrics. In
  // the other order the comparison of the lists below would fail.
  in.Spec.Metrics = {Pods("qps"), CPU(60)};
  MetricStatus low = CPUStatus(30), high = CPUStatus(70);
  in.Status.CurrentMetrics = {low, high};
  HorizontalPodAutoscalerCondition cond;
  cond.Type = "AbleToScale";
  cond.Status = "True";
  in.Status.Conditions = {cond};
  // A copy to prove that writing annotations for the v1 object does not touch the source.
  const Internal before = in;

  auto v = Convert<HorizontalPodAutoscaler>(Full(), in);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(in, before);
  EXPECT_EQ(v->Spec.TargetCPUUtilizationPercentage, 60);
  // Of the readings 30 and 70 the later one fills the field.
  EXPECT_EQ(v->Status.CurrentCPUUtilizationPercentage, 70);
  EXPECT_EQ(v->ObjectMeta.Annotations.at("keep"), "me");
  EXPECT_EQ(v->ObjectMeta.Annotations.count(kMetricsAnnotation), 1u);

  auto back = Convert<Internal>(Full(), *v);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Spec.Metrics, (std::vector<MetricSpec>{Pods("qps"), CPU(60)}));
  // Two and not three: the annotation's list replaces the entry rebuilt from the field's 70.
  EXPECT_EQ(back->Status.CurrentMetrics.size(), 2u);
  EXPECT_EQ(back->Status.Conditions.size(), 1u);
  // The converter takes out its own three keys and leaves a foreign one in place.
  EXPECT_EQ(back->ObjectMeta.Annotations, (std::map<std::string, std::string>{{"keep", "me"}}));
}

// A CPU value target ahead of a CPU utilization target must not make the
// latter vanish: one rides in the v1 field, the other in the annotation.
TEST(Conversion, NoMetricIsLost) {
  Internal in;
  // The first entry is a CPU resource without a percentage. A converter that stopped at the first
  // CPU entry would leave the field empty, and one that treated every CPU entry as carried would
  // drop the 500m target.
  in.Spec.Metrics = {CPU(std::nullopt, machinery::api::resource::MustParse("500m")), CPU(40)};
  auto v = Convert<HorizontalPodAutoscaler>(Full(), in);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Spec.TargetCPUUtilizationPercentage, 40);
  auto back = Convert<Internal>(Full(), *v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Spec.Metrics.size(), 2u);
}

// The spec and status convert on their own through the scheme as well,
// without the object's annotations.
TEST(Conversion, SpecAndStatusAlone) {
  // ConvertValues works on untyped pointers, so each type descriptor must match the object passed
  // beside it.
  const auto* internal_spec = machinery::reflect::TypeOf<autoscaling::HorizontalPodAutoscalerSpec>();
  const auto* v1_spec = machinery::reflect::TypeOf<HorizontalPodAutoscalerSpec>();
  const auto* internal_status = machinery::reflect::TypeOf<autoscaling::HorizontalPodAutoscalerStatus>();
  const auto* v1_status = machinery::reflect::TypeOf<HorizontalPodAutoscalerStatus>();

  // The cases are no metric, no CPU metric, a CPU target after another kind, and a value target
  // followed by two percentages, of which the first, 40, must win.
  struct SpecCase {
    std::vector<MetricSpec> metrics;
    std::optional<int32_t> want;
  } spec_cases[] = {
      {{}, std::nullopt},
      {{Pods("qps")}, std::nullopt},
      {{Pods("qps"), CPU(60)}, 60},
      {{CPU(std::nullopt, machinery::api::resource::MustParse("500m")), CPU(40), CPU(70)}, 40},
  };
  for (const auto& c : spec_cases) {
    autoscaling::HorizontalPodAutoscalerSpec in;
    in.MinReplicas = 2;
    in.MaxReplicas = 7;
    in.Metrics = c.metrics;
    HorizontalPodAutoscalerSpec out;
    // A leftover value that must not survive: the first two cases expect the field to be cleared,
    // not merely left unwritten.
    out.TargetCPUUtilizationPercentage = 99;
    base::Status st = Full().ConvertValues(internal_spec, &in, v1_spec, &out, nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(out.MinReplicas, 2);
    EXPECT_EQ(out.MaxReplicas, 7);
    EXPECT_EQ(out.TargetCPUUtilizationPercentage, c.want) << c.metrics.size();
  }

  HorizontalPodAutoscalerSpec v;
  v.MaxReplicas = 3;
  v.TargetCPUUtilizationPercentage = 50;
  autoscaling::HorizontalPodAutoscalerSpec back;
  base::Status st = Full().ConvertValues(v1_spec, &v, internal_spec, &back, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(back.MaxReplicas, 3);
  // The percentage alone is enough to rebuild an equal metric, with no annotation involved.
  EXPECT_EQ(back.Metrics, std::vector<MetricSpec>{CPU(50)});

  autoscaling::HorizontalPodAutoscalerStatus status;
  status.CurrentReplicas = 4;
  MetricStatus low = CPUStatus(30), high = CPUStatus(70);
  status.CurrentMetrics = {low, high};
  HorizontalPodAutoscalerStatus vs;
  st = Full().ConvertValues(internal_status, &status, v1_status, &vs, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(vs.CurrentReplicas, 4);
  EXPECT_EQ(vs.CurrentCPUUtilizationPercentage, 70);

  autoscaling::HorizontalPodAutoscalerStatus round;
  st = Full().ConvertValues(v1_status, &vs, internal_status, &round, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  // Only the 70 comes back. The reading of 30 had no v1 field to go to, and a status alone has no
  // annotations.
  ASSERT_EQ(round.CurrentMetrics.size(), 1u);
  EXPECT_EQ(round.CurrentMetrics[0].Resource->CurrentAverageUtilization, 70);
  // v1 stores no average value, so the rebuilt entry has the default zero quantity.
  EXPECT_TRUE(round.CurrentMetrics[0].Resource->CurrentAverageValue.IsZero());
}

TEST(Conversion, MalformedAnnotationFails) {
  // Each of the three annotations is tried with each of three bad values, nine cases in all. The
  // last value is well-formed JSON whose type field is a number where a string is needed, so it
  // tests the field check and not the syntax.
  for (const char* key : {kMetricsAnnotation, kCurrentMetricsAnnotation, kConditionsAnnotation}) {
    for (const char* value : {"", "{", "[{\"type\":3}]"}) {
      // A new object for each case, so the one bad annotation is the only possible cause of the
      // failure.
      HorizontalPodAutoscaler v;
      v.ObjectMeta.Annotations[key] = value;
      EXPECT_FALSE(Convert<Internal>(Full(), v).ok()) << key << " = " << value;
    }
  }
}

TEST(Defaults, MinReplicasAndV2Alpha1CPUTarget) {
  HorizontalPodAutoscalerList list;
  list.Items.resize(2);
  list.Items[1].Spec.MinReplicas = 3;
  runtime::Object obj = runtime::Object::From(std::move(list));
  // Defaults the list through the scheme, which shows that the list function is registered and
  // reaches every item.
  Full().Default(&obj);
  const auto& items = obj.As<HorizontalPodAutoscalerList>()->Items;
  EXPECT_EQ(items[0].Spec.MinReplicas, 1);
  EXPECT_EQ(items[1].Spec.MinReplicas, 3);
  // v1 defaulting does not fill in a CPU target. The 80 percent appears only on conversion to the
  // internal form.
  EXPECT_FALSE(items[0].Spec.TargetCPUUtilizationPercentage);

  v2alpha1::HorizontalPodAutoscaler empty, set;
  // One metric of any kind is enough to keep the v2alpha1 default from being added.
  set.Spec.Metrics = {Pods("qps")};
  v2alpha1::SetObjectDefaults_HorizontalPodAutoscaler(&empty);
  v2alpha1::SetObjectDefaults_HorizontalPodAutoscaler(&set);
  EXPECT_EQ(empty.Spec.MinReplicas, 1);
  EXPECT_EQ(empty.Spec.Metrics, std::vector<MetricSpec>{CPU(80)});
  EXPECT_EQ(set.Spec.Metrics, std::vector<MetricSpec>{Pods("qps")});
}

TEST(Registration, Kinds) {
  EXPECT_TRUE(Full().Recognizes({"autoscaling", "v1", "Scale"}));
  EXPECT_TRUE(Full().Recognizes({"autoscaling", "v1", "HorizontalPodAutoscalerList"}));
  EXPECT_TRUE(Full().Recognizes({"autoscaling", "v2alpha1", "HorizontalPodAutoscaler"}));
  // The negative case: Scale is registered for v1 and the internal version, but v2alpha1 lists
  // only the autoscaler and its list.
  EXPECT_FALSE(Full().Recognizes({"autoscaling", "v2alpha1", "Scale"}));
  EXPECT_TRUE(Full().Recognizes({"autoscaling", "__internal", "Scale"}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::autoscaling::v1
