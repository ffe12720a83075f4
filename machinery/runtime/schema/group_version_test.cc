/*
 * Checks the text forms, the parsers, the kind choice and the hash keys of the schema records. The
 * parsing tests run tables of inputs, and FromAPIVersionAndKind is compared with ParseGroupVersion
 * so that the two readings cannot drift apart. The kind tests share one list in which two groups
 * offer the same kind name.
 */
#include "machinery/runtime/schema/group_version.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace unicorv::machinery::runtime::schema {
namespace {

TEST(GroupVersion, TextFormsAndParsing) {
  struct Case {
    GroupVersion gv;
    const char* text;
  } cases[] = {{{"", ""}, ""}, {{"", "v1"}, "v1"}, {{"apps", "v1beta1"}, "apps/v1beta1"}, {{"apps", ""}, "apps/"}};
  // Each case runs both ways, printing the value and parsing the text back, so a change to one
  // direction alone fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(c.gv.String(), c.text);
    auto back = ParseGroupVersion(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.gv) << c.text;
  }
  // These texts are accepted but not printed: String gives "" and "v1" for the values they parse
  // to, so they are checked one way only.
  EXPECT_EQ(*ParseGroupVersion("/"), GroupVersion());
  EXPECT_EQ(*ParseGroupVersion("/v1"), GroupVersion("", "v1"));
  EXPECT_EQ(ParseGroupVersion("a/b/c").status().message(), "unexpected GroupVersion string: a/b/c");
  EXPECT_EQ(FromAPIVersionAndKind("a/b/c", "Pod"), (GroupVersionKind{"", "", "Pod"}));
  // An object's apiVersion read as ParseGroupVersion reads it; one it
  // refuses gives the kind alone.
  for (const char* text : {"", "/", "v1", "/v1", "apps/", "apps/v1", "a/b/c", "a//", "//", "///"}) {
    // Names the input in a failure, since the loop runs the same assertion for each text.
    SCOPED_TRACE(text);
    auto gv = ParseGroupVersion(text);
    // The expected value is computed from ParseGroupVersion instead of being written out:
    // "apps/v1" must give apps, v1 and Pod, while "a//", with two slashes, must give Pod alone.
    const GroupVersionKind want = gv.ok() ? gv->WithKind("Pod") : GroupVersionKind{"", "", "Pod"};
    EXPECT_EQ(FromAPIVersionAndKind(text, "Pod"), want);
  }

  EXPECT_EQ((GroupVersionKind{"", "v1", "Pod"}).String(), "/v1, Kind=Pod");
  EXPECT_EQ((GroupVersionResource{"", "v1", "pods"}).String(), "/v1, Resource=pods");
  EXPECT_EQ((GroupKind{"", "Pod"}).String(), "Pod");
  EXPECT_EQ((GroupKind{"apps", "Deployment"}).String(), "Deployment.apps");
  EXPECT_EQ((GroupResource{"extensions", "deployments"}).String(), "deployments.extensions");

  GroupVersionKind pod{"", "v1", "Pod"};
  EXPECT_EQ(ToAPIVersionAndKind(&pod), std::make_pair(std::string("v1"), std::string("Pod")));
  GroupVersionKind dep{"apps", "v1beta1", "Deployment"};
  EXPECT_EQ(ToAPIVersionAndKind(&dep).first, "apps/v1beta1");
  EXPECT_EQ(ToAPIVersionAndKind(nullptr), std::make_pair(std::string(), std::string()));
  // A kind without group and version still counts as content; Empty needs all three fields to be
  // empty.
  EXPECT_FALSE((GroupVersionKind{"", "", "Pod"}).Empty());
  EXPECT_TRUE(GroupVersionKind().Empty());
}

