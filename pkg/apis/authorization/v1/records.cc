#include "pkg/apis/authorization/v1/types.h"

namespace unicorv::pkg::apis::authorization::v1 {

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

// Same members and protobuf numbers as the internal form; only the JSON name
// of the group list differs.
UNICORV_RECORD(SubjectAccessReviewSpec,
    F(ResourceAttributes, "resourceAttributes,omitempty"),
    F(NonResourceAttributes, "nonResourceAttributes,omitempty"),
    F(User, "user,omitempty"),
    F(Groups, "groups,omitempty"),
    F(Extra, "extra,omitempty"))
UNICORV_RECORD(SubjectAccessReview, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec"),
    F(Status, "status,omitempty"))
UNICORV_RECORD(LocalSubjectAccessReview, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"), F(Spec, "spec"),
    F(Status, "status,omitempty"))

}  // namespace unicorv::pkg::apis::authorization::v1
