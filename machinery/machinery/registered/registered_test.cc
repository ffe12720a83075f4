/*
 * Checks how a registration manager built from a comma-separated version list answers once
 * versions and groups are registered, enabled or added as third-party. The tests share no state:
 * they build their own managers through Make and take group metadata from Meta. In the union
 * mapper tests, versions are registered and enabled first, then groups are registered, and
 * RESTMapper is asked last. Message texts and list orders are compared exactly, so rewording an
 * error or reordering a priority list fails here.
 */
#include "machinery/machinery/registered/registered.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"

namespace unicorv::machinery::machinery::registered {
namespace {

using GV = schema::GroupVersion;

std::unique_ptr<APIRegistrationManager> Make(std::string_view env) {
  auto m = APIRegistrationManager::New(env);
  EXPECT_TRUE(m.ok()) << m.status().ToString();
  return std::move(*m);
}

// Needs at least one version, because the first becomes the preferred one. The core group ""
// serves "Pod" and other groups serve "Thing", so a lookup of "things" finds several groups
// competing while "pods" has a single owner.
GroupMeta Meta(const std::string& group, std::vector<GV> versions) {
  GroupMeta g;
  g.GroupVersion = versions.front();
  g.GroupVersions = versions;
  auto mapper = std::make_shared<meta::DefaultRESTMapper>(versions, nullptr);
  for (const auto& v : versions) mapper->Add(v.WithKind(group.empty() ? "Pod" : "Thing"), meta::NamespaceScope());
  g.RESTMapper = mapper;
  return g;
}

TEST(APIRegistrationManager, EnvironmentValue) {
  auto bad = APIRegistrationManager::New("a/b/c");
  // The message names the offending entry first and then the whole value; they coincide here
  // because the list has one entry.
  EXPECT_EQ(bad.status().message(), "invalid api version: a/b/c in CORV_API_VERSIONS: a/b/c.");
  auto m = Make("extensions/v1beta1,v1");
  // Group and version must both match: extensions/v1beta1 in the list does not admit apps/v1beta1.
  EXPECT_FALSE(m->IsAllowedVersion(GV("apps", "v1beta1")));
  EXPECT_TRUE(m->IsAllowedVersion(GV("", "v1")));
  // The trailing comma yields a second, empty entry. With v1 enabled, that empty GroupVersion is
  // what remains to be reported as missing.
  auto trailing = Make("v1,");
  trailing->RegisterVersions({GV("", "v1")});
  ASSERT_TRUE(trailing->EnableVersions({GV("", "v1")}).ok());
  EXPECT_EQ(trailing->ValidateEnvRequestedVersions(), std::vector<GV>{GV()});
  EXPECT_EQ(NotInstalledMessage({GV("", "v2"), GV("a", "b")}),
            "CORV_API_VERSIONS contains versions that are not installed: [\"v2\" \"a/b\"].");
  EXPECT_TRUE(Make("")->ValidateEnvRequestedVersions().empty());
}

TEST(APIRegistrationManager, RegisterEnableAndGroups) {
  auto m = Make("");
  auto st = m->EnableVersions({GV("x", "v1")});
  EXPECT_EQ(st.message(), "Please register versions before enabling them: [x/v1]");
  // The error above does not undo the call: x/v1 counts as enabled although it was never
  // registered.
  EXPECT_TRUE(m->IsEnabledVersion(GV("x", "v1")));
  ASSERT_TRUE(m->RegisterGroup(Meta("apps", {GV("apps", "v1beta1")})).ok());
  // A second registration of a group is refused, even with another version, and the first metadata
  // stays in place.
  EXPECT_FALSE(m->RegisterGroup(Meta("apps", {GV("apps", "v2")})).ok());
  EXPECT_EQ(m->Group("apps")->GroupVersion, GV("apps", "v1beta1"));
  EXPECT_EQ(m->Group("nope").status().message(), "group nope has not been registered");
  EXPECT_EQ(Make("")->AllPreferredGroupVersions(), "");
  ASSERT_TRUE(m->RegisterGroup(Meta("", {GV("", "v1")})).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("extensions", {GV("extensions", "v1beta1")})).ok());
  // The order follows the printed text, not the group name or the order of registration: the core
  // group prints as plain "v1" and so comes last, though its name "" would sort first.
  EXPECT_EQ(m->AllPreferredGroupVersions(), "apps/v1beta1,extensions/v1beta1,v1");
}

TEST(APIRegistrationManager, ThirdPartyVersions) {
  auto m = Make("");
  m->RegisterVersions({GV("old", "v1")});
  auto skipped = m->AddThirdPartyAPIGroupVersions({GV("tpr", "v1"), GV("old", "v1")});
  // The result holds the versions that were skipped because they were already registered; tpr/v1
  // is still added from the same call.
  EXPECT_EQ(skipped, std::vector<GV>{GV("old", "v1")});
  EXPECT_TRUE(m->IsThirdPartyAPIGroupVersion(GV("tpr", "v1")));
  EXPECT_TRUE(m->IsEnabledVersion(GV("tpr", "v1")));
  // Adding is not repeatable: the first call made tpr/v1 known, so now it comes back as skipped.
  EXPECT_EQ(m->AddThirdPartyAPIGroupVersions({GV("tpr", "v1")}), std::vector<GV>{GV("tpr", "v1")});
}

TEST(APIRegistrationManager, UnionMapperPriority) {
  auto m = Make("");
  std::vector<GV> all = {GV("", "v1"), GV("extensions", "v1beta1"), GV("apps", "v1beta1"), GV("batch", "v1"),
                         GV("batch", "v2alpha1")};
  m->RegisterVersions(all);
  ASSERT_TRUE(m->EnableVersions(all).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("", {GV("", "v1")})).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("extensions", {GV("extensions", "v1beta1")})).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("apps", {GV("apps", "v1beta1")})).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("batch", {GV("batch", "v1"), GV("batch", "v2alpha1")})).ok());
  auto mapper = std::dynamic_pointer_cast<meta::PriorityRESTMapper>(m->RESTMapper());
  // The priority lists are reachable only through the derived type, so a mapper of another type
  // must stop the test before it is dereferenced.
  ASSERT_NE(mapper, nullptr);
  std::vector<std::string> got;
  for (const auto& k : mapper->KindPriority) got.push_back(k.Group + "," + k.Version);
  // With no version list given, core and extensions lead with their exact versions, followed by
  // wildcards for core, extensions and metrics, the last present though nothing registered it. The
  // other groups' preferred versions and then their wildcards follow. batch/v2alpha1 has no entry
  // of its own and is covered by "batch,*".
  EXPECT_EQ(got, (std::vector<std::string>{",v1", "extensions,v1beta1", ",*", "extensions,*", "metrics,*",
                                           "apps,v1beta1", "batch,v1", "apps,*", "batch,*"}));
  // Both batch versions answer; the priority picks v1.
  // extensions, apps and batch all serve things: the first pattern that
  // matches one decides.
  auto k = mapper->KindFor({"", "", "things"});
  ASSERT_TRUE(k.ok()) << k.error.Text();
  // ",v1" comes first but the core group has no things, so "extensions,v1beta1" decides, ahead of
  // "apps,v1beta1" and "batch,v1".
  EXPECT_EQ(k.value.Group, "extensions");
  auto batch = mapper->RESTMappingFor({"batch", "Thing"});
  ASSERT_TRUE(batch.ok()) << batch.error.Text();
  EXPECT_EQ(batch.value.GroupVersionKind.Version, "v1");

  auto env = Make("extensions/v1beta1,v1");
  auto envm = std::dynamic_pointer_cast<meta::PriorityRESTMapper>(env->RESTMapper());
  // A given list replaces the default order: its two entries yield two patterns in the order
  // written, with no wildcards added and no group registered.
  ASSERT_EQ(envm->ResourcePriority.size(), 2u);
  EXPECT_EQ(envm->ResourcePriority[0].Group, "extensions");
}

