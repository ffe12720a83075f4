/*
 * Checks the built-in policy against literal expectations: names, order, counts, rules, subjects
 * and metadata of the cluster, controller and namespaced objects. Much of it indexes into the
 * lists by position, so adding or reordering a built-in entry means updating numbers here. The
 * filter test appends to a process-wide list that has no removal, and so affects every later
 * request for cluster role bindings in the same process. The death tests instead use registries of
 * their own and leave the shared tables alone.
 */
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/log.h"
#include "pkg/registry/rbac/validation/policy_comparator.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/registration_impl.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {
namespace {

// Compares the whole maps, so an extra label or annotation fails as surely as a missing one. That
// suits built-in objects, which start with empty metadata. The object's name is printed on
// failure, since the callers run this in loops.
void ExpectDefaultMetadata(const metav1::ObjectMeta& m) {
  EXPECT_EQ(m.Labels, (std::map<std::string, std::string>{{kBootstrappingLabel, "rbac-defaults"}})) << m.Name;
  EXPECT_EQ(m.Annotations, (std::map<std::string, std::string>{{kAutoUpdateAnnotation, "true"}})) << m.Name;
}

TEST(BootstrapPolicy, ClusterRolesAndBindings) {
  auto roles = ClusterRoles();
  // An ASSERT and not an EXPECT, because the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(roles.size(), 17u);
  std::vector<std::string> names;
  for (const auto& r : roles) {
    names.push_back(r.ObjectMeta.Name);
    ExpectDefaultMetadata(r.ObjectMeta);
  }
  // Order is part of the expectation. It also gives meaning to the numbers used below: 0 is
  // cluster-admin, 1 system:discovery, 3 admin, 4 edit, 5 view and 7 system:node.
  EXPECT_EQ(names, (std::vector<std::string>{"cluster-admin", "system:discovery", "system:basic-user", "admin", "edit",
                                             "view", "system:gaugery", "system:node", "system:node-problem-detector",
                                             "system:node-proxier", "system:node-bootstrapper",
                                             "system:auth-delegator", "system:corv-aggregator",
                                             "system:corv-controller-manager", "system:corv-scheduler",
                                             "system:corv-dns", "system:persistent-volume-provisioner"}));
  ASSERT_EQ(roles[3].Rules.size(), 11u);
  // Pins the cut between the two roles: edit is exactly the first nine of admin's eleven rules. A
  // rule inserted into admin before the cut passes here but fails the count above, which prompts a
  // look at where the cut now falls.
  EXPECT_EQ(roles[4].Rules, std::vector<api::PolicyRule>(roles[3].Rules.begin(), roles[3].Rules.begin() + 9));
  EXPECT_EQ(roles[7].Rules, NodeRules());
  EXPECT_EQ(NodeRules().size(), 15u);
  // The verbs were given as get, list, watch, create and so on, and are expected in alphabetical
  // order: the rule builder sorts them. Expected lists in these tests therefore have to be written
  // sorted.
  EXPECT_EQ(roles[3].Rules[1].Verbs, (std::vector<std::string>{"create", "delete", "deletecollection", "get", "list",
                                                               "patch", "update", "watch"}));
  EXPECT_EQ(NodeRules()[1].Resources, (std::vector<std::string>{"localsubjectaccessreviews", "subjectaccessreviews"}));
  EXPECT_EQ(roles[1].Rules[0].NonResourceURLs.front(), "/api");
  EXPECT_EQ(roles[1].Rules[0].NonResourceURLs.back(), "/version");
  // view grants only reads, and edit everything view grants on workloads.
  EXPECT_TRUE(::unicorv::pkg::registry::rbac::validation::Covers(roles[0].Rules, roles[3].Rules).first);
  // The second argument is the set of rules to be covered. Edit holds write verbs, such as create
  // on pods, that view lacks, so view cannot cover it.
  EXPECT_FALSE(::unicorv::pkg::registry::rbac::validation::Covers(roles[5].Rules, roles[4].Rules).first);

  // Changing a result does not change the next one.
  roles[0].Rules.clear();
  EXPECT_EQ(ClusterRoles()[0].Rules.size(), 2u);

  // The eight bindings, and the system:nodes subject checked at index 7, hold only while no filter
  // has been appended. This test thus has to run before the one that installs filters.
  auto bindings = ClusterRoleBindings();
  ASSERT_EQ(bindings.size(), 8u);
  for (const auto& b : bindings) {
    ExpectDefaultMetadata(b.ObjectMeta);
    // Each binding must grant the cluster role that shares its name; a mismatch between the two
    // would give the subjects another role's access.
    EXPECT_EQ(b.RoleRef, (api::RoleRef{api::kGroupName, "ClusterRole", b.ObjectMeta.Name}));
    for (const auto& s : b.Subjects) EXPECT_NE(s.Name, "system:unauthenticated") << b.ObjectMeta.Name;
  }
  EXPECT_EQ(bindings[1].Subjects, (std::vector<api::Subject>{{"Group", api::kGroupName, "system:authenticated", ""}}));
  // The fields of a subject are kind, API group, name and namespace. For a service account the
  // group is empty and the namespace is set; for a group it is the other way round.
  EXPECT_EQ(bindings[5].Subjects, (std::vector<api::Subject>{{"ServiceAccount", "", "corv-dns", "corv-system"}}));
  EXPECT_EQ(bindings[7].Subjects, (std::vector<api::Subject>{{"Group", api::kGroupName, "system:nodes", ""}}));
}

// The default keys take their values; the object's own entries stay, and a
// second application changes nothing more.
TEST(BootstrapPolicy, DefaultMetadataReplacesItsKeysAndKeepsTheRest) {
  // Starts with both default keys set to other values and one foreign entry beside each, so that
  // overwriting and keeping are tested together.
  metav1::ObjectMeta m;
  m.Labels = {{kBootstrappingLabel, "by-hand"}, {"team", "a"}};
  m.Annotations = {{kAutoUpdateAnnotation, "false"}, {"note", "kept"}};
  AddDefaultMetadata(&m);
  const std::map<std::string, std::string> labels = {{kBootstrappingLabel, "rbac-defaults"}, {"team", "a"}};
  const std::map<std::string, std::string> annotations = {{kAutoUpdateAnnotation, "true"}, {"note", "kept"}};
  EXPECT_EQ(m.Labels, labels);
  EXPECT_EQ(m.Annotations, annotations);
  AddDefaultMetadata(&m);
  EXPECT_EQ(m.Labels, labels);
  EXPECT_EQ(m.Annotations, annotations);
}

TEST(BootstrapPolicy, NodesGroupFilter) {
  // One subject should go and three should stay. The ones that stay each miss on a different
  // point: another kind and name, the right name with the wrong kind, and a longer name that
  // merely begins with system:nodes.
  api::ClusterRoleBinding b;
  b.RoleRef.Name = "system:node";
  b.Subjects = {{"User", "", "u", ""},
                {"Group", "", "system:nodes", ""},
                {"ServiceAccount", "", "system:nodes", "ns"},
                {"Group", "", "system:nodes-extra", ""}};
  auto out = NodesGroupBindingFilter(b);
  ASSERT_TRUE(out);
  // b was passed by value, so its own subjects are intact and can serve as the expectation:
  // entries 0, 2 and 3, in their old order.
  EXPECT_EQ(out->Subjects, (std::vector<api::Subject>{b.Subjects[0], b.Subjects[2], b.Subjects[3]}));
  api::ClusterRoleBinding other = b;
  // Same subjects, other role: the filter must leave even the system:nodes group alone here.
  other.RoleRef.Name = "view";
  EXPECT_EQ(NodesGroupBindingFilter(other)->Subjects, b.Subjects);

  // The process-wide list: installed twice it acts as once.
  AppendBindingFilter(NodesGroupBindingFilter);
  AppendBindingFilter(NodesGroupBindingFilter);
  auto bindings = ClusterRoleBindings();
  ASSERT_EQ(bindings.size(), 8u);
  // The binding of system:node is still in the list, which is why the count remains 8, but its
  // only subject has been filtered out.
  EXPECT_TRUE(bindings[7].Subjects.empty());
  EXPECT_EQ(bindings[0].Subjects.size(), 1u);
  AppendBindingFilter([](api::ClusterRoleBinding b) -> std::optional<api::ClusterRoleBinding> {
    if (b.ObjectMeta.Name == "cluster-admin") return std::nullopt;
    return b;
  });
  // A filter after the one that drops a binding never sees that binding.
  std::vector<std::string> seen;
  AppendBindingFilter([&seen](api::ClusterRoleBinding b) -> std::optional<api::ClusterRoleBinding> {
    seen.push_back(b.ObjectMeta.Name);
    return b;
  });
  bindings = ClusterRoleBindings();
  // Eight built-in bindings less cluster-admin. Those behind it move up by one, so index 0 is now
  // system:discovery.
  ASSERT_EQ(bindings.size(), 7u);
  EXPECT_EQ(bindings[0].ObjectMeta.Name, "system:discovery");
  // The recording filter is last in the list and runs once for each binding that survives the
  // earlier ones, over the single ClusterRoleBindings call made since it was appended.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "cluster-admin"), 0);
}

TEST(BootstrapPolicy, ControllerRoles) {
  const auto& roles = BootstrapControllerRoles();
  const auto& bindings = BootstrapControllerRoleBindings();
  // Both sizes are asserted first because the loop uses one index for the two lists, which relies
  // on role i and binding i belonging together.
  ASSERT_EQ(roles.size(), 22u);
  ASSERT_EQ(bindings.size(), 22u);
  std::set<std::string> names;
  for (size_t i = 0; i < roles.size(); ++i) {
    ExpectDefaultMetadata(roles[i].ObjectMeta);
    ExpectDefaultMetadata(bindings[i].ObjectMeta);
    names.insert(roles[i].ObjectMeta.Name);
    const std::string& name = roles[i].ObjectMeta.Name;
    EXPECT_EQ(bindings[i].ObjectMeta.Name, name);
    // The prefix "system:controller:" is 18 characters long, 7 for "system:" and 11 for
    // "controller:". What follows it is the account name, so
    // system:controller:certificate-controller belongs to the account certificate-controller in
    // corv-system.
    EXPECT_EQ(bindings[i].Subjects,
              (std::vector<api::Subject>{{"ServiceAccount", "", name.substr(18), "corv-system"}}));
    // The grant is of this very role: the controller's account gets its access.
    EXPECT_EQ(bindings[i].RoleRef, (api::RoleRef{api::kGroupName, "ClusterRole", name}));
    for (const auto& r : roles[i].Rules) EXPECT_TRUE(std::is_sorted(r.Verbs.begin(), r.Verbs.end())) << name;
  }
  // A set drops duplicates, so 22 entries from 22 roles show that no name occurs twice.
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(roles[3].Rules[0].APIGroups, (std::vector<std::string>{"apps", "extensions"}));
  EXPECT_EQ(roles[7].Rules[6].ResourceNames, (std::vector<std::string>{"http:gaugery:", "https:gaugery:"}));
  EXPECT_EQ(roles.back().ObjectMeta.Name, "system:controller:certificate-controller");
}

TEST(BootstrapPolicy, NamespacedRoles) {
  const auto& roles = BootstrapNamespaceRoles();
  const auto& bindings = BootstrapNamespaceRoleBindings();
  ASSERT_EQ(roles.size(), 2u);
  // One role more than there are bindings: extension-apiserver-authentication-reader is defined
  // without being granted to anyone here.
  EXPECT_EQ(roles.at("corv-system").size(), 6u);
  EXPECT_EQ(roles.at("corv-public").size(), 1u);
  EXPECT_EQ(bindings.at("corv-system").size(), 5u);
  ASSERT_EQ(bindings.at("corv-public").size(), 1u);
  const auto& pub = bindings.at("corv-public")[0];
  EXPECT_EQ(pub.RoleRef, (api::RoleRef{api::kGroupName, "Role", "system:controller:bootstrap-signer"}));
  // The binding lives in corv-public but its subject is an account of corv-system, the one case in
  // these tables where the two namespaces differ.
  EXPECT_EQ(pub.Subjects, (std::vector<api::Subject>{{"ServiceAccount", "", "bootstrap-signer", "corv-system"}}));
  for (const auto& [ns, list] : roles) {
    for (const auto& r : list) {
      EXPECT_EQ(r.ObjectMeta.Namespace, ns);
      ExpectDefaultMetadata(r.ObjectMeta);
    }
  }
}

// Every namespaced role's rules as stored, in registration order, and every
// binding's grant: a role widened or narrowed by a slip shows here.
TEST(BootstrapPolicy, NamespacedRoleRulesAndGrants) {
  using Rules = std::vector<api::PolicyRule>;
  using V = std::vector<std::string>;
  // The lists are given in the order verbs, API groups, resources, resource names, with a last one
  // that is empty for all namespaced rules. An empty list of names means the rule applies to every
  // object of that resource.
  const api::PolicyRule events{V{"create", "patch", "update"}, V{""}, V{"events"}, V{}, V{}};
  const api::PolicyRule watch_maps{V{"watch"}, V{""}, V{"configmaps"}, V{}, V{}};
  // A vector of pairs and not a map, because the entries are compared by position with the
  // registered roles and a map would sort them.
  const std::vector<std::pair<std::string, Rules>> system = {
      {"extension-apiserver-authentication-reader",
       {{V{"get"}, V{""}, V{"configmaps"}, V{"extension-apiserver-authentication"}, V{}}}},
      {"system:controller:bootstrap-signer", {{V{"get", "list", "watch"}, V{""}, V{"secrets"}, V{}, V{}}}},
      {"system:controller:cloud-provider", {{V{"create", "get", "list", "watch"}, V{""}, V{"configmaps"}, V{}, V{}}}},
      {"system:controller:token-cleaner",
       {{V{"delete", "get", "list", "watch"}, V{""}, V{"secrets"}, V{}, V{}}, events}},
      {"system::leader-locking-corv-controller-manager",
       {watch_maps, {V{"get", "update"}, V{""}, V{"configmaps"}, V{"corv-controller-manager"}, V{}}}},
      {"system::leader-locking-corv-scheduler",
       {watch_maps, {V{"get", "update"}, V{""}, V{"configmaps"}, V{"corv-scheduler"}, V{}}}},
  };
  const std::vector<std::pair<std::string, Rules>> public_ = {
      {"system:controller:bootstrap-signer",
       {{V{"get", "list", "watch"}, V{""}, V{"configmaps"}, V{}, V{}},
        {V{"update"}, V{""}, V{"configmaps"}, V{"cluster-info"}, V{}},
        events}},
  };
  for (const auto& [ns, want] : {std::pair{std::string("corv-system"), system},
                                 std::pair{std::string("corv-public"), public_}}) {
    const auto& got = BootstrapNamespaceRoles().at(ns);
    // Stops before the loop if the sizes differ, as got[i] and want[i] are read with the same
    // index.
    ASSERT_EQ(got.size(), want.size()) << ns;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ObjectMeta.Name, want[i].first) << ns << " " << i;
      EXPECT_EQ(got[i].Rules, want[i].second) << ns << " " << want[i].first;
    }
  }

  // Each binding grants its namesake role of its own namespace to one
  // account of corv-system.
  const std::vector<std::tuple<std::string, std::string, std::string>> grants = {
      {"corv-system", "system::leader-locking-corv-controller-manager", "corv-controller-manager"},
      {"corv-system", "system::leader-locking-corv-scheduler", "corv-scheduler"},
      {"corv-system", "system:controller:bootstrap-signer", "bootstrap-signer"},
      {"corv-system", "system:controller:cloud-provider", "cloud-provider"},
      {"corv-system", "system:controller:token-cleaner", "token-cleaner"},
      {"corv-public", "system:controller:bootstrap-signer", "bootstrap-signer"},
  };
  // Counts, for each namespace, how many bindings have been checked so far; operator[] starts a
  // new namespace at 0. The grants of one namespace must therefore be listed in registration
  // order, though the namespaces could be interleaved.
  std::map<std::string, size_t> seen;
  for (const auto& [ns, name, account] : grants) {
    const auto& list = BootstrapNamespaceRoleBindings().at(ns);
    ASSERT_LT(seen[ns], list.size()) << ns;
    // The increment moves on to the next binding: the five corv-system rows read indexes 0 to 4,
    // and the corv-public row starts again at 0.
    const api::RoleBinding& b = list[seen[ns]++];
    EXPECT_EQ(b.ObjectMeta.Name, name);
    EXPECT_EQ(b.ObjectMeta.Namespace, ns);
    ExpectDefaultMetadata(b.ObjectMeta);
    EXPECT_EQ(b.RoleRef, (api::RoleRef{api::kGroupName, "Role", name}));
    EXPECT_EQ(b.Subjects, (std::vector<api::Subject>{{"ServiceAccount", "", account, "corv-system"}})) << name;
  }
  // Catches bindings that the table above does not mention: an additional one in corv-system would
  // make its list 6 long against 5 seen.
  for (const auto& [ns, list] : BootstrapNamespaceRoleBindings()) EXPECT_EQ(list.size(), seen[ns]) << ns;
}

