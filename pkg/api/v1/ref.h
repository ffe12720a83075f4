// References to API objects, as events and claims carry them.
#pragma once

#include <string>

#include "base/status.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

// The two fixed errors of GetReference; the same value every time.
inline constexpr base::ErrorKind kErrNilObject{base::Code::kInvalidArgument, "can't reference a nil object"};
inline const base::Status& ErrNilObject() { return base::Sentinel<kErrNilObject>(); }
inline constexpr base::ErrorKind kErrNoSelfLink{base::Code::kInvalidArgument,
    "selfLink was empty, can't make reference"};
inline const base::Status& ErrNoSelfLink() { return base::Sentinel<kErrNoSelfLink>(); }

// A reference to `obj`: kind from its type information or else the scheme's
// first kind for its type; API version from its type information or else the
// third segment of its self link's path; name, namespace, UID and resource
// version from its metadata (a list gives only its resource version). An
// ObjectReference is returned as it is (a copy of it).
base::Result<ObjectReference> GetReference(const machinery::runtime::Scheme& scheme,
                                           const machinery::runtime::Object& obj);
// The same with the field path set.
base::Result<ObjectReference> GetPartialReference(const machinery::runtime::Scheme& scheme,
                                                  const machinery::runtime::Object& obj,
                                                  const std::string& field_path);

// The reference's own type information: its apiVersion and kind.
machinery::runtime::schema::GroupVersionKind GroupVersionKindOf(const ObjectReference& ref);
void SetGroupVersionKind(ObjectReference* ref, const machinery::runtime::schema::GroupVersionKind& gvk);

}  // namespace unicorv::pkg::api::v1
