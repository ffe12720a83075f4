// Feeds arbitrary bytes to the int-or-string JSON and protobuf readers. What
// decodes must encode and decode back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "machinery/util/intstr/intstr.h"

namespace intstr = unicorv::machinery::util::intstr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  intstr::IntOrString v;
  if (UnmarshalJSON(bytes, v).ok()) {
    std::string json;
    if (AppendJSON(v, json).ok()) {
      intstr::IntOrString back;
      if (!UnmarshalJSON(json, back).ok() || back.type != v.type || back.String() != v.String()) std::abort();
    }
  }
  intstr::IntOrString p;
  if (UnmarshalProto(bytes, p).ok()) {
    std::string wire;
    AppendProto(p, wire);
    intstr::IntOrString back;
    if (!UnmarshalProto(wire, back).ok() || !(back == p)) std::abort();
  }
  (void)intstr::GetValueFromIntOrPercent(intstr::IntOrString::FromString(std::string(bytes)), 1000, true);
  return 0;
}
