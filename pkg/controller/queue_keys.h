// Informer event handlers' common step: the queue key of an event's object.
#pragma once

#include <optional>
#include <string>

#include "client/tools/cache/item.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::pkg::controller {

// The namespace/name key of `obj`, or of the last state a delete's tombstone
// carries. Nullopt when there is none; the error then goes to HandleError.
std::optional<std::string> KeyOrTombstoneKey(const ::unicorv::client::tools::cache::Item& obj);

// Adds KeyOrTombstoneKey(obj) to `queue` when there is one.
void EnqueueKey(::unicorv::client::util::workqueue::Interface& queue, const ::unicorv::client::tools::cache::Item& obj);

}  // namespace unicorv::pkg::controller
