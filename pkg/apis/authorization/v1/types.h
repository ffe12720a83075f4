// The authorization v1 records that differ from the internal form: the
// subject's group list is "groups" on the wire (the internal records keep
// v1beta1's "group"). Attributes, status and the self review are the
// internal records. Field tables are in register.cc.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization::v1 {

using authorization::NonResourceAttributes;
using authorization::ResourceAttributes;
using authorization::SelfSubjectAccessReview;
using authorization::SelfSubjectAccessReviewSpec;
using authorization::SubjectAccessReviewStatus;

// The values of one key of a user's extra information.
using ExtraValue = std::vector<std::string>;

struct SubjectAccessReviewSpec {
  std::optional<authorization::ResourceAttributes> ResourceAttributes;
  std::optional<authorization::NonResourceAttributes> NonResourceAttributes;
  std::string User;
  std::vector<std::string> Groups;
  std::map<std::string, ExtraValue> Extra;
  bool operator==(const SubjectAccessReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(SubjectAccessReviewSpec);

struct SubjectAccessReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  SubjectAccessReviewSpec Spec;
  SubjectAccessReviewStatus Status;
  bool operator==(const SubjectAccessReview&) const = default;
};
UNICORV_DECLARE_RECORD(SubjectAccessReview);

struct LocalSubjectAccessReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  SubjectAccessReviewSpec Spec;
  SubjectAccessReviewStatus Status;
  bool operator==(const LocalSubjectAccessReview&) const = default;
};
UNICORV_DECLARE_RECORD(LocalSubjectAccessReview);

}  // namespace unicorv::pkg::apis::authorization::v1
