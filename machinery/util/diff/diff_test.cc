/*
 * Pins the output format of the diffs, down to blank lines and quoting. The record tests edit
 * copies of one sample pod, so each reported difference comes from a change made in the test
 * itself.
 */
#include "machinery/util/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::util::diff {
namespace {

namespace records = ::unicorv::machinery::testing::records;

TEST(StringDiffTest, SplitsAtTheFirstDifference) {
  EXPECT_EQ(StringDiff("abcX", "abcYZ"), "abc\n\nA: X\n\nB: YZ\n\n");
  // Equal inputs still print both headings, with empty tails; StringDiff has no special text for
  // equality.
  EXPECT_EQ(StringDiff("same", "same"), "same\n\nA: \n\nB: \n\n");
  EXPECT_EQ(StringDiff("", "b"), "\n\nA: \n\nB: b\n\n");
}

TEST(ObjectDiffTest, ComparesTheJsonForms) {
  records::Pod a = records::SamplePod();
  records::Pod b = a;
  b.ObjectMeta.Name = "other";
  std::string d = ObjectDiff(a, b);
  size_t a_at = d.find("\n\nA: ");
  ASSERT_NE(a_at, std::string::npos);
  // This holds only while the sample's name does not begin with "o": a letter shared with "other"
  // would move the split into the name.
  EXPECT_THAT(d.substr(0, a_at), ::testing::EndsWith("\"name\":\"")) << "the common prefix ends where they part";
  EXPECT_THAT(d, ::testing::HasSubstr("\n\nA: " + a.ObjectMeta.Name + "\""));
  EXPECT_THAT(d, ::testing::HasSubstr("\n\nB: other\""));
}

TEST(ObjectReflectDiffTest, NamesEveryPlaceThatDiffers) {
  records::Pod a = records::SamplePod();
  records::Pod b = a;
  EXPECT_EQ(ObjectReflectDiff(a, b), "<no diffs>");
  ASSERT_FALSE(b.Spec.Containers.empty());
  b.Spec.Containers[0].Image = "changed";
  b.ObjectMeta.Labels["app.unicorv.io/new"] = "x";
  // The extra container makes the list lengths differ, so the image change above is not reported
  // under a path of its own. The copy c below keeps the length and gets the indexed path.
  b.Spec.Containers.push_back(records::Container{.Name = "extra"});
  std::string d = ObjectReflectDiff(a, b);
  EXPECT_THAT(d, ::testing::HasSubstr("object.metadata.labels[\"app.unicorv.io/new\"]:\n  a: <absent>\n  b: \"x\"\n"));
  EXPECT_THAT(d, ::testing::HasSubstr("object.spec.containers:\n  a: [")) << "lengths differ: shown whole";

  records::Pod c = a;
  c.Spec.Containers[0].Image = "changed";
  EXPECT_EQ(ObjectReflectDiff(a, c), "object.spec.containers[0].image:\n  a: \"" + a.Spec.Containers[0].Image +
                                         "\"\n  b: \"changed\"\n");
}

}  // namespace
}  // namespace unicorv::machinery::util::diff
