/*
 * Describes the internal admission review records with their JSON names and registers the review
 * under the group's internal version. Conversions are not registered here; the v1alpha1 package
 * adds them.
 */
#include "pkg/apis/admission/types.h"

namespace unicorv::pkg::apis::admission {

namespace runtime = machinery::runtime;

// The UserInfo and AdmissionReviewStatus records also serve v1alpha1, which reuses those types, so
// renaming a field here changes the wire form. Allowed has no omitempty, so a refusal is written
// out as "allowed":false. Result is written as "status", which puts it at status.status within a
// review.
UNICORV_RECORD(UserInfo,
    UNICORV_FIELD(Username, "username,omitempty"),
    UNICORV_FIELD(UID, "uid,omitempty"),
    UNICORV_FIELD(Groups, "groups,omitempty"),
    UNICORV_FIELD(Extra, "extra,omitempty"))
UNICORV_RECORD(AdmissionReviewSpec,
    UNICORV_FIELD(Kind, "kind,omitempty"),
    UNICORV_FIELD(Name, "name,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Object, "object,omitempty"),
    UNICORV_FIELD(OldObject, "oldObject,omitempty"),
    UNICORV_FIELD(Operation, "operation,omitempty"),
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(SubResource, "subResource,omitempty"),
    UNICORV_FIELD(UserInfo, "userInfo,omitempty"))
UNICORV_RECORD(AdmissionReviewStatus,
    UNICORV_FIELD(Allowed, "allowed"),
    UNICORV_FIELD(Result, "status,omitempty"))
UNICORV_RECORD(AdmissionReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Spec, "spec,omitempty"),
    UNICORV_FIELD(Status, "status,omitempty"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<AdmissionReview>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Allocated once and never deleted, so the returned reference stays valid until the process
  // ends.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::admission
