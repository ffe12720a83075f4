// Arbitrary bytes into the unstructured JSON decoder, with and without
// targets; whatever decodes is read through the accessors and encoded again.
#include <cstdint>
#include <string>

#include "machinery/apis/meta/v1/unstructured/unstructured.h"

using namespace unicorv::machinery;
using apis::meta::v1::unstructured::Unstructured;
using apis::meta::v1::unstructured::UnstructuredJSONSchemeInstance;
using apis::meta::v1::unstructured::UnstructuredList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& s = UnstructuredJSONSchemeInstance();
  auto r = s.Decode(in, nullptr, nullptr);
  if (r.ok()) {
    if (auto* u = r->object->As<Unstructured>()) {
      (void)u->GetOwnerReferences();
      (void)u->GetInitializers();
      (void)u->GetLabels();
      (void)u->GetCreationTimestamp();
    }
    std::string out;
    (void)s.Encode(*r->object, &out);
  }
  (void)s.Decode(in, nullptr, runtime::MakeObject(UnstructuredList{}));
  return 0;
}
