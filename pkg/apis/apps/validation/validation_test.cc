#include "pkg/apis/apps/validation/validation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::apps::validation {
namespace {

std::vector<std::string> Fields(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field);
  return out;
}

StatefulSet Valid() {
  StatefulSet s;
  s.ObjectMeta.Name = "db";
  s.ObjectMeta.Namespace = "default";
  s.Spec.Replicas = 1;
  s.Spec.Selector.emplace();
  s.Spec.Selector->MatchLabels["app"] = "db";
  s.Spec.Template.ObjectMeta.Labels["app"] = "db";
  s.Spec.Template.Spec.RestartPolicy = "Always";
  s.Spec.Template.Spec.DNSPolicy = "ClusterFirst";
  api::Container c;
  c.Name = "db";
  c.Image = "db:1";
  c.ImagePullPolicy = "IfNotPresent";
  c.TerminationMessagePolicy = "File";
  s.Spec.Template.Spec.Containers = {c};
  s.Spec.PodManagementPolicy = "OrderedReady";
  s.Spec.UpdateStrategy.Type = "OnDelete";
  return s;
}

TEST(ValidateStatefulSet, Cases) {
  auto base_errs = ValidateStatefulSet(Valid());
  ASSERT_TRUE(base_errs.empty()) << base_errs[0].String();
  struct Case {
    const char* name;
    void (*change)(StatefulSet*);
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"negative replicas", [](StatefulSet* s) { s->Spec.Replicas = -1; }, {"spec.replicas"}},
      {"no selector", [](StatefulSet* s) { s->Spec.Selector.reset(); }, {"spec.selector"}},
      {"empty selector", [](StatefulSet* s) { s->Spec.Selector->MatchLabels.clear(); }, {"spec.selector"}},
      {"unknown policy", [](StatefulSet* s) { s->Spec.PodManagementPolicy = "Random"; },
       {"spec.podManagementPolicy"}},
      {"unknown strategy", [](StatefulSet* s) { s->Spec.UpdateStrategy.Type = ""; }, {"spec.updateStrategy.type"}},
      {"rolling update under OnDelete with negative partition",
       [](StatefulSet* s) { s->Spec.UpdateStrategy.RollingUpdate = RollingUpdateStatefulSetStrategy{-1}; },
       {"spec.updateStrategy.rollingUpdate", "spec.updateStrategy.rollingUpdate.partition"}},
  };
  for (const Case& c : cases) {
    StatefulSet s = Valid();
    c.change(&s);
    EXPECT_EQ(Fields(ValidateStatefulSet(s)), c.fields) << c.name;
  }
  StatefulSet rolling = Valid();
  rolling.Spec.UpdateStrategy.Type = "RollingUpdate";
  rolling.Spec.UpdateStrategy.RollingUpdate = RollingUpdateStatefulSetStrategy{0};
  EXPECT_TRUE(ValidateStatefulSet(rolling).empty());
}


TEST(ValidateStatefulSetUpdate, OnlyReplicasTemplateAndStrategyChange) {
  StatefulSet old = Valid();
  old.ObjectMeta.ResourceVersion = "1";
  StatefulSet set = old;
  set.Spec.Replicas = 5;
  set.Spec.Template.Spec.Containers[0].Image = "other";
  set.Spec.UpdateStrategy.Type = "OnDelete";
  EXPECT_TRUE(ValidateStatefulSetUpdate(set, old).empty());
  set.Spec.ServiceName = "renamed";
  set.Spec.Replicas = -1;
  EXPECT_EQ(Fields(ValidateStatefulSetUpdate(set, old)), (std::vector<std::string>{"spec", "spec.replicas"}));
}

TEST(ValidateStatefulSetUpdate, StatusCounters) {
  StatefulSet old = Valid();
  old.ObjectMeta.ResourceVersion = "1";
  StatefulSet set = old;
  set.Status.ObservedGeneration = 2;
  set.Status.Replicas = 3;
  EXPECT_TRUE(ValidateStatefulSetStatusUpdate(set, old).empty());
  set.Status.ObservedGeneration = -1;
  set.Status.ReadyReplicas = -1;
  set.Status.UpdatedReplicas = -1;
  EXPECT_EQ(Fields(ValidateStatefulSetStatusUpdate(set, old)),
            (std::vector<std::string>{"status.observedGeneration", "status.readyReplicas", "status.updatedReplicas"}));
}

TEST(ValidateControllerRevision, DataRevisionAndImmutability) {
  ControllerRevision rev;
  rev.ObjectMeta.Name = "set-1";
  rev.ObjectMeta.Namespace = "default";
  rev.Data.Raw.data = R"({"spec":{}})";
  rev.Revision = 1;
  EXPECT_TRUE(ValidateControllerRevision(rev).empty());

  ControllerRevision bad;
  bad.ObjectMeta.Name = "set-1";
  bad.Revision = -1;
  auto errs = ValidateControllerRevision(bad);
  EXPECT_EQ(Fields(errs), (std::vector<std::string>{"metadata.namespace", "data", "revision"}));
  EXPECT_EQ(errs[1].detail, "data is mandatory");

  ControllerRevision old = rev;
  old.ObjectMeta.ResourceVersion = "1";
  ControllerRevision now = old;
  now.Revision = 2;
  EXPECT_TRUE(ValidateControllerRevisionUpdate(now, old).empty());
  now.Data.Raw.data = R"({"spec":{"x":1}})";
  errs = ValidateControllerRevisionUpdate(now, old);
  ASSERT_EQ(Fields(errs), std::vector<std::string>{"data"});
  EXPECT_EQ(errs[0].detail, "field is immutable");
}

}  // namespace
}  // namespace unicorv::pkg::apis::apps::validation
