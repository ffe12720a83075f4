/*
 * Helpers around a storage update: one adapts a simpler update function to the full signature,
 * another tests a stored object against preconditions, using the text form of those preconditions
 * only in its error message.
 */
#include "server/storage/interfaces.h"

#include <fmt/format.h>

#include "machinery/api/meta/accessor.h"
#include "machinery/reflect/type.h"

namespace unicorv::server::storage {

UNICORV_RECORD(Preconditions, UNICORV_FIELD(UID, "uid,omitempty"))

std::string PreconditionsString(const Preconditions& p) {
  // Doubled braces are fmt's escape for literal ones, so UID "a1" gives "&{UID:a1}".
  return fmt::format("&{{UID:{}}}", p.UID ? *p.UID : std::string("<nil>"));
}

UpdateFunc SimpleUpdate(std::function<std::pair<ObjectPtr, Error>(ObjectPtr current)> fn) {
  return [fn = std::move(fn)](ObjectPtr current, const ResponseMeta&) {
    auto [obj, err] = fn(std::move(current));
    return UpdateResult{std::move(obj), std::nullopt, std::move(err)};
  };
}

Error CheckPreconditions(const std::string& key, const Preconditions* preconditions, runtime::Object& obj) {
  if (preconditions == nullptr) return {};
  // Metadata is fetched before the UID is looked at, so non-null preconditions with no UID still
  // fail on an object without metadata.
  auto meta = machinery::api::meta::Accessor(obj);
  if (!meta.ok()) {
    return NewInternalErrorf("can't enforce preconditions {} on un-introspectable object {}, got error: {}",
                             PreconditionsString(*preconditions), obj.TypeName(), meta.status().message());
  }
  // An unset UID accepts any object; a set but empty one is still compared.
  if (preconditions->UID && *preconditions->UID != (*meta)->UID) {
    return NewInvalidObjError(key, fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                               *preconditions->UID, (*meta)->UID));
  }
  return {};
}

}  // namespace unicorv::server::storage
