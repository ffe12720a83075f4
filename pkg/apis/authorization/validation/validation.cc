/*
 * Checks access reviews and collects errors instead of stopping at the first. The review functions
 * run the spec checks first, under the path "spec", and then add their metadata rules. Both kinds
 * of spec share one attribute check, while the subject check applies only where the caller names a
 * subject. An empty list means the review passed.
 */
#include "pkg/apis/authorization/validation/validation.h"

namespace unicorv::pkg::apis::authorization::validation {

namespace field = machinery::util::validation::field;
using field::BadValue;

namespace {

// An absent record shows as no value; a present one as a typed literal.
BadValue Show(const std::optional<NonResourceAttributes>& a) {
  if (!a) return BadValue::Null();
  return BadValue::Literal("NonResourceAttributes{Path:" + field::Quote(a->Path) + ", Verb:" + field::Quote(a->Verb) +
                           "}");
}

// A review named x shows as {name:x generateName: namespace: labels:0 annotations:0}. Labels and
// annotations appear only as counts.
BadValue Show(const metav1::ObjectMeta& m) {
  // The identifying parts; enough to see why the metadata is not empty.
  return BadValue::Literal("{name:" + m.Name + " generateName:" + m.GenerateName + " namespace:" + m.Namespace +
                           " labels:" + std::to_string(m.Labels.size()) +
                           " annotations:" + std::to_string(m.Annotations.size()) + "}");
}

// A template because the two spec types share these members but no base type.
template <typename Spec>
void CheckAttributes(const Spec& spec, const Path& path, ErrorList& errs) {
  // Presence counts, not content: an empty ResourceAttributes record is still given.
  if (spec.ResourceAttributes && spec.NonResourceAttributes) {
    errs.push_back(field::Invalid(path.Child("nonResourceAttributes"), Show(spec.NonResourceAttributes),
                                  "cannot be specified in combination with resourceAttributes"));
  }
  if (!spec.ResourceAttributes && !spec.NonResourceAttributes) {
    // Both records are absent here, so the value shown is null.
    errs.push_back(field::Invalid(path.Child("resourceAttributes"), Show(spec.NonResourceAttributes),
                                  "exactly one of nonResourceAttributes or resourceAttributes must be specified"));
  }
}

}  // namespace

ErrorList ValidateSubjectAccessReviewSpec(const SubjectAccessReviewSpec& spec, const Path& path) {
  ErrorList errs;
  CheckAttributes(spec, path, errs);
  // A group without a user is enough.
  if (spec.User.empty() && spec.Groups.empty()) {
    errs.push_back(field::Invalid(path.Child("user"), spec.User, "at least one of user or group must be specified"));
  }
  return errs;
}

ErrorList ValidateSelfSubjectAccessReviewSpec(const SelfSubjectAccessReviewSpec& spec, const Path& path) {
  ErrorList errs;
  CheckAttributes(spec, path, errs);
  return errs;
}

ErrorList ValidateSubjectAccessReview(const SubjectAccessReview& r) {
  ErrorList errs = ValidateSubjectAccessReviewSpec(r.Spec, field::NewPath("spec"));
  // Comparing with a default record catches any field that is set, including those Show leaves
  // out.
  if (!(r.ObjectMeta == metav1::ObjectMeta{})) {
    errs.push_back(field::Invalid(field::NewPath("metadata"), Show(r.ObjectMeta), "must be empty"));
  }
  return errs;
}

ErrorList ValidateSelfSubjectAccessReview(const SelfSubjectAccessReview& r) {
  ErrorList errs = ValidateSelfSubjectAccessReviewSpec(r.Spec, field::NewPath("spec"));
  if (!(r.ObjectMeta == metav1::ObjectMeta{})) {
    errs.push_back(field::Invalid(field::NewPath("metadata"), Show(r.ObjectMeta), "must be empty"));
  }
  return errs;
}

ErrorList ValidateLocalSubjectAccessReview(const LocalSubjectAccessReview& r) {
  ErrorList errs = ValidateSubjectAccessReviewSpec(r.Spec, field::NewPath("spec"));
  // The namespace is cleared on a copy, so the comparison ignores it while the error still shows
  // the metadata as given.
  metav1::ObjectMeta without_ns = r.ObjectMeta;
  without_ns.Namespace.clear();
  if (!(without_ns == metav1::ObjectMeta{})) {
    errs.push_back(field::Invalid(field::NewPath("metadata"), Show(r.ObjectMeta), "must be empty except for namespace"));
  }
  // Absent attributes are left to the spec check. An empty namespace in the attributes does not
  // match "ns".
  if (r.Spec.ResourceAttributes && r.Spec.ResourceAttributes->Namespace != r.ObjectMeta.Namespace) {
    errs.push_back(field::Invalid(field::NewPath("spec", "resourceAttributes", "namespace"),
                                  r.Spec.ResourceAttributes->Namespace, "must match metadata.namespace"));
  }
  // When both attribute records are given, this comes in addition to the error about the
  // combination.
  if (r.Spec.NonResourceAttributes) {
    errs.push_back(field::Invalid(field::NewPath("spec", "nonResourceAttributes"), Show(r.Spec.NonResourceAttributes),
                                  "disallowed on this kind of request"));
  }
  return errs;
}

}  // namespace unicorv::pkg::apis::authorization::validation
