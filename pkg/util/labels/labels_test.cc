/*
 * Checks adding, replacing and removing a label, the empty key that changes nothing, and that the
 * inputs stay untouched by edits to the results.
 */
#include "pkg/util/labels/labels.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::labels {
namespace {

TEST(LabelsTest, CloneWithAndWithoutALabel) {
  LabelMap in{{"app", "db"}};
  EXPECT_EQ(CloneAndAddLabel({}, "app", "web"), (LabelMap{{"app", "web"}}));
  EXPECT_EQ(CloneAndAddLabel(in, "", "x"), in);
  // Adding a present key replaces its value.
  EXPECT_EQ(CloneAndAddLabel(in, "app", "web"), (LabelMap{{"app", "web"}}));
  EXPECT_EQ(in, (LabelMap{{"app", "db"}})) << "input unchanged";
  EXPECT_EQ(CloneAndRemoveLabel(in, "app"), LabelMap{});
  EXPECT_EQ(CloneAndRemoveLabel(in, ""), in);

  machinery::apis::meta::v1::LabelSelector sel;
  sel.MatchExpressions.push_back({"tier", "In", {"a"}});
  auto out = CloneSelectorAndAddLabel(sel, "hash", "123");
  EXPECT_EQ(out.MatchLabels, (LabelMap{{"hash", "123"}}));
  // Grows the list in the copy; a list shared with sel would then show two values.
  out.MatchExpressions[0].Values.push_back("b");
  EXPECT_EQ(sel.MatchExpressions[0].Values.size(), 1u) << "expressions are independent copies";
}

}  // namespace
}  // namespace unicorv::pkg::util::labels
