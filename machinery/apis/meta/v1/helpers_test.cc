/*
 * Pins how label selectors convert between record, parsed selector, map and text, including the
 * exact error messages, and the order in which group versions are listed. The GroupVersionWire
 * tests cover the JSON form of a group version and hold its own MarshalJSON against the reflection
 * codec. Several cases reuse one record or result and change only a part of it, so the order of
 * the statements inside a test matters.
 */
#include "machinery/apis/meta/v1/helpers.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

TEST(LabelSelectorAsSelector, AbsentEmptyAndExpressions) {
  auto nothing = LabelSelectorAsSelector(nullptr);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->Matches(labels::Set{}));
  LabelSelector empty;
  auto everything = LabelSelectorAsSelector(&empty);
  ASSERT_TRUE(everything.ok());
  EXPECT_TRUE(everything->Matches(labels::Set{{"x", "y"}}));
  // The two must differ in comparison as well as in text, because one matches no object and the
  // other every object.
  EXPECT_NE(*nothing, *everything);
  EXPECT_NE(nothing->String(), everything->String());

  // Asks for a=1, for b to be x or y, and for c to be missing, all at once.
  LabelSelector s;
  s.MatchLabels = {{"a", "1"}};
  s.MatchExpressions = {{"b", "In", {"x", "y"}}, {"c", "DoesNotExist", {}}};
  auto sel = LabelSelectorAsSelector(&s);
  ASSERT_TRUE(sel.ok()) << sel.status().ToString();
  EXPECT_TRUE(sel->Matches(labels::Set{{"a", "1"}, {"b", "y"}}));
  // A label with an empty value is still present, so DoesNotExist on c fails.
  EXPECT_FALSE(sel->Matches(labels::Set{{"a", "1"}, {"b", "y"}, {"c", ""}}));
  // Only the expressions are replaced; a=1 still converts, and the error comes from the operator
  // alone.
  s.MatchExpressions = {{"b", "Gt", {"1"}}};
  EXPECT_EQ(LabelSelectorAsSelector(&s).status().message(), "\"Gt\" is not a valid pod selector operator");
  EXPECT_EQ(FormatLabelSelector(&s), "<error>");
  EXPECT_EQ(FormatLabelSelector(nullptr), "<none>");
  // The empty selector prints like the absent one, although the two match opposite sets.
  EXPECT_EQ(FormatLabelSelector(&empty), "<none>");
}

