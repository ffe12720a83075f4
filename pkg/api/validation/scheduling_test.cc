/*
 * Checks tolerations, affinity and the pod annotations by comparing error texts, paths included,
 * with expected ones. Table tests feed one small input per row, while the affinity test packs many
 * faults into a single object and expects them all in one ordered list. The update tests compare
 * an old and a new object, where some changes are allowed and others refused. Tests that replace
 * the feature gate set it back to nullptr at their end, as the other expectations rely on the
 * default gate.
 */
#include "pkg/api/validation/scheduling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/annotations.h"
#include "pkg/api/validation/features.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Texts;

TEST(Tolerations, Table) {
  const Path p = field::NewPath("spec", "tolerations");
  struct Case {
    Toleration t;
    // An empty list means that the toleration must pass.
    std::vector<std::string> want;
  };
  // An empty key passes with Exists. With an empty operator it gives one error, as the operator
  // then counts as Equal and the empty value is a valid label value. The value of 64 characters is
  // one over the limit of 63. Seconds of 5 fail with NoSchedule, yet -5 passes with NoExecute,
  // because only their presence is tested. Operators are matched by case, so "exists" is
  // unsupported.
  std::vector<Case> cases = {
      {{"", "Exists", "", "", std::nullopt}, {}},
      {{"", "", "", "", std::nullopt},
       {"spec.tolerations[0].operator: Invalid value: \"\": operator must be Exists when `key` is empty, which means "
        "\"match all values and all keys\""}},
      {{"k", "exists", "", "", std::nullopt},
       {"spec.tolerations[0].operator: Unsupported value: \"exists\": supported values: Equal, Exists"}},
      {{"k", "Exists", "x", "", std::nullopt},
       {"spec.tolerations[0].operator: Invalid value: api.Toleration{Key:\"k\", Operator:\"Exists\", Value:\"x\", "
        "Effect:\"\", TolerationSeconds:nil}: value must be empty when `operator` is 'Exists'"}},
      {{"k", "Equal", std::string(64, 'a'), "", std::nullopt},
       {"spec.tolerations[0].operator: Invalid value: \"" + std::string(64, 'a') +
        "\": must be no more than 63 characters"}},
      {{"k", "Equal", "", "NoSchedule", 5},
       {"spec.tolerations[0].effect: Invalid value: \"NoSchedule\": effect must be 'NoExecute' when "
        "`tolerationSeconds` is set"}},
      {{"k", "Equal", "", "NoExecute", -5}, {}},
      {{"k", "Equal", "", "Foo", std::nullopt},
       {"spec.tolerations[0].effect: Unsupported value: \"Foo\": supported values: NoSchedule, PreferNoSchedule, "
        "NoExecute"}},
  };
  // Each toleration is wrapped in a list of its own, which is why the expected paths read [0]
  // throughout.
  for (const Case& c : cases) EXPECT_THAT(Texts(ValidateTolerations({c.t}, p)), ElementsAreArray(c.want)) << c.t.Key;
}

// Raising the seconds from 10 to 20 and adding a second toleration is accepted. Dropping the old
// entry or changing its operator text is refused, both with the same message.
TEST(Tolerations, OnlyAdditionsOnUpdate) {
  const Path p = field::NewPath("spec", "tolerations");
  Toleration a{"a", "", "x", "NoExecute", 10};
  Toleration a2 = a;
  a2.TolerationSeconds = 20;
  Toleration b{"b", "Equal", "y", "", std::nullopt};
  EXPECT_THAT(validateOnlyAddedTolerations({a2, b}, {a}, p), IsEmpty());
  const std::string kRefused =
      "spec.tolerations: Forbidden: existing toleration can not be modified except its tolerationSeconds";
  Toleration equal = a;
  equal.Operator = "Equal";  // an empty operator is not the same text
  // The first candidate has lost the old toleration, the second has kept it in altered form;
  // neither matches on all four text fields.
  for (const std::vector<Toleration>& now : {std::vector<Toleration>{}, std::vector<Toleration>{equal}}) {
    EXPECT_THAT(Texts(validateOnlyAddedTolerations(now, {a}, p)), ElementsAre(kRefused));
  }
}

