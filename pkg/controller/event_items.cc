/*
 * Turns informer events into objects or queue keys. An event that yields none is reported through
 * the local HandleError, and the caller gets null or nullopt, or finds its queue unchanged.
 */
#include "pkg/controller/event_items.h"

#include <fmt/format.h>

#include "client/tools/cache/store.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::controller {

namespace cache = ::unicorv::client::tools::cache;

void HandleError(std::string text, const char* file, unsigned line) {
  machinery::util::runtime::HandleError(base::Status(base::Code::kUnknown, std::move(text)), file, line);
}

const cache::Item* TombstoneObject(const cache::Item& item, std::string_view no_tombstone) {
  // The result points into `item` and must not outlive it. An empty tombstone still gives a
  // non-null pointer.
  if (const auto* tomb = item.tombstone()) return &tomb->Obj;
  // fmt::runtime is needed because the format text comes from the caller, not from a compile-time
  // constant.
  HandleError(fmt::format(fmt::runtime(no_tombstone), item));
  return nullptr;
}

void ReportWrongKind(const cache::Item& item, std::string_view wrong_kind) {
  HandleError(fmt::format(fmt::runtime(wrong_kind), item));
}

std::optional<std::string> KeyOrTombstoneKey(const cache::Item& obj, KeyLineForm form) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    HandleError(fmt::format("Couldn't get key for object {}: {}", obj.Describe(form == KeyLineForm::kFields),
                            key.status().message()));
    return std::nullopt;
  }
  return *std::move(key);
}

void EnqueueKey(::unicorv::client::util::workqueue::Interface& queue, const cache::Item& obj, KeyLineForm form) {
  if (auto key = KeyOrTombstoneKey(obj, form)) queue.Add(*key);
}

}  // namespace unicorv::pkg::controller
