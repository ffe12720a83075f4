/*
 * Checks the functions that compute a reconciled role or binding, and then the option objects
 * whose Run reads the stored object, computes the difference and writes it back. The compute tests
 * pass the stored object first and the expected one second, with a flag that decides whether
 * extras are dropped. The Run tests go through fake writers instead of a store: one keeps roles in
 * a map and counts writes, the others answer from a script of errors and record the order of
 * calls. Comparing the recorded calls with a list shows how many passes a race took, which the
 * result alone would not tell.
 */
#include "pkg/registry/rbac/reconciliation/reconcile.h"

#include <gtest/gtest.h>

#include <deque>

#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::registry::rbac::reconciliation {
namespace {

using R = api::PolicyRule;

// The name is fixed to "r" because the map writer files objects by name, so the test below can
// plant a stored role under the same key.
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
  // The comparison works on single verbs, not whole rules: the stored role already covers "get" on
  // pods, so only "list" is missing. It is appended after the stored rules, which keep their
  // order.
  auto r = ComputeReconciledRole(Role({get, secrets}), Role({get_list}), false);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  const R list{.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"pods"}};
  EXPECT_EQ(r.missing_rules, std::vector<R>{list});
  EXPECT_EQ(r.extra_rules, std::vector<R>{secrets});
  EXPECT_EQ(r.role.rules, (std::vector<R>{get, secrets, list}));

  // With the flag true the result holds the expected rules as written: the single get+list rule,
  // not the stored "get" plus a split-off "list".
  r = ComputeReconciledRole(Role({get, secrets}), Role({get_list}), true);
  EXPECT_EQ(r.role.rules, std::vector<R>{get_list});

  // Covered rules and labels already present: nothing to do; a stored value
  // wins over the expected one, a new key is an update.
  r = ComputeReconciledRole(Role({get_list}, {{"a", "stored"}}), Role({get}, {{"a", "expected"}}), false);
  // The stored get+list rule grants more than the expected "get", and a differing label value
  // alone is no reason to write.
  EXPECT_EQ(r.operation, Operation::kNone);
  r = ComputeReconciledRole(Role({get_list}, {{"a", "stored"}}), Role({get}, {{"b", "x"}}), false);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  EXPECT_EQ(r.role.meta.Labels, (std::map<std::string, std::string>{{"a", "stored"}, {"b", "x"}}));

  // Protected only by exactly "false"; the result still says what applies.
  r = ComputeReconciledRole(Role({}, {}, {{kProtectAnnotation, "false"}}), Role({get}), false);
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(r.operation, Operation::kUpdate);
  // The match is case-sensitive, so "False" leaves the role open to reconciliation.
  EXPECT_FALSE(ComputeReconciledRole(Role({}, {}, {{kProtectAnnotation, "False"}}), Role({get}), false).is_protected);
}

// Subject differences are an update of the stored binding, while a different role reference calls
// for a recreate.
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
  // One stored user plus the two distinct missing accounts gives three, since extras are kept
  // here.
  EXPECT_EQ(r.binding.subjects.size(), 3u);
  EXPECT_EQ(r.extra_subjects, stored.subjects);

  expected.role_ref.Name = "edit";
  // The subjects still differ as well, but the changed reference decides the operation: kRecreate,
  // not kUpdate.
  r = ComputeReconciledRoleBinding(stored, expected, false);
  EXPECT_EQ(r.operation, Operation::kRecreate);
  EXPECT_EQ(r.binding.role_ref.Name, "edit");
}

// A writer over one map, counting writes.
struct MapWriter final : RuleOwnerModifier {
  // Mutable because the overridden methods are const and still have to record what they did.
  mutable std::map<std::string, RuleOwner> objects;
  mutable int writes = 0;
  std::pair<RuleOwner, Error> Get(const std::string&, const std::string& name) const override {
    auto it = objects.find(name);
    if (it == objects.end()) {
      // The error must be a NotFound: Run takes that as an absent role and plans a create, as the
      // first run of the test below expects.
      return {{}, machinery::api::errors::ToError(machinery::api::errors::NewNotFound({api::kGroupName, "roles"}, name))};
    }
    return {it->second, Error()};
  }
  std::pair<RuleOwner, Error> Create(const RuleOwner& r) const override {
    ++writes;
    objects[r.meta.Name] = r;
    return {r, Error()};
  }
  // Goes through Create so that both kinds of write raise the same counter.
  std::pair<RuleOwner, Error> Update(const RuleOwner& r) const override { return Create(r); }
};

TEST(ReconcileRole, DryRunAndProtectionWriteNothing) {
  MapWriter w;
  const R get{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  // The options keep a pointer to the writer, so later changes to its map are seen by the next Run
  // of the same object.
  ReconcileRoleOptions o{Role({get}), false, false, &w};
  auto dry = o.Run();
  ASSERT_FALSE(dry.second);
  EXPECT_EQ(dry.first.operation, Operation::kCreate);
  EXPECT_EQ(dry.first.missing_rules, std::vector<R>{get});
  EXPECT_EQ(w.writes, 0);
  // The stored role lacks the expected rule and confirm is on, so the annotation is the only thing
  // left that can hold back the write.
  w.objects["r"] = Role({}, {}, {{kProtectAnnotation, "false"}});
  o.confirm = true;
  auto [r, err] = o.Run();
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.is_protected);
  EXPECT_EQ(w.writes, 0);
  // The same role without the annotation is written once, which shows that confirm was in force in
  // the run before.
  w.objects["r"] = Role({});
  std::tie(r, err) = o.Run();
  ASSERT_FALSE(err);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.objects["r"].rules, std::vector<R>{get});
}

namespace apierrors = ::unicorv::machinery::api::errors;