TEST(APIRegistrationManagerDeathTest, GroupOrDieNamesTheMissingGroup) {
  auto m = Make("");
  // The empty group name has its own message. The expected text is a regular expression, hence the
  // escaped full stop.
  EXPECT_DEATH(m->GroupOrDie(""), "The legacy v1 API is not registered\\.");
  EXPECT_DEATH(m->GroupOrDie("apps"), "Group apps is not registered\\.");
  ASSERT_TRUE(m->RegisterGroup(Meta("apps", {GV("apps", "v1")})).ok());
  EXPECT_EQ(m->GroupOrDie("apps").GroupVersion, GV("apps", "v1"));
}

// A group that is enabled without a GroupMeta (versions added at run time)
// is warned of once, however many of its versions are enabled, gives the
// union no mapper and still takes its place in the priority lists.
TEST(APIRegistrationManager, UnionMapperOverAGroupWithoutMeta) {
  base::testing::LogCapture logs;
  auto m = Make("");
  m->RegisterVersions({GV("", "v1")});
  ASSERT_TRUE(m->EnableVersions({GV("", "v1")}).ok());
  ASSERT_TRUE(m->RegisterGroup(Meta("", {GV("", "v1")})).ok());
  EXPECT_TRUE(m->AddThirdPartyAPIGroupVersions({GV("tpr.example", "v1"), GV("tpr.example", "v2")}).empty());
  auto mapper = std::dynamic_pointer_cast<meta::PriorityRESTMapper>(m->RESTMapper());
  ASSERT_NE(mapper, nullptr);
  std::vector<std::string> got;
  for (const auto& k : mapper->KindPriority) got.push_back(k.Group + "," + k.Version);
  // Two enabled versions of tpr.example give a single wildcard at the end and no exact entry.
  EXPECT_EQ(got, (std::vector<std::string>{",v1", ",*", "extensions,*", "metrics,*", "tpr.example,*"}));
  auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Could not find groupMeta for tpr.example"), 1);
  // The core group's mapper alone answers.
  auto k = mapper->KindFor({"", "", "pods"});
  ASSERT_TRUE(k.ok()) << k.error.Text();
  EXPECT_EQ(k.value.Kind, "Pod");
}

TEST(GroupMeta, VersionInterfaces) {
  GroupMeta g = Meta("apps", {GV("apps", "v1")});
  EXPECT_EQ(g.AddVersionInterfaces(GV("batch", "v1"), {}).message(), "got a version in group batch, but am in group apps");
  // A version of the wrong group is refused before anything is stored, so the map is not even
  // created.
  EXPECT_FALSE(g.InterfacesByVersion.has_value());
  EXPECT_FALSE(g.AddVersionInterfaces(GV("apps", "v2"), {}).ok());
  EXPECT_TRUE(g.DefaultInterfacesFor(GV("apps", "v2")).ok());  // stored all the same
  // The valid list comes from the group's own versions: apps/v2 is missing from it although its
  // interfaces were stored above.
  EXPECT_EQ(g.DefaultInterfacesFor(GV("apps", "v3")).error.Text(),
            "unsupported storage version: apps/v3 (valid: [apps/v1])");
}

}  // namespace
}  // namespace unicorv::machinery::machinery::registered
