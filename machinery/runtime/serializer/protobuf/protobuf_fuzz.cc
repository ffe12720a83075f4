// Arbitrary bytes into the envelope decoder, with and without targets, and
// whatever decodes is encoded again.
#include <cstdint>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/protobuf/protobuf.h"
#include "machinery/runtime/types.h"

using namespace unicorv::machinery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and reused for later inputs; the scheme is never deleted, so the
  // pointers pb keeps to it stay valid until the process ends.
  static runtime::Scheme* scheme = [] {
    auto* s = new runtime::Scheme();
    s->AddKnownTypes<apis::meta::v1::Status, apis::meta::v1::ObjectMeta, apis::meta::v1::APIResourceList>(
        runtime::GroupVersion("", "v1"));
    return s;
  }();
  static runtime::serializer::protobuf::Serializer pb(scheme, scheme);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = pb.Decode(in, nullptr, nullptr);
  // Failure is an ordinary outcome for arbitrary bytes, so statuses are dropped here and below;
  // the object is dereferenced only after both checks pass.
  if (r.ok() && r->object) {
    std::string out;
    (void)pb.Encode(*r->object, &out);
  }
  (void)pb.Decode(in, nullptr, runtime::MakeObject(runtime::Unknown{}));
  (void)pb.Decode(in, nullptr, runtime::MakeObject(apis::meta::v1::Status{}));
  return 0;
}
