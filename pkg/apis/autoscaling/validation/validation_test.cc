/*
 * Checks the autoscaling validators by comparing the paths of the reported field errors, in order,
 * with an expected list. Fields reduces an error list to those paths, and Valid builds an
 * autoscaler that passes. The table test edits a fresh valid object per case, so one case cannot
 * affect the next. The update test gives the spec and status validators edited copies of one old
 * object, and the scale test also pins the message text.
 */
#include "pkg/apis/autoscaling/validation/validation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::autoscaling::validation {
namespace {

using machinery::api::resource::MustParse;

// Keeps order and duplicates, so a field that breaks two rules has to appear twice in the expected
// list.
std::vector<std::string> Fields(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field);
  return out;
}

// The bounds 1 and 3 let a case break one rule at a time: raising the minimum to 5 leaves the
// minimum itself valid and makes only spec.maxReplicas wrong. The cpu source sets a utilization of
// 80 and no value target, because a resource source takes exactly one of the two.
HorizontalPodAutoscaler Valid() {
  HorizontalPodAutoscaler h;
  h.ObjectMeta.Name = "web";
  h.ObjectMeta.Namespace = "default";
  h.Spec.ScaleTargetRef = {"Deployment", "web", ""};
  h.Spec.MinReplicas = 1;
  h.Spec.MaxReplicas = 3;
  MetricSpec cpu;
  cpu.Type = "Resource";
  cpu.Resource = ResourceMetricSource{"cpu", 80, std::nullopt};
  h.Spec.Metrics = {cpu};
  return h;
}

TEST(ValidateHorizontalPodAutoscaler, Cases) {
  EXPECT_TRUE(ValidateHorizontalPodAutoscaler(Valid()).empty());
  struct Case {
    const char* name;
    void (*change)(HorizontalPodAutoscaler*);
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"min 0", [](HorizontalPodAutoscaler* h) { h->Spec.MinReplicas = 0; }, {"spec.minReplicas"}},
      {"max below min", [](HorizontalPodAutoscaler* h) { h->Spec.MinReplicas = 5; }, {"spec.maxReplicas"}},
      {"no type", [](HorizontalPodAutoscaler* h) { h->Spec.Metrics[0].Type.clear(); }, {"spec.metrics[0].type"}},
      {"both targets",
       [](HorizontalPodAutoscaler* h) { h->Spec.Metrics[0].Resource->TargetAverageValue = MustParse("1"); },
       {"spec.metrics[0].resource"}},
      {"zero utilization", [](HorizontalPodAutoscaler* h) { h->Spec.Metrics[0].Resource->TargetAverageUtilization = 0; },
       {"spec.metrics[0].resource.targetAverageUtilization"}},
      {"source the type does not name",
       [](HorizontalPodAutoscaler* h) {
         // The cpu source stays set, yet the one expected error is on pods: a mismatch is reported
         // at the source the type names.
         h->Spec.Metrics[0].Type = "Pods";
       },
       {"spec.metrics[0].pods"}},
      {"pods without name and zero value",
       [](HorizontalPodAutoscaler* h) {
         // Two faults in one source give two errors, name before value, so checking goes on after
         // the first.
         h->Spec.Metrics[0] = MetricSpec{"Pods", std::nullopt, PodsMetricSource{"", MustParse("0")}, std::nullopt};
       },
       {"spec.metrics[0].pods.metricName", "spec.metrics[0].pods.targetAverageValue"}},
      {"two sources",
       [](HorizontalPodAutoscaler* h) { h->Spec.Metrics[0].Pods = PodsMetricSource{"qps", MustParse("1")}; },
       {"spec.metrics[0]"}},
  };
  for (const Case& c : cases) {
    HorizontalPodAutoscaler h = Valid();
    c.change(&h);
    EXPECT_EQ(Fields(ValidateHorizontalPodAutoscaler(h)), c.fields) << c.name;
  }
}

TEST(ValidateHorizontalPodAutoscalerUpdate, MetadataThenSpecOrStatus) {
  HorizontalPodAutoscaler old = Valid();
  old.ObjectMeta.ResourceVersion = "1";
  HorizontalPodAutoscaler h = old;
  // With MinReplicas still 1, a maximum of 0 is both below 1 and below the minimum, hence
  // spec.maxReplicas twice in the expected list.
  h.Spec.MaxReplicas = 0;
  h.ObjectMeta.Namespace = "moved";
  EXPECT_EQ(Fields(ValidateHorizontalPodAutoscalerUpdate(h, old)),
            (std::vector<std::string>{"metadata.namespace", "spec.maxReplicas", "spec.maxReplicas"}));

  HorizontalPodAutoscaler s = old;
  s.Spec.MaxReplicas = 0;  // the status write does not look at the spec
  s.Status.CurrentReplicas = 2;
  EXPECT_TRUE(ValidateHorizontalPodAutoscalerStatusUpdate(s, old).empty());
  s.Status.CurrentReplicas = -1;
  s.Status.DesiredReplicas = -2;
  EXPECT_EQ(Fields(ValidateHorizontalPodAutoscalerStatusUpdate(s, old)),
            (std::vector<std::string>{"status.currentReplicas", "status.desiredReplicas"}));
}

TEST(ValidateScale, NegativeReplicas) {
  Scale s;
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.Namespace = "default";
  s.Spec.Replicas = -1;
  auto errs = ValidateScale(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "spec.replicas");
  EXPECT_EQ(errs[0].detail, "must be greater than or equal to 0");
}

}  // namespace
}  // namespace unicorv::pkg::apis::autoscaling::validation
