// The admission review sent to external admission webhooks (internal form:
// the objects are decoded objects).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::admission {

namespace metav1 = machinery::apis::meta::v1;

// Also used by v1alpha1 for its own group version, so both forms stay in one group.
inline constexpr char kGroupName[] = "admission.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// The requesting user.
struct UserInfo {
  // This type is reused unchanged by v1alpha1, so a member added here reaches the wire form as
  // well once its record lists it.
  std::string Username;
  std::string UID;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool operator==(const UserInfo&) const = default;
};
UNICORV_DECLARE_RECORD(UserInfo);

// The v1alpha1 conversion fills this struct by position, so reordering members here means changing
// that initializer too. The v1alpha1 struct has its own order, with the objects right after Kind.
struct AdmissionReviewSpec {
  metav1::GroupVersionKind Kind;
  std::string Name;
  std::string Namespace;
  // Empty when the review carries no object; bytes that arrived undecoded are held as a
  // runtime::Unknown.
  machinery::runtime::Object Object;
  machinery::runtime::Object OldObject;
  std::string Operation;
  metav1::GroupVersionResource Resource;
  std::string SubResource;
  // The type is qualified because the member has the same name, which would otherwise clash within
  // the class.
  admission::UserInfo UserInfo;
  bool operator==(const AdmissionReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionReviewSpec);

struct AdmissionReviewStatus {
  // Starts as false, so a review nobody has answered reads as not allowed.
  bool Allowed = false;
  // Unset is distinct from a default Status: it means no result was given.
  std::optional<metav1::Status> Result;
  bool operator==(const AdmissionReviewStatus&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionReviewStatus);

struct AdmissionReview {
  metav1::TypeMeta TypeMeta;
  AdmissionReviewSpec Spec;
  AdmissionReviewStatus Status;
  bool operator==(const AdmissionReview&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionReview);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::admission
