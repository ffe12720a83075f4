/*
 * Tests the three pure functions that shape and judge daemon pods. Template creation is checked on
 * an empty template and on one that already carries the tolerations, and the input must come out
 * unchanged. The update check is driven by a table of label and hash pairs, and the availability
 * split by five pods measured against a fixed time of 200 seconds, so nothing depends on the real
 * clock.
 */
#include "pkg/controller/daemon/util/daemonset_util.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::controller::daemon::util {
namespace {

// The label maps are compared whole, so an extra label fails the test. Generation 0 still yields a
// label with the text "0", while an empty hash yields no hash label at all.
TEST(CreatePodTemplate, AddsLabelsAndTolerationsWithoutTouchingTheTemplate) {
  v1::PodTemplateSpec tmpl;
  auto made = CreatePodTemplate(tmpl, 0, "");
  EXPECT_EQ(made.ObjectMeta.Labels, (std::map<std::string, std::string>{{"pod-template-generation", "0"}}));
  ASSERT_EQ(made.Spec.Tolerations.size(), 2u);
  EXPECT_EQ(made.Spec.Tolerations[0].Key, kNotReadyTaintKey);
  EXPECT_EQ(made.Spec.Tolerations[1].Key, kUnreachableTaintKey);
  EXPECT_EQ(made.Spec.Tolerations[1].Operator, "Exists");
  EXPECT_EQ(made.Spec.Tolerations[1].Effect, "NoExecute");
  // No time limit may be set: with one, a NoExecute taint would evict the pod once the seconds ran
  // out.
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
  // Each case is judged against generation 2. In the third the generation label says 1, yet the
  // matching hash "h" alone makes the pod current.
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

// The rolling update replaces unavailable pods first: each pod must land on
// its side, in input order, with min-ready seconds counted from readiness.
TEST(SplitByAvailablePods, ReadyLongEnoughIsAvailable) {
  // A pod ready since `since`; no ready text means no conditions at all.
  auto pod = [](const std::string& name, const char* ready, int64_t since) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    // An empty string, not a null pointer, stands for a pod without conditions, because the first
    // character is read here.
    if (*ready) {
      v1::PodCondition c;
      c.Type = "Ready";
      c.Status = ready;
      c.LastTransitionTime = metav1::Time::Unix(since, 0);
      p->Status.Conditions.push_back(c);
    }
    return PodRef(p);
  };
  std::vector<PodRef> pods = {pod("old-ready", "True", 100), pod("not-ready", "False", 100),
                              pod("just-ready", "True", 195), pod("long-ready", "True", 50),
                              pod("no-conditions", "", 0)};
  auto names = [](const std::vector<PodRef>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->ObjectMeta.Name);
    return out;
  };
  // At time 200 with a minimum of 10 seconds, old-ready has been ready for 100 seconds and
  // long-ready for 150, so both pass; just-ready has only 5 and lands on the other side.
  auto [available, unavailable] = SplitByAvailablePods(10, pods, metav1::Time::Unix(200, 0));
  EXPECT_EQ(names(available), (std::vector<std::string>{"old-ready", "long-ready"}));
  EXPECT_EQ(names(unavailable), (std::vector<std::string>{"not-ready", "just-ready", "no-conditions"}));
  // Without a minimum, ready is enough.
  std::tie(available, unavailable) = SplitByAvailablePods(0, pods, metav1::Time::Unix(200, 0));
  // With a minimum of 0 just-ready changes sides and takes its input place between the other two,
  // which shows that the order comes from the input and not from the ready time.
  EXPECT_EQ(names(available), (std::vector<std::string>{"old-ready", "just-ready", "long-ready"}));
  EXPECT_EQ(names(unavailable), (std::vector<std::string>{"not-ready", "no-conditions"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::daemon::util