// A bad entry in the built-in tables ends the process while they are built.
TEST(BootstrapRegistrationDeathTest, BadEntriesEndTheProcess) {
  // Makes a role that is acceptable apart from its name, so the name alone decides whether it is
  // taken.
  auto role = [](const std::string& name) {
    api::ClusterRole r;
    r.ObjectMeta.Name = name;
    r.Rules = {EventsRule()};
    return r;
  };
  ControllerRoleRegistry controllers;
  controllers.Add(role("system:controller:ttl-controller"));
  EXPECT_EQ(controllers.bindings.back().Subjects,
            (std::vector<api::Subject>{{"ServiceAccount", "", "ttl-controller", "corv-system"}}));
  // The statement runs in a child process, so the fatal exit does not end the test run and changes
  // made there do not reach this registry. The text is matched against the child's standard error,
  // which is why logging is set up inside the statement.
  EXPECT_DEATH(
      {
        base::InitLogging();
        controllers.Add(role("system:controller:ttl-controller"));
      },
      "role \"system:controller:ttl-controller\" was already registered");
  // The prefix is mandatory, as the account name is derived by removing it.
  EXPECT_DEATH(
      {
        base::InitLogging();
        controllers.Add(role("ttl-controller"));
      },
      "role \"ttl-controller\" must start with \"system:controller:\"");

  NamespaceRoleRegistry namespaced;
  namespaced.AddRole("corv-system", "system:controller:token-cleaner", {EventsRule()});
  // The same name in a second namespace is accepted, which shows that the duplicate check is made
  // for each namespace separately. The built-in tables rely on this for
  // system:controller:bootstrap-signer.
  namespaced.AddRole("corv-public", "system:controller:token-cleaner", {EventsRule()});
  EXPECT_DEATH(
      {
        base::InitLogging();
        namespaced.AddRole("corv-system", "system:controller:token-cleaner", {EventsRule()});
      },
      "role \"system:controller:token-cleaner\" was already registered in \"corv-system\"");
  EXPECT_DEATH(
      {
        base::InitLogging();
        namespaced.AddRole("default", "reader", {EventsRule()});
      },
      "roles can only be bootstrapped into reserved namespaces starting with \"corv-\", not \"default\"");
  // Roles and bindings are kept in separate maps, so a binding may carry the name of a role
  // already registered; only a second binding of that name is refused.
  namespaced.AddBinding("corv-system", "system:controller:token-cleaner", "token-cleaner");
  EXPECT_DEATH(
      {
        base::InitLogging();
        namespaced.AddBinding("corv-system", "system:controller:token-cleaner", "token-cleaner");
      },
      "rolebinding \"system:controller:token-cleaner\" was already registered in \"corv-system\"");
  // Bindings go through the same namespace check as roles, so the message expected here speaks of
  // roles as well.
  EXPECT_DEATH(
      {
        base::InitLogging();
        namespaced.AddBinding("default", "reader", "reader");
      },
      "roles can only be bootstrapped into reserved namespaces starting with \"corv-\", not \"default\"");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
