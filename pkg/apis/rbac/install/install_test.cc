/*
 * Checks what installing the access control group leaves in schemes and registries: the defaults
 * given to bindings, the scope of each kind looked up, and the versions enabled. Defaults are
 * tested by direct call and through a fresh scheme. One install test fills the process-wide
 * registry, while the others use registries and schemes of their own, so their version limits and
 * repeated installs stay out of it.
 */
#include "pkg/apis/rbac/install/install.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/restmapper.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/apis/rbac/v1beta1/register.h"

namespace unicorv::pkg::apis::rbac {
namespace {

namespace runtime = machinery::runtime;

TEST(RbacDefaultsTest, BindingsGetTheGroupForRoleRefsUsersAndGroups) {
  RoleBinding b;
  // Just an empty group on the exact kinds "User" and "Group" is filled in. The service account,
  // lower-case "user" and the empty kind keep an empty group, and "other.group" is not
  // overwritten.
  b.Subjects = {{"User", "", "u", ""}, {"Group", "", "g", ""}, {"ServiceAccount", "", "sa", "ns"},
                {"User", "other.group", "u2", ""}, {"user", "", "lower", ""}, {"", "", "none", ""}};
  v1beta1::SetObjectDefaults_RoleBinding(&b);
  EXPECT_EQ(b.RoleRef.APIGroup, kGroupName);
  std::vector<std::string> groups;
  for (const auto& s : b.Subjects) groups.push_back(s.APIGroup);
  EXPECT_EQ(groups, (std::vector<std::string>{kGroupName, kGroupName, "", "other.group", "", ""}));

  ClusterRoleBinding other;
  // A group already set on the role reference is kept as well.
  other.RoleRef.APIGroup = "elsewhere";
  v1beta1::SetObjectDefaults_ClusterRoleBinding(&other);
  EXPECT_EQ(other.RoleRef.APIGroup, "elsewhere");
  EXPECT_TRUE(other.Subjects.empty());
}

TEST(RbacDefaultsTest, SchemeDefaultsListItemsButNotRoles) {
  runtime::Scheme scheme;
  ASSERT_TRUE(v1beta1::AddToScheme(&scheme).ok());
  ClusterRoleBindingList list;
  // Three items with subjects in the middle one alone: items without subjects must get their role
  // reference defaulted too.
  list.Items.resize(3);
  list.Items[1].Subjects = {{"Group", "", "g", ""}};
  runtime::Object obj = runtime::Object::From(list);
  scheme.Default(&obj);
  const auto& got = *obj.As<ClusterRoleBindingList>();
  for (const auto& item : got.Items) EXPECT_EQ(item.RoleRef.APIGroup, kGroupName);
  EXPECT_EQ(got.Items[1].Subjects[0].APIGroup, kGroupName);

  Role role;
  // The builder would refuse this rule for lacking both resources and URLs, but defaulting neither
  // checks nor completes it.
  role.Rules = {{{"get"}, {}, {}, {}, {}}};
  runtime::Object r = runtime::Object::From(role);
  scheme.Default(&r);
  EXPECT_EQ(*r.As<Role>(), role);
}

TEST(RbacInstallTest, ClusterKindsAreRootScoped) {
  // Fills the shared registry that the lookups below read, so it has to come first.
  install::InstallDefault();
  ASSERT_TRUE(api::Registry().IsRegistered(kGroupName));
  auto mapper = api::Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  for (const char* kind : {"ClusterRole", "ClusterRoleBinding"}) {
    // No version is asked for, so the mapper chooses, and v1beta1 is the expected choice.
    auto m = mapper->RESTMappingFor({kGroupName, kind});
    ASSERT_TRUE(m.ok()) << kind;
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << kind;
    EXPECT_EQ(m.value.GroupVersionKind.Version, "v1beta1") << kind;
  }
  auto role = mapper->RESTMappingFor({kGroupName, "Role"});
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role.value.Scope, machinery::api::meta::NamespaceScope());
}

// With only v1alpha1 allowed, v1alpha1 is the preferred version and the
// v1beta1 binding defaults stay out of the scheme (the v1beta1 records are
// the internal ones, so installing them would default internal bindings).
TEST(RbacInstallTest, OnlyAllowedVersionIsEnabled) {
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  // The argument names the allowed version as group/version.
  auto manager =
      machinery::machinery::registered::APIRegistrationManager::NewOrDie(std::string(kGroupName) + "/v1alpha1");
  runtime::Scheme scheme;
  install::Install(&registry, manager.get(), &scheme);
  auto group = manager->Group(kGroupName);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->GroupVersion, runtime::GroupVersion(kGroupName, "v1alpha1"));
  // Registered and enabled are separate states: v1beta1 is known to the manager, yet not enabled,
  // and its kinds are absent from the scheme.
  EXPECT_TRUE(manager->IsRegisteredVersion(runtime::GroupVersion(kGroupName, "v1beta1")));
  EXPECT_FALSE(manager->IsEnabledVersion(runtime::GroupVersion(kGroupName, "v1beta1")));
  EXPECT_TRUE(scheme.Recognizes({kGroupName, "v1alpha1", "RoleBinding"}));
  EXPECT_FALSE(scheme.Recognizes({kGroupName, "v1beta1", "RoleBinding"}));

  RoleBinding b;
  // With the v1beta1 defaults in place, this subject and the empty role reference would both
  // receive kGroupName.
  b.Subjects = {{"User", "", "u", ""}};
  runtime::Object obj = runtime::Object::From(b);
  scheme.Default(&obj);
  EXPECT_EQ(*obj.As<RoleBinding>(), b);
}

// Everything is created inside the statement, so both installs share one registry within the child
// process.
TEST(RbacInstallDeathTest, SecondInstallIntoOneRegistryStops) {
  EXPECT_DEATH(
      {
        machinery::machinery::announced::APIGroupFactoryRegistry registry;
        auto manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
        runtime::Scheme scheme;
        install::Install(&registry, manager.get(), &scheme);
        install::Install(&registry, manager.get(), &scheme);
      },
      "");
}

}  // namespace
}  // namespace unicorv::pkg::apis::rbac
