/*
 * Validates internal roles, bindings and their updates, gathering problems into an error list in
 * which each entry names the field at fault. The public functions choose a scope, namespaced or
 * cluster-wide, and pass it to shared templates that check the metadata first and then the rules
 * or subjects one by one. Checking goes on after an error, so a caller sees several problems at
 * once. Records are expected with their defaults already applied: a binding whose role reference
 * has an empty API group is refused.
 */
#include "pkg/apis/rbac/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::rbac::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
namespace core = api::validation;
using field::BadValue;

namespace {

// Lists and records print as typed literals, as bad values of no simple kind do.
BadValue ListValue(const std::vector<std::string>& items) { return mvalidation::MakeBadValue(items); }

// The members are written in declaration order, so that the error shows the whole new reference
// and not just the part that changed.
BadValue RoleRefValue(const RoleRef& r) {
  return BadValue::Literal("RoleRef{APIGroup:" + field::Quote(r.APIGroup) + ", Kind:" + field::Quote(r.Kind) +
                           ", Name:" + field::Quote(r.Name) + "}");
}

// The scope flag affects both the metadata check and the rules, where it decides whether
// non-resource URLs are allowed. A role without rules passes the loop with no error.
template <typename Rolelike>
ErrorList ValidateRoleLike(const Rolelike& role, bool namespaced) {
  ErrorList errs =
      core::ValidateObjectMeta(role.ObjectMeta, namespaced, MinimalNameRequirements, field::NewPath("metadata"));
  for (size_t i = 0; i < role.Rules.size(); ++i) {
    // The index goes into the path, so a fault in the second rule is reported under rules at index
    // 1.
    field::Append(errs, ValidatePolicyRule(role.Rules[i], namespaced, field::NewPath("rules").Index(i)));
  }
  return errs;
}

template <typename Binding>
ErrorList ValidateBindingLike(const Binding& b, bool namespaced) {
  ErrorList errs =
      core::ValidateObjectMeta(b.ObjectMeta, namespaced, MinimalNameRequirements, field::NewPath("metadata"));
  Path ref = field::NewPath("roleRef");
  if (b.RoleRef.APIGroup != kGroupName) {
    errs.push_back(field::NotSupported(ref.Child("apiGroup"), b.RoleRef.APIGroup, {kGroupName}));
  }
  // A namespaced binding may point to a Role or a ClusterRole, a cluster-wide one just to a
  // ClusterRole. The match is exact, so an empty kind is refused in both.
  if (namespaced) {
    if (b.RoleRef.Kind != "Role" && b.RoleRef.Kind != "ClusterRole") {
      errs.push_back(field::NotSupported(ref.Child("kind"), b.RoleRef.Kind, {"Role", "ClusterRole"}));
    }
  } else if (b.RoleRef.Kind != "ClusterRole") {
    errs.push_back(field::NotSupported(ref.Child("kind"), b.RoleRef.Kind, {"ClusterRole"}));
  }
  // An empty name is reported once as missing; the format check runs for non-empty names only.
  if (b.RoleRef.Name.empty()) {
    errs.push_back(field::Required(ref.Child("name"), ""));
  } else {
    for (const std::string& m : MinimalNameRequirements(b.RoleRef.Name, false)) {
      errs.push_back(field::Invalid(ref.Child("name"), b.RoleRef.Name, m));
    }
  }
  for (size_t i = 0; i < b.Subjects.size(); ++i) {
    field::Append(errs, ValidateRoleBindingSubject(b.Subjects[i], namespaced, field::NewPath("subjects").Index(i)));
  }
  return errs;
}

// Starts from the errors of the new binding, passed in as errs, and adds those that depend on the
// old one. Of the old binding just the metadata and role reference are read. Subjects may change
// freely.
template <typename Binding>
ErrorList ValidateBindingUpdate(Binding& b, Binding& old, ErrorList errs) {
  field::Append(errs, core::ValidateObjectMetaUpdate(b.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  // The comparison is plain text over group, kind and name, so an old reference with an empty
  // group differs from the same one after defaulting.
  if (b.RoleRef != old.RoleRef) {
    errs.push_back(field::Invalid(field::NewPath("roleRef"), RoleRefValue(b.RoleRef), "cannot change roleRef"));
  }
  return errs;
}

}  // namespace

// Has the shape ValidateObjectMeta takes for its name check, which is why the prefix flag is
// accepted though unused. An empty result means that the name passed; each message becomes one
// error.
Messages MinimalNameRequirements(std::string_view name, bool /*prefix*/) {
  return mvalidation::IsValidPathSegmentName(name);
}

// A verb is required for both sorts of rule. A cluster-wide rule with the verb get and the URL
// /healthz gives no error; the same rule in a namespaced role gives one, and adding the resource
// pods makes it two.
ErrorList ValidatePolicyRule(const PolicyRule& rule, bool namespaced, const Path& path) {
  ErrorList errs;
  if (rule.Verbs.empty()) errs.push_back(field::Required(path.Child("verbs"), "verbs must contain at least one value"));
  if (!rule.NonResourceURLs.empty()) {
    if (namespaced) {
      errs.push_back(field::Invalid(path.Child("nonResourceURLs"), ListValue(rule.NonResourceURLs),
                                    "namespaced rules cannot apply to non-resource URLs"));
    }
    if (!rule.APIGroups.empty() || !rule.Resources.empty() || !rule.ResourceNames.empty()) {
      errs.push_back(field::Invalid(path.Child("nonResourceURLs"), ListValue(rule.NonResourceURLs),
                                    "rules cannot apply to both regular resources and non-resource URLs"));
    }
    // Returning here keeps a pure URL rule from being told that it lacks API groups and resources.
    return errs;
  }
  // These look at whether the lists are empty, not at their strings. ResourceNames may stay empty,
  // as nothing here requires it.
  if (rule.APIGroups.empty()) {
    errs.push_back(field::Required(path.Child("apiGroups"), "resource rules must supply at least one api group"));
  }
  if (rule.Resources.empty()) {
    errs.push_back(field::Required(path.Child("resources"), "resource rules must supply at least one resource"));
  }
  return errs;
}

// What is allowed depends on the kind: service accounts must have no API group, users and groups
// must have this group's name, and another kind is refused. A Robot subject can thus be defaulted
// and converted but does not pass here.
ErrorList ValidateRoleBindingSubject(const Subject& s, bool namespaced, const Path& path) {
  ErrorList errs;
  if (s.Name.empty()) errs.push_back(field::Required(path.Child("name"), ""));
  if (s.Kind == kServiceAccountKind) {
    // An empty name is already reported above, so the format check is skipped for it.
    if (!s.Name.empty()) {
      for (const std::string& m : api::validation::ValidateServiceAccountName(s.Name, false)) {
        errs.push_back(field::Invalid(path.Child("name"), s.Name, m));
      }
    }
    if (!s.APIGroup.empty()) errs.push_back(field::NotSupported(path.Child("apiGroup"), s.APIGroup, {""}));
    // A namespaced binding may leave the account's namespace empty; a cluster-wide one may not.
    if (!namespaced && s.Namespace.empty()) errs.push_back(field::Required(path.Child("namespace"), ""));
  } else if (s.Kind == kUserKind || s.Kind == kGroupKind) {
    // An empty user or group name yields this entry in addition to the general one for a missing
    // name.
    if (s.Name.empty()) {
      errs.push_back(field::Invalid(path.Child("name"), s.Name,
                                    s.Kind == kUserKind ? "user name cannot be empty" : "group name cannot be empty"));
    }
    if (s.APIGroup != kGroupName) errs.push_back(field::NotSupported(path.Child("apiGroup"), s.APIGroup, {kGroupName}));
  } else {
    errs.push_back(field::NotSupported(path.Child("kind"), s.Kind, {kServiceAccountKind, kUserKind, kGroupKind}));
  }
  return errs;
}

ErrorList ValidateRole(const Role& role) { return ValidateRoleLike(role, true); }
ErrorList ValidateClusterRole(const ClusterRole& role) { return ValidateRoleLike(role, false); }

// The new role is validated in full and its metadata is then compared with the old. Rules are not
// compared, so unlike a binding's role reference they may change.
ErrorList ValidateRoleUpdate(Role& role, Role& old) {
  ErrorList errs = ValidateRole(role);
  field::Append(errs, core::ValidateObjectMetaUpdate(role.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  return errs;
}

ErrorList ValidateClusterRoleUpdate(ClusterRole& role, ClusterRole& old) {
  ErrorList errs = ValidateClusterRole(role);
  field::Append(errs, core::ValidateObjectMetaUpdate(role.ObjectMeta, old.ObjectMeta, field::NewPath("metadata")));
  return errs;
}

ErrorList ValidateRoleBinding(const RoleBinding& b) { return ValidateBindingLike(b, true); }
ErrorList ValidateClusterRoleBinding(const ClusterRoleBinding& b) { return ValidateBindingLike(b, false); }

ErrorList ValidateRoleBindingUpdate(RoleBinding& b, RoleBinding& old) {
  // The argument is evaluated before the call, so the new binding's own errors come first in the
  // list.
  return ValidateBindingUpdate(b, old, ValidateRoleBinding(b));
}

ErrorList ValidateClusterRoleBindingUpdate(ClusterRoleBinding& b, ClusterRoleBinding& old) {
  return ValidateBindingUpdate(b, old, ValidateClusterRoleBinding(b));
}

}  // namespace unicorv::pkg::apis::rbac::validation
