/*
 * Compares a stored role or binding with the expected one and writes the difference through a
 * client interface. Each Run reads the object, lets a Compute function decide the operation and
 * build the object to write, then performs that write unless it is a dry run, the object is
 * protected or nothing differs. If the object appeared or vanished between the read and the write,
 * Run starts over from a new read, up to a fixed number of attempts. The Compute functions send no
 * requests and work on copies, so they can be used alone.
 */
#include "pkg/registry/rbac/reconciliation/reconcile.h"

#include <algorithm>

#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "pkg/registry/rbac/validation/policy_comparator.h"

namespace unicorv::pkg::registry::rbac::reconciliation {

namespace apierrors = ::unicorv::machinery::api::errors;

const char* OperationName(Operation op) {
  switch (op) {
    case Operation::kCreate:
      return "create";
    case Operation::kUpdate:
      return "update";
    case Operation::kRecreate:
      return "recreate";
    case Operation::kNone:
      return "none";
  }
  // Reached just for a value outside the enumerators. Leaving `default` out of the switch lets
  // compilers warn when a new operation has no name.
  return "none";
}

// These four copy the parts that matter here, so cluster-wide and namespaced objects share one
// algorithm and later changes do not reach the source object.
RuleOwner FromRole(const api::Role& r) { return {r.ObjectMeta, r.Rules}; }
RuleOwner FromClusterRole(const api::ClusterRole& r) { return {r.ObjectMeta, r.Rules}; }
Binding FromRoleBinding(const api::RoleBinding& b) { return {b.ObjectMeta, b.Subjects, b.RoleRef}; }
Binding FromClusterRoleBinding(const api::ClusterRoleBinding& b) { return {b.ObjectMeta, b.Subjects, b.RoleRef}; }

namespace {

// The match is exact: a missing annotation, "False" or an empty value all leave the object open to
// reconciliation.
bool Protected(const metav1::ObjectMeta& m) {
  auto it = m.Annotations.find(kProtectAnnotation);
  return it != m.Annotations.end() && it->second == "false";
}

// Merges the expected labels and annotations into `copy`; true on a change.
bool MergeMeta(metav1::ObjectMeta& copy, const metav1::ObjectMeta& expected) {
  bool changed = false;
  // Stored values go second because the later map wins. Expected {a:1, b:2} over stored {a:9}
  // gives {a:9, b:2}: `b` is added and counts as a change, while the differing `a` alone would
  // not.
  auto annotations = Merge(expected.Annotations, copy.Annotations);
  if (annotations != copy.Annotations) changed = true;
  copy.Annotations = std::move(annotations);
  auto labels = Merge(expected.Labels, copy.Labels);
  if (labels != copy.Labels) changed = true;
  copy.Labels = std::move(labels);
  return changed;
}

bool Contains(const std::vector<api::Subject>& list, const api::Subject& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::map<std::string, std::string> Merge(const std::map<std::string, std::string>& a,
                                         const std::map<std::string, std::string>& b) {
  std::map<std::string, std::string> out = a;
  for (const auto& [k, v] : b) out[k] = v;
  return out;
}

// The second Contains test drops repeats: for a = {X, X, Y} and b = {Y} the first list is {X}. The
// search is linear, so the cost grows with the product of the list lengths.
std::pair<std::vector<api::Subject>, std::vector<api::Subject>> DiffSubjectLists(const std::vector<api::Subject>& a,
                                                                                  const std::vector<api::Subject>& b) {
  std::vector<api::Subject> only_a, only_b;
  for (const auto& s : a) {
    if (!Contains(b, s) && !Contains(only_a, s)) only_a.push_back(s);
  }
  for (const auto& s : b) {
    if (!Contains(a, s) && !Contains(only_b, s)) only_b.push_back(s);
  }
  return {std::move(only_a), std::move(only_b)};
}

RoleResult ComputeReconciledRole(const RuleOwner& stored, const RuleOwner& expected, bool remove_extra) {
  RoleResult r;
  r.is_protected = Protected(stored.meta);
  r.role = stored;
  if (MergeMeta(r.role.meta, expected.meta)) r.operation = Operation::kUpdate;
  // Covers yields as its second value the rules of its second argument that the first does not
  // grant, so swapping the arguments turns extra into missing. Both lists are reported even when
  // the extra rules are kept.
  r.extra_rules = validation::Covers(expected.rules, stored.rules).second;
  r.missing_rules = validation::Covers(stored.rules, expected.rules).second;
  // Without removal the missing rules are appended and stored ones stay untouched. With removal a
  // difference in either direction replaces the whole list. If the rules cover each other, the
  // stored list is kept even when it is written differently.
  if (!remove_extra && !r.missing_rules.empty()) {
    r.role.rules.insert(r.role.rules.end(), r.missing_rules.begin(), r.missing_rules.end());
    r.operation = Operation::kUpdate;
  } else if (remove_extra && (!r.missing_rules.empty() || !r.extra_rules.empty())) {
    r.role.rules = expected.rules;
    r.operation = Operation::kUpdate;
  }
  return r;
}

BindingResult ComputeReconciledRoleBinding(const Binding& stored, const Binding& expected, bool remove_extra) {
  BindingResult r;
  r.is_protected = Protected(stored.meta);
  // Decided before anything else, whatever remove_extra says. The result is the expected binding
  // alone: stored subjects, labels and annotations are not merged in, and the missing and extra
  // lists stay empty.
  if (!(stored.role_ref == expected.role_ref)) {
    r.binding = expected;
    r.operation = Operation::kRecreate;
    return r;
  }
  r.binding = stored;
  if (MergeMeta(r.binding.meta, expected.meta)) r.operation = Operation::kUpdate;
  // With expected {A, B} and stored {B, C}, A is missing and C is extra. The subjects become {B,
  // C, A} without removal and {A, B} with it.
  std::tie(r.missing_subjects, r.extra_subjects) = DiffSubjectLists(expected.subjects, stored.subjects);
  if (!remove_extra && !r.missing_subjects.empty()) {
    r.binding.subjects.insert(r.binding.subjects.end(), r.missing_subjects.begin(), r.missing_subjects.end());
    r.operation = Operation::kUpdate;
  } else if (remove_extra && (!r.missing_subjects.empty() || !r.extra_subjects.empty())) {
    r.binding.subjects = expected.subjects;
    r.operation = Operation::kUpdate;
  }
  return r;
}

std::pair<RoleResult, Error> ReconcileRoleOptions::Run() const {
  // Three attempts in all, each with a fresh read and a fresh result.
  for (int attempt = 0; attempt <= 2; ++attempt) {
    auto [stored, err] = client->Get(role.meta.Namespace, role.meta.Name);
    RoleResult r;
    if (apierrors::IsNotFound(err)) {
      // Nothing is stored, so every expected rule counts as missing. is_protected stays false, as
      // there is no stored annotation to honour.
      r.role = role;
      r.missing_rules = role.rules;
      r.operation = Operation::kCreate;
    } else if (err) {
      return {{}, err};
    } else {
      r = ComputeReconciledRole(stored, role, remove_extra_permissions);
    }
    // The operation is returned as computed even when nothing is written, so a dry run or a
    // protected object still reports what would have been done.
    if (r.is_protected || !confirm || r.operation == Operation::kNone) return {std::move(r), Error()};
    auto [written, werr] = r.operation == Operation::kCreate ? client->Create(r.role) : client->Update(r.role);
    // Someone created the role after the read. The next attempt finds it and merges into it; in
    // the opposite case below, an update of a role deleted meanwhile becomes a create. Other write
    // errors, conflicts included, go back to the caller.
    if (r.operation == Operation::kCreate && apierrors::IsAlreadyExists(werr)) continue;
    if (r.operation == Operation::kUpdate && apierrors::IsNotFound(werr)) continue;
    if (werr) return {{}, werr};
    // The caller gets the role as the client returned it from the write, next to the differences
    // computed beforehand.
    r.role = std::move(written);
    return {std::move(r), Error()};
  }
  return {{}, base::Aborted("exceeded maximum attempts")};
}

std::pair<BindingResult, Error> ReconcileRoleBindingOptions::Run() const {
  // Four attempts, one more than for roles.
  for (int attempt = 0; attempt <= 3; ++attempt) {
    auto [stored, err] = client->Get(binding.meta.Namespace, binding.meta.Name);
    BindingResult r;
    if (apierrors::IsNotFound(err)) {
      r.binding = binding;
      r.missing_subjects = binding.subjects;
      r.operation = Operation::kCreate;
    } else if (err) {
      return {{}, err};
    } else {
      r = ComputeReconciledRoleBinding(stored, binding, remove_extra_subjects);
    }
    if (r.is_protected || !confirm || r.operation == Operation::kNone) return {std::move(r), Error()};
    std::pair<Binding, Error> written;
    switch (r.operation) {
      case Operation::kRecreate:
        // The UID comes from this attempt's read, so the write can replace just the binding that
        // was compared and not a newer one under the same name.
        written = client->Replace(r.binding, stored.meta.UID);
        // Replaced meanwhile, or gone: read again.
        if (apierrors::IsConflict(written.second) || apierrors::IsNotFound(written.second)) continue;
        break;
      case Operation::kCreate:
        written = client->Create(r.binding);
        if (apierrors::IsAlreadyExists(written.second)) continue;
        break;
      case Operation::kUpdate:
        written = client->Update(r.binding);
        if (apierrors::IsNotFound(written.second)) continue;
        break;
      // Already returned above; the case keeps the switch complete.
      case Operation::kNone:
        break;
    }
    if (written.second) return {{}, written.second};
    r.binding = std::move(written.first);
    return {std::move(r), Error()};
  }
  // Reached when each attempt lost a race; no result accompanies the error.
  return {{}, base::Aborted("exceeded maximum attempts")};
}

}  // namespace unicorv::pkg::registry::rbac::reconciliation
