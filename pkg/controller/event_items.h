// What informer event handlers share: the object an event carries (a
// delete's tombstone included), its queue key, and reporting the ones that
// carry neither.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/listers/lister.h"
#include "client/tools/cache/item.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::pkg::controller {

// Hands `text` to HandleError as an unknown error, from the caller's place.
void HandleError(std::string text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

// The event's object as a T; null when it holds none or another type.
template <typename T>
std::shared_ptr<const T> ObjectOf(const ::unicorv::client::tools::cache::Item& item) {
  if (const auto* ref = item.object_ref()) return ::unicorv::client::listers::As<T>(*ref);
  return nullptr;
}

// The item a delete's tombstone holds; null, with `no_tombstone` (one "{}"
// for the item) handed to HandleError, when `item` is no tombstone.
const ::unicorv::client::tools::cache::Item* TombstoneObject(const ::unicorv::client::tools::cache::Item& item,
                                                             std::string_view no_tombstone);
// Hands `wrong_kind` (one "{}" for the item) to HandleError.
void ReportWrongKind(const ::unicorv::client::tools::cache::Item& item, std::string_view wrong_kind);

// The T of an event or of the tombstone it is; null (the error handled)
// otherwise.
template <typename T>
std::shared_ptr<const T> ObjectOrTombstone(const ::unicorv::client::tools::cache::Item& item,
                                           std::string_view no_tombstone, std::string_view wrong_kind) {
  if (auto o = ObjectOf<T>(item)) return o;
  const auto* inner = TombstoneObject(item, no_tombstone);
  if (inner == nullptr) return nullptr;
  auto o = ObjectOf<T>(*inner);
  if (!o) ReportWrongKind(item, wrong_kind);
  return o;
}

// How the failure line of a key dumps the object: the source form or, for
// controllers whose line prints it with its field names, the field form.
enum class KeyLineForm { kSource, kFields };

// The namespace/name key of `obj`, or of the last state a delete's tombstone
// carries. Nullopt when there is none; the error then goes to HandleError.
std::optional<std::string> KeyOrTombstoneKey(const ::unicorv::client::tools::cache::Item& obj,
                                             KeyLineForm form = KeyLineForm::kSource);

// Adds KeyOrTombstoneKey(obj, form) to `queue` when there is one.
void EnqueueKey(::unicorv::client::util::workqueue::Interface& queue, const ::unicorv::client::tools::cache::Item& obj,
                KeyLineForm form = KeyLineForm::kSource);

}  // namespace unicorv::pkg::controller