// Builds one affinity with faults on both the node and the pod side. The errors must come out as
// node required, node preferred, anti-affinity required and then anti-affinity preferred, whatever
// the order in which the test fills the fields.
TEST(Affinity, NodeAndPodTerms) {
  const Path p = field::NewPath("spec", "affinity");
  Affinity aff;
  NodeAffinity na;
  NodeSelector sel;
  NodeSelectorTerm term;
  // By index: 0 has two values for Gt; 1 passes, since "abc" is a single value; 2 fails on the
  // lower-case operator, and its empty values go unmentioned; 3 has two faults, a value given with
  // Exists and a space in the key.
  term.MatchExpressions = {{"k", "Gt", {"1", "2"}}, {"k", "Gt", {"abc"}}, {"k", "in", {}}, {"a b", "Exists", {"x"}}};
  // The second term is empty, which must be reported at its own index beside the faults of the
  // first.
  sel.NodeSelectorTerms = {term, NodeSelectorTerm{}};
  na.RequiredDuringSchedulingIgnoredDuringExecution = sel;
  // Weight 0 lies just below the range, and 100 is its upper end and passes.
  na.PreferredDuringSchedulingIgnoredDuringExecution = {{0, term}, {100, NodeSelectorTerm{{{"k", "Exists", {}}}}}};
  // Keeps only the first expression, so this copy of the term repeats one fault instead of all
  // those listed under the required selector.
  na.PreferredDuringSchedulingIgnoredDuringExecution[0].Preference.MatchExpressions.resize(1);
  aff.NodeAffinity = na;
  PodAntiAffinity anti;
  // One term with three faults: a weight just above 100, an empty topology key and an upper-case
  // namespace.
  anti.PreferredDuringSchedulingIgnoredDuringExecution = {{101, PodAffinityTerm{std::nullopt, {"Foo"}, ""}}};
  // The same empty key costs two errors here, because a required term is also refused the
  // exception made for preferred ones.
  anti.RequiredDuringSchedulingIgnoredDuringExecution = {PodAffinityTerm{std::nullopt, {}, ""}};
  aff.PodAntiAffinity = anti;
  std::string n = "spec.affinity.nodeAffinity.";
  std::string r = n + "requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms";
  std::string a = "spec.affinity.podAntiAffinity.";
  // StartsWith is used for the two entries whose endings are worded by the name rules; the rest
  // are compared in full.
  EXPECT_THAT(
      Texts(validateAffinity(aff, p)),
      ElementsAre(r + "[0].matchExpressions[0].values: Required value: must be specified single value when `operator` is "
                      "'Lt' or 'Gt'",
                  r + "[0].matchExpressions[2].operator: Invalid value: \"in\": not a valid selector operator",
                  r + "[0].matchExpressions[3].values: Forbidden: may not be specified when `operator` is 'Exists' or "
                      "'DoesNotExist'",
                  StartsWith(r + "[0].matchExpressions[3].key: Invalid value: \"a b\": "),
                  r + "[1].matchExpressions: Required value: must have at least one node selector requirement",
                  n + "preferredDuringSchedulingIgnoredDuringExecution[0].weight: Invalid value: 0: must be in the "
                      "range 1-100",
                  n + "preferredDuringSchedulingIgnoredDuringExecution[0].preference.matchExpressions[0].values: "
                      "Required value: must be specified single value when `operator` is 'Lt' or 'Gt'",
                  a + "requiredDuringSchedulingIgnoredDuringExecution[0].topologyKey: Required value: can not be empty",
                  a + "requiredDuringSchedulingIgnoredDuringExecution[0].topologyKey: Required value: can only be "
                      "empty for PreferredDuringScheduling pod anti affinity",
                  a + "preferredDuringSchedulingIgnoredDuringExecution[0].weight: Invalid value: 101: must be in the "
                      "range 1-100",
                  a + "preferredDuringSchedulingIgnoredDuringExecution[0].podAffinityTerm.topologyKey: Required "
                      "value: can not be empty",
                  StartsWith(a + "preferredDuringSchedulingIgnoredDuringExecution[0].podAffinityTerm.namespace: "
                                 "Invalid value: \"Foo\": ")));

  // With this gate on, the general ban on empty topology keys is lifted, leaving only the rule
  // that exempts preferred anti-affinity terms.
  SetFeatureGateForTest([](std::string_view f) { return f == kFeatureAffinityInAnnotations; });
  PodAntiAffinity only_preferred;
  only_preferred.PreferredDuringSchedulingIgnoredDuringExecution = {{1, PodAffinityTerm{std::nullopt, {}, ""}}};
  Affinity relaxed;
  relaxed.PodAntiAffinity = only_preferred;
  EXPECT_THAT(validateAffinity(relaxed, p), IsEmpty());
  // The allowance is anti-affinity's alone: a preferred pod-affinity term
  // still needs its key.
  PodAffinity affinity_preferred;
  // Reuses the very terms that have just passed, so the different outcome can come only from their
  // place under pod affinity.
  affinity_preferred.PreferredDuringSchedulingIgnoredDuringExecution = only_preferred.PreferredDuringSchedulingIgnoredDuringExecution;
  Affinity strict;
  strict.PodAffinity = affinity_preferred;
  // One error instead of two: the "can not be empty" message is absent while the gate is on.
  EXPECT_THAT(Texts(validateAffinity(strict, p)),
              ElementsAre("spec.affinity.podAffinity.preferredDuringSchedulingIgnoredDuringExecution[0]."
                          "podAffinityTerm.topologyKey: Required value: can only be empty for "
                          "PreferredDuringScheduling pod anti affinity"));
  // The lambda must not stay behind for the tests that follow.
  SetFeatureGateForTest(nullptr);
}

