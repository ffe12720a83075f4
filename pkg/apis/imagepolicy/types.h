// The image review: what the image policy admission plug-in asks a webhook
// about the images of a pod being created, and the webhook's answer. The
// internal and v1alpha1 forms are the same records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::imagepolicy {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "imagepolicy.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct ImageReviewContainerSpec {
  std::string Image;
  bool operator==(const ImageReviewContainerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ImageReviewContainerSpec);

struct ImageReviewSpec {
  std::vector<ImageReviewContainerSpec> Containers;
  std::map<std::string, std::string> Annotations;
  std::string Namespace;
  bool operator==(const ImageReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ImageReviewSpec);

struct ImageReviewStatus {
  bool Allowed = false;
  std::string Reason;
  bool operator==(const ImageReviewStatus&) const = default;
};
UNICORV_DECLARE_RECORD(ImageReviewStatus);

struct ImageReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  ImageReviewSpec Spec;
  ImageReviewStatus Status;
  bool operator==(const ImageReview&) const = default;
};
UNICORV_DECLARE_RECORD(ImageReview);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::imagepolicy
