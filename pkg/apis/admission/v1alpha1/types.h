// The v1alpha1 admission review: the wire form, objects as raw extensions.
#pragma once

#include "machinery/runtime/types.h"
#include "pkg/apis/admission/types.h"

namespace unicorv::pkg::apis::admission::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

using admission::AdmissionReviewStatus;
using admission::UserInfo;

struct AdmissionReviewSpec {
  metav1::GroupVersionKind Kind;
  machinery::runtime::RawExtension Object;
  machinery::runtime::RawExtension OldObject;
  std::string Operation;
  std::string Name;
  std::string Namespace;
  metav1::GroupVersionResource Resource;
  std::string SubResource;
  admission::UserInfo UserInfo;
  bool operator==(const AdmissionReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionReviewSpec);

struct AdmissionReview {
  metav1::TypeMeta TypeMeta;
  AdmissionReviewSpec Spec;
  AdmissionReviewStatus Status;
  bool operator==(const AdmissionReview&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionReview);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// Objects travel as raw extensions: a decoded object goes into the
// extension's object slot; raw bytes come back as an unknown object.
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::admission::v1alpha1
