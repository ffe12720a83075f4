// The update hooks and the carriers of an update's new state.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "machinery/runtime/interfaces.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::rest {

// Prepares and validates `obj`, the new state of `old`, in place.
Error BeforeUpdate(const RESTUpdateStrategy& strategy, const Context& ctx, runtime::Object& obj,
                   runtime::Object& old);

// The generic checks of an update: the new object's metadata, then what the
// update changed of the old one's. A record without metadata is a 500.
std::pair<FieldErrorList, Error> ValidateCommonFields(const RESTUpdateStrategy& strategy, runtime::Object& obj,
                                                     runtime::Object& old);

// One step of computing an update's new state from the old one.
using TransformFunc = std::function<ObjectResult(const Context& ctx, const ObjectPtr& obj, const ObjectPtr& old)>;

// The carrier of a complete new object (the update handler's body, may be
// null): each call starts from a fresh copy of it (made by `copier`, or the
// object's own deep copy when null) and runs the transformers in order.
std::shared_ptr<UpdatedObjectInfo> DefaultUpdatedObjectInfo(ObjectPtr obj, const runtime::ObjectCopier* copier,
                                                            std::vector<TransformFunc> transformers = {});

// `info` followed by more transformers.
std::shared_ptr<UpdatedObjectInfo> WrapUpdatedObjectInfo(std::shared_ptr<const UpdatedObjectInfo> info,
                                                         std::vector<TransformFunc> transformers);

// Update through `u`'s UpdateAsync with every step on this thread: the
// waiting form of a storage whose update is a chain of steps.
UpdateResult UpdateWaiting(const Updater& u, const Context& ctx, const std::string& name,
                           const UpdatedObjectInfo& info);

}  // namespace unicorv::server::registry::rest
