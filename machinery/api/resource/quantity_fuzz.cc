// Feeds arbitrary bytes to the quantity text, JSON and protobuf readers. A
// text that parses must print a text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machinery/api/resource/quantity.h"

using unicorv::machinery::api::resource::ParseQuantity;
using unicorv::machinery::api::resource::Quantity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = ParseQuantity(text);
  if (q.ok()) {
    std::string printed = q->String();
    auto back = ParseQuantity(printed);
    if (!back.ok() || back->Cmp(*q) != 0) std::abort();
    std::string wire;
    AppendProto(*q, wire);
    Quantity decoded;
    if (!UnmarshalProto(wire, decoded).ok() || decoded.Cmp(*q) != 0) std::abort();
    (void)q->Value();
    (void)q->MilliValue();
  }
  Quantity j;
  (void)UnmarshalJSON(text, j);
  Quantity p;
  (void)UnmarshalProto(text, p);
  return 0;
}