TEST(PodAnnotations, Table) {
  const Path p = field::NewPath("metadata", "annotations");
  PodSpec spec = testing::ValidPodSpec();
  // Gives the AppArmor row an init container to refer to, which shows that annotations may name
  // init containers too.
  spec.InitContainers = {testing::ValidContainer("init")};
  struct Case {
    const char* what;
    Annotations annotations;
    std::vector<std::string> want;
  };
  // The container's name is appended to this prefix, so the rows can aim at a container that
  // exists or at one that does not.
  const std::string aa = "container.apparmor.security.beta.corvane.internal/";
  // Faults in the affinity annotation are filed under "affinity", those in tolerations under the
  // annotation's full name. For seccomp, the bad value is what follows "localhost/". AppArmor
  // errors come with app before ghost, although the row lists them the other way round. In the
  // sysctl row B.c is entry 1 counting from 0, "kernel.x=" with its empty value is accepted, and
  // the overlap is listed in the order of the unsafe list. A trailing comma leaves an empty entry,
  // which is reported for the annotation as a whole.
  std::vector<Case> cases = {
      {"valid affinity and tolerations",
       {{"scheduler.alpha.corvane.internal/affinity", "{}"},
        {"scheduler.alpha.corvane.internal/tolerations", R"([{"KEY":"k","operator":"Exists"}])"}},
       {}},
      {"toleration faults under the annotation's own path",
       {{"scheduler.alpha.corvane.internal/tolerations", R"([{"key":"k","operator":"Foo"}])"}},
       {"metadata.annotations.scheduler.alpha.corvane.internal/tolerations[0].operator: Unsupported value: \"Foo\": "
        "supported values: Equal, Exists"}},
      {"affinity faults under affinity",
       {{"scheduler.alpha.corvane.internal/affinity",
         R"({"nodeAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[]}}})"}},
       {"metadata.annotations.affinity.nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms: "
        "Required value: must have at least one node selector term"}},
      {"seccomp profiles",
       {{"seccomp.security.alpha.corvane.internal/pod", "default"},
        {"container.seccomp.security.alpha.corvane.internal/app", "localhost/../x"}},
       {"metadata.annotations.seccomp.security.alpha.corvane.internal/pod: Invalid value: \"default\": must be a valid "
        "seccomp profile",
        "metadata.annotations.container.seccomp.security.alpha.corvane.internal/app: Invalid value: \"../x\": must not "
        "contain '..'"}},
      {"apparmor profiles and containers",
       {{aa + "init", "runtime/default"}, {aa + "ghost", "localhost/x"}, {aa + "app", "unconfined"}},
       {"metadata.annotations[" + aa + "app]: Invalid value: \"unconfined\": invalid AppArmor profile name: "
        "\"unconfined\"",
        "metadata.annotations[" + aa + "ghost]: Invalid value: \"ghost\": container not found"}},
      {"sysctls: parse faults, names, overlap",
       {{"security.alpha.corvane.internal/sysctls", "a=1,B.c=2,kernel.x="},
        {"security.alpha.corvane.internal/unsafe-sysctls", "kernel.x=1,a=2"}},
       {"metadata.annotations[security.alpha.corvane.internal/sysctls][1].name: Invalid value: \"B.c\": must have at "
        "most 253 characters and match regex ([a-z0-9]([-_a-z0-9]*[a-z0-9])?\\.)*[a-z0-9]([-_a-z0-9]*[a-z0-9])?",
        "metadata.annotations[security.alpha.corvane.internal/unsafe-sysctls]: Invalid value: \"kernel.x, a\": can "
        "not be safe and unsafe"}},
      {"sysctl entry without a value separator",
       {{"security.alpha.corvane.internal/sysctls", "a=1,"}},
       {"metadata.annotations[security.alpha.corvane.internal/sysctls]: Invalid value: \"a=1,\": sysctl \"\" not of "
        "the format sysctl_name=value"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(ValidatePodSpecificAnnotations(c.annotations, spec, p)), ElementsAreArray(c.want)) << c.what;
  }
  auto malformed = Texts(ValidatePodSpecificAnnotations({{"scheduler.alpha.corvane.internal/affinity", "["}}, spec, p));
  // Guards the access to the first element below.
  ASSERT_EQ(malformed.size(), 1u);
  // Text that cannot be parsed is reported on the annotations as a whole, with the annotation's
  // name as the bad value. The rest of the message is the parser's wording and is left open.
  EXPECT_THAT(malformed[0], StartsWith("metadata.annotations: Invalid value: \"scheduler.alpha.corvane.internal/affinity\": "));

  // Turns every feature off. The annotation below has both a bad profile and an unknown container,
  // yet only the disabled feature is reported.
  SetFeatureGateForTest([](std::string_view) { return false; });
  EXPECT_THAT(Texts(ValidatePodSpecificAnnotations({{aa + "ghost", "bad"}}, spec, p)),
              ElementsAre("metadata.annotations[" + aa + "ghost]: Forbidden: AppArmor is disabled by feature-gate"));
  SetFeatureGateForTest(nullptr);
}