TEST(GroupResource, Parse) {
  // The edge cases are a group with dots of its own, no dot, and a dot at either end: "a." has an
  // empty group and ".b" an empty resource.
  struct Case {
    const char* text;
    GroupResource want;
  } cases[] = {{"deployments.extensions", {"extensions", "deployments"}}, {"a.b.c", {"b.c", "a"}},
               {"pods", {"", "pods"}}, {"a.", {"", "a"}}, {".b", {"b", ""}}, {"", {"", ""}}};
  for (const auto& c : cases) EXPECT_EQ(ParseGroupResource(c.text), c.want) << c.text;
}

TEST(GroupVersioner, KindChoice) {
  std::vector<GroupVersionKind> kinds = {{"apps", "v1beta1", "Deployment"}, {"extensions", "v1beta1", "Deployment"}};
  // Neither pass finds the group "other", so the kind name alone is not enough for a match.
  EXPECT_EQ(GroupVersion("other", "v1").KindForGroupVersionKinds(kinds).second, false);
  auto [k, ok] = GroupVersion("apps", "v2").KindForGroupVersionKinds(kinds);
  EXPECT_TRUE(ok);
  // The version is the target's, v2, although only v1beta1 is on offer.
  EXPECT_EQ(k, (GroupVersionKind{"apps", "v2", "Deployment"}));
  // Two targets: the exact registered kind wins over the group-only match.
  GroupVersions list({GroupVersion("apps", "v1beta2"), GroupVersion("extensions", "v1beta1")});
  EXPECT_EQ(list.KindForGroupVersionKinds(kinds).first, kinds[1]);
  // An empty list of targets matches nothing, whatever kinds are offered.
  EXPECT_FALSE(GroupVersions().KindForGroupVersionKinds(kinds).second);
  // Both entries give the same unregistered candidate, so the exact search finds nothing and the
  // first one is returned.
  GroupVersions dup({GroupVersion("apps", "v2"), GroupVersion("apps", "v2")});
  EXPECT_EQ(dup.KindForGroupVersionKinds(kinds).first, (GroupVersionKind{"apps", "v2", "Deployment"}));
}

// Every record keys a hash map: equal values are one key, values differing in
// one field (or, for a list of versions, in order or length) are two.
template <typename T>
void ExpectKeys(const std::vector<T>& distinct, const T& again) {
  // Equal values collapse in a set, so an unchanged size shows that all of them differ. A hash
  // collision alone would not drop an element, because the set also compares with ==.
  std::unordered_set<T> set(distinct.begin(), distinct.end());
  EXPECT_EQ(set.size(), distinct.size());
  set.insert(again);
  EXPECT_EQ(set.size(), distinct.size());
}

TEST(Records, AreHashKeys) {
  ExpectKeys<GroupResource>({{"", "pods"}, {"apps", "pods"}, {"apps", "deployments"}}, {"apps", "pods"});
  ExpectKeys<GroupKind>({{"", "Pod"}, {"apps", "Pod"}}, {"", "Pod"});
  ExpectKeys<GroupVersion>({{"", "v1"}, {"apps", "v1"}, {"apps", "v2"}}, {"apps", "v1"});
  ExpectKeys<GroupVersionKind>({{"", "v1", "Pod"}, {"", "v2", "Pod"}}, {"", "v2", "Pod"});
  ExpectKeys<GroupVersionResource>({{"", "v1", "pods"}, {"apps", "v1", "pods"}}, {"", "v1", "pods"});
  const GroupVersion a("apps", "v1"), b("extensions", "v1beta1");
  // The lists cover no entries, a shorter list, a swapped order and a repeated entry; a hash or
  // comparison that treated them as sets would merge some of these.
  ExpectKeys<GroupVersions>({GroupVersions(), GroupVersions({a}), GroupVersions({a, b}), GroupVersions({b, a}),
                             GroupVersions({a, a})},
                            GroupVersions({a, b}));
  EXPECT_EQ(GroupVersions({a, b}), GroupVersions({a, b}));
  EXPECT_FALSE(GroupVersions({a, b}) == GroupVersions({b, a}));
}

}  // namespace
}  // namespace unicorv::machinery::runtime::schema
