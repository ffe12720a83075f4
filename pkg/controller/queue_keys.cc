/*
 * Turns an informer event's object into a queue key and adds it to a work queue. Failure to get a
 * key is reported once, inside KeyOrTombstoneKey, so EnqueueKey simply drops such an object and
 * event handlers need no error path.
 */
#include "pkg/controller/queue_keys.h"

#include <fmt/format.h>

#include "client/tools/cache/store.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::controller {

std::optional<std::string> KeyOrTombstoneKey(const ::unicorv::client::tools::cache::Item& obj) {
  auto key = ::unicorv::client::tools::cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    machinery::util::runtime::HandleError(base::Status(
        base::Code::kUnknown, fmt::format("Couldn't get key for object {}: {}", obj.Describe(), key.status().message())));
    return std::nullopt;
  }
  return *std::move(key);
}

void EnqueueKey(::unicorv::client::util::workqueue::Interface& queue, const ::unicorv::client::tools::cache::Item& obj) {
  if (auto key = KeyOrTombstoneKey(obj)) queue.Add(*key);
}

}  // namespace unicorv::pkg::controller
