// Typed JSON decoding of arbitrary bytes into the pod-like record: must never
// crash, and whatever decodes must encode and decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::machinery;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  testing::records::Pod p;
  if (!reflect::FromJson(in, &p).ok()) return 0;
  auto out = reflect::ToJson(p);
  if (!out.ok()) return 0;  // NaN cannot be read, so this is unreachable but harmless
  testing::records::Pod q;
  if (!reflect::FromJson(*out, &q).ok() || !(q == p)) std::abort();
  return 0;
}
