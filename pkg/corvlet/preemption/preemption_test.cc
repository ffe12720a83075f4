/*
 * Tests the choice of pods to evict on its own and then the admission handler around it. The
 * choice tests call the free functions with pods built by MakePod and Critical. The handler tests
 * share a fixture whose callbacks serve a pod list and log each kill instead of performing it, so
 * a test can check both the outcome and which pods were hit. The feature gate is process-wide, so
 * the fixture turns it on before each test and off afterwards.
 */
#include "pkg/corvlet/preemption/preemption.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/testing/fake_recorder.h"
#include "pkg/features/feature_gate.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"

namespace unicorv::pkg::corvlet::preemption {
namespace {

namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;
using Reasons = std::vector<lifecycle::algorithm::PredicateFailureReasonRef>;

// A pod of one container with the given requests (and equal limits when
// `guaranteed`).
PodPtr MakePod(const std::string& name, const std::string& cpu, const std::string& mem, bool guaranteed = false,
               const std::string& gpu = "") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = name;
  p->ObjectMeta.Namespace = "default";
  // Namespace and UID both appear in the eviction error text, which FailuresAreErrors compares in
  // full.
  p->ObjectMeta.UID = name + "-uid";
  v1::Container c;
  c.Name = "c";
  auto set = [&](const char* r, const std::string& q) {
    // An empty quantity leaves the resource out altogether; a pod with no requests or limits is
    // how the tests get a best-effort pod.
    if (q.empty()) return;
    c.Resources.Requests[r] = machinery::api::resource::MustParse(q);
    // Requests without limits make the pod burstable; the guaranteed cases set both cpu and
    // memory, with limits equal to requests.
    if (guaranteed) c.Resources.Limits[r] = machinery::api::resource::MustParse(q);
  };
  set("cpu", cpu);
  set("memory", mem);
  set(kGPUResource, gpu);
  p->Spec.Containers.push_back(c);
  return p;
}

PodPtr Critical(PodPtr p, const std::string& value = "") {
  // PodPtr points to a const pod, so the change is made on a copy and the pod passed in keeps its
  // namespace.
  auto c = std::make_shared<v1::Pod>(*p);
  c->ObjectMeta.Namespace = "corv-system";
  c->ObjectMeta.Annotations[kCriticalPodAnnotation] = value;
  return c;
}

std::vector<std::string> Names(const std::vector<PodPtr>& pods) {
  std::vector<std::string> out;
  for (const auto& p : pods) out.push_back(p->ObjectMeta.Name);
  return out;
}

TEST(CriticalPod, AnnotationMustBeEmptyInCorvSystem) {
  auto p = MakePod("a", "", "");
  EXPECT_FALSE(IsCriticalPod(*p));
  EXPECT_TRUE(IsCriticalPod(*Critical(p)));
  EXPECT_FALSE(IsCriticalPod(*Critical(p, "true")));
  // Keeps the valid annotation and changes only the namespace, to show that the annotation alone
  // is not enough.
  auto other_ns = std::make_shared<v1::Pod>(*Critical(p));
  other_ns->ObjectMeta.Namespace = "default";
  EXPECT_FALSE(IsCriticalPod(*other_ns));
}

// The expected names are in eviction order. In the "needed anyway" case the lower classes cover
// 256Mi of 512Mi, so the 1Gi guaranteed pod is picked and the burstable one is then not needed;
// with 600Mi burstable nothing is left for the guaranteed pod to cover.
TEST(CriticalPodPreemption, ChoiceTable) {
  const int64_t Mi = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<PodPtr> pods;
    AdmissionRequirementList reqs;
    std::vector<std::string> want;  // empty with `error`
    std::string error;
  } cases[] = {
      {"the burstable pod covers memory; best effort covers nothing",
       {MakePod("be", "", ""), MakePod("bu", "", "1Gi")},
       {{"memory", 512 * Mi}},
       {"bu"}},
      {"not even all pods cover it",
       {MakePod("bu", "", "100Mi")},
       {{"memory", 512 * Mi}},
       {},
       "no set of running pods found to reclaim resources: [(res: memory, q: 432013312), ]"},
      {"critical pods are never chosen",
       {Critical(MakePod("crit", "", "1Gi")), MakePod("bu", "", "1Gi")},
       {{"memory", 512 * Mi}},
       {"bu"}},
      {"a guaranteed pod needed anyway covers it alone",
       {MakePod("gu", "1", "1Gi", true), MakePod("bu", "", "256Mi"), MakePod("be", "", "")},
       {{"memory", 512 * Mi}},
       {"gu"}},
      {"guaranteed untouched when the lower classes cover it",
       {MakePod("gu", "1", "1Gi", true), MakePod("bu", "", "600Mi"), MakePod("be", "", "")},
       {{"memory", 512 * Mi}},
       {"bu"}},
      {"equal distance: the smaller memory request wins",
       {MakePod("big", "", "2Gi"), MakePod("small", "", "1Gi")},
       {{"memory", 512 * Mi}},
       {"small"}},
      {"equal distance and requests: the later candidate",
       {MakePod("first", "", "1Gi"), MakePod("second", "", "1Gi")},
       {{"memory", 512 * Mi}},
       {"second"}},
      {"GPUs first in the tie break",
       {MakePod("gpu", "", "1Gi", false, "1"), MakePod("nogpu", "", "1Gi")},
       {{"memory", 512 * Mi}},
       {"nogpu"}},
      {"a pods shortage takes one pod of the lowest class",
       {MakePod("gu", "1", "1Gi", true), MakePod("be", "", "")},
       {{"pods", 1}},
       {"be"}},
      {"nothing needed, nothing chosen", {MakePod("be", "", "")}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = GetPodsToPreempt(c.pods, c.reqs);
    // A non-empty `error` marks a case that must fail; its text is compared in full, including the
    // remainder, here 512Mi - 100Mi = 412Mi = 432013312 bytes.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    EXPECT_EQ(Names(*got), c.want) << c.what;
  }
}

TEST(CriticalPodPreemption, SubtractDistanceAndText) {
  AdmissionRequirementList reqs{{"cpu", 1000}, {"memory", 100}};
  auto pod = MakePod("p", "500m", "100");
  // Memory is met exactly, 100 - 100 = 0, and so drops out of the list; cpu keeps 1000 - 500.
  EXPECT_EQ(Subtract(reqs, {pod}), (AdmissionRequirementList{{"cpu", 500}}));
  // Half the cpu is left and no memory: 0.5 * 0.5 + 0 = 0.25.
  EXPECT_DOUBLE_EQ(Distance(reqs, *pod), 0.25);
  // A pod that covers nothing scores one for each of the two requirements, the upper bound.
  EXPECT_DOUBLE_EQ(Distance(reqs, *MakePod("none", "", "")), 2.0);
  EXPECT_EQ(ToString(reqs), "[(res: cpu, q: 1000), (res: memory, q: 100), ]");
}

// Fixture for the handler: tests change `pods` and `fail_kill` to set the scene and read `killed`
// and `recorder` for the effects.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(features::ProcessFeatureGate().Set("ExperimentalCriticalPodAnnotation=true").ok()); }
  void TearDown() override {
    ASSERT_TRUE(features::ProcessFeatureGate().Set("ExperimentalCriticalPodAnnotation=false").ok());
  }
  CriticalPodAdmissionHandler Handler() {
    // The callbacks capture the fixture, not copies of its fields, so a handler sees the pod list
    // as it is at the time of the call and must not outlive the test.
    return CriticalPodAdmissionHandler([this] { return pods; },
                                       [this](const PodPtr& p, const v1::PodStatus& s, std::optional<int64_t> grace) {
                                         // Logged before the result is decided, so a kill that
                                         // fails is listed too. " grace" would show up only if the
                                         // handler overrode the grace period.
                                         killed.push_back(p->ObjectMeta.Name + " " + s.Phase + " " + s.Reason + " " +
                                                          s.Message + (grace ? " grace" : ""));
                                         return p->ObjectMeta.Name == fail_kill ? base::Internal("stuck")
                                                                                : base::OkStatus();
                                       },
                                       recorder);
  }
  std::vector<PodPtr> pods{MakePod("be", "", ""), MakePod("bu1", "", "1Gi"), MakePod("bu2", "", "1Gi")};
  std::vector<std::string> killed;
  std::string fail_kill;
  std::shared_ptr<testing::FakeRecorder> recorder = std::make_shared<testing::FakeRecorder>();
  PodPtr critical = Critical(MakePod("crit", "", "1Gi"));
  // Must stay above memory_short, as members are initialised in declaration order and that one is
  // computed from Gi.
  const int64_t Gi = 1024 * 1024 * 1024;
  // 1 GiB asked, 2 GiB used of 2.5 GiB: 512 MiB short.
  Reasons memory_short{std::make_shared<predicates::InsufficientResourceError>("memory", Gi, 2 * Gi, 5 * Gi / 2)};
};

