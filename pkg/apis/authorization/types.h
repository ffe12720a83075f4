// Access reviews (internal form): asking whether a user, or the caller, may
// do something.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::authorization {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "authorization.cvz.internal";
// The version is the internal marker, not one that clients name; v1 and other external versions
// are registered separately.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// Describes a request on an API resource. Every member is a plain string, so an unset one and an
// empty one look the same here.
struct ResourceAttributes {
  std::string Namespace;
  std::string Verb;
  std::string Group;
  std::string Version;
  std::string Resource;
  std::string Subresource;
  std::string Name;
  bool operator==(const ResourceAttributes&) const = default;
};
// Pairs with the UNICORV_RECORD entry in types.cc. A member added to a struct in this header needs
// a UNICORV_FIELD there too.
UNICORV_DECLARE_RECORD(ResourceAttributes);

// Describes a request on a path that is not an API resource, so it has a path and a verb but no
// group, namespace or name.
struct NonResourceAttributes {
  std::string Path;
  std::string Verb;
  bool operator==(const NonResourceAttributes&) const = default;
};
UNICORV_DECLARE_RECORD(NonResourceAttributes);

// The question for a named subject: what is to be done, and by whom. Member order matters, since
// the v1 conversion fills this struct by position.
struct SubjectAccessReviewSpec {
  // The namespace qualifier is needed because the member has the same name as its type. Being
  // optional, an absent value differs from one with empty strings. Nothing in the type stops both
  // kinds of attributes, or neither, from being set.
  std::optional<authorization::ResourceAttributes> ResourceAttributes;
  std::optional<authorization::NonResourceAttributes> NonResourceAttributes;
  std::string User;
  std::vector<std::string> Groups;
  std::map<std::string, std::vector<std::string>> Extra;
  bool operator==(const SubjectAccessReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(SubjectAccessReviewSpec);

// Has no user, groups or extra members, as the question is about the caller, so a request cannot
// name another subject here.
struct SelfSubjectAccessReviewSpec {
  std::optional<authorization::ResourceAttributes> ResourceAttributes;
  std::optional<authorization::NonResourceAttributes> NonResourceAttributes;
  bool operator==(const SelfSubjectAccessReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(SelfSubjectAccessReviewSpec);

struct SubjectAccessReviewStatus {
  // Starts as false, so a status that nobody has filled in does not grant access.
  bool Allowed = false;
  std::string Reason;
  // Kept apart from Reason, so an error can be reported next to either value of Allowed.
  std::string EvaluationError;
  bool operator==(const SubjectAccessReviewStatus&) const = default;
};
UNICORV_DECLARE_RECORD(SubjectAccessReviewStatus);

struct SubjectAccessReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  SubjectAccessReviewSpec Spec;
  SubjectAccessReviewStatus Status;
  bool operator==(const SubjectAccessReview&) const = default;
};
UNICORV_DECLARE_RECORD(SubjectAccessReview);

// Has the same members as SubjectAccessReview but is a type of its own, which lets the scheme
// register it as a separate kind. That kind is mapped to a namespace, while the other one is not.
struct LocalSubjectAccessReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  SubjectAccessReviewSpec Spec;
  SubjectAccessReviewStatus Status;
  bool operator==(const LocalSubjectAccessReview&) const = default;
};
UNICORV_DECLARE_RECORD(LocalSubjectAccessReview);

// Differs from the other reviews in its spec alone; the status type is shared by all three.
struct SelfSubjectAccessReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  SelfSubjectAccessReviewSpec Spec;
  SubjectAccessReviewStatus Status;
  bool operator==(const SelfSubjectAccessReview&) const = default;
};
UNICORV_DECLARE_RECORD(SelfSubjectAccessReview);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authorization