TEST(LabelSelectorAsMap, InWithOneValueReplaces) {
  LabelSelector s;
  s.MatchLabels = {{"a", "1"}};
  // Key a stands in both parts, so the single In value 2 has to win over the 1 from matchLabels.
  s.MatchExpressions = {{"a", "In", {"2"}}};
  auto m = LabelSelectorAsMap(&s);
  ASSERT_TRUE(m.status.ok());
  EXPECT_EQ(m.map, (std::map<std::string, std::string>{{"a", "2"}}));
  s.MatchExpressions = {{"a", "In", {"1", "2"}}};
  m = LabelSelectorAsMap(&s);
  EXPECT_FALSE(m.status.ok());
  // Two values cannot become one map entry; the map still holds the a=1 copied before the failure.
  EXPECT_EQ(m.map, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(LabelSelectorAsMap(nullptr).map.has_value());
}

TEST(ParseToLabelSelector, TextToRecord) {
  auto empty = ParseToLabelSelector("");
  ASSERT_TRUE(empty.ok());
  // An empty text parses to a record with no conditions, and both of its fields are left out of
  // the JSON when empty.
  EXPECT_EQ(*reflect::ToJson(*empty), "{}");
  // The equality goes to matchLabels and the other two to matchExpressions. The values are given
  // as y,x to show that they come back sorted.
  auto s = ParseToLabelSelector("a=1,b in (y,x),!c");
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(s->MatchLabels, (std::map<std::string, std::string>{{"a", "1"}}));
  ASSERT_EQ(s->MatchExpressions.size(), 2u);
  EXPECT_EQ(s->MatchExpressions[0], (LabelSelectorRequirement{"b", "In", {"x", "y"}}));
  EXPECT_EQ(s->MatchExpressions[1], (LabelSelectorRequirement{"c", "DoesNotExist", {}}));
  auto ne = ParseToLabelSelector("a!=1");
  EXPECT_NE(ne.status().message().find("\"!=\""), std::string::npos) << ne.status().message();
  // The comparisons have no wire operator; a text that does not parse names
  // itself and the parser's complaint.
  EXPECT_EQ(ParseToLabelSelector("a>1").status().message(), "\"gt\" isn't supported in label selectors");
  // One unsupported comparison fails the whole text, even beside an equality that would convert.
  EXPECT_EQ(ParseToLabelSelector("b=2,a<1").status().message(), "\"lt\" isn't supported in label selectors");
  auto bad = ParseToLabelSelector("a in (");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 that answers 0 means "starts with", so the parser's own wording after
  // the prefix stays free to change.
  EXPECT_EQ(bad.status().message().rfind("couldn't parse the selector string \"a in (\": ", 0), 0u)
      << bad.status().message();
}

TEST(ExtractGroupVersions, GroupOrderThenVersionOrder) {
  APIGroupList l;
  l.Groups.push_back({.Name = "", .Versions = {{"v1", "v1"}}});
  l.Groups.push_back({.Name = "apps", .Versions = {{"apps/v1beta2", "v1beta2"}, {"apps/v1beta1", "v1beta1"}}});
  // A group without versions adds nothing to the list, not even an empty entry.
  l.Groups.push_back({.Name = "empty"});
  EXPECT_EQ(ExtractGroupVersions(l), (std::vector<std::string>{"v1", "apps/v1beta2", "apps/v1beta1"}));
  EXPECT_TRUE(ExtractGroupVersions(APIGroupList{}).empty());
}

// Discovery clients take the first entry as the server's preference: groups
// keep their order and, inside each, the versions theirs.
TEST(ExtractGroupVersions, GroupsThenVersionsInOrder) {
  EXPECT_TRUE(ExtractGroupVersions(APIGroupList{}).empty());
  APIGroupList l;
  // Neither the groups nor their versions are in alphabetical order here, so a sorted result would
  // fail.
  l.Groups.push_back(APIGroup{{}, "b", {{"b/v2", "v2"}, {"b/v1", "v1"}}, {}, {}});
  l.Groups.push_back(APIGroup{{}, "a", {}, {}, {}});
  l.Groups.push_back(APIGroup{{}, "", {{"v1", "v1"}}, {}, {}});
  EXPECT_EQ(ExtractGroupVersions(l), (std::vector<std::string>{"b/v2", "b/v1", "v1"}));
}

TEST(GroupVersionWire, JSONAndTextForms) {
  EXPECT_EQ(*GroupVersion({"apps", "v1beta1"}).MarshalJSON(), "\"apps/v1beta1\"");
  EXPECT_EQ(*GroupVersion({"", "v1"}).MarshalJSON(), "\"v1\"");
  EXPECT_EQ(*GroupVersion({}).MarshalJSON(), "\"\"");
  // The slash inside the group and the one that joins the version make two.
  EXPECT_EQ(GroupVersion({"a/b", "c"}).MarshalJSON().status().message(),
            "illegal GroupVersion a/b/c: contains more than one /");
  // Filled beforehand to show that a failed read leaves the old value in place.
  GroupVersion gv{"keep", "me"};
  EXPECT_FALSE(gv.UnmarshalJSON("\"a/b/c\"").ok());
  EXPECT_EQ(gv, (GroupVersion{"keep", "me"}));
  EXPECT_FALSE(gv.UnmarshalText("apps/v1").ok());  // not a JSON string
  ASSERT_TRUE(gv.UnmarshalText("\"apps/v1\"").ok());
  EXPECT_EQ(gv, (GroupVersion{"apps", "v1"}));
  // With an empty group the kind's text keeps the leading slash, while the group version above
  // drops it.
  EXPECT_EQ(GroupVersionKind({"", "v1", "Pod"}).String(), "/v1, Kind=Pod");
  EXPECT_EQ(GroupResource({"extensions", "deployments"}).String(), "deployments.extensions");
}

// The codec's writer, used for a group version inside any record, answers as
// the record's own MarshalJSON does.
TEST(GroupVersionWire, CodecWritesAsMarshalJSON) {
  struct Case {
    GroupVersion gv;
    std::string json;  // empty: writing fails
  };
  // The last two cases put the extra slash in the group and in the version; both join to a/b/c and
  // must be refused.
  for (const Case& c : {Case{{"apps", "v1beta1"}, "\"apps/v1beta1\""}, Case{{"", "v1"}, "\"v1\""},
                        Case{{}, "\"\""}, Case{{"a/b", "c"}, ""}, Case{{"a", "b/c"}, ""}}) {
    auto own = c.gv.MarshalJSON();
    auto codec = reflect::ToJson(c.gv);
    if (c.json.empty()) {
      ASSERT_FALSE(codec.ok()) << *codec;
      // The codec has to pass on the record's own message unchanged, without adding the place
      // where it failed.
      EXPECT_EQ(codec.status().message(), own.status().message());
      EXPECT_EQ(codec.status().message(), "illegal GroupVersion " + c.gv.String() + ": contains more than one /");
      continue;
    }
    ASSERT_TRUE(codec.ok()) << codec.status().message();
    EXPECT_EQ(*codec, c.json);
    EXPECT_EQ(*codec, *own);
  }
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
