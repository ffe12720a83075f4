// Arbitrary JSON patches over a small document under small limits: a patch
// either fails or yields a document within both limits (its size counted
// as the patch counts it, texts without their escapes), whatever its
// operations copy, move or nest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machinery/reflect/value.h"
#include "server/endpoints/handlers/jsonpatch.h"

namespace {

using unicorv::machinery::reflect::Value;

struct Size {
  size_t bytes = 0, depth = 0;
};

// An independent count of the compact form: numbers by their written text.
Size Measure(const Value& v) {
  if (v.is_list() || v.is_map()) {
    Size s{2, 1};
    size_t n = 0;
    auto add = [&](const Value& e, size_t extra) {
      Size c = Measure(e);
      s.bytes += c.bytes + extra + (n++ ? 1 : 0);
      if (c.depth + 1 > s.depth) s.depth = c.depth + 1;
    };
    if (v.is_list()) {
      for (const Value& e : v.as_list()) add(e, 0);
    } else {
      for (const auto& [k, e] : v.as_map()) add(e, k.size() + 3);
    }
    return s;
  }
  if (v.is_string()) return {v.as_string().size() + 2, 0};
  auto text = unicorv::machinery::reflect::ValueToJson(v);
  return {text.ok() ? text->size() : 0, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace handlers = unicorv::server::endpoints::handlers;
  namespace reflect = unicorv::machinery::reflect;
  static const std::string doc = R"({"a":[1,[2,[3]]],"b":{"c":"text","d":[true,null,2.5]},"e":"x"})";
  const handlers::JSONPatchLimits limits{.max_bytes = 2048, .max_depth = 16};
  std::string_view ops(reinterpret_cast<const char*>(data), size);
  auto out = handlers::ApplyJSONPatch(doc, ops, limits);
  if (!out.ok()) return 0;
  Value v;
  if (!reflect::ParseJsonValue(*out, &v).ok()) std::abort();
  Size s = Measure(v);
  if (s.bytes > limits.max_bytes || s.depth > limits.max_depth) std::abort();
  return 0;
}
