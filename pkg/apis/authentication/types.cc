/*
 * Gives the token review records their serialized field names and registers the internal kind with
 * a scheme. AddToScheme runs the shared builder, which calls AddKnownTypes, which passes the
 * internal group version to AddKindsTo.
 */
#include "pkg/apis/authentication/types.h"

#include "fmt/format.h"

namespace unicorv::pkg::apis::authentication {

namespace runtime = machinery::runtime;

// Each entry ties a C++ member to its serialized name, so changing a string changes the external
// format. Extend this list when a struct gains a member.
UNICORV_RECORD(UserInfo,
    UNICORV_FIELD(Username, "username,omitempty"),
    UNICORV_FIELD(UID, "uid,omitempty"),
    UNICORV_FIELD(Groups, "groups,omitempty"),
    UNICORV_FIELD(Extra, "extra,omitempty"))
UNICORV_RECORD(TokenReviewSpec, UNICORV_FIELD(Token, "token,omitempty"))
UNICORV_RECORD(TokenReviewStatus,
    UNICORV_FIELD(Authenticated, "authenticated,omitempty"),
    UNICORV_FIELD(User, "user,omitempty"),
    UNICORV_FIELD(Error, "error,omitempty"))
UNICORV_RECORD(TokenReview,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Spec, "spec"),
    UNICORV_FIELD(Status, "status,omitempty"))

std::string String(const ExtraValue& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

void AddKindsTo(runtime::Scheme* scheme, const runtime::GroupVersion& gv) { scheme->AddKnownTypes<TokenReview>(gv); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  AddKindsTo(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Created on the first call and never deleted, so the reference stays valid even during static
  // destruction.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::authentication
