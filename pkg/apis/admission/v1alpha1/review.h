// NewAdmissionReview: the v1alpha1 admission review of one admission
// request, as the external admission webhooks receive it.
//
// `Attributes` is any type with the admission attributes accessors
// (GetKind, GetResource, GetUserInfo, GetName, GetNamespace, GetSubresource,
// GetOperation, GetObject, GetOldObject); kinds and resources need members
// Group, Version and Kind / Resource; the user (a reference or a pointer)
// needs GetName, GetUID, GetGroups and GetExtra; objects are
// runtime::Object values or ObjectPtr (null for none). The review holds
// copies of everything; the objects go into the raw extensions' object
// slots, so they are encoded when the review is written. Status is left
// empty (not allowed). Never fails.
#pragma once

#include <memory>
#include <type_traits>

#include "pkg/apis/admission/v1alpha1/types.h"

namespace unicorv::pkg::apis::admission::v1alpha1 {

namespace review_internal {

inline machinery::runtime::Object ToObject(const machinery::runtime::Object& o) { return o; }
inline machinery::runtime::Object ToObject(const machinery::runtime::ObjectPtr& o) {
  return o ? *o : machinery::runtime::Object();
}

template <typename U>
bool Present(const U& u) {
  if constexpr (std::is_pointer_v<U> || requires { u.get(); }) {
    return u != nullptr;
  } else {
    return true;
  }
}

template <typename U>
const auto& Deref(const U& u) {
  if constexpr (std::is_pointer_v<U> || requires { u.get(); }) {
    return *u;
  } else {
    return u;
  }
}

}  // namespace review_internal

template <typename Attributes>
AdmissionReview NewAdmissionReview(const Attributes& attr) {
  AdmissionReview r;
  const auto& kind = attr.GetKind();
  r.Spec.Kind = {kind.Group, kind.Version, kind.Kind};
  const auto& resource = attr.GetResource();
  r.Spec.Resource = {resource.Group, resource.Version, resource.Resource};
  const auto user_holder = attr.GetUserInfo();
  // A request without a user (none authenticated it) carries an empty one.
  if (review_internal::Present(user_holder)) {
    const auto& user = review_internal::Deref(user_holder);
    r.Spec.UserInfo.Groups = user.GetGroups();
    r.Spec.UserInfo.UID = user.GetUID();
    r.Spec.UserInfo.Username = user.GetName();
    for (const auto& [key, values] : user.GetExtra()) r.Spec.UserInfo.Extra[key] = values;
  }
  r.Spec.Name = attr.GetName();
  r.Spec.Namespace = attr.GetNamespace();
  r.Spec.SubResource = attr.GetSubresource();
  r.Spec.Operation = attr.GetOperation();
  r.Spec.Object.Object = review_internal::ToObject(attr.GetObject());
  r.Spec.OldObject.Object = review_internal::ToObject(attr.GetOldObject());
  return r;
}

}  // namespace unicorv::pkg::apis::admission::v1alpha1
