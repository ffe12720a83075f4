/*
 * Runs the disruption budget validators on small budgets and compares the full error list, turned
 * into text, with the expected one. Each table case starts from a default budget and changes just
 * the fields it is about, so an unexpected extra error fails it as surely as a missing one. The
 * update test pairs an old and a new budget: a changed spec is refused, while status may move and
 * is still range checked.
 */
#include "pkg/apis/policy/validation/validation.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace unicorv::pkg::apis::policy::validation {
namespace {

using Strings = std::vector<std::string>;

// Joins field path and detail as "field: detail" in the order reported, so the comparisons below
// fix the order of errors too.
Strings Texts(const ErrorList& errs) {
  Strings out;
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

TEST(ValidatePodDisruptionBudgetTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(PodDisruptionBudget&)> change;
    // Empty when the budget is valid. The long percentage case is too large for a signed 64-bit
    // integer yet must still be reported as over 100%, and leading zeros must not make 50% look
    // too long.
    Strings want;
  } cases[] = {
      {"empty", [](PodDisruptionBudget&) {}, {}},
      {"number and percentage",
       [](PodDisruptionBudget& p) {
         p.Spec.MinAvailable = IntOrString::FromInt(2);
         p.Spec.Selector.emplace().MatchLabels["app"] = "db";
       },
       {}},
      {"hundred percent", [](PodDisruptionBudget& p) { p.Spec.MaxUnavailable = IntOrString::FromString("100%"); }, {}},
      {"percentage with leading zeros",
       [](PodDisruptionBudget& p) { p.Spec.MaxUnavailable = IntOrString::FromString("000000000000050%"); }, {}},
      {"long percentage over a hundred",
       [](PodDisruptionBudget& p) { p.Spec.MinAvailable = IntOrString::FromString("99999999999999999999%"); },
       {"spec.minAvailable: must not be greater than 100%"}},
      {"both set",
       [](PodDisruptionBudget& p) {
         // Each value is valid alone, so the one error is about the pair and sits on spec itself.
         p.Spec.MinAvailable = IntOrString::FromInt(1);
         p.Spec.MaxUnavailable = IntOrString::FromInt(1);
       },
       {"spec: minAvailable and maxUnavailable cannot be both set"}},
      {"over a hundred percent", [](PodDisruptionBudget& p) { p.Spec.MaxUnavailable = IntOrString::FromString("101%"); },
       {"spec.maxUnavailable: must not be greater than 100%"}},
      {"not a percentage", [](PodDisruptionBudget& p) { p.Spec.MinAvailable = IntOrString::FromString("half"); },
       {"spec.minAvailable: must be an integer or percentage (e.g '5%')"}},
      {"negative number", [](PodDisruptionBudget& p) { p.Spec.MinAvailable = IntOrString::FromInt(-1); },
       {"spec.minAvailable: must be greater than or equal to 0"}},
      {"status counters",
       [](PodDisruptionBudget& p) {
         // Two bad counters give two errors: the check goes on after the first.
         p.Status.PodDisruptionsAllowed = -1;
         p.Status.ExpectedPods = -1;
       },
       {"status.disruptionsAllowed: must be greater than or equal to 0",
        "status.expectedPods: must be greater than or equal to 0"}},
  };
  for (const auto& c : cases) {
    PodDisruptionBudget p;
    c.change(p);
    EXPECT_EQ(Texts(ValidatePodDisruptionBudget(p)), c.want) << c.name;
  }
}

TEST(ValidatePodDisruptionBudgetTest, SpecIsFrozen) {
  PodDisruptionBudget old;
  old.Spec.MinAvailable = IntOrString::FromInt(1);
  PodDisruptionBudget pdb = old;
  // Status alone differs from the old budget here, which an update allows.
  pdb.Status.CurrentHealthy = 3;
  EXPECT_TRUE(ValidatePodDisruptionBudgetUpdate(pdb, old).empty());
  pdb.Spec.MinAvailable = IntOrString::FromInt(2);
  // Spec and status are now both wrong, and the spec refusal does not hide the status error.
  pdb.Status.DesiredHealthy = -1;
  EXPECT_EQ(Texts(ValidatePodDisruptionBudgetUpdate(pdb, old)),
            (Strings{"spec: updates to poddisruptionbudget spec are forbidden.",
                     "status.desiredHealthy: must be greater than or equal to 0"}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::policy::validation