TEST_F(HandlerTest, EvictsWhatCoversTheShortfallAndAdmits) {
  auto out = Handler().HandleAdmissionFailure(*critical, memory_short);
  EXPECT_TRUE(out.Error.ok()) << out.Error.message();
  EXPECT_TRUE(out.Fit);
  EXPECT_TRUE(out.Reasons.empty());
  // Both burstable pods cover the 512 MiB fully and ask for the same, so the later one is taken;
  // the best-effort pod requests no memory and is left alone.
  EXPECT_EQ(killed, (std::vector<std::string>{
                        "bu2 Failed Preempting Preempted in order to admit critical pod"}));
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"Warning Preempting Preempted in order to admit critical pod"}));
}

TEST_F(HandlerTest, RefusalsKeepTheirReasons) {
  // Not critical, a non-empty annotation, or the gate off: nothing evicted.
  EXPECT_FALSE(Handler().HandleAdmissionFailure(*MakePod("plain", "", "1Gi"), memory_short).Fit);
  EXPECT_FALSE(Handler().HandleAdmissionFailure(*Critical(MakePod("x", "", "1Gi"), "yes"), memory_short).Fit);
  // Only the gate differs from the admitting case, so the refusal below is due to it alone.
  ASSERT_TRUE(features::ProcessFeatureGate().Set("ExperimentalCriticalPodAnnotation=false").ok());
  auto off = Handler().HandleAdmissionFailure(*critical, memory_short);
  EXPECT_FALSE(off.Fit);
  // The shortfall comes back as it was given, not filtered out as in the mixed case below.
  EXPECT_EQ(off.Reasons.size(), 1u);
  // The remaining checks need the gate on again; otherwise the mixed case would return both
  // reasons.
  ASSERT_TRUE(features::ProcessFeatureGate().Set("ExperimentalCriticalPodAnnotation=true").ok());
  // Another reason besides the shortfall: only that one is returned.
  Reasons both = memory_short;
  both.push_back(predicates::ReasonMatchNodeSelector);
  auto mixed = Handler().HandleAdmissionFailure(*critical, both);
  EXPECT_FALSE(mixed.Fit);
  // An ASSERT, as the next line indexes the list.
  ASSERT_EQ(mixed.Reasons.size(), 1u);
  EXPECT_EQ(mixed.Reasons[0], predicates::ReasonMatchNodeSelector);
  EXPECT_TRUE(killed.empty());
  // No reason at all: admitted, nothing evicted.
  EXPECT_TRUE(Handler().HandleAdmissionFailure(*critical, {}).Fit);
  EXPECT_TRUE(killed.empty());
}

TEST_F(HandlerTest, FailuresAreErrors) {
  // 100Mi against a shortfall of 512Mi: the choice itself fails, so no kill is attempted.
  pods = {MakePod("small", "", "100Mi")};
  auto none = Handler().HandleAdmissionFailure(*critical, memory_short);
  EXPECT_FALSE(none.Fit);
  EXPECT_EQ(none.Error.message(),
            "preemption: error finding a set of pods to preempt: no set of running pods found to reclaim resources: "
            "[(res: memory, q: 432013312), ]");
  EXPECT_TRUE(killed.empty());

  // Neither pod alone covers 512Mi. They tie, so bu2 is picked first, leaving 212Mi open for bu1;
  // the kills follow the same order.
  pods = {MakePod("bu1", "", "300Mi"), MakePod("bu2", "", "300Mi")};
  fail_kill = "bu2";
  auto stuck = Handler().HandleAdmissionFailure(*critical, memory_short);
  EXPECT_FALSE(stuck.Fit);
  EXPECT_EQ(stuck.Error.message(), "preemption: pod bu2_default(bu2-uid) failed to evict stuck");
  // The one entry is the failed attempt on bu2.
  EXPECT_EQ(killed.size(), 1u);  // the rest stays running
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::preemption
