// YAML input of arbitrary bytes: must never crash or exhaust the stack, and
// what converts must be JSON that the typed reader accepts or refuses cleanly.
#include <cstdint>
#include <string>
#include <string_view>

#include "machinery/reflect/json.h"
#include "machinery/reflect/yaml.h"
#include "machinery/testing/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::machinery;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  reflect::YamlLimits limits;
  limits.max_nodes = 100000;
  std::string json;
  if (!reflect::YamlToJson(in, &json, limits).ok()) return 0;
  testing::records::Pod p;
  (void)reflect::FromJson(json, &p);
  return 0;
}
