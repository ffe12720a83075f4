// Arbitrary PATCH bodies of the three types applied to one object: a patch
// either fails with an error or yields a JSON document; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/value.h"
#include "machinery/util/jsonmergepatch/merge.h"
#include "machinery/util/strategicpatch/patch.h"
#include "server/endpoints/handlers/jsonpatch.h"

// The first byte picks the patch type and the rest is the patch: a first byte of 4 gives 4 % 3 =
// 1, a merge patch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reflect = unicorv::machinery::reflect;
  // Static, so it is built once and not for every input. It holds a map, a list of strings and a
  // list of objects for patches to hit.
  static const std::string doc =
      R"({"name":"a","namespace":"ns","labels":{"x":"1"},"finalizers":["f"],)"
      R"("ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"o","uid":"u"}]})";
  // Without a first byte there is no type to read, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string patch(reinterpret_cast<const char*>(data) + 1, size - 1);
  unicorv::base::Result<std::string> out = unicorv::base::Internal("unset");
  switch (data[0] % 3) {
    case 0: out = unicorv::server::endpoints::handlers::ApplyJSONPatch(doc, patch); break;
    case 1: out = unicorv::machinery::util::jsonmergepatch::MergePatch(doc, patch); break;
    default:
      out = unicorv::machinery::util::strategicpatch::StrategicMergePatch(
          doc, patch, reflect::TypeOf<unicorv::machinery::apis::meta::v1::ObjectMeta>());
  }
  if (out.ok()) {
    reflect::Value v;
    // Aborting makes the fuzzer report the input; a patch that is merely refused returns normally.
    if (!reflect::ParseJsonValue(*out, &v).ok()) std::abort();
  }
  return 0;
}
