// The create hooks: what every create does to a new object before it is
// stored, whatever the resource.
#pragma once

#include "machinery/apis/meta/v1/types.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::rest {

// Prepares and validates `obj` in place: namespace from the request, system
// fields, generated name, the strategy's own preparation and validation.
Error BeforeCreate(const RESTCreateStrategy& strategy, const Context& ctx, runtime::Object& obj);

// `err` of a failed store of `obj`: an AlreadyExists of a generated name
// becomes a ServerTimeout, so that the client retries with a new name.
Error CheckGeneratedNameError(const RESTCreateStrategy& strategy, const Error& err, runtime::Object& obj);

// creationTimestamp now, the request's UID (or a new one), no selfLink.
void FillObjectMetaSystemFields(const Context& ctx, metav1::ObjectMeta& meta);

// Gives an object without namespace the request's; true only when the
// request carries a namespace and it equals the object's.
bool ValidNamespace(const Context& ctx, metav1::ObjectMeta& meta);

}  // namespace unicorv::server::registry::rest
