/*
 * Tests the validators for stateful sets and controller revisions, on create and on update. Most
 * stateful set tests start from one valid object, change a few members and compare the paths of
 * the resulting errors, in order, with the expected list. The claim template test compares the
 * start of each error's full text instead, because there the message matters as well as the path.
 */
#include "pkg/apis/apps/validation/validation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::apps::validation {
namespace {

// Reduces errors to their field paths, keeping order and duplicates, so that expectations do not
// depend on message wording.
std::vector<std::string> Fields(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field);
  return out;
}

// Builds a set that passes ValidateStatefulSet; the first test asserts this before it relies on
// it. The selector and the template labels both use app=db. It returns by value, so each caller
// can change its own object.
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
  // The message is evaluated only on failure, when the list has at least one element, so indexing
  // it is fine.
  ASSERT_TRUE(base_errs.empty()) << base_errs[0].String();
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, which is enough as each change
    // works only on its argument.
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
    // A fresh object for each case, so that one case's change cannot leak into the next.
    StatefulSet s = Valid();
    c.change(&s);
    // Compares whole vectors: an extra error, a missing one or a different order all fail the
    // case.
    EXPECT_EQ(Fields(ValidateStatefulSet(s)), c.fields) << c.name;
  }
  // Zero is the lowest partition accepted, and the parameters are allowed here because the type is
  // "RollingUpdate".
  StatefulSet rolling = Valid();
  rolling.Spec.UpdateStrategy.Type = "RollingUpdate";
  rolling.Spec.UpdateStrategy.RollingUpdate = RollingUpdateStatefulSetStrategy{0};
  EXPECT_TRUE(ValidateStatefulSet(rolling).empty());
}


// A container may mount a claim template's name: the set's pods get that volume.
TEST(ValidateStatefulSet, ClaimTemplateNamesCountAsVolumes) {
  struct Case {
    const char* name;
    std::vector<std::string> claims;
    std::vector<std::string> volumes;  // emptyDir volumes of the template
    std::vector<std::string> mounts;
    std::vector<std::string> errors;  // the start of each error's text
  };
  const Case cases[] = {
      {"mount of a claim template", {"data"}, {}, {"data"}, {}},
      {"mounts of a claim and of a volume", {"data", "logs"}, {"cache"}, {"logs", "cache", "data"}, {}},
      {"claim and volume of one name", {"data"}, {"data"}, {"data"}, {}},
      {"unknown name", {"data"}, {}, {"other"},
       {"spec.template.spec.containers[0].volumeMounts[0].name: Not found: \"other\""}},
      {"no claims", {}, {}, {"data"},
       {"spec.template.spec.containers[0].volumeMounts[0].name: Not found: \"data\""}},
      {"claim name that no volume may carry", {"Bad_Name"}, {}, {"Bad_Name"},
       {"spec.template.spec.containers[0].volumeMounts[0].name: Not found: \"Bad_Name\""}},
      {"template volume still checked", {"data"}, {"Bad_Name"}, {"data"},
       {"spec.template.spec.volumes[0].name: Invalid value: \"Bad_Name\": a DNS-1123 label must consist of"}},
  };
  for (const Case& c : cases) {
    StatefulSet s = Valid();
    for (const std::string& n : c.claims) {
      api::PersistentVolumeClaim claim;
      claim.ObjectMeta.Name = n;
      s.Spec.VolumeClaimTemplates.push_back(claim);
    }
    for (const std::string& n : c.volumes) {
      api::Volume v;
      v.Name = n;
      v.VolumeSource.EmptyDir = api::EmptyDirVolumeSource{};
      s.Spec.Template.Spec.Volumes.push_back(v);
    }
    for (size_t i = 0; i < c.mounts.size(); ++i) {
      api::VolumeMount m;
      m.Name = c.mounts[i];
      // Gives each mount its own path, "/m0", "/m1" and so on, so the cases differ only in their
      // volume names.
      m.MountPath = "/m" + std::to_string(i);
      s.Spec.Template.Spec.Containers[0].VolumeMounts.push_back(m);
    }
    std::vector<std::string> got;
    for (const auto& e : ValidateStatefulSet(s)) got.push_back(e.String());
    // Stops the test when the counts differ, as the loop below indexes c.errors by positions in
    // got.
    ASSERT_EQ(got.size(), c.errors.size()) << c.name << ": " << (got.empty() ? "" : got[0]);
    // Only the start is compared, so an expected text may leave out the tail of a long message.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.errors[i])) << c.name << ": " << got[i];
  }
}

TEST(ValidateStatefulSetUpdate, OnlyReplicasTemplateAndStrategyChange) {
  StatefulSet old = Valid();
  old.ObjectMeta.ResourceVersion = "1";
  StatefulSet set = old;
  set.Spec.Replicas = 5;
  set.Spec.Template.Spec.Containers[0].Image = "other";
  set.Spec.UpdateStrategy.Type = "OnDelete";
  EXPECT_TRUE(ValidateStatefulSetUpdate(set, old).empty());
  // The service name is not among the members that may change, which gives one error at "spec".
  // The negative replica count is a permitted change with a bad value, so it is reported
  // separately and after it.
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
  // Counters left at their defaults pass, as does an observed generation that is present and
  // positive.
  EXPECT_TRUE(ValidateStatefulSetStatusUpdate(set, old).empty());
  set.Status.ObservedGeneration = -1;
  set.Status.ReadyReplicas = -1;
  set.Status.UpdatedReplicas = -1;
  // Replicas keeps its earlier value of 3, so only the three members set to -1 are reported, the
  // observed generation first.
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

  // Leaves out the namespace and the data and sets a negative revision, which breaks three rules
  // at once. The expected order puts the data error at index 1, where its detail is read below.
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
  // The revision number may move from 1 to 2 as long as the data stays the same.
  EXPECT_TRUE(ValidateControllerRevisionUpdate(now, old).empty());
  now.Data.Raw.data = R"({"spec":{"x":1}})";
  errs = ValidateControllerRevisionUpdate(now, old);
  // The assertion ends the test on a mismatch, before errs[0] is read.
  ASSERT_EQ(Fields(errs), std::vector<std::string>{"data"});
  EXPECT_EQ(errs[0].detail, "field is immutable");
}

}  // namespace
}  // namespace unicorv::pkg::apis::apps::validation
