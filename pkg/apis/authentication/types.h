// Token reviews: asking who a bearer token belongs to. The internal, v1 and
// v1beta1 forms are the same records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::authentication {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "authentication.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// The values of one key of a user's extra information.
using ExtraValue = std::vector<std::string>;
// "[a b]": the values unquoted, separated by blanks.
std::string String(const ExtraValue& v);

struct UserInfo {
  std::string Username;
  std::string UID;
  std::vector<std::string> Groups;
  std::map<std::string, ExtraValue> Extra;
  bool operator==(const UserInfo&) const = default;
};
UNICORV_DECLARE_RECORD(UserInfo);

struct TokenReviewSpec {
  std::string Token;
  bool operator==(const TokenReviewSpec&) const = default;
};
UNICORV_DECLARE_RECORD(TokenReviewSpec);

struct TokenReviewStatus {
  bool Authenticated = false;
  UserInfo User;
  std::string Error;
  bool operator==(const TokenReviewStatus&) const = default;
};
UNICORV_DECLARE_RECORD(TokenReviewStatus);

struct TokenReview {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  TokenReviewSpec Spec;
  TokenReviewStatus Status;
  bool operator==(const TokenReview&) const = default;
};
UNICORV_DECLARE_RECORD(TokenReview);

// Registers TokenReview under the given group version.
void AddKindsTo(machinery::runtime::Scheme* scheme, const machinery::runtime::GroupVersion& gv);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authentication
