/*
 * Tests the list option and label map conversions, calling them directly without a scheme. They
 * check the values produced and also what the output holds after a failure or an absent input,
 * since callers pass in records that may already be filled.
 */
#include <gtest/gtest.h>

#include "machinery/apis/meta/internalversion/types.h"

namespace unicorv::machinery::apis::meta::internalversion {
namespace {

TEST(ListOptionsConversion, RoundTrip) {
  metav1::ListOptions wire;
  wire.LabelSelector = "a=b";
  wire.FieldSelector = "metadata.name=x";
  wire.Watch = true;
  wire.TimeoutSeconds = 30;
  ListOptions in;
  ASSERT_TRUE(Convert_v1_ListOptions_To_internalversion_ListOptions(wire, &in).ok());
  EXPECT_EQ(in.LabelSelector->String(), "a=b");
  EXPECT_EQ(in.FieldSelector->String(), "metadata.name=x");
  metav1::ListOptions back;
  ASSERT_TRUE(Convert_internalversion_ListOptions_To_v1_ListOptions(in, &back).ok());
  // Comparing whole records catches a field that either direction forgets to copy.
  EXPECT_EQ(back, wire);

  metav1::ListOptions empty;
  ListOptions e;
  ASSERT_TRUE(Convert_v1_ListOptions_To_internalversion_ListOptions(empty, &e).ok());
  EXPECT_FALSE(e.TimeoutSeconds.has_value());
  metav1::ListOptions e_back;
  ASSERT_TRUE(Convert_internalversion_ListOptions_To_v1_ListOptions(e, &e_back).ok());
  // Empty texts parse into selectors that are present and print as empty text again, so the trip
  // loses nothing.
  EXPECT_EQ(e_back, empty);
  // Absent selectors leave the texts as they were.
  metav1::ListOptions keep;
  keep.LabelSelector = "kept";
  ASSERT_TRUE(Convert_internalversion_ListOptions_To_v1_ListOptions(ListOptions{}, &keep).ok());
  EXPECT_EQ(keep.LabelSelector, "kept");
}

TEST(ListOptionsConversion, FieldSelectorErrorComesFirstAndWritesNothing) {
  metav1::ListOptions wire;
  // Both selectors are malformed, so the status compared below shows which one was parsed first.
  wire.LabelSelector = "a in (";
  wire.FieldSelector = "no-operator";
  wire.Watch = true;
  ListOptions out;
  base::Status st = Convert_v1_ListOptions_To_internalversion_ListOptions(wire, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(out.FieldSelector.has_value());
  EXPECT_FALSE(out.Watch);
  EXPECT_EQ(st, fields::ParseSelector("no-operator").status());
  // An empty field selector parses, so this time the label selector's error is reached; Watch
  // still keeps its default because plain fields are copied last.
  wire.FieldSelector = "";
  st = Convert_v1_ListOptions_To_internalversion_ListOptions(wire, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(out.Watch);
}

TEST(LabelMapConversion, BothWays) {
  metav1::LabelSelector out;
  // A marker entry: it survives the absent map and disappears with the first real one.
  out.MatchLabels = {{"old", "x"}};
  Convert_map_to_v1_LabelSelector(std::nullopt, &out);
  EXPECT_EQ(out.MatchLabels.size(), 1u);
  Convert_map_to_v1_LabelSelector(std::map<std::string, std::string>{{"a", "b"}, {"", "c"}}, &out);
  EXPECT_EQ(out.MatchLabels, (std::map<std::string, std::string>{{"a", "b"}}));

  metav1::LabelSelector s;
  s.MatchLabels = {{"a", "b"}};
  // A map can state only that a key equals a value, so NotIn has no place in it; the pair a=b is
  // still delivered beside the error.
  s.MatchExpressions = {{"c", "NotIn", {"d"}}};
  std::optional<std::map<std::string, std::string>> m;
  auto err = Convert_v1_LabelSelector_to_map(&s, &m);
  ASSERT_FALSE(err.IsNull());
  EXPECT_EQ(err.Text().rfind("labelSelector: Invalid value: ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("cannot convert to old selector: operator \"NotIn\""), std::string::npos);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(Convert_v1_LabelSelector_to_map(nullptr, &m).IsNull());
  // A null selector also clears the map left by the call before.
  EXPECT_FALSE(m.has_value());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::internalversion
