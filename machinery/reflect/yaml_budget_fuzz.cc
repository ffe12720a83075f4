// Arbitrary YAML through the bounded alias expansion: whatever the input,
// what converts holds no more values than the expansion budget pays for
// (every value is charged at least two bytes), so no text of a few hundred
// bytes can stand for millions of values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machinery/reflect/yaml.h"

namespace {

using unicorv::machinery::reflect::Value;

size_t CountValues(const Value& v) {
  size_t n = 1;
  if (v.is_list()) {
    for (const Value& e : v.as_list()) n += CountValues(e);
  } else if (v.is_map()) {
    for (const auto& [k, e] : v.as_map()) n += CountValues(e) + 1;  // the key was a value too
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reflect = unicorv::machinery::reflect;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  reflect::YamlLimits limits;
  limits.min_expansion_bytes = 4096;  // small, so that the fuzzer reaches the edge
  Value v;
  if (!reflect::YamlToValue(in, &v, limits).ok()) return 0;
  // Merge keys copy values the converter built (and paid for) once.
  if (2 * CountValues(v) > reflect::YamlExpansionBudget(size, limits)) std::abort();
  return 0;
}
