// The steps a PATCH applies to one stored object, each on its own: a patch
// of any of the three types to the object's JSON, and a strategic patch to
// the object as nested maps (typed object to map, merge, map to typed
// object, defaults). The handler (patch.cc) runs them inside the storage's
// update.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "machinery/reflect/type.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/interfaces.h"
#include "server/endpoints/handlers/rest.h"

namespace unicorv::server::endpoints::handlers {

inline constexpr char kJSONPatchType[] = "application/json-patch+json";
inline constexpr char kMergePatchType[] = "application/merge-patch+json";
inline constexpr char kStrategicMergePatchType[] = "application/strategic-merge-patch+json";

// `patch` of `patch_type` applied to `current` as `encoder` writes it, the
// result decoded into `into` by `decoder`: (current JSON, patched JSON,
// error). A patch that does not apply or decode is the client's (400); a
// JSON patch whose result outgrows `max_bytes` is 413; any other type is
// "unknown Content-Type header for patch: %v". `schema` is the versioned
// record type that guides a strategic merge.
std::tuple<std::string, std::string, Error> PatchObjectJSON(std::string_view patch_type,
                                                            const runtime::Encoder& encoder,
                                                            const runtime::Decoder& decoder,
                                                            const runtime::Object& current, std::string_view patch,
                                                            const ObjectPtr& into,
                                                            const machinery::reflect::TypeInfo* schema,
                                                            size_t max_bytes);

// The strategic `patch` applied to the versioned `current` as maps, into the
// versioned `into` (ApplyPatchToObject). `current_map`, when given, gets the
// map `current` was turned into.
Error StrategicPatchObject(const runtime::ObjectDefaulter& defaulter, const runtime::Object& current,
                           std::string_view patch, runtime::Object& into, const machinery::reflect::TypeInfo* schema,
                           machinery::reflect::ValueMap* current_map = nullptr);

// `patch` merged into `current` (a strategic merge guided by `schema`), the
// result read into the versioned `into` and defaulted as decoding it from
// JSON would default it. What fails is the patch's fault: 400.
Error ApplyPatchToObject(const runtime::ObjectDefaulter& defaulter, const machinery::reflect::ValueMap& current,
                         const machinery::reflect::ValueMap& patch, runtime::Object& into,
                         const machinery::reflect::TypeInfo* schema);

// A patch document as a map; anything but a JSON object is refused.
base::Result<machinery::reflect::ValueMap> PatchMap(std::string_view json);

}  // namespace unicorv::server::endpoints::handlers
