/*
 * Checks the rollout calculations on small records built in memory, with no cluster or real clock.
 * The builders at the top make a rolling-update deployment and replica sets whose name, age, size
 * and annotations the tests choose; each test then calls the functions and compares counts,
 * annotation maps, chosen sets or log lines. Several tests run a second call on the first one's
 * result, so the order of statements inside them matters.
 */
#include "pkg/controller/deployment/util/deployment_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/testing/log_capture.h"

namespace unicorv::pkg::controller::deployment::util {
namespace {

using machinery::util::intstr::IntOrString;

// Leaves `type` at its default, which is read as a plain number; Pct has to set it to the string
// kind for its text to be used.
IntOrString Int(int32_t v) {
  IntOrString i;
  i.intVal = v;
  return i;
}
IntOrString Pct(std::string s) {
  IntOrString i;
  i.type = machinery::util::intstr::Type::kString;
  i.strVal = std::move(s);
  return i;
}

Deployment Rolling(int32_t replicas, IntOrString surge, IntOrString unavailable) {
  Deployment d;
  d.ObjectMeta.Name = "web";
  d.Spec.Replicas = replicas;
  d.Spec.Strategy.Type = kRollingUpdateStrategy;
  // The rolling-update settings are optional, so they must exist before the two limits can be
  // written through the arrow.
  d.Spec.Strategy.RollingUpdate.emplace();
  d.Spec.Strategy.RollingUpdate->MaxSurge = surge;
  d.Spec.Strategy.RollingUpdate->MaxUnavailable = unavailable;
  return d;
}

// The UID is derived from the name, and FindOldReplicaSets tells sets apart by UID, so sets used
// together need different names. `created` is in seconds and decides the sort order.
RSRef RS(std::string name, int32_t replicas, int64_t created = 1, std::map<std::string, std::string> ann = {}) {
  auto rs = std::make_shared<ReplicaSet>();
  rs->ObjectMeta.Name = name;
  rs->ObjectMeta.UID = name + "-uid";
  rs->ObjectMeta.CreationTimestamp = metav1::Time::Unix(created, 0);
  rs->ObjectMeta.Annotations = std::move(ann);
  rs->Spec.Replicas = replicas;
  return rs;
}

// 25% of 10 is 2.5, rounded up to 3 for the surge and down to 2 for unavailability. In the first
// and last cases both limits come to 0, so one unavailable pod is allowed.
TEST(Limits, FencepostsAndCaps) {
  struct {
    IntOrString surge, unavailable;
    int32_t desired, want_surge, want_unavailable;
  } cases[] = {
      {Int(0), Pct("0%"), 3, 0, 1},
      {Pct("25%"), Pct("25%"), 10, 3, 2},
      {Pct("25%"), Pct("25%"), 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto r = ResolveFenceposts(c.surge, c.unavailable, c.desired);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, c.want_surge);
    EXPECT_EQ(r->second, c.want_unavailable);
  }
  EXPECT_FALSE(ResolveFenceposts(Pct("x%"), Int(1), 3).ok());

  // Nothing can be unavailable when nothing is desired, even with a limit of 1.
  EXPECT_EQ(MaxUnavailable(Rolling(0, Int(1), Int(1))), 0);
  // A limit of 5 is cut to the 3 replicas there are.
  EXPECT_EQ(MaxUnavailable(Rolling(3, Int(1), Int(5))), 3);
  // The rolling-update limits stay filled in, which shows that the strategy type alone turns them
  // off.
  Deployment recreate = Rolling(3, Int(1), Int(1));
  recreate.Spec.Strategy.Type = kRecreateStrategy;
  EXPECT_EQ(MaxSurge(recreate), 0);
  EXPECT_EQ(MaxUnavailable(recreate), 0);
}

TEST(Revisions, MaximaSkipUnreadable) {
  auto rev = [](std::string name, std::string r) { return RS(name, 1, 1, {{kRevisionAnnotation, r}}); };
  EXPECT_EQ(LastRevision({rev("a", "1"), rev("b", "2"), rev("c", "3")}), 2);
  // Two sets share the top revision, so the second largest equals the largest.
  EXPECT_EQ(LastRevision({rev("a", "3"), rev("b", "3")}), 3);
  // With one set there is no second value, and the starting 0 is returned.
  EXPECT_EQ(LastRevision({rev("a", "3")}), 0);
  // "abc" is skipped, not treated as a failure of the whole search.
  EXPECT_EQ(MaxRevision({rev("a", "abc"), rev("b", "2")}), 2);
  EXPECT_EQ(*Revision(RS("none", 1)->ObjectMeta), 0);
  EXPECT_FALSE(Revision(rev("a", "abc")->ObjectMeta).ok());
  // A revision is a whole decimal that may carry its sign.
  EXPECT_EQ(*Revision(rev("a", "+4")->ObjectMeta), 4);
  EXPECT_EQ(MaxRevision({rev("a", "+7"), rev("b", "2")}), 7);
  EXPECT_FALSE(Revision(rev("a", " 4")->ObjectMeta).ok());
}

TEST(Annotations, NewReplicaSetRevisionAndHistory) {
  Deployment d = Rolling(3, Int(1), Int(1));
  ReplicaSet rs = *RS("a", 3, 1, {{kRevisionAnnotation, "9"}});
  // 9 to 10 is a rise only when compared as numbers; as text "9" is the greater.
  EXPECT_TRUE(SetNewReplicaSetAnnotations(d, &rs, "10", true));
  EXPECT_EQ(rs.ObjectMeta.Annotations[kRevisionAnnotation], "10");
  EXPECT_EQ(rs.ObjectMeta.Annotations[kRevisionHistoryAnnotation], "9");
  // The same call again finds nothing to write, so it returns false and the history does not grow.
  EXPECT_FALSE(SetNewReplicaSetAnnotations(d, &rs, "10", true));
  // A copied deployment annotation alone appends the unchanged revision.
  d.ObjectMeta.Annotations = {{"team", "blue"}, {"empty", ""}, {kRevisionAnnotation, "77"}};
  EXPECT_TRUE(SetNewReplicaSetAnnotations(d, &rs, "10", true));
  EXPECT_EQ(rs.ObjectMeta.Annotations[kRevisionHistoryAnnotation], "9,10");
  EXPECT_EQ(rs.ObjectMeta.Annotations["team"], "blue");
  EXPECT_EQ(rs.ObjectMeta.Annotations.count("empty"), 0u);  // empty values are not copied
  // The deployment's own revision, 77, is a skipped key and must not replace the set's 10.
  EXPECT_EQ(rs.ObjectMeta.Annotations[kRevisionAnnotation], "10");

  // A history whose first piece is empty starts anew.
  ReplicaSet odd = *RS("c", 3, 1, {{kRevisionAnnotation, "4"}, {kRevisionHistoryAnnotation, ",2"}});
  EXPECT_TRUE(SetNewReplicaSetAnnotations(d, &odd, "12", true));
  EXPECT_EQ(odd.ObjectMeta.Annotations[kRevisionHistoryAnnotation], "4");

  // With no earlier revision there is nothing to put in a history. Passing false for `exists` adds
  // the size annotations: 3 desired, and 3 + 1 surge = 4 at most.
  ReplicaSet fresh = *RS("b", 0);
  EXPECT_TRUE(SetNewReplicaSetAnnotations(d, &fresh, "11", false));
  EXPECT_EQ(fresh.ObjectMeta.Annotations[kDesiredReplicasAnnotation], "3");
  EXPECT_EQ(fresh.ObjectMeta.Annotations[kMaxReplicasAnnotation], "4");
  EXPECT_EQ(fresh.ObjectMeta.Annotations.count(kRevisionHistoryAnnotation), 0u);
}

// The rollout's own bookkeeping and the command-line tool's record belong to
// the object that carries them: never copied to a replica set, and kept by a
// deployment rolled back to another replica set's annotations.
TEST(Annotations, SkippedKeysStayWithTheirObject) {
  const std::map<std::string, std::string> skipped = {
      {kLastAppliedConfigAnnotation, "cfg"}, {kRevisionAnnotation, "5"},       {kRevisionHistoryAnnotation, "1,2"},
      {kDesiredReplicasAnnotation, "3"},     {kMaxReplicasAnnotation, "4"},    {kOverlapAnnotation, "other"}};
  Deployment d = Rolling(3, Int(1), Int(1));
  d.ObjectMeta.Annotations = skipped;
  d.ObjectMeta.Annotations["team"] = "blue";
  ReplicaSet rs = *RS("a", 3);
  EXPECT_TRUE(CopyDeploymentAnnotationsToReplicaSet(d, &rs));
  EXPECT_EQ(rs.ObjectMeta.Annotations, (std::map<std::string, std::string>{{"team", "blue"}}));
  // The first copy made the two agree, so the second reports no change.
  EXPECT_FALSE(CopyDeploymentAnnotationsToReplicaSet(d, &rs));

  // Neither a skipped key nor present on the target, so the rollback must drop it.
  d.ObjectMeta.Annotations["gone"] = "x";
  ReplicaSet to = *RS("b", 3, 1,
                      {{kRevisionAnnotation, "2"}, {kDesiredReplicasAnnotation, "9"}, {"team", "red"}, {"cause", "v1"}});
  EXPECT_EQ(GetSkippedAnnotations(d.ObjectMeta.Annotations), skipped);
  SetDeploymentAnnotationsTo(&d, to);
  // The target's revision "2" and desired count "9" must not arrive: the deployment keeps its own
  // values for these keys and takes just "team" and "cause".
  std::map<std::string, std::string> want = skipped;
  want["team"] = "red";
  want["cause"] = "v1";
  EXPECT_EQ(d.ObjectMeta.Annotations, want);
}

// Annotation values and object names are anyone's text: the lines that
// show them quote them, so a quote or a line break cannot forge a line.
TEST(Annotations, LinesQuoteWhatTheyShow) {
  // The lines under test are logged at levels 2 and 4, so level 4 lets both through.
  base::testing::ScopedVerbosity v(4);
  struct Case {
    std::string name, value;
    std::function<void(ReplicaSet*)> run;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a", "1\"\nCannot", [](ReplicaSet* rs) { (void)GetDesiredReplicasAnnotation(*rs); },
       "Cannot convert the value \"1\\\"\\nCannot\" with annotation key "
       "\"deployment.corvane.internal/desired-replicas\" for the replica set \"a\""},
      {"b", "x\\y", [](ReplicaSet* rs) { (void)GetMaxReplicasAnnotation(*rs); },
       "Cannot convert the value \"x\\\\y\" with annotation key \"deployment.corvane.internal/max-replicas\" "
       "for the replica set \"b\""},
      {"c\"d", "", [](ReplicaSet* rs) { (void)SetNewReplicaSetAnnotations(Rolling(1, Int(1), Int(1)), rs, "2", true); },
       "Updating replica set \"c\\\"d\" revision to 2"},
      {"e", "", [](ReplicaSet* rs) {
         // This case sets its revision itself, because the loop below fills in the two size
         // annotations and no others.
         rs->ObjectMeta.Annotations[kRevisionAnnotation] = "7\"\nError";
         (void)MaxRevision({std::make_shared<const ReplicaSet>(*rs)});
       },
       "Error: parsing \"7\\\"\\nError\": invalid syntax. Couldn't parse revision for replica set e, "
       "deployment controller will skip it when reconciling revisions."},
  };
  for (const auto& c : cases) {
    ReplicaSet rs = *RS(c.name, 1);
    // An empty value means the case wants no size annotations at all.
    if (!c.value.empty()) {
      rs.ObjectMeta.Annotations[kDesiredReplicasAnnotation] = c.value;
      rs.ObjectMeta.Annotations[kMaxReplicasAnnotation] = c.value;
    }
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    base::testing::LogCapture log;
    c.run(&rs);
    // The emptiness test protects the failure message, since back() on an empty list is undefined.
    EXPECT_TRUE(log.Has(c.line)) << c.name << ": " << (log.Lines().empty() ? "" : log.Lines().back());
  }
}

// Counts and surges each take up to 2^31 - 1: their sums are held there
// rather than overflowing (a rollout of the largest deployment).
TEST(Limits, LargestCountsHoldTheirSums) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // In the second case the total is held at the limit, yet the new set grows just to its desired
  // 1. In the third, 1000% of the largest count is 21474836470, which needs the 64-bit surge. In
  // the last, the old sets already fill the limit, so the new one stays at 1.
  struct {
    const char* name;
    int32_t desired;
    IntOrString surge;
    std::vector<int32_t> old_sets;
    int32_t new_set, want_total, want_new;
  } cases[] = {
      {"the largest count, a surge of one", kMax, Int(1), {}, 0, kMax, kMax},
      {"the largest surge", 1, Int(kMax), {}, 0, kMax, 1},
      {"a surge far past a hundred percent", kMax, Pct("1000%"), {}, 0, kMax, kMax},
      {"two old sets of the largest count", kMax, Int(1), {kMax, kMax}, 1, kMax, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d = Rolling(c.desired, c.surge, Int(1));
    EXPECT_EQ(MaxTotalReplicas(d), c.want_total);
    std::vector<RSRef> all;
    // The index in the name gives each old set its own UID.
    for (int32_t n : c.old_sets) all.push_back(RS("o" + std::to_string(all.size()), n));
    auto new_rs = RS("n", c.new_set);
    all.push_back(new_rs);
    EXPECT_EQ(*NewRSNewReplicas(d, all, *new_rs), c.want_new);
    // The last case sums to 4294967295, which would wrap to -1 in 32 bits.
    EXPECT_GE(GetReplicaCountForReplicaSets(all), 0);
    // `new_rs` points to a const set, so the annotations go on a copy.
    ReplicaSet annotated = *new_rs;
    EXPECT_TRUE(SetNewReplicaSetAnnotations(d, &annotated, "1", false));
    EXPECT_EQ(annotated.ObjectMeta.Annotations[kMaxReplicasAnnotation], std::to_string(c.want_total));
  }
}

TEST(Scaling, ProportionsAndNewReplicaCount) {
  // 5 replicas annotated at a maximum of 13; the deployment now wants 15
  // with a surge of 3: 5 × 18 / 13 = 6.92, so two more.
  Deployment d = Rolling(15, Int(3), Int(1));
  auto rs = RS("a", 5, 1, {{kMaxReplicasAnnotation, "13"}});
  EXPECT_EQ(GetProportion(rs.get(), d, 10, 0), 2);
  EXPECT_EQ(GetProportion(rs.get(), d, 1, 0), 1);  // capped at what is allowed
  Deployment to_zero = Rolling(0, Int(3), Int(1));
  // A desired count of 0 asks for all five to go, but with -2 of -5 already handed out only -3
  // remains.
  EXPECT_EQ(GetProportion(rs.get(), to_zero, -5, -2), -3);
  // A zero divisor (annotation "0") scales nothing instead of dividing by it.
  // Half a replica rounds away from zero: 5 × 2 / 4 = 2.5 gives 3, so two go.
  auto half = RS("h", 5, 1, {{kMaxReplicasAnnotation, "4"}});
  EXPECT_EQ(GetProportion(half.get(), Rolling(2, Int(0), Int(1)), -10, 0), -2);
  auto zero = RS("z", 5, 1, {{kMaxReplicasAnnotation, "0"}});
  EXPECT_EQ(GetProportion(zero.get(), d, 10, 0), 0);

  Deployment ten = Rolling(10, Int(3), Int(1));
  auto new_rs = RS("n", 3);
  EXPECT_EQ(*NewRSNewReplicas(ten, {RS("o", 10), new_rs}, *new_rs), 3);  // 13 in all: no room
  EXPECT_EQ(*NewRSNewReplicas(ten, {RS("o", 8), new_rs}, *new_rs), 5);   // 11 in all: two more
  // Neither of the two supported strategies. The type is checked before the sets are counted, so
  // the empty list plays no part.
  Deployment odd = ten;
  odd.Spec.Strategy.Type = "Canary";
  EXPECT_EQ(NewRSNewReplicas(odd, {}, *new_rs).status().message(), "deployment type Canary isn't supported");

  auto sat = std::make_shared<ReplicaSet>(*RS("s", 10, 1, {{kDesiredReplicasAnnotation, "10"}}));
  sat->Status.AvailableReplicas = 10;
  EXPECT_TRUE(IsSaturated(ten, sat.get()));
  // The counts still match; losing the annotation is enough to make the answer false.
  sat->ObjectMeta.Annotations.clear();
  EXPECT_FALSE(IsSaturated(ten, sat.get()));
}

TEST(Classification, NewOldAndActive) {
  Deployment d = Rolling(3, Int(1), Int(1));
  d.Spec.Template.ObjectMeta.Labels = {{"app", "web"}};
  // Builds a set with the deployment's own template and, if given, a hash label, which the
  // comparison must ignore.
  auto match = [&](std::string name, int64_t created, std::string hash) {
    auto rs = std::make_shared<ReplicaSet>(*RS(name, 1, created));
    rs->Spec.Template = d.Spec.Template;
    if (!hash.empty()) rs->Spec.Template.ObjectMeta.Labels[kPodTemplateHashLabel] = hash;
    return RSRef(rs);
  };
  // Created at 0, so it sorts first, but its "app" label differs and it must not be taken as the
  // new set.
  auto other = std::make_shared<ReplicaSet>(*RS("other", 0, 0));
  other->Spec.Template.ObjectMeta.Labels = {{"app", "db"}};
  // "late" stands before "early" on purpose here: the right answer depends on the sort, not on the
  // list order.
  std::vector<RSRef> sets{match("late", 5, "1"), match("early", 2, "2"), other};
  EXPECT_EQ(FindNewReplicaSet(d, &sets)->ObjectMeta.Name, "early");
  // "late" has the matching template too, yet it is old because "early" was chosen. It is also the
  // one old set that asks for a replica.
  auto [with_replicas, all_old] = FindOldReplicaSets(d, &sets);
  EXPECT_EQ(all_old.size(), 2u);
  EXPECT_EQ(with_replicas.size(), 1u);  // "other" wants none

  // Two active sets leave no single answer, so the result is null.
  EXPECT_EQ(FindActiveOrLatest(nullptr, {RS("a", 1, 1), RS("b", 1, 2)}), nullptr);
  // With none active and no new set, the newest old one wins: "b" at second 2.
  EXPECT_EQ(FindActiveOrLatest(nullptr, {RS("a", 0, 1), RS("b", 0, 2)})->ObjectMeta.Name, "b");

  v1::PodTemplateSpec a = d.Spec.Template, b = d.Spec.Template;
  b.ObjectMeta.Labels[kPodTemplateHashLabel] = "123";
  EXPECT_TRUE(EqualIgnoreHash(a, b));
  // A difference outside the labels is caught by the comparison of the whole template.
  b.Spec.RestartPolicy = "Never";
  EXPECT_FALSE(EqualIgnoreHash(a, b));
}

TEST(Conditions, SetKeepsTransitionTimeForTheSameStatus) {
  extensions::DeploymentStatus s;
  s.Conditions.push_back(NewDeploymentCondition(kProgressing, "True", kNewReplicaSetReason, "a", metav1::Time::Unix(1, 0)));
  s.Conditions.push_back(NewDeploymentCondition(kAvailable, "True", kMinimumReplicasAvailable, "", metav1::Time::Unix(1, 0)));
  // The update at second 5 must leave no trace, neither in the message nor in the times.
  SetDeploymentCondition(&s, NewDeploymentCondition(kProgressing, "True", kNewReplicaSetReason, "b", metav1::Time::Unix(5, 0)));
  EXPECT_EQ(s.Conditions[0].Message, "a");  // same status and reason: unchanged
  // A new reason under the same status: the entry is replaced and takes update time 9, but keeps
  // transition time 1.
  SetDeploymentCondition(&s, NewDeploymentCondition(kProgressing, "True", kReplicaSetUpdatedReason, "c", metav1::Time::Unix(9, 0)));
  ASSERT_EQ(s.Conditions.size(), 2u);
  EXPECT_EQ(s.Conditions[1].Reason, kReplicaSetUpdatedReason);  // moved to the end
  EXPECT_EQ(s.Conditions[1].LastTransitionTime, metav1::Time::Unix(1, 0));
  EXPECT_EQ(s.Conditions[1].LastUpdateTime, metav1::Time::Unix(9, 0));
  // Filtering leaves its input alone; removing the last one leaves none.
  auto others = FilterOutCondition(s.Conditions, kAvailable);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Type, kProgressing);
  EXPECT_EQ(s.Conditions.size(), 2u);
  EXPECT_TRUE(FilterOutCondition(others, kProgressing).empty());

  Deployment d = Rolling(3, Int(1), Int(1));
  d.Spec.ProgressDeadlineSeconds = 10;
  auto at = [](int64_t sec) { return base::clock::Time(std::chrono::seconds(sec)); };
  // The progressing condition was last updated at 9, so the deadline is 19. Reaching it is not yet
  // a timeout; passing it at 20 is.
  EXPECT_FALSE(DeploymentTimedOut(d, s, at(19)));
  const int old = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  EXPECT_TRUE(DeploymentTimedOut(d, s, at(20)));
  // Put back by hand so that later tests in the same process log at their former level.
  base::SetVerbosity(old);
  EXPECT_TRUE(log.Has("Deployment \"web\" timed out (true) [last progress check: " + metav1::Time::Unix(9, 0).String() +
                      " - now: " + metav1::Time::Unix(20, 0).String() + "]"))
      << (log.Lines().empty() ? "" : log.Lines().back());
}

}  // namespace
}  // namespace unicorv::pkg::controller::deployment::util
