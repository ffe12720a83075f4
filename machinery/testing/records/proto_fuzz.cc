// Protobuf decoding of arbitrary bytes into the pod-like record: must never
// crash; whatever decodes must re-encode to a body of the announced size that
// decodes and re-encodes to the same bytes (NaN values compare unequal, so
// bytes are compared rather than values).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machinery/reflect/proto.h"
#include "machinery/testing/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::machinery;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  testing::records::Pod p;
  if (!reflect::FromProto(in, &p).ok()) return 0;
  std::string out = reflect::ToProto(p);
  if (out.size() != reflect::ProtoSize(reflect::TypeOf<testing::records::Pod>(), &p)) std::abort();
  testing::records::Pod q;
  if (!reflect::FromProto(out, &q).ok() || reflect::ToProto(q) != out) std::abort();
  return 0;
}
