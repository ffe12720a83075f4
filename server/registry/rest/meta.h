// Shared first steps of the hooks: an object's metadata and kind, and the
// request's notion of now.
#pragma once

#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::rest {

inline constexpr char kNamespaceMismatch[] =
    "the namespace of the provided object does not match the namespace sent on the request";

struct MetaAndKind {
  metav1::ObjectMeta* meta = nullptr;
  runtime::GroupVersionKind kind;
  Error err;  // 500 InternalError when either could not be had
};
MetaAndKind ObjectMetaAndKind(const runtime::ObjectTyper& typer, runtime::Object& obj);

// The current time on the request's clock.
metav1::Time Now(const Context& ctx);

// A kind or resource as errors name it.
inline machinery::api::errors::QualifiedResource QualifiedKind(const runtime::GroupVersionKind& gvk) {
  return {gvk.Group, gvk.Kind};
}

}  // namespace unicorv::server::registry::rest
