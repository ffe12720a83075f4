#include "pkg/controller/daemon/util/daemonset_util.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::controller::daemon::util {
namespace {

TEST(CreatePodTemplate, AddsLabelsAndTolerationsWithoutTouchingTheTemplate) {
  v1::PodTemplateSpec tmpl;
  auto made = CreatePodTemplate(tmpl, 0, "");
  EXPECT_EQ(made.ObjectMeta.Labels, (std::map<std::string, std::string>{{"pod-template-generation", "0"}}));
  ASSERT_EQ(made.Spec.Tolerations.size(), 2u);
  EXPECT_EQ(made.Spec.Tolerations[0].Key, kNotReadyTaintKey);
  EXPECT_EQ(made.Spec.Tolerations[1].Key, kUnreachableTaintKey);
  EXPECT_EQ(made.Spec.Tolerations[1].Operator, "Exists");
  EXPECT_EQ(made.Spec.Tolerations[1].Effect, "NoExecute");
  EXPECT_FALSE(made.Spec.Tolerations[1].TolerationSeconds);
  EXPECT_TRUE(tmpl.ObjectMeta.Labels.empty());
  EXPECT_TRUE(tmpl.Spec.Tolerations.empty());

  tmpl.ObjectMeta.Labels = {{"app", "agent"}};
  tmpl.Spec.Tolerations = DaemonTolerations();  // already there: not doubled
  made = CreatePodTemplate(tmpl, 7, "abc");
  EXPECT_EQ(made.ObjectMeta.Labels, (std::map<std::string, std::string>{
                                        {"app", "agent"}, {"pod-template-generation", "7"}, {"controller-revision-hash", "abc"}}));
  EXPECT_EQ(made.Spec.Tolerations.size(), 2u);
}

TEST(IsPodUpdated, GenerationOrHash) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::string hash;
    bool want;
  } cases[] = {
      {{{"pod-template-generation", "2"}}, "", true},
      {{{"pod-template-generation", "1"}}, "", false},
      {{{"pod-template-generation", "1"}, {"controller-revision-hash", "h"}}, "h", true},
      {{{"controller-revision-hash", "h"}}, "", false},  // an empty hash tests only the generation
      {{{"controller-revision-hash", "other"}}, "h", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    v1::Pod p;
    p.ObjectMeta.Labels = c.labels;
    EXPECT_EQ(IsPodUpdated(2, p, c.hash), c.want) << ::testing::PrintToString(c.labels) << " hash " << c.hash;
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::daemon::util
