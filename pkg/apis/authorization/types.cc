/*
 * Gives the access review records their serialized field names and registers the three review
 * kinds under the internal group version. AddToScheme goes through a shared builder whose one step
 * is AddKnownTypes. The specs and the status are registered only as parts of the reviews, not as
 * kinds of their own.
 */
#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization {

namespace runtime = machinery::runtime;

// Each entry pairs a C++ member with its serialized name, and the two can differ: Groups is
// written as "group", in the singular, so correcting it to match the member would break existing
// clients. The "allowed" entry has no omitempty, unlike the reason beside it, so a false answer is
// not marked for omission.
UNICORV_RECORD(ResourceAttributes,
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Verb, "verb,omitempty"),
    UNICORV_FIELD(Group, "group,omitempty"),
    UNICORV_FIELD(Version, "version,omitempty"),
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(Subresource, "subresource,omitempty"),
    UNICORV_FIELD(Name, "name,omitempty"))
UNICORV_RECORD(NonResourceAttributes,
    UNICORV_FIELD(Path, "path,omitempty"),
    UNICORV_FIELD(Verb, "verb,omitempty"))
UNICORV_RECORD(SubjectAccessReviewSpec,
    UNICORV_FIELD(ResourceAttributes, "resourceAttributes,omitempty"),
    UNICORV_FIELD(NonResourceAttributes, "nonResourceAttributes,omitempty"),
    UNICORV_FIELD(User, "user,omitempty"),
    UNICORV_FIELD(Groups, "group,omitempty"),
    UNICORV_FIELD(Extra, "extra,omitempty"))
UNICORV_RECORD(SelfSubjectAccessReviewSpec,
    UNICORV_FIELD(ResourceAttributes, "resourceAttributes,omitempty"),
    UNICORV_FIELD(NonResourceAttributes, "nonResourceAttributes,omitempty"))
UNICORV_RECORD(SubjectAccessReviewStatus,
    UNICORV_FIELD(Allowed, "allowed"),
    UNICORV_FIELD(Reason, "reason,omitempty"),
    UNICORV_FIELD(EvaluationError, "evaluationError,omitempty"))
UNICORV_RECORD(SubjectAccessReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status,omitempty"))
UNICORV_RECORD(LocalSubjectAccessReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status,omitempty"))
UNICORV_RECORD(SelfSubjectAccessReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status,omitempty"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // A new review kind must be added to this list as well as given a record above, or the scheme
  // will not know it.
  scheme->AddKnownTypes<SelfSubjectAccessReview, SubjectAccessReview, LocalSubjectAccessReview>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Initialized once, on first use, and kept for the life of the process.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::authorization