// Compares two pods in both directions, so that removing, changing and adding the protected
// annotations are all covered.
TEST(PodAnnotations, ProtectedOnUpdate) {
  const Path p = field::NewPath("metadata", "annotations");
  const std::string aa = "container.apparmor.security.beta.corvane.internal/app";
  Pod old = testing::ValidPod();
  old.Spec.NodeName = "node-a";
  old.ObjectMeta.Annotations = {{aa, "runtime/default"}, {"corvane.internal/config.mirror", "x"}};
  Pod now = old;
  // Against the old pod this changes the AppArmor profile, drops the mirror annotation and adds a
  // seccomp one. The last of these is expected to cause no error.
  now.ObjectMeta.Annotations = {{aa, "localhost/p"}, {"seccomp.security.alpha.corvane.internal/pod", "unconfined"}};
  EXPECT_THAT(Texts(ValidatePodSpecificAnnotationUpdates(now, old, p)),
              ElementsAre("metadata.annotations[" + aa + "]: Forbidden: may not remove or update AppArmor annotations",
                          "metadata.annotations[corvane.internal/config.mirror]: Forbidden: may not remove or update "
                          "mirror pod annotation"));
  // With the arguments swapped, the profile still counts as changed, but the mirror annotation is
  // now an addition and gets the other message.
  EXPECT_THAT(Texts(ValidatePodSpecificAnnotationUpdates(old, now, p)),
              ElementsAre("metadata.annotations[" + aa + "]: Forbidden: may not remove or update AppArmor annotations",
                          "metadata.annotations[corvane.internal/config.mirror]: Forbidden: may not add mirror pod "
                          "annotation"));
  // A profile for an existing container, valid in form, still may not be added.
  Pod plain = testing::ValidPod();
  Pod added = plain;
  added.ObjectMeta.Annotations = {{aa, "runtime/default"}};
  // An addition has its own wording, distinct from the one for a removal or change tested above.
  EXPECT_THAT(Texts(ValidatePodSpecificAnnotationUpdates(added, plain, p)),
              ElementsAre("metadata.annotations[" + aa + "]: Forbidden: may not add AppArmor annotations"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
