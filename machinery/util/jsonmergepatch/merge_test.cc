/*
 * Exercises applying, creating and three-way merging of patches through the text functions.
 * Expected documents are normalized with the library's own parser and writer before the strings
 * are compared. Where it matters, a created patch is also applied to the current document, so the
 * tests pin the final result as well as the patch.
 */
#include "machinery/util/jsonmergepatch/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::jsonmergepatch {
namespace {

using ::testing::HasSubstr;

// Passing the expected text through the same writer as the result keeps spacing and escapes from
// affecting the comparison. Unparsable input fails the calling test.
std::string Canon(std::string_view json) {
  Value v;
  EXPECT_TRUE(reflect::ParseJsonValue(json, &v).ok()) << json;
  return reflect::ValueToJson(v).value_or("<bad>");
}

TEST(MergePatchTest, FollowsTheMergeRules) {
  struct Case {
    const char* doc;
    const char* patch;
    const char* want;
  };
  // A null already in the document stays, as {"e":null} shows, because only nulls in the patch
  // remove. A list patched with an object is first replaced by an empty object, so its elements
  // are lost.
  for (const Case& c : {
           Case{R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
           Case{R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
           Case{R"({"a":"b"})", R"({"a":null})", R"({})"},
           Case{R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
           Case{R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
           Case{R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
           Case{R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
           Case{R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
           Case{R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
           Case{R"({"a":"b"})", R"(["c"])", R"(["c"])"},
           Case{R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
           Case{R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
           Case{R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
       }) {
    auto got = MergePatch(c.doc, c.patch);
    ASSERT_TRUE(got.ok()) << c.patch;
    EXPECT_EQ(*got, Canon(c.want)) << c.doc << " + " << c.patch;
  }
  // The first call has a broken document, the second a broken patch; either one must fail.
  EXPECT_FALSE(MergePatch("{", "{}").ok());
  EXPECT_FALSE(MergePatch("{}", "\xff").ok());
}

TEST(CreateMergePatchTest, RebuildsTheModifiedDocument) {
  const char* original = R"({"a":1,"b":{"c":[1,2],"d":"x"},"gone":true})";
  const char* modified = R"({"a":1,"b":{"c":[2],"e":null},"new":{"k":"v"}})";
  auto patch = CreateMergePatch(original, modified);
  ASSERT_TRUE(patch.ok());
  // The unchanged a is left out. Inside b, the list is replaced whole, d is gone and so becomes
  // null, and e is null because the modified document holds that value.
  EXPECT_EQ(*patch, Canon(R"({"b":{"c":[2],"d":null,"e":null},"gone":null,"new":{"k":"v"}})"));
  EXPECT_EQ(*CreateMergePatch(original, original), "{}");
}

TEST(ThreeWayTest, RemovesOnlyWhatTheUserRemoved) {
  // The user had a and b, now wants a changed and b gone; someone else added c.
  const char* original = R"({"a":1,"b":2,"m":{"x":1,"y":1}})";
  const char* modified = R"({"a":5,"m":{"x":1}})";
  const char* current = R"({"a":1,"b":2,"c":3,"m":{"x":1,"y":1,"z":1}})";
  auto patch = CreateThreeWayJSONMergePatch(original, modified, current);
  ASSERT_TRUE(patch.ok()) << patch.status().ToString();
  // c and m.z are missing from modified but were never in original, so the patch does not mention
  // them; b and m.y were in original and become null.
  EXPECT_EQ(*patch, Canon(R"({"a":5,"b":null,"m":{"y":null}})"));
  EXPECT_EQ(*MergePatch(current, *patch), Canon(R"({"a":5,"c":3,"m":{"x":1,"z":1}})"));
  EXPECT_EQ(*CreateThreeWayJSONMergePatch("", "", ""), "{}");
}

TEST(ThreeWayTest, PreconditionsAndBadInputFail) {
  // Both diffs are {"m":5}. The removals filter drops the 5, leaving nothing for the addition to
  // conflict with.
  auto conflict = CreateThreeWayJSONMergePatch(R"({"m":{"x":1}})", R"({"m":5})", R"({"m":{"x":1}})");
  ASSERT_TRUE(conflict.ok()) << "a scalar replacing the map is a change, not a conflict";
  // Removals never name a member the additions set, so the two combine.
  auto c2 = CreateThreeWayJSONMergePatch(R"({"m":{"x":1,"y":1}})", R"({"m":{"y":1}})", R"({"m":"s"})");
  // Additions are {"m":{"y":1}}, because current holds a string there, and removals are
  // {"m":{"x":null}}. Applied to "s", the combined object starts from empty, so the null for x has
  // nothing to remove.
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(*MergePatch(R"({"m":"s"})", *c2), Canon(R"({"m":{"y":1}})"));
  // The patch would set kind to "B", which the precondition refuses even though the merge itself
  // succeeds.
  auto pre = CreateThreeWayJSONMergePatch(R"({"kind":"A"})", R"({"kind":"B"})", R"({"kind":"A"})",
                                          {strategicpatch::RequireKeyUnchanged("kind")});
  EXPECT_EQ(pre.status().code(), base::Code::kFailedPrecondition);
  EXPECT_FALSE(CreateThreeWayJSONMergePatch("{", "{}", "{}").ok());
}

}  // namespace
}  // namespace unicorv::machinery::util::jsonmergepatch
