/*
 * Binds the members of the image review records to their JSON names and registers ImageReview
 * under the group's internal version, by way of a shared builder that AddToScheme runs.
 */
#include "pkg/apis/imagepolicy/types.h"

namespace unicorv::pkg::apis::imagepolicy {

namespace runtime = machinery::runtime;

// These names are the wire format, so a change here alters the v1alpha1 JSON too.
UNICORV_RECORD(ImageReviewContainerSpec, UNICORV_FIELD(Image, "image,omitempty"))
UNICORV_RECORD(ImageReviewSpec,
    UNICORV_FIELD(Containers, "containers,omitempty"),
    UNICORV_FIELD(Annotations, "annotations,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"))
UNICORV_RECORD(ImageReviewStatus,
    UNICORV_FIELD(Allowed, "allowed"),
    UNICORV_FIELD(Reason, "reason,omitempty"))
UNICORV_RECORD(ImageReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status,omitempty"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<ImageReview>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on first use, under the thread-safe static rule, and never destroyed.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::imagepolicy