Error NotFound() { return apierrors::ToError(apierrors::NewNotFound({api::kGroupName, "roles"}, "r")); }
Error AlreadyExists() { return apierrors::ToError(apierrors::NewAlreadyExists({api::kGroupName, "roles"}, "r")); }
// Wraps the text "changed", which the role cases look for to tell that the original error came
// back.
Error Conflict() {
  return apierrors::ToError(apierrors::NewConflict({api::kGroupName, "roles"}, "r", base::Aborted("changed")));
}

// Answers each read and each write from a script, recording the calls; a
// read past the script finds nothing, a write past it succeeds.
template <typename V>
struct Script {
  // Answers are taken from the front, one per call; an empty Error in the script stands for a call
  // that succeeds.
  mutable std::deque<Error> reads, writes;
  mutable std::vector<std::string> calls;
  V stored;
  std::pair<V, Error> Read() const {
    calls.push_back("get");
    if (reads.empty()) return {{}, NotFound()};
    Error e = reads.front();
    reads.pop_front();
    // Write does not alter `stored`, so a later successful read returns the same object as an
    // earlier one.
    return {e ? V{} : stored, e};
  }
  std::pair<V, Error> Write(const char* what, const V& v) const {
    calls.push_back(what);
    if (writes.empty()) return {v, Error()};
    Error e = writes.front();
    writes.pop_front();
    return {e ? V{} : v, e};
  }
};

struct ScriptedRoles final : RuleOwnerModifier, Script<RuleOwner> {
  std::pair<RuleOwner, Error> Get(const std::string&, const std::string&) const override { return Read(); }
  std::pair<RuleOwner, Error> Create(const RuleOwner& r) const override { return Write("create", r); }
  std::pair<RuleOwner, Error> Update(const RuleOwner& r) const override { return Write("update", r); }
};

struct ScriptedBindings final : RoleBindingModifier, Script<Binding> {
  std::pair<Binding, Error> Get(const std::string&, const std::string&) const override { return Read(); }
  std::pair<Binding, Error> Create(const Binding& b) const override { return Write("create", b); }
  std::pair<Binding, Error> Update(const Binding& b) const override { return Write("update", b); }
  // A recreate is recorded as one "replace" call, not as a delete and a create.
  std::pair<Binding, Error> Replace(const Binding& b, const std::string&) const override {
    return Write("replace", b);
  }
};

// An object that appears or goes between the read and the write is read
// again, three passes at most for roles and four for bindings; a Conflict
// of an update goes back to the caller at once.
TEST(ReconcileRun, RacesAreReadAgainUpToTheirCaps) {
  const R get{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  const Error found;  // a read that finds the stored object
  struct Case {
    const char* name;
    std::deque<Error> reads, writes;
    std::vector<std::string> calls;
    // Compared only when `err` is empty, so kNone in the failing rows is not checked.
    Operation op;
    std::string err;
  };
  // In the first case the read finds nothing, the create meets AlreadyExists, the second read
  // finds the role without rules, and the update succeeds past the script's end. The third case
  // scripts four failures for three passes, so it is the cap that ends the run and not an
  // exhausted script.
  const Case roles[] = {
      {"created meanwhile, then updated", {NotFound(), found}, {AlreadyExists()},
       {"get", "create", "get", "update"}, Operation::kUpdate, ""},
      {"gone before the update, then created", {found, NotFound()}, {NotFound()},
       {"get", "update", "get", "create"}, Operation::kCreate, ""},
      {"always created meanwhile", {}, {AlreadyExists(), AlreadyExists(), AlreadyExists(), AlreadyExists()},
       {"get", "create", "get", "create", "get", "create"}, Operation::kNone, "exceeded maximum attempts"},
      {"an update's conflict is the caller's", {found}, {Conflict()}, {"get", "update"}, Operation::kNone,
       "changed"},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(c.name);
    ScriptedRoles w;
    // Without rules, so a read that finds it leads to an update.
    w.stored = Role({});
    w.reads = c.reads;
    w.writes = c.writes;
    auto [r, err] = ReconcileRoleOptions{Role({get}), true, false, &w}.Run();
    EXPECT_EQ(w.calls, c.calls);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(r.operation, c.op);
      EXPECT_EQ(r.role.rules, std::vector<R>{get});
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    }
  }

  Binding expected;
  expected.meta.Name = "b";
  expected.role_ref = {api::kGroupName, "ClusterRole", "edit"};
  // Differs from the expected binding in the role reference alone, which forces a replace.
  Binding other = expected;
  other.role_ref.Name = "view";
  // Unlike a role update, a replace that meets a Conflict is tried again. The last case scripts
  // five conflicts, one more than the four passes allowed.
  const Case bindings[] = {
      {"replaced meanwhile, then replaced", {found, found}, {Conflict()},
       {"get", "replace", "get", "replace"}, Operation::kRecreate, ""},
      {"gone before the replace, then created", {found, NotFound()}, {NotFound()},
       {"get", "replace", "get", "create"}, Operation::kCreate, ""},
      {"always replaced meanwhile", {found, found, found, found, found},
       {Conflict(), Conflict(), Conflict(), Conflict(), Conflict()},
       {"get", "replace", "get", "replace", "get", "replace", "get", "replace"}, Operation::kNone,
       "exceeded maximum attempts"},
  };
  for (const auto& c : bindings) {
    SCOPED_TRACE(c.name);
    ScriptedBindings w;
    w.stored = other;
    w.reads = c.reads;
    w.writes = c.writes;
    auto [r, err] = ReconcileRoleBindingOptions{expected, true, false, &w}.Run();
    EXPECT_EQ(w.calls, c.calls);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(r.operation, c.op);
      EXPECT_EQ(r.binding.role_ref.Name, "edit");
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::rbac::reconciliation
