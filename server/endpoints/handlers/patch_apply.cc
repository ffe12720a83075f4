/*
 * Turns a stored object and a client's patch into a new object, along two separate paths.
 * PatchObjectJSON works on text: it encodes the object, applies one of three patch types and
 * decodes the result. StrategicPatchObject works on nested maps: it converts the typed object,
 * parses the patch with PatchMap and leaves the merge, the conversion back and the defaults to
 * ApplyPatchToObject. Errors are sorted by blame: a failure to encode or convert the stored object
 * keeps its own status, while a patch that fails to parse, apply or decode becomes a client error.
 */
#include "server/endpoints/handlers/patch_apply.h"

#include <fmt/format.h>

#include "machinery/conversion/unstructured/converter.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/jsonmergepatch/merge.h"
#include "machinery/util/strategicpatch/patch.h"
#include "server/endpoints/handlers/jsonpatch.h"

namespace unicorv::server::endpoints::handlers {

namespace reflect = machinery::reflect;
namespace sp = machinery::util::strategicpatch;

// Syntax errors and non-objects such as [1] both come back as a plain status; StrategicPatchObject
// is what turns them into a 400.
base::Result<reflect::ValueMap> PatchMap(std::string_view json) {
  reflect::Value v;
  UNICORV_RETURN_IF_ERROR(reflect::ParseJsonValue(json, &v));
  if (!v.is_map()) return base::InvalidArgument("a patch must be a JSON object");
  return std::move(v.as_map());
}

std::tuple<std::string, std::string, Error> PatchObjectJSON(std::string_view patch_type,
                                                            const runtime::Encoder& encoder,
                                                            const runtime::Decoder& decoder,
                                                            const runtime::Object& current, std::string_view patch,
                                                            const ObjectPtr& into, const reflect::TypeInfo* schema,
                                                            size_t max_bytes) {
  std::string current_json;
  if (base::Status st = encoder.Encode(current, &current_json); !st.ok()) return {"", "", Error(st)};
  // A placeholder, so that the branches can assign. The three known types overwrite it and the
  // last branch returns, so "unset" does not reach a caller.
  base::Result<std::string> patched = base::Internal("unset");
  if (patch_type == kJSONPatchType) {
    // The limit is passed on for this type alone: copy operations can double a document again and
    // again, so a short patch can yield a huge result.
    patched = ApplyJSONPatch(current_json, patch, JSONPatchLimits{.max_bytes = max_bytes});
  } else if (patch_type == kMergePatchType) {
    patched = machinery::util::jsonmergepatch::MergePatch(current_json, patch);
  } else if (patch_type == kStrategicMergePatchType) {
    patched = sp::StrategicMergePatch(current_json, patch, schema);
  } else {
    return {"", "", Error(base::InvalidArgument(fmt::format("unknown Content-Type header for patch: {}", patch_type)))};
  }
  if (!patched.ok()) {
    // Must come before the general case below, which would answer 400 for this failure too.
    if (base::Is(patched.status(), kErrPatchTooLarge)) {
      return {"", "", RequestEntityTooLarge(patched.status().message())};
    }
    return {"", "", BadRequest(patched.status().message())};
  }
  if (base::Status st = runtime::DecodeInto(decoder, *patched, into); !st.ok()) {
    return {"", "", BadRequest(st.message())};
  }
  // Moved out last, because the decoding above still reads the patched text.
  return {std::move(current_json), std::move(*patched), Error()};
}

Error StrategicPatchObject(const runtime::ObjectDefaulter& defaulter, const runtime::Object& current,
                           std::string_view patch, runtime::Object& into, const reflect::TypeInfo* schema,
                           reflect::ValueMap* current_map) {
  reflect::ValueMap map;
  if (base::Status st = machinery::conversion::unstructured::DefaultConverter().ToUnstructured(
          current.type(), current.record(), &map);
      !st.ok()) {
    return Error(st);
  }
  auto user = PatchMap(patch);
  if (!user.ok()) return BadRequest(user.status().message());
  if (Error e = ApplyPatchToObject(defaulter, map, *user, into, schema)) return e;
  // The merge took the map as const, so this is still the object before the patch. On an error
  // above, the caller's map is left untouched.
  if (current_map) *current_map = std::move(map);
  return Error();
}

Error ApplyPatchToObject(const runtime::ObjectDefaulter& defaulter, const reflect::ValueMap& current,
                         const reflect::ValueMap& patch, runtime::Object& into, const reflect::TypeInfo* schema) {
  // The stored object is well formed: what fails here is the user's patch.
  auto patched = sp::StrategicMergeMapPatch(current, patch, schema);
  if (!patched.ok()) return BadRequest(patched.status().message());
  if (base::Status st =
          machinery::conversion::unstructured::DefaultConverter().FromUnstructured(*patched, into.type(), into.record());
      !st.ok()) {
    return BadRequest(st.message());
  }
  // Runs after the conversion has filled the object, so that defaults apply to fields still unset
  // once the patch is merged.
  defaulter.Default(&into);
  return Error();
}

}  // namespace unicorv::server::endpoints::handlers
