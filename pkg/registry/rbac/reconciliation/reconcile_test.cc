#include "pkg/registry/rbac/reconciliation/reconcile.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::registry::rbac::reconciliation {
namespace {

using R = api::PolicyRule;

RuleOwner Role(std::vector<R> rules, std::map<std::string, std::string> labels = {},
               std::map<std::string, std::string> annotations = {}) {
  RuleOwner r;
  r.meta.Name = "r";
  r.meta.Labels = std::move(labels);
  r.meta.Annotations = std::move(annotations);
  r.rules = std::move(rules);
  return r;
}

TEST(ComputeReconciledRole, AddsWhatIsMissingAndKeepsExtras) {
  const R get_list{.Verbs = {"get", "list"}, .APIGroups = {""}, .Resources = {"pods"}};
  const R get{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  const R secrets{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"secrets"}};
  auto r = ComputeReconciledRole(Role({get, secrets}), Role({get_list}), false);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  const R list{.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"pods"}};
  EXPECT_EQ(r.missing_rules, std::vector<R>{list});
  EXPECT_EQ(r.extra_rules, std::vector<R>{secrets});
  EXPECT_EQ(r.role.rules, (std::vector<R>{get, secrets, list}));

  r = ComputeReconciledRole(Role({get, secrets}), Role({get_list}), true);
  EXPECT_EQ(r.role.rules, std::vector<R>{get_list});

  // Covered rules and labels already present: nothing to do; a stored value
  // wins over the expected one, a new key is an update.
  r = ComputeReconciledRole(Role({get_list}, {{"a", "stored"}}), Role({get}, {{"a", "expected"}}), false);
  EXPECT_EQ(r.operation, Operation::kNone);
  r = ComputeReconciledRole(Role({get_list}, {{"a", "stored"}}), Role({get}, {{"b", "x"}}), false);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  EXPECT_EQ(r.role.meta.Labels, (std::map<std::string, std::string>{{"a", "stored"}, {"b", "x"}}));

  // Protected only by exactly "false"; the result still says what applies.
  r = ComputeReconciledRole(Role({}, {}, {{kProtectAnnotation, "false"}}), Role({get}), false);
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  EXPECT_FALSE(ComputeReconciledRole(Role({}, {}, {{kProtectAnnotation, "False"}}), Role({get}), false).is_protected);
}

TEST(ComputeReconciledRoleBinding, SubjectsAndRoleReferences) {
  Binding stored;
  stored.meta.Name = "b";
  stored.role_ref = {api::kGroupName, "ClusterRole", "view"};
  stored.subjects = {{"User", "", "a", ""}};
  Binding expected = stored;
  expected.subjects = {{"ServiceAccount", "", "x", "ns1"}, {"ServiceAccount", "", "x", "ns2"},
                       {"ServiceAccount", "", "x", "ns1"}};
  auto r = ComputeReconciledRoleBinding(stored, expected, false);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  EXPECT_EQ(r.missing_subjects.size(), 2u);  // once each, namespaces differ
  EXPECT_EQ(r.binding.subjects.size(), 3u);
  EXPECT_EQ(r.extra_subjects, stored.subjects);

  expected.role_ref.Name = "edit";
  r = ComputeReconciledRoleBinding(stored, expected, false);
  EXPECT_EQ(r.operation, Operation::kRecreate);
  EXPECT_EQ(r.binding.role_ref.Name, "edit");
}

// A writer over one map, counting writes.
struct MapWriter final : RuleOwnerModifier {
  mutable std::map<std::string, RuleOwner> objects;
  mutable int writes = 0;
  std::pair<RuleOwner, Error> Get(const std::string&, const std::string& name) const override {
    auto it = objects.find(name);
    if (it == objects.end()) {
      return {{}, machinery::api::errors::ToError(machinery::api::errors::NewNotFound({api::kGroupName, "roles"}, name))};
    }
    return {it->second, Error()};
  }
  std::pair<RuleOwner, Error> Create(const RuleOwner& r) const override {
    ++writes;
    objects[r.meta.Name] = r;
    return {r, Error()};
  }
  std::pair<RuleOwner, Error> Update(const RuleOwner& r) const override { return Create(r); }
};

TEST(ReconcileRole, DryRunAndProtectionWriteNothing) {
  MapWriter w;
  const R get{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  ReconcileRoleOptions o{Role({get}), false, false, &w};
  auto dry = o.Run();
  ASSERT_FALSE(dry.second);
  EXPECT_EQ(dry.first.operation, Operation::kCreate);
  EXPECT_EQ(dry.first.missing_rules, std::vector<R>{get});
  EXPECT_EQ(w.writes, 0);
  w.objects["r"] = Role({}, {}, {{kProtectAnnotation, "false"}});
  o.confirm = true;
  auto [r, err] = o.Run();
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(w.writes, 0);
  w.objects["r"] = Role({});
  std::tie(r, err) = o.Run();
  ASSERT_FALSE(err);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.objects["r"].rules, std::vector<R>{get});
}

}  // namespace
}  // namespace unicorv::pkg::registry::rbac::reconciliation
