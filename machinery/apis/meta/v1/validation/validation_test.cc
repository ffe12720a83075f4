/*
 * Checks the metadata validators by comparing the errors they return with exact texts, field paths
 * and positions in the list. Since the order of errors is part of what is tested, a validator that
 * reorders its checks fails here even when it finds the same problems.
 */
#include "machinery/apis/meta/v1/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::machinery::apis::meta::v1::validation {
namespace {

// Renders each error with String(), so one comparison with literals covers path, kind, message and
// order together.
std::vector<std::string> Texts(const field::ErrorList& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.String());
  return out;
}

TEST(ValidateLabelSelector, RequirementsByOperator) {
  EXPECT_TRUE(ValidateLabelSelector(nullptr, field::NewPath("spec")).empty());
  LabelSelector empty;
  EXPECT_TRUE(ValidateLabelSelector(&empty, field::NewPath("spec")).empty());

  // Operator names are case-sensitive: "in" is refused where "In" is known. The last case wants an
  // empty list, meaning no error.
  struct Case {
    LabelSelectorRequirement r;
    std::vector<std::string> want;
  } cases[] = {
      {{"k", "In", {}}, {"p.values: Required value: must be specified when `operator` is 'In' or 'NotIn'"}},
      {{"k", "Exists", {"a", "b"}},
       {"p.values: Forbidden: may not be specified when `operator` is 'Exists' or 'DoesNotExist'"}},
      {{"k", "in", {"a"}}, {"p.operator: Invalid value: \"in\": not a valid selector operator"}},
      {{"k", "NotIn", {"a"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(ValidateLabelSelectorRequirement(c.r, field::NewPath("p"))), c.want);
  }
  // Operator error first, then the key's.
  auto both = ValidateLabelSelectorRequirement({"-bad", "x", {}}, field::NewPath("p"));
  // A lower bound, because a bad key may bring more than one message. ASSERT stops the test before
  // the indexing below could run past a shorter list.
  ASSERT_GE(both.size(), 2u);
  EXPECT_EQ(both[0].field, "p.operator");
  EXPECT_EQ(both[1].field, "p.key");

  LabelSelector s;
  // Only the second expression lacks values, so the one error must carry index 1 in its path.
  s.MatchExpressions = {{"a", "In", {"x"}}, {"b", "In", {}}};
  auto errs = ValidateLabelSelector(&s, field::NewPath("spec", "selector"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "spec.selector.matchExpressions[1].values");
}

TEST(ValidateLabels, KeysAndValuesAtThePath) {
  auto errs = ValidateLabels({{"-a/-b", "ok"}, {"good", "bad value!"}}, field::NewPath("metadata", "labels"));
  ASSERT_GE(errs.size(), 3u);  // the key fails its prefix and its name part
  for (const auto& e : errs) EXPECT_EQ(e.field, "metadata.labels");
  EXPECT_TRUE(ValidateLabels({{"a.b/c", "v"}}, field::NewPath("l")).empty());
}

TEST(ValidateDeleteOptions, PropagationAndOrphan) {
  DeleteOptions d;
  // An explicit false still counts as set: the conflict is about presence, not about the value.
  d.OrphanDependents = false;
  d.PropagationPolicy = "Orphan";
  auto one = ValidateDeleteOptions(d);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].field, "[]");
  EXPECT_EQ(one[0].detail, "OrphanDependents and DeletionPropagation cannot be both set");
  // Both members are still set, so the conflict comes first; the lowercase "orphan" then adds a
  // second error as an unknown policy.
  d.OrphanDependents = true;
  d.PropagationPolicy = "orphan";
  auto two = ValidateDeleteOptions(d);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].detail, "DeletionPropagation need to be one of \"Foreground\", \"Background\", \"Orphan\" or nil");
  DeleteOptions only;
  only.PropagationPolicy = "Background";
  EXPECT_TRUE(ValidateDeleteOptions(only).empty());
  DeleteOptions orphan;
  orphan.OrphanDependents = true;
  EXPECT_TRUE(ValidateDeleteOptions(orphan).empty());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1::validation
